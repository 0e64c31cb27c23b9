#include "base/worker_thread.h"

void WorkerThread::run() {
    run_loop();
    body_done_.store(true, std::memory_order_release);
}

void WorkerThread::wait_finished() {
    wait();
    (void)body_done_.load(std::memory_order_acquire);
}
