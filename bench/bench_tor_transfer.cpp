// The programs behind bench_tor_transfer.sh: each runs inside one peer namespace of the
// private Tor network, with that namespace's tor on the standard ports. Two of them meet
// through files in a shared folder and time one file across the network.
//
//   quorvane_bench_tor_transfer window-send DIR FILE   a real window dials and sends FILE
//   quorvane_bench_tor_transfer window-receive DIR     a real window publishes and receives
//   quorvane_bench_tor_transfer raw-sink DIR BYTES     an onion service that reads BYTES
//   quorvane_bench_tor_transfer raw-source DIR FILE    pushes FILE to that service via SOCKS
//
// The sending side takes the time just before the first byte goes and leaves it in
// DIR/t0; the receiving side prints "RESULT <seconds> <bytes>" once everything is in,
// "SAVED <path>" and "LONGEST_GAP <seconds>" (the longest wait between two arrivals). Both
// clocks are CLOCK_MONOTONIC, which network namespaces share. Connection set-up is outside
// the timed span on both paths. Asserts nothing about speed.

#include "app/quorvane.h"
#include "base/allocator.h"
#include "base/unique_fd.h"
#include "bench/bench_support.h"
#include "session/socks5.h"
#include "support/window_support.h"
#include "tor/tor_hidden_service.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using bench_support::run_until;
using testing_support::isolate_environment;
using testing_support::status_of;

// The raw stream's onion service leads here, clear of the window's port 8000.
constexpr quint16 RAW_PORT = 9000;
constexpr int SETUP_TIMEOUT_MS = 180000;
constexpr int TRANSFER_TIMEOUT_MS = 900000;

QString role;
QString dir;

void say(const QString& text) {
    std::printf("[%s] %s\n", qPrintable(role), qPrintable(text));
    std::fflush(stdout);
}

[[noreturn]] void die(const QString& text) {
    say(QStringLiteral("FAILED: ") + text);
    // At once: the window's worker threads may still run, and exit's destructors would pull
    // their objects from under them.
    std::_Exit(1);
}

qint64 now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void put(const QString& name, const QByteArray& content) {
    QSaveFile f(dir + "/" + name);
    if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size() || !f.commit()) {
        die("cannot write " + name);
    }
}

std::optional<QByteArray> read_whole(const QString& name) {
    QFile f(dir + "/" + name);
    if (!f.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    return f.readAll();
}

// Waits for a file the other side writes; the window keeps serving its events meanwhile.
QByteArray take(const QString& name, bool with_events, int timeout_ms = SETUP_TIMEOUT_MS) {
    std::optional<QByteArray> content;
    const auto found = [&] {
        return (content = read_whole(name)).has_value();
    };
    bool ok = false;
    if (with_events) {
        ok = run_until(found, 1, timeout_ms);
    } else {
        for (int waited = 0; !(ok = found()) && waited < timeout_ms; waited += 5) {
            std::this_thread::sleep_for(5ms);
        }
    }
    if (!ok) {
        die("timed out waiting for " + name);
    }
    return *content;
}

// The longest wait between two arrivals of data: stalls of the path show here.
struct GapMeter {
    qint64 last = 0;
    qint64 longest = 0;
    void arrived(qint64 now) {
        if (last != 0) {
            longest = std::max(longest, now - last);
        }
        last = now;
    }
};

// The span from the sender's stamp to t1, as the result line.
void report_result(qint64 t1, qint64 bytes, const QString& saved, const GapMeter& gaps) {
    const qint64 t0 = take(QStringLiteral("t0"), false).toLongLong();
    std::printf("RESULT %.6f %lld\nSAVED %s\nLONGEST_GAP %.3f\n",
                static_cast<double>(t1 - t0) / 1e9, static_cast<long long>(bytes),
                qPrintable(saved), static_cast<double>(gaps.longest) / 1e9);
    std::fflush(stdout);
}

// A message box on screen, modal or not.
QMessageBox* shown_message_box() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(window); box && box->isVisible()) {
            return box;
        }
    }
    return nullptr;
}

