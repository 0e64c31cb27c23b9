#pragma once

#include <QThread>
#include <atomic>

// A QThread whose end the owner can rely on: after wait_finished() returns, everything the
// thread wrote is visible to the caller (a release/acquire pair the race detector sees,
// which QThread::wait alone does not give it when the thread had already ended).
class WorkerThread : public QThread {
    Q_OBJECT

public:
    using QThread::QThread;

    // Waits until the thread's body has returned (at once if it never started).
    void wait_finished();

protected:
    // The thread's work.
    virtual void run_loop() = 0;

private:
    void run() final;
    std::atomic<bool> body_done_{false};
};
