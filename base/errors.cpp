#include "base/errors.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace errors {
namespace {

// strerror_r comes in two forms: GNU returns the text (maybe not in the buffer), XSI fills
// the buffer and returns a status. Overloading on the result takes whichever the C library has.
[[maybe_unused]] const char* strerror_result(const char* text, const char*) {
    return text;
}

[[maybe_unused]] const char* strerror_result(int status, const char* buffer) {
    return status == 0 ? buffer : nullptr;
}

} // namespace

QString errno_text(int err) {
    char buffer[256] = {};
    const char* text = strerror_result(strerror_r(err, buffer, sizeof buffer), buffer);
    if (text == nullptr || *text == '\0') {
        return QStringLiteral("Unknown error %1").arg(err);
    }
    return QString::fromLocal8Bit(text);
}

QString socket_error_text(int err) {
    if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) {
        return QStringLiteral("timed out");
    }
    return errno_text(err);
}

QString text_of(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

void fail(const QString& text) {
    throw std::runtime_error(text.toStdString());
}

void fail(const std::string& text) {
    throw std::runtime_error(text);
}

void fail(const char* text) {
    throw std::runtime_error(text);
}

} // namespace errors
