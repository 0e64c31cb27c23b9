/*
 * Writes diagnostic text to stdout and stderr, and lets live Capture objects collect what goes to
 * stdout. line() escapes its text, then under one mutex writes it, flushes it and appends it to
 * each registered Capture. A Capture registers when constructed and leaves when destroyed, and its
 * readers take the same mutex, so threads may log while another reads.
 */
#include "base/diag.h"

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

// Callers hold output_mutex() while they use the list; it does not own the pointers.
std::vector<Capture*>& captures() {
    static std::vector<Capture*> c;
    return c;
}

bool needs_escape(uint c) {
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

// The text with every character that could break or reorder a log line escaped.
QString printable(const QString& text) {
    // Code points, not UTF-16 units, so a surrogate pair is judged and escaped as one character.
    const QList<uint> chars = text.toUcs4();
    if (std::none_of(chars.begin(), chars.end(), needs_escape)) {
        return text;
    }
    QString out;
    out.reserve(text.size() + 8);
    for (const uint c : chars) {
        if (!needs_escape(c)) {
            out += QStringView(QChar::fromUcs4(c));
        } else if (c < 0x100) {
            // A newline becomes \x0a, so one call stays one line.
            out += QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'));
        } else if (c < 0x10000) {
            out += QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0'));
        } else {
            out += QStringLiteral("\\U%1").arg(uint(c), 8, 16, QLatin1Char('0'));
        }
    }
    return out;
}

} // namespace

void line(const QString& text) {
    const QString written = printable(text);
    const QByteArray bytes = written.toUtf8() + '\n';
    std::lock_guard lock(output_mutex());
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
    for (Capture* c : captures()) {
        c->lines_.append(written);
    }
}

// Unlike line(), this keeps line breaks inside the text and reaches no Capture.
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

// The lock waits out a line() still appending to lines_; after the removal none can reach it.
Capture::~Capture() {
    std::lock_guard lock(output_mutex());
    auto& c = captures();
    c.erase(std::remove(c.begin(), c.end(), this), c.end());
}

QStringList Capture::lines() const {
    std::lock_guard lock(output_mutex());
    // The copy is made before the lock is released.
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
