#pragma once

// The window, its widgets and the objects documented as GUI-thread-only are used from the
// application's thread alone; the handlers that worker threads reach through queued calls
// check that they got there.
//
// The check runs in every build: the program's and the tests' builds all define NDEBUG and
// QT_NO_DEBUG, so a Q_ASSERT would never fire where a wrong-thread call could be caught. It
// costs a thread-local read and a compare: nothing beside the event that made the call.
namespace threads {

// True on the QCoreApplication's thread, and when there is no application object (a tool
// without an event loop has no queued calls to arrive on the wrong thread).
bool on_gui_thread();

// Logs which function was called on which thread and aborts.
[[noreturn]] void off_gui_thread(const char* file, int line, const char* function);

// Aborts, naming the caller, unless called on the GUI thread. (The builtins rather than
// std::source_location: the clang of the fuzz and lint builds has no support for it.)
inline void assert_gui_thread(const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                              const char* function = __builtin_FUNCTION()) {
    if (!on_gui_thread()) [[unlikely]] {
        off_gui_thread(file, line, function);
    }
}

} // namespace threads