// Publication, address swap, dial and key exchange, as two users would do it; returns
// once each side has the other's fingerprint, so frames flow both ways.
void join(Quorvane& w, bool dialer) {
    const QString me = dialer ? QStringLiteral("sender") : QStringLiteral("receiver");
    const QString other = dialer ? QStringLiteral("receiver") : QStringLiteral("sender");
    // The window publishes on a worker; its address shows once Tor has uploaded the service.
    if (!QTest::qWaitFor([&w] { return !w._publishing(); }, 150000)) {
        die("the onion service's publication did not end: " + w.status_label->text());
    }
    const QString address = w.my_onion_address_display->text();
    if (!address.endsWith(QLatin1String(".onion"))) {
        die("no onion service: " + w.status_label->text());
    }
    say("published " + address);
    put(me + ".addr", address.toUtf8());
    put(me + ".pub", w.crypto->get_public_key_bytes());
    const QString peer_address = QString::fromUtf8(take(other + ".addr", true));
    const QByteArray peer_key = take(other + ".pub", true);

    if (dialer) {
        // A descriptor just uploaded may not be on every HSDir yet: try again, as a user would.
        w.onion_address_input->setText(peer_address);
        for (int attempt = 1;; ++attempt) {
            w.connect_button->click();
            run_until([&] { return !w._dialer; }, 1, SETUP_TIMEOUT_MS); // the dial's worker
            if (w.status_label->text() == QStringLiteral("Status: ✅ Connected")) {
                break;
            }
            say(QStringLiteral("dial attempt %1: %2").arg(attempt).arg(w.status_label->text()));
            if (attempt == 5) {
                die("no connection to " + peer_address);
            }
            run_until([] { return false; }, 1, 1000);
        }
        put(QStringLiteral("dialed"), "1");
    } else {
        take(QStringLiteral("dialed"), true);
        if (!run_until([&] { return w.current_peer_socket != nullptr; }, 1, SETUP_TIMEOUT_MS)) {
            die("no incoming connection");
        }
    }
    w.peer_pub_key_input->setPlainText(QString::fromUtf8(peer_key));
    w.key_exchange_button->click();
    // The exchange goes straight on into the call, whose status line replaces its own: the
    // session key is what tells that it worked.
    if (!w.crypto->has_session_key()) {
        die("key exchange: " + w.status_label->text());
    }
    put(me + ".exchanged", "1");
    take(other + ".exchanged", true);
    if (!run_until([&] { return w.peer_fp_display->text() == w.crypto->get_fingerprint(); }, 1,
                   SETUP_TIMEOUT_MS)) {
        die("the peer's fingerprint never came");
    }
    say("connected and keyed");
}

int window_send(const QString& file) {
    Quorvane w; // publishes its onion service before it returns
    join(w, true);
    w.selected_file_path = file; // as the file dialog would leave it
    w.file_path_input->setText(file);
    w.send_file_button->setEnabled(true);
    const qint64 t0 = now_ns();
    w.send_file_button->click(); // starts the sending thread and returns
    put(QStringLiteral("t0"), QByteArray::number(t0));
    if (!run_until([&] { return status_of(w, 0) != QStringLiteral("Sending..."); }, 1,
                   TRANSFER_TIMEOUT_MS)) {
        die("the file is still being sent");
    }
    say("sender row: " + status_of(w, 0));
    take(QStringLiteral("receiver.done"), true, TRANSFER_TIMEOUT_MS);
    w.close();
    return status_of(w, 0) == QStringLiteral("✅ Sent") ? 0 : 1;
}

int window_receive() {
    Quorvane w;
    w.download_directory = dir + "/downloads";
    QDir().mkpath(w.download_directory);
    join(w, false);

    // The "File Received" box marks the end: its time is taken the moment it shows.
    qint64 t1 = 0;
    QString title;
    QTimer boxes;
    GapMeter gaps;
    qint64 bytes_seen = 0;
    QObject::connect(&boxes, &QTimer::timeout, [&] {
        if (w.receiving_file_spool && w.receiving_file_bytes != bytes_seen) {
            bytes_seen = w.receiving_file_bytes;
            gaps.arrived(now_ns());
        }
        if (QMessageBox* box = shown_message_box()) {
            if (t1 == 0) {
                t1 = now_ns();
                title = box->windowTitle();
            }
            box->done(QMessageBox::Ok);
        }
    });
    boxes.start(1);
    if (!run_until([&] { return t1 != 0; }, 1, TRANSFER_TIMEOUT_MS)) {
        die("no file arrived");
    }
    boxes.stop();
    if (title != QStringLiteral("File Received") ||
        status_of(w, 0) != QStringLiteral("✅ Received")) {
        die("box \"" + title + "\", row \"" + status_of(w, 0) + "\"");
    }
    // The table shows the name set apart for display, and the saved name may differ from
    // the sent one: the file is the one the download folder holds.
    const QDir downloads(w.download_directory);
    const QStringList files = downloads.entryList(QDir::Files | QDir::Hidden);
    if (files.size() != 1) {
        die("the download folder holds " + files.join(QStringLiteral(", ")));
    }
    const QString saved = downloads.filePath(files.first());
    report_result(t1, QFileInfo(saved).size(), saved, gaps);
    put(QStringLiteral("receiver.done"), "1");
    w.close();
    return 0;
}

