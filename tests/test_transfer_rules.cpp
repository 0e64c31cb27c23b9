// The file-transfer rules that need no window: the name a file is announced under, which
// files can be sent at all (and a sender thread that never blocks on one that cannot), and
// log lines that peer text cannot break.

#include "base/diag.h"
#include "support/test_support.h"
#include "transfer/file_protocol.h"
#include "transfer/file_transfer_manager.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace testing_support;

namespace {

constexpr int LONG_WAIT = 60000; // ms; only ever reached when something is broken

// Makes the special file of a kind inside dir and returns its path.
QString make_special(const QTemporaryDir& dir, const QString& kind, UniqueFd& keep) {
    const QString path = dir.filePath(kind);
    const QByteArray native = QFile::encodeName(path);
    if (kind == QLatin1String("regular") || kind == QLatin1String("link")) {
        QFile f(dir.filePath(QStringLiteral("target")));
        if (!f.open(QIODevice::WriteOnly) || f.write("12345") != 5) {
            return {};
        }
        f.close();
        if (kind == QLatin1String("regular")) {
            return f.fileName();
        }
        return QFile::link(f.fileName(), path) ? path : QString();
    }
    if (kind == QLatin1String("folder")) {
        return QDir().mkdir(path) ? path : QString();
    }
    if (kind == QLatin1String("pipe")) {
        return ::mkfifo(native.constData(), 0600) == 0 ? path : QString();
    }
    if (kind == QLatin1String("socket")) {
        keep.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (!keep || native.size() >= qsizetype(sizeof addr.sun_path)) {
            return {};
        }
        std::memcpy(addr.sun_path, native.constData(), static_cast<size_t>(native.size()));
        return ::bind(keep.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? path
                                                                                        : QString();
    }
    if (kind == QLatin1String("device")) {
        return QStringLiteral("/dev/null");
    }
    return path; // "missing": nothing there
}

// Releases a reader stuck in open(2) on the pipe at path, should one be: a sender that
// blocks there fails its test instead of hanging it.
struct PipeUnblocker {
    QString path;
    ~PipeUnblocker() {
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// What the process writes to standard output while f runs.
QByteArray stdout_of(const std::function<void()>& f) {
    QTemporaryFile file;
    if (!file.open()) {
        return {};
    }
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(file.handle(), STDOUT_FILENO);
    f();
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    file.seek(0);
    return file.readAll();
}

} // namespace

class TestTransferRules : public QObject {
    Q_OBJECT

private slots:
    void announced_names_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("announced");
        QTest::newRow("plain") << "report.pdf"
                               << "report.pdf";
        QTest::newRow("one bar") << "a|b.txt"
                                 << "a_b.txt";
        QTest::newRow("bars only") << "||"
                                   << "__";
        QTest::newRow("bar at the end") << "size|5|"
                                        << "size_5_";
    }
    void announced_names() {
        QFETCH(QString, name);
        QFETCH(QString, announced);
        QCOMPARE(transfer::announced_name(name), announced);
        // Whatever the name, the receiver can read what is sent.
        const transfer::FileStart start =
            transfer::parse_file_start(transfer::format_file_start(name, 42));
        QCOMPARE(start.name, announced);
        QCOMPARE(start.size, qint64(42));
    }

    void sendable_files_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("error");
        QTest::newRow("regular") << "regular"
                                 << "";
        QTest::newRow("link to a regular file") << "link"
                                                << "";
        QTest::newRow("missing") << "missing"
                                 << "No such file or directory";
        QTest::newRow("folder") << "folder"
                                << "Is a directory";
        QTest::newRow("named pipe") << "pipe"
                                    << "Not a regular file (named pipe)";
        QTest::newRow("device") << "device"
                                << "Not a regular file (device)";
        QTest::newRow("socket") << "socket"
                                << "Not a regular file (socket)";
    }
    void sendable_files() {
        QFETCH(QString, kind);
        QFETCH(QString, error);
        QTemporaryDir dir;
        UniqueFd keep;
        const QString path = make_special(dir, kind, keep);
        QVERIFY(!path.isEmpty());
        const transfer::SendableFile file = transfer::check_sendable(path);
        QCOMPARE(file.error, error);
        if (error.isEmpty()) {
            QCOMPARE(file.size, qint64(5));
        }
    }

    // A path that became a named pipe after it was chosen: the sender refuses it at once,
    // where opening it to read would wait for a writer that never comes.
    void sender_refuses_a_pipe() {
        QTemporaryDir dir;
        UniqueFd keep;
        const QString path = make_special(dir, QStringLiteral("pipe"), keep);
        QVERIFY(!path.isEmpty());
        TcpPair pair;
        auto mine = std::make_shared<AnonSocket>();
        auto peer = std::make_shared<AnonSocket>();
        mine->attach(std::move(pair.a));
        peer->attach(std::move(pair.b));
        CryptoHandler crypto;
        crypto.derive_shared_secret(CryptoHandler().get_public_key_bytes());
        diag::Capture log;
        {
            FileTransferManager sender(path, mine, crypto);
            const PipeUnblocker unblock{path}; // goes before the sender waits for its thread
            QStringList errors;                // delivered on this thread, as the window gets them
            connect(
                &sender, &FileTransferManager::transfer_error, this,
                [&errors](const QString& error) { errors << error; }, Qt::QueuedConnection);
            sender.start();
            QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, LONG_WAIT);
            QCOMPARE(errors.first(), QStringLiteral("Not a regular file (named pipe)"));
        }
        QCOMPARE(log.lines(),
                 QStringList{QStringLiteral("FILE SEND ERROR: Not a regular file (named pipe)")});
        mine->close();
        QVERIFY(!peer->receive_data()); // nothing was announced
    }

