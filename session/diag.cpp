/*
 * Writes whole lines to stdout and stderr and copies the stdout ones to every live Capture. One
 * mutex covers both streams, the list of captures and their stored lines, so output from several
 * threads does not interleave. A Capture registers itself when constructed and leaves the list
 * when destroyed, so it holds just the lines logged in between.
 */
#include "session/diag.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

namespace diag {
namespace {

std::mutex& output_mutex() {
    static std::mutex m;
    return m;
}

std::vector<Capture*>& captures() {
    static std::vector<Capture*> c;
    return c;
}

} // namespace

void line(const QString& text) {
    const QByteArray bytes = text.toUtf8() + '\n';
    std::lock_guard lock(output_mutex());
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
    for (Capture* c : captures()) {
        // Stored without the line break that went to stdout; text passed to error() is not
        // captured.
        c->lines_.append(text);
    }
}

void error(const QString& text) {
    QByteArray bytes = text.toUtf8();
    if (!bytes.endsWith('\n')) {
        bytes += '\n';
    }
    std::lock_guard lock(output_mutex());
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
    std::fflush(stderr);
}

Capture::Capture() {
    std::lock_guard lock(output_mutex());
    captures().push_back(this);
}

Capture::~Capture() {
    std::lock_guard lock(output_mutex());
    auto& c = captures();
    // Once this has run under the lock, no logging thread can reach the dying object.
    c.erase(std::remove(c.begin(), c.end(), this), c.end());
}

QStringList Capture::lines() const {
    std::lock_guard lock(output_mutex());
    return lines_;
}

QStringList Capture::starting_with(const QString& prefix) const {
    // Under the lock: a copy iterated without it would detach from lines_ while a logging
    // thread appends to it.
    std::lock_guard lock(output_mutex());
    QStringList out;
    for (const QString& l : lines_) {
        if (l.startsWith(prefix)) {
            out.append(l);
        }
    }
    return out;
}

} // namespace diag
