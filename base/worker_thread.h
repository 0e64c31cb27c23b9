#pragma once

#include <QThread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

// A QThread whose end the owner can rely on: after wait_finished() returns, everything the
// thread wrote is visible to the caller (a release/acquire pair the race detector sees,
// which QThread::wait alone does not give it when the thread had already ended).
//
// It also carries the loop's stop request: any thread may ask the work to end, and a body
// that pauses through sleep_until_stopped wakes at once when asked.
class WorkerThread : public QThread {
    Q_OBJECT

public:
    using QThread::QThread;

    // Waits until the thread's body has returned (at once if it never started).
    void wait_finished();

    // Asks the body to end and wakes it from sleep_until_stopped. Any thread; returns at
    // once. The request stays: one made before the thread starts holds for its whole run.
    void request_stop();
    bool stop_requested() const { return stop_requested_.load(); }

protected:
    // The thread's work.
    virtual void run_loop() = 0;

    // Sleeps for span or until `deadline`, cut short by request_stop(); true when a stop
    // was requested (before or during the sleep).
    bool sleep_until_stopped(std::chrono::steady_clock::duration span);
    bool sleep_until_stopped(std::chrono::steady_clock::time_point deadline);

private:
    void run() final;
    std::atomic<bool> body_done_{false};

    std::atomic<bool> stop_requested_{false};
    std::mutex wake_lock_;
    std::condition_variable wake_;
};
