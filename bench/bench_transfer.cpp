// One file sent between two real windows over loopback TCP, as the File Share tab sends
// it. The sending window runs here; the receiving window runs in a child process so that
// its peak resident memory is its own. Prints the throughput (the sender's only pause is
// 0.1 s after FILE_START; the writer takes chunks as fast as the link has room) and both
// windows' peak memory. Asserts nothing about speed; exits 1 when the file did not arrive
// whole.
//
//   quorvane_bench_transfer [MiB]      (default 1024; 8 with QUORVANE_BENCH_SHORT=1, for CI)

#include "app/quorvane.h"
#include "base/allocator.h"
#include "bench/bench_short.h"
#include "bench/bench_support.h"
#include "support/stats.h"
#include "support/window_support.h"
#include "transfer/file_protocol.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>

using bench_support::close_message_boxes;
using bench_support::run_until;
using namespace testing_support;

namespace {

constexpr double MB = 1048576.0;

// The child: a receiving window with its download folder; reports on standard output.
int run_receiver(const QString& folder) {
    Listener listener;
    Quorvane b(offline_endpoints());
    b.download_directory = folder;
    close_message_boxes();
    std::cout << "PORT " << listener.port << "\nKEY "
              << b.crypto->get_public_key_bytes().toBase64().toStdString() << std::endl;

    UniqueFd fd = listener.accept();
    std::string key_line;
    std::getline(std::cin, key_line);
    auto socket = std::make_shared<AnonSocket>();
    socket->attach(std::move(fd));
    socket->_configure_socket_for_large_transfers();
    b.handle_incoming_connection(ConnectionHandoff(socket));
    exchange_keys(b, QByteArray::fromBase64(QByteArray::fromStdString(key_line.substr(4))));
    const long rss_before = status_kib("VmRSS");

    run_until([&] { return b.transfer_table->rowCount() == 1 && !b.receiving_file_spool; }, 2);
    const QString saved = QDir(folder).filePath(QStringLiteral("payload.bin"));
    std::cout << "RESULT " << status_of(b, 0).toStdString() << "\nRECEIVED "
              << QFileInfo(saved).size() << "\nRSS " << rss_before << ' ' << status_kib("VmHWM")
              << std::endl;
    QFile::remove(saved);
    return 0;
}

QByteArray read_line(QProcess& p) {
    while (!p.canReadLine()) {
        if (!p.waitForReadyRead(30000)) {
            std::fprintf(stderr, "receiver: no answer (%s)\n",
                         p.readAllStandardError().constData());
            std::exit(1);
        }
    }
    return p.readLine().trimmed();
}

// Reads lines until one starts with tag; returns the rest of it.
QByteArray expect(QProcess& p, const char* tag) {
    for (;;) {
        const QByteArray line = read_line(p);
        if (line.startsWith(QByteArray(tag) + ' ')) {
            return line.mid(static_cast<qsizetype>(std::strlen(tag)) + 1);
        }
    }
}

int run_sender(qint64 mib) {
    QTemporaryDir work;
    const QString source = QDir(work.path()).filePath(QStringLiteral("payload.bin"));
    const QString downloads = QDir(work.path()).filePath(QStringLiteral("downloads"));
    QDir().mkpath(downloads);
    const qint64 size = mib * 1048576;
    {
        // Written out (not sparse), so reading it costs what reading a cached file costs.
        QFile f(source);
        QByteArray block(1048576, Qt::Uninitialized);
        for (qsizetype i = 0; i < block.size(); ++i) {
            block[i] = static_cast<char>(i * 131 + 7);
        }
        bool ok = f.open(QIODevice::WriteOnly);
        for (qint64 i = 0; ok && i < mib; ++i) {
            ok = f.write(block) == block.size();
        }
        if (!ok) {
            std::fprintf(stderr, "cannot make %s\n", qPrintable(source));
            return 1;
        }
    }

    QProcess receiver;
    receiver.setProcessChannelMode(QProcess::SeparateChannels);
    receiver.setStandardErrorFile(QDir(work.path()).filePath(QStringLiteral("receiver.err")));
    receiver.start(QCoreApplication::applicationFilePath(),
                   {QStringLiteral("--receiver"), downloads});
    const quint16 port = static_cast<quint16>(expect(receiver, "PORT").toUInt());
    const QByteArray receiver_key = QByteArray::fromBase64(expect(receiver, "KEY"));

    Quorvane a(offline_endpoints());
    UniqueFd fd = connect_to(port);
    if (!fd) {
        std::perror("connect");
        return 1;
    }
    auto socket = std::make_shared<AnonSocket>();
    socket->attach(std::move(fd));
    socket->_configure_socket_for_large_transfers();
    a.handle_incoming_connection(ConnectionHandoff(socket));
    receiver.write("KEY " + a.crypto->get_public_key_bytes().toBase64() + '\n');
    receiver.waitForBytesWritten();
    exchange_keys(a, receiver_key);

    a.selected_file_path = source;
    QElapsedTimer clock;
    clock.start();
    a.send_encrypted_file();
    run_until([&] { return status_of(a, 0) != QStringLiteral("Sending..."); }, 2);
    const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    const QString sender_result = status_of(a, 0);

    const QByteArray result = expect(receiver, "RESULT");
    const QByteArray received = expect(receiver, "RECEIVED");
    const QList<QByteArray> rss = expect(receiver, "RSS").split(' ');
    receiver.waitForFinished(30000);

    const qint64 chunks = (size + transfer::CHUNK_SIZE - 1) / transfer::CHUNK_SIZE;
    const double ours = static_cast<double>(size) / MB / seconds;
    std::printf("file %lld MiB over loopback: %.1f MB/s\n", static_cast<long long>(mib), ours);
    std::printf("  %lld chunks in %.2f s (0.10 s of it the pause after FILE_START); sender row "
                "\"%s\", receiver row \"%s\", %s bytes saved\n",
                static_cast<long long>(chunks), seconds, qPrintable(sender_result),
                result.constData(), received.constData());
    std::printf("  receiver peak RSS %.1f MiB (%.1f MiB before the file) | sender peak RSS %.1f "
                "MiB\n",
                rss.value(1).toDouble() / 1024.0, rss.value(0).toDouble() / 1024.0,
                static_cast<double>(status_kib("VmHWM")) / 1024.0);
    // The figures mean nothing unless the whole file went across.
    const bool whole = sender_result == QStringLiteral("✅ Sent") &&
                       QString::fromUtf8(result) == QStringLiteral("✅ Received") &&
                       received.toLongLong() == size;
    if (!whole) {
        std::printf("  FAILED: the file did not arrive whole\n");
    }
    return whole ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    tune_allocator_for_frames(); // as the program does
    const bool child = argc >= 3 && std::string(argv[1]) == "--receiver";
    if (!child) {
        // The windows must not read or write the user's settings; the child inherits these.
        static QTemporaryDir home;
        for (const char* sub : {"/config", "/runtime"}) {
            QDir().mkpath(home.path() + QLatin1String(sub));
        }
        qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toLocal8Bit());
        qputenv("XDG_RUNTIME_DIR", (home.path() + QStringLiteral("/runtime")).toLocal8Bit());
        QFile::setPermissions(home.path() + QStringLiteral("/runtime"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                  QFileDevice::ExeOwner);
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    if (child) {
        return run_receiver(QString::fromLocal8Bit(argv[2]));
    }
    const qint64 standard = bench_support::full_or_short<qint64>(1024, 8);
    const qint64 mib = argc >= 2 ? QByteArray(argv[1]).toLongLong() : standard;
    return run_sender(mib > 0 ? mib : standard);
}
