/*
 * Compares the calling thread with the one the application object lives in, and ends the process
 * through qFatal with the caller's place and thread.
 */
#include "base/gui_thread.h"

#include <QCoreApplication>
#include <QThread>

namespace threads {

bool on_gui_thread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app == nullptr || QThread::currentThread() == app->thread();
}

void off_gui_thread(const char* file, int line, const char* function) {
    qFatal("%s (%s:%d) runs on thread %p, not on the GUI thread", function, file, line,
           static_cast<void*>(QThread::currentThread()));
}

} // namespace threads
