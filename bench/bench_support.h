#pragma once

// Event-loop helpers for the benchmarks that drive real windows.

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QTimer>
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

} // namespace bench_support
