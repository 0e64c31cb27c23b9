#pragma once

// Event-loop helpers for the benchmarks that drive real windows.

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QTimer>
#include <functional>

namespace bench_support {

// Runs the event loop until done() holds, checking every poll_ms milliseconds.
inline void run_until(const std::function<bool()>& done, int poll_ms) {
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (done()) {
            loop.quit();
        }
    });
    poll.start(poll_ms);
    if (!done()) {
        loop.exec();
    }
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
