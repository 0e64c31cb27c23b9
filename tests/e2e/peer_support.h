#pragma once

// What the program peers of the Tor tests share: a role-tagged log, checks that count
// failures, and files in a shared folder through which the two processes hand each other
// addresses, keys and "done" marks.

#include <QByteArray>
#include <QFile>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QString>
#include <QtTest>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace peer_support {

inline QString role;
inline QString dir;
inline int failures = 0;

inline void say(const QString& text) {
    std::printf("[%s] %s\n", qPrintable(role), qPrintable(text));
    std::fflush(stdout);
}

inline bool check(bool ok, const QString& what) {
    if (!ok) {
        ++failures;
        say(QStringLiteral("FAIL: ") + what);
    }
    return ok;
}

inline bool wait_for(const std::function<bool()>& condition, int timeout_ms, const QString& what) {
    return check(QTest::qWaitFor(condition, timeout_ms),
                 QStringLiteral("timed out waiting for ") + what);
}

// Writes a file into the shared folder whole (readers never see half of it).
inline void put(const QString& name, const QByteArray& content) {
    QSaveFile f(dir + "/" + name);
    f.open(QIODevice::WriteOnly);
    f.write(content);
    f.commit();
}

// Waits for the other peer's file and returns its content.
inline QByteArray take(const QString& name, int timeout_ms = 180000) {
    QByteArray content;
    wait_for(
        [&] {
            QFile f(dir + "/" + name);
            if (!f.open(QIODevice::ReadOnly)) {
                return false;
            }
            content = f.readAll();
            return true;
        },
        timeout_ms, name);
    return content;
}

// A file of size random bytes at path; returns path.
inline QString make_random_file(const QString& path, qint64 size) {
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qint64 done = 0; done < size; done += block.size()) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()),
                                              block.size() / 4);
        f.write(block.constData(), std::min<qint64>(block.size(), size - done));
    }
    return path;
}

} // namespace peer_support
