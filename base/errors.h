#pragma once

#include <QString>

#include <exception>
#include <string>

// The texts of failures, made one way everywhere: errno through the thread-safe strerror_r,
// exception texts as UTF-8 both ways.
namespace errors {

// The system's text for an errno value; safe on any thread.
QString errno_text(int err);

// As errno_text, but a timeout (EAGAIN, EWOULDBLOCK, ETIMEDOUT) reads "timed out": the
// sockets' waits end that way.
QString socket_error_text(int err);

// The text of an exception, decoded as UTF-8 (the encoding fail() writes).
QString text_of(const std::exception& e);

// Throws std::runtime_error carrying the text as UTF-8.
[[noreturn]] void fail(const QString& text);
[[noreturn]] void fail(const std::string& text);
[[noreturn]] void fail(const char* text);

} // namespace errors