    void log_lines_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("written");
        QTest::newRow("plain, emoji and non-ASCII")
            << QStringLiteral("✓ Saved héllo 👋🏽.txt")
            << QStringLiteral("✓ Saved héllo 👋🏽.txt");
        QTest::newRow("newline") << QStringLiteral("FILE START: a\nFILE END: Saved to /x, 5 bytes")
                                 << QStringLiteral(
                                        "FILE START: a\\x0aFILE END: Saved to /x, 5 bytes");
        QTest::newRow("carriage return, tab, escape, NUL")
            << QString::fromUtf16(u"a\rb\tc\x1b[2Kd\0e", 12)
            << QStringLiteral("a\\x0db\\x09c\\x1b[2Kd\\x00e");
        QTest::newRow("DEL and C1") << QString::fromUtf16(u"a\x7f"
                                                          u"b\x85"
                                                          u"c")
                                    << QStringLiteral("a\\x7fb\\x85c");
        QTest::newRow("line and paragraph separators")
            << QString::fromUtf16(u"a\u2028b\u2029c") << QStringLiteral("a\\u2028b\\u2029c");
        QTest::newRow("bidi controls")
            << QString::fromUtf16(u"photo\u202Egpj.exe \u2066x\u2069 \u200F")
            << QStringLiteral("photo\\u202egpj.exe \\u2066x\\u2069 \\u200f");
        QTest::newRow("format character outside the BMP")
            << QString::fromUtf16(u"a\U000E0041b") << QStringLiteral("a\\U000e0041b");
    }
    void log_lines() {
        QFETCH(QString, text);
        QFETCH(QString, written);
        diag::Capture log;
        const QByteArray out = stdout_of([&] { diag::line(text); });
        QCOMPARE(QString::fromUtf8(out), written + QLatin1Char('\n'));
        QCOMPARE(log.lines(), QStringList{written}); // the capture holds what was written
    }
};

QUORVANE_TEST_MAIN(TestTransferRules, QCoreApplication)
#include "test_transfer_rules.moc"
