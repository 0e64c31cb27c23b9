#pragma once

// Shared helpers for the test programs: an isolated environment per run, and real
// loopback TCP connections.

#include "base/net.h"
#include "base/unique_fd.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>
#include <arpa/inet.h>
#include <cerrno>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>

namespace testing_support {

// Points settings, home and runtime folders at fresh temporary folders, before any Qt
// object reads them, so no test sees the user's files or another test's.
inline QTemporaryDir& isolate_environment() {
    static QTemporaryDir dir;
    const QByteArray base = dir.path().toLocal8Bit();
    for (const char* sub : {"/config", "/home", "/runtime"}) {
        QDir().mkpath(QString::fromLocal8Bit(base + sub));
    }
    qputenv("XDG_CONFIG_HOME", base + "/config");
    qputenv("HOME", base + "/home");
    qputenv("XDG_RUNTIME_DIR", base + "/runtime");
    QFile::setPermissions(QString::fromLocal8Bit(base + "/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    return dir;
}

inline sockaddr_in loopback(quint16 port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// A listening socket on 127.0.0.1 with a port the kernel chose.
struct Listener {
    UniqueFd fd;
    quint16 port = 0;

    Listener() : fd(net::listen_loopback(0, 16)) {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        if (!fd || ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            qFatal("cannot listen on loopback");
        }
        port = ntohs(addr.sin_port);
    }
    UniqueFd accept() const {
        return UniqueFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
};

inline UniqueFd connect_to(quint16 port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr = loopback(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return UniqueFd();
    }
    return fd;
}

// Two ends of one real loopback TCP connection.
struct TcpPair {
    UniqueFd a;
    UniqueFd b;
    TcpPair() {
        Listener l;
        a = connect_to(l.port);
        b = l.accept();
    }
};

// A port on 127.0.0.1 that was free a moment ago.
// A port that is free now and that the kernel does not hand out as a connection's own
// port (below the usual ephemeral range, 32768 and up): a port the kernel had picked could
// be taken meanwhile by any connection of a test running beside this one.
inline quint16 free_port() {
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<quint16>(QRandomGenerator::global()->bounded(20000, 32000));
        if (net::listen_loopback(port, 1)) {
            return port;
        }
    }
    Listener l;
    return l.port;
}

// Whether a socket of this machine's network namespace listens on the TCP port now (an
// accept loop binds on its own thread, after its start() has returned).
inline bool listening_on(quint16 port) {
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray wanted = ':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // "sl local_address rem_address st ...": 0A is LISTEN.
        if (fields.size() > 3 && fields[1].endsWith(wanted) && fields[3] == "0A") {
            return true;
        }
    }
    return false;
}

inline bool write_all(int fd, const QByteArray& data) {
    return net::send_all(fd, data.constData(), data.size());
}

// What arrives before n bytes or the end of the stream, whichever comes first.
inline QByteArray read_exact(int fd, qsizetype n) {
    QByteArray out(n, '\0');
    qsizetype done = 0;
    while (done < n) {
        const ssize_t got = ::recv(fd, out.data() + done, static_cast<size_t>(n - done), 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            out.truncate(done);
            return out;
        }
        done += got;
    }
    return out;
}

// n bytes of random data.
inline QByteArray random_bytes(qsizetype n) {
    QByteArray b(n, Qt::Uninitialized);
    QRandomGenerator* random = QRandomGenerator::global();
    random->fillRange(reinterpret_cast<quint32*>(b.data()), n / 4);
    for (qsizetype i = n / 4 * 4; i < n; ++i) {
        b[i] = static_cast<char>(random->generate());
    }
    return b;
}

// The SHA-256 of a file's content in hex; empty when the file cannot be read.
inline QByteArray sha256_of(const QString& path) {
    QFile f(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!f.open(QIODevice::ReadOnly) || !hash.addData(&f)) {
        return {};
    }
    return hash.result().toHex();
}

// The text of the exception f throws, or empty when it throws none.
inline QString error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

// A raw frame as the wire carries it.
inline QByteArray raw_frame(quint32 length, quint8 type, const QByteArray& payload) {
    QByteArray f;
    f.append(static_cast<char>(length >> 24));
    f.append(static_cast<char>(length >> 16));
    f.append(static_cast<char>(length >> 8));
    f.append(static_cast<char>(length));
    f.append(static_cast<char>(type));
    f.append(payload);
    return f;
}

} // namespace testing_support

// Like QTEST_MAIN / QTEST_GUILESS_MAIN, with the environment isolated first.
#define QUORVANE_TEST_MAIN(TestObject, AppClass)                                                   \
    int main(int argc, char** argv) {                                                              \
        testing_support::isolate_environment();                                                    \
        AppClass app(argc, argv);                                                                  \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                   \
        TestObject tc;                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }
