#include "base/worker_thread.h"

void WorkerThread::run() {
    run_loop();
    body_done_.store(true, std::memory_order_release);
}

void WorkerThread::wait_finished() {
    wait();
    (void)body_done_.load(std::memory_order_acquire);
}

void WorkerThread::request_stop() {
    {
        // Set under the lock, so a sleeper between its look at the flag and its wait
        // cannot miss the wake-up.
        const std::lock_guard guard(wake_lock_);
        stop_requested_.store(true);
    }
    wake_.notify_all();
}

bool WorkerThread::sleep_until_stopped(std::chrono::steady_clock::duration span) {
    return sleep_until_stopped(std::chrono::steady_clock::now() + span);
}

bool WorkerThread::sleep_until_stopped(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock guard(wake_lock_);
    return wake_.wait_until(guard, deadline, [this] { return stop_requested_.load(); });
}
