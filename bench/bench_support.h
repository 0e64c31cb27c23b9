#pragma once

// Event-loop helpers for the benchmarks that drive real windows.

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <functional>

namespace bench_support {

// Runs the event loop until done() holds, checking every poll_ms milliseconds, or (with a
// timeout_ms >= 0) until that time has passed; whether done() held.
inline bool run_until(const std::function<bool()>& done, int poll_ms, int timeout_ms = -1) {
    if (done()) {
        return true;
    }
    QEventLoop loop;
    QTimer poll;
    bool ok = false;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (done()) {
            ok = true;
            loop.quit();
        }
    });
    if (timeout_ms >= 0) {
        QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
    }
    poll.start(poll_ms);
    loop.exec();
    return ok;
}

// Closes every message box (the "File Received" box) the moment it shows.
inline void close_message_boxes() {
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            box->done(QMessageBox::Ok);
        }
    });
    timer->start(5);
}

// A watchdog on the thread that makes it: a 10 ms timer whose longest gap between two ticks
// is how long that thread's event loop was held up at worst since the last restart().
class StallWatch {
public:
    StallWatch() {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const auto now = std::chrono::steady_clock::now();
            longest_ = std::max(longest_, now - last_);
            last_ = now;
        });
        timer_.setTimerType(Qt::PreciseTimer);
        restart();
        timer_.start(10);
    }
    void restart() {
        longest_ = {};
        last_ = std::chrono::steady_clock::now();
    }
    // The longest gap so far, in milliseconds; the tick interval itself counts in it.
    double longest_ms() const {
        const auto since_last = std::chrono::steady_clock::now() - last_;
        return std::chrono::duration<double, std::milli>(std::max(longest_, since_last)).count();
    }

private:
    QTimer timer_;
    std::chrono::steady_clock::time_point last_;
    std::chrono::steady_clock::duration longest_{};
};

} // namespace bench_support
