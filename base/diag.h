#pragma once

#include <QString>
#include <QStringList>

// Diagnostic output: plain lines on standard output, no levels or time stamps.
namespace diag {

// Writes one line to standard output, whole, from any thread. Control characters (C0,
// DEL, C1), format characters (bidi controls and the rest of Unicode's category Cf) and
// line and paragraph separators are written as escapes ("\x0a", "\u202e"), so no text
// from a peer can start a line of its own or reorder the line it is in.
void line(const QString& text);
// Writes text (for instance a failure's trace) to standard error.
void error(const QString& text);

// While alive, every line written through diag::line is also kept here, as written, so
// tests can check the program's log lines.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    QStringList lines() const;
    bool contains(const QString& text) const { return lines().contains(text); }
    // Lines that start with the given prefix.
    QStringList starting_with(const QString& prefix) const;

private:
    friend void line(const QString& text);
    QStringList lines_;
};

} // namespace diag