int raw_sink(qint64 bytes) {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(RAW_PORT);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener.get(), 1) != 0) {
        die(QStringLiteral("listen on port %1: %2").arg(RAW_PORT).arg(std::strerror(errno)));
    }
    TorHiddenService tor;
    if (const TorResult r = tor.connect_to_tor(); !r.first) {
        die(r.second);
    }
    const TorResult published = tor.create_hidden_service(RAW_PORT);
    if (!published.first) {
        die(published.second);
    }
    say("published " + published.second);
    put(QStringLiteral("raw.addr"), published.second.toUtf8());

    pollfd p{listener.get(), POLLIN, 0};
    if (::poll(&p, 1, SETUP_TIMEOUT_MS) != 1) {
        die("nobody connected");
    }
    UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    const QString saved = dir + "/received.bin";
    QFile out(saved);
    if (!conn || !out.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        die("accept or open failed");
    }
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    qint64 got = 0;
    GapMeter gaps;
    while (got < bytes) {
        const ssize_t n = ::recv(conn.get(), buffer.data(), static_cast<size_t>(buffer.size()), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            die(QStringLiteral("stream ended after %1 of %2 bytes").arg(got).arg(bytes));
        }
        if (out.write(buffer.constData(), n) != n) {
            die("write failed");
        }
        got += n;
        gaps.arrived(now_ns());
    }
    const qint64 t1 = now_ns();
    out.close();
    report_result(t1, got, saved, gaps);
    return 0; // closing the stream tells the source everything arrived
}

int raw_source(const QString& file) {
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) {
        die("cannot read " + file);
    }
    const QByteArray data = in.readAll();
    const QByteArray host = take(QStringLiteral("raw.addr"), false);

    UniqueFd fd;
    for (int attempt = 1;; ++attempt) {
        fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in proxy{};
        proxy.sin_family = AF_INET;
        proxy.sin_port = htons(TOR_SOCKS_PORT);
        proxy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        try {
            if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) != 0) {
                throw std::runtime_error(std::strerror(errno));
            }
            socks5_connect(fd.get(), host, RAW_PORT);
            break;
        } catch (const std::exception& e) {
            say(QStringLiteral("connect attempt %1: %2").arg(attempt).arg(e.what()));
            if (attempt == 5) {
                die("no stream to " + QString::fromUtf8(host));
            }
            std::this_thread::sleep_for(1s);
        }
    }
    say("connected to " + QString::fromUtf8(host));

    const qint64 t0 = now_ns();
    qsizetype sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd.get(), data.constData() + sent,
                                 static_cast<size_t>(data.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            die(QStringLiteral("send failed after %1 bytes").arg(sent));
        }
        sent += n;
    }
    put(QStringLiteral("t0"), QByteArray::number(t0)); // written late, kept off the clock
    ::shutdown(fd.get(), SHUT_WR);
    char c;
    while (::recv(fd.get(), &c, 1, 0) > 0) { // the sink closes once it has every byte
    }
    say(QStringLiteral("sent %1 bytes").arg(sent));
    return 0;
}

int usage() {
    std::fprintf(stderr, "usage: quorvane_bench_tor_transfer window-send DIR FILE | "
                         "window-receive DIR | raw-sink DIR BYTES | raw-source DIR FILE\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    tune_allocator_for_frames(); // as the program does
    if (argc < 3) {
        return usage();
    }
    const std::string mode = argv[1];
    role = QString::fromStdString(mode);
    dir = QString::fromLocal8Bit(argv[2]);
    if (mode == "raw-sink" && argc == 4) {
        return raw_sink(QByteArray(argv[3]).toLongLong());
    }
    if (mode == "raw-source" && argc == 4) {
        return raw_source(QString::fromLocal8Bit(argv[3]));
    }
    isolate_environment();
    QApplication app(argc, argv);
    if (mode == "window-send" && argc == 4) {
        return window_send(QString::fromLocal8Bit(argv[3]));
    }
    if (mode == "window-receive" && argc == 3) {
        return window_receive();
    }
    return usage();
}
