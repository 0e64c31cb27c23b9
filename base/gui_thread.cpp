#include "base/gui_thread.h"

#include <QCoreApplication>
#include <QThread>

namespace threads {

bool on_gui_thread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app == nullptr || QThread::currentThread() == app->thread();
}

void off_gui_thread(const std::source_location& where) {
    qFatal("%s runs on thread %p, not on the GUI thread", where.function_name(),
           static_cast<void*>(QThread::currentThread()));
}

} // namespace threads
