// The programs behind bench_tor_transfer.sh: each runs inside one peer namespace of the
// private Tor network, with that namespace's tor on the standard ports. Two of them meet
// through files in a shared folder.
//
//   quorvane_bench_tor_transfer window-send DIR FILE CANCEL_FILE
//                                 a real window dials and drives the steps below
//   quorvane_bench_tor_transfer window-receive DIR BYTES
//                                 a real window publishes and follows them
//   quorvane_bench_tor_transfer raw-sink DIR BYTES     an onion service that reads BYTES
//   quorvane_bench_tor_transfer raw-source DIR FILE    pushes FILE to that service via SOCKS
//
// The windows' steps, in one session: chat lines while nothing else runs; FILE with chat
// lines alongside (one every 100 to 250 ms, its send time in the text); FILE again for each
// bound on the kernel's unsent bytes in QVN_BENCH_LOWATS (say "16384 65536") and on the
// bytes not yet read by the local tor in QVN_BENCH_LINK; CANCEL_FILE
// cancelled by the receiver, then by the sender, once its first part has been handled.
// Every figure is a line "FIG <name> <value>" (seconds, or ms where the name says so): chat
// latency (median, p95), the cancels' time from the click to the other side's row ending,
// the longest stall of each window's thread (a 10 ms timer's longest gap between ticks), and
// where the chunks' gaps come from (each FILE_CHUNK timed at the sender's write return, the
// receiver's read and the receiver's handling). For FILE the receiver also prints
// "RESULT <seconds> <bytes>" (from the Send click to the "File Received" box), "SAVED
// <path>" and "LONGEST_GAP <seconds>" (between two handled chunks); the raw sink prints the
// same, its gap between two reads. Both clocks are CLOCK_MONOTONIC, which network
// namespaces share. Connection set-up is outside the timed spans. Asserts nothing about
// speed.

#include "app/quorvane.h"
#include "base/allocator.h"
#include "base/unique_fd.h"
#include "bench/bench_short.h"
#include "bench/bench_support.h"
#include "session/socks5.h"
#include "support/stats.h"
#include "support/window_support.h"
#include "tor/tor_hidden_service.h"
#include "transfer/file_protocol.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRandomGenerator>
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
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

// The longest wait between two arrivals of data: stalls of the path show here. `every`
// bytes make one arrival (1: every read counts), so that a stream read in small pieces can
// be set beside one that arrives in whole chunks.
struct GapMeter {
    qint64 every = 1;
    qint64 bytes = 0;
    qint64 last = 0;
    qint64 longest = 0;
    void arrived(qint64 now, qint64 n = 1) {
        const qint64 before = bytes / every;
        bytes += n;
        if (bytes / every == before && every > 1) {
            return;
        }
        if (last != 0) {
            longest = std::max(longest, now - last);
        }
        last = now;
    }
    double longest_s() const { return static_cast<double>(longest) / 1e9; }
};

// One figure for the script's table: "FIG <name> <value>".
void figure(const QString& name, double value) {
    std::printf("FIG %s %.3f\n", qPrintable(name), value);
    std::fflush(stdout);
}

double seconds_between(qint64 a, qint64 b) {
    return static_cast<double>(b - a) / 1e9;
}

// The result lines the script reads.
void report_result(double seconds, qint64 bytes, const QString& saved, double longest_gap_s) {
    std::printf("RESULT %.6f %lld\nSAVED %s\nLONGEST_GAP %.3f\n", seconds,
                static_cast<long long>(bytes), qPrintable(saved), longest_gap_s);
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

// The run's steps, in the order the sender takes them; each begins once the receiver has
// read "step.<n>" and answered "ready.<n>", and ends with its "done.<n>".
const QString IDLE = QStringLiteral("idle");
const QString FILE_STEP = QStringLiteral("file");
const QString LOWAT = QStringLiteral("lowat"); // "lowat<bytes>": a file with that bound
const QString LINK = QStringLiteral("link");   // "link<bytes>": a file with that link bound
const QString RECEIVER_CANCELS = QStringLiteral("rcancel");
const QString SENDER_CANCELS = QStringLiteral("scancel");
const QString END = QStringLiteral("end");

int idle_lines() {
    return bench_support::full_or_short(20, 5);
}
// A cancel comes once this much of the file has been handled by the receiver.
qint64 cancel_after_bytes() {
    return bench_support::full_or_short<qint64>(16, 1) * transfer::CHUNK_SIZE;
}

// Chat lines "<step> <n> <sent at>" from the sender's window, as its user would type them,
// one every 100 to 250 ms.
class ChatSender {
public:
    explicit ChatSender(Quorvane& w) : w_(w) {
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            send_line();
            timer_.start(next_interval());
        });
    }
    void start(const QString& step) {
        step_ = step;
        sent_ = 0;
        timer_.start(next_interval());
    }
    void stop() { timer_.stop(); }
    int sent() const { return sent_; }

private:
    static int next_interval() { return QRandomGenerator::global()->bounded(100, 251); }
    void send_line() {
        w_.chat_input->setText(QStringLiteral("%1 %2 %3").arg(step_).arg(sent_).arg(now_ns()));
        w_.send_message();
        if (w_.chat_input->text().isEmpty()) { // sent: the field is cleared
            ++sent_;
        }
    }
    Quorvane& w_;
    QTimer timer_;
    QString step_;
    int sent_ = 0;
};

// The receiver's side of the chat lines: delivery latency per step, taken when the
// window's thread reaches the line (as its user would see it).
class ChatMeter {
public:
    explicit ChatMeter(Quorvane& w) : w_(w) {
        QObject::connect(w.listener_thread.get(), &SocketListener::new_message, &context_,
                         [this](const QByteArray& sealed) { arrived(sealed); });
    }
    std::size_t count(const QString& step) const { return latencies_s_[step].size(); }
    void report(const QString& step, const QString& name) const {
        const std::vector<double>& v = latencies_s_[step];
        figure(name + "_median_s", testing_support::quantile(v, 0.5));
        figure(name + "_p95_s", testing_support::quantile(v, 0.95));
        figure(name + "_lines", static_cast<double>(v.size()));
    }

private:
    void arrived(const QByteArray& sealed) {
        const qint64 now = now_ns();
        QList<QByteArray> parts;
        try {
            parts = w_.crypto->decrypt(sealed).split(' ');
        } catch (const std::exception&) {
            return;
        }
        if (parts.size() == 3) {
            latencies_s_[QString::fromUtf8(parts[0])].push_back(
                seconds_between(parts[2].toLongLong(), now));
        }
    }
    Quorvane& w_;
    QObject context_;
    mutable std::map<QString, std::vector<double>> latencies_s_;
};

// Times of each FILE_CHUNK at one point of the path, in steady-clock nanoseconds; filled on
// whichever thread that point is.
class ChunkTimes {
public:
    void add(qint64 t, qint64 spent = 0) {
        const std::lock_guard lock(mutex_);
        times_.push_back(t);
        spent_.push_back(spent);
    }
    void clear() {
        const std::lock_guard lock(mutex_);
        times_.clear();
        spent_.clear();
    }
    std::vector<qint64> times() const {
        const std::lock_guard lock(mutex_);
        return times_;
    }
    std::vector<qint64> spent() const {
        const std::lock_guard lock(mutex_);
        return spent_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<qint64> times_;
    std::vector<qint64> spent_; // how long each one's write took, at the sender
};

// The longest gap between successive times, and where it ended.
std::pair<double, std::size_t> longest_gap(const std::vector<qint64>& t) {
    std::pair<double, std::size_t> out{0, 0};
    for (std::size_t i = 1; i < t.size(); ++i) {
        if (const double gap = seconds_between(t[i - 1], t[i]); gap > out.first) {
            out = {gap, i};
        }
    }
    return out;
}

// Where the receiver's longest wait between two chunks came from: the sender's write
// returns (sent, with the time each write was held up by the link), the receiver's
// listener having read the frame (recv) and the window's thread having handled it.
void report_chunks(const QString& step, const std::vector<qint64>& sent,
                   const std::vector<qint64>& spent, const std::vector<qint64>& recv,
                   const std::vector<qint64>& handled) {
    const std::size_t n = std::min({sent.size(), spent.size(), recv.size(), handled.size()});
    if (n < 2 || sent.size() != recv.size() || recv.size() != handled.size()) {
        say(QStringLiteral("chunk times: %1 sent, %2 received, %3 handled")
                .arg(sent.size())
                .arg(recv.size())
                .arg(handled.size()));
    }
    if (n < 2) {
        return;
    }
    const auto [gap_handled, at] = longest_gap(handled);
    figure(step + ".gap_sent_s", longest_gap(sent).first);
    figure(step + ".gap_recv_s", longest_gap(recv).first);
    figure(step + ".gap_handled_s", gap_handled);
    // The longest handled gap, stage by stage: which one it began in.
    figure(step + ".worst_gap_at_sent_s", seconds_between(sent[at - 1], sent[at]));
    figure(step + ".worst_gap_at_recv_s", seconds_between(recv[at - 1], recv[at]));
    // The writer waiting for the file's next chunk (the lane ran dry), and waiting on the
    // link inside a write.
    double idle_longest = 0;
    double idle_total = 0;
    double in_writes = 0;
    std::vector<double> path;
    std::vector<double> handling;
    for (std::size_t i = 0; i < n; ++i) {
        in_writes += static_cast<double>(spent[i]) / 1e9;
        if (i > 0) {
            const double idle = seconds_between(sent[i - 1], sent[i] - spent[i]);
            idle_longest = std::max(idle_longest, idle);
            idle_total += std::max(0.0, idle);
        }
        path.push_back(seconds_between(sent[i], recv[i]));
        handling.push_back(seconds_between(recv[i], handled[i]));
    }
    figure(step + ".writer_idle_longest_s", idle_longest);
    figure(step + ".writer_idle_total_s", idle_total);
    figure(step + ".writer_in_writes_s", in_writes);
    figure(step + ".sent_to_recv_median_s", testing_support::quantile(path, 0.5));
    figure(step + ".sent_to_recv_max_s", testing_support::quantile(path, 1.0));
    figure(step + ".recv_to_handled_max_s", testing_support::quantile(handling, 1.0));
}

QByteArray encode_times(const std::vector<qint64>& times, const std::vector<qint64>& spent) {
    QByteArray out;
    for (std::size_t i = 0; i < times.size(); ++i) {
        out += QByteArray::number(times[i]) + ' ' + QByteArray::number(spent[i]) + '\n';
    }
    return out;
}

void decode_times(const QByteArray& text, std::vector<qint64>& times, std::vector<qint64>& spent) {
    for (const QByteArray& line : text.split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() == 2) {
            times.push_back(parts[0].toLongLong());
            spent.push_back(parts[1].toLongLong());
        }
    }
}

// The window's own stream to its tor (the one socket of this process whose peer is the
// SOCKS port), or -1.
int socks_stream_fd() {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
            peer.sin_family == AF_INET && ntohs(peer.sin_port) == TOR_SOCKS_PORT) {
            return fd;
        }
    }
    return -1;
}

// The bound on unsent bytes in the kernel for this window's stream (0: the system's, none).
void set_notsent_lowat(int bytes) {
    const int fd = socks_stream_fd();
    if (fd < 0 || ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes) != 0) {
        die(QStringLiteral("cannot set TCP_NOTSENT_LOWAT to %1").arg(bytes));
    }
}

// The sender's steps, told to the receiver one by one.
class SenderSteps {
public:
    explicit SenderSteps(Quorvane& w) : w_(w), chat_(w) {
        QObject::connect(
            w.current_peer_socket->writer(), &AnonSocketWriter::file_frame_written, &context_,
            [this](quint64, DataPacketType type, qint64 write_ns) {
                if (type == DataPacketType::FILE_CHUNK) {
                    written_.add(now_ns(), write_ns);
                }
            },
            Qt::DirectConnection);
    }

    // Announces the step and waits until the receiver is ready for it.
    void begin(const QString& step) {
        put(QStringLiteral("step.%1").arg(n_), step.toUtf8());
        take(QStringLiteral("ready.%1").arg(n_), true);
        written_.clear();
        watch_.restart();
        step_ = step;
    }
    void end() {
        take(QStringLiteral("done.%1").arg(n_), true, TRANSFER_TIMEOUT_MS);
        figure(step_ + ".stall_sender_ms", watch_.longest_ms());
        ++n_;
    }

    void idle() {
        begin(IDLE);
        chat_.start(IDLE);
        run_until([&] { return chat_.sent() >= idle_lines(); }, 1, SETUP_TIMEOUT_MS);
        chat_.stop();
        put(IDLE + ".lines", QByteArray::number(chat_.sent()));
        end();
    }

    // One file with chat lines alongside; its row's end.
    QString transfer(const QString& step, const QString& file) {
        begin(step);
        const int row = start_file(file, step + ".t0");
        chat_.start(step);
        const QString status = wait_row_end(row);
        chat_.stop();
        put(step + ".lines", QByteArray::number(chat_.sent()));
        put(step + ".sent", encode_times(written_.times(), written_.spent()));
        say(step + " row: " + status);
        end();
        return status;
    }

    // The receiver cancels; the time its row here ends goes back to it.
    void receiver_cancels(const QString& file) {
        begin(RECEIVER_CANCELS);
        const int row = start_file(file, {});
        const QString status = wait_row_end(row);
        put(RECEIVER_CANCELS + ".end", QByteArray::number(now_ns()) + ' ' + status.toUtf8());
        end();
    }

    // This side cancels once the receiver has handled the first part of the file.
    void sender_cancels(const QString& file) {
        begin(SENDER_CANCELS);
        const int row = start_file(file, {});
        take(SENDER_CANCELS + ".ready", true, TRANSFER_TIMEOUT_MS);
        const qint64 click = now_ns();
        if (QPushButton* cancel = testing_support::cancel_button(w_, row)) {
            cancel->click();
        }
        put(SENDER_CANCELS + ".click", QByteArray::number(click));
        say("cancelled row: " + wait_row_end(row));
        end();
    }

    void finish() {
        begin(END);
        ++n_;
    }

private:
    // Starts a file as the user would, once nothing else is being sent; its row.
    int start_file(const QString& file, const QString& stamp) {
        run_until([&] { return !w_.sending_file_transfer && w_.queued_file_transfers.empty(); }, 1,
                  SETUP_TIMEOUT_MS);
        w_.selected_file_path = file; // as the file dialog would leave it
        w_.file_path_input->setText(file);
        w_.send_file_button->setEnabled(true);
        const int row = w_.transfer_table->rowCount();
        const qint64 t0 = now_ns();
        w_.send_file_button->click(); // starts the sending thread and returns
        if (!stamp.isEmpty()) {
            put(stamp, QByteArray::number(t0));
        }
        return row;
    }
    QString wait_row_end(int row) {
        const auto ended = [&] {
            const QString s = status_of(w_, row);
            return s != QStringLiteral("Sending...") && s != QStringLiteral("Queued");
        };
        if (!run_until(ended, 1, TRANSFER_TIMEOUT_MS)) {
            die("the file is still being sent");
        }
        return status_of(w_, row);
    }

    Quorvane& w_;
    ChatSender chat_;
    bench_support::StallWatch watch_;
    QObject context_;
    ChunkTimes written_;
    QString step_;
    int n_ = 0;
};

int window_send(const QString& file, const QString& cancel_file) {
    Quorvane w; // publishes its onion service before it returns
    join(w, true);
    SenderSteps steps(w);
    steps.idle();
    const bool sent = steps.transfer(FILE_STEP, file) == QStringLiteral("✅ Sent");
    // QVN_BENCH_LOWATS="0 16384 ...": the same file again with each bound on the bytes that
    // wait unsent in the kernel (0: none).
    const QStringList lowats =
        qEnvironmentVariable("QVN_BENCH_LOWATS").split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString& lowat : lowats) {
        set_notsent_lowat(lowat.toInt());
        steps.transfer(LOWAT + lowat, file);
    }
    if (!lowats.isEmpty()) {
        set_notsent_lowat(AnonSocket::NOTSENT_LOWAT);
    }
    // QVN_BENCH_LINK="65536 ...": again with each bound on the bytes written and not yet
    // read by the local tor (0: none).
    const QStringList links =
        qEnvironmentVariable("QVN_BENCH_LINK").split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString& link : links) {
        const qint64 bytes = link.toLongLong();
        w.current_peer_socket->set_link_bytes(bytes > 0 ? bytes
                                                        : std::numeric_limits<qint64>::max());
        steps.transfer(LINK + link, file);
    }
    w.current_peer_socket->set_link_bytes(AnonSocket::LINK_BYTES);
    steps.receiver_cancels(cancel_file);
    steps.sender_cancels(cancel_file);
    steps.finish();
    take(QStringLiteral("receiver.done"), true, TRANSFER_TIMEOUT_MS);
    w.close();
    return sent ? 0 : 1;
}

// The receiver's side of the steps.
class ReceiverSteps {
public:
    explicit ReceiverSteps(Quorvane& w) : w_(w), chat_(w) {
        SocketListener* listener = w.listener_thread.get();
        QObject::connect(
            listener, &SocketListener::file_chunk_received, &context_,
            [this] { read_.add(now_ns()); }, Qt::DirectConnection);
        // Queued after the window's own handler, so it runs once that one has.
        QObject::connect(
            listener, &SocketListener::file_chunk_received, &context_,
            [this] { handled_.add(now_ns()); }, Qt::QueuedConnection);
        // The "File Received" box marks a file's end: its time is taken the moment it shows.
        QObject::connect(&boxes_, &QTimer::timeout, [this] {
            if (QMessageBox* box = shown_message_box()) {
                if (box_at_ == 0) {
                    box_at_ = now_ns();
                    box_title_ = box->windowTitle();
                }
                box->done(QMessageBox::Ok);
            }
        });
        boxes_.start(1);
    }

    // The next step's name, once the receiver is ready for it.
    QString next() {
        const QString step =
            QString::fromUtf8(take(QStringLiteral("step.%1").arg(n_), true, TRANSFER_TIMEOUT_MS));
        read_.clear();
        handled_.clear();
        box_at_ = 0;
        watch_.restart();
        put(QStringLiteral("ready.%1").arg(n_), "1");
        step_ = step;
        return step;
    }
    void done() {
        figure(step_ + ".stall_receiver_ms", watch_.longest_ms());
        put(QStringLiteral("done.%1").arg(n_), "1");
        ++n_;
    }

    void idle() {
        wait_lines(IDLE);
        chat_.report(IDLE, QStringLiteral("idle.chat"));
        done();
    }

    // One file; the main one is kept for the script's check, the others are only weighed.
    void transfer(const QString& step, qint64 expected_bytes) {
        if (!run_until([&] { return box_at_ != 0; }, 1, TRANSFER_TIMEOUT_MS)) {
            die("no file arrived");
        }
        const qint64 t1 = box_at_;
        if (box_title_ != QStringLiteral("File Received") ||
            status_of(w_, w_.transfer_table->rowCount() - 1) != QStringLiteral("✅ Received")) {
            die("box \"" + box_title_ + "\", row \"" +
                status_of(w_, w_.transfer_table->rowCount() - 1) + "\"");
        }
        const QString saved = take_saved_file(dir + "/received-" + step + ".bin");
        const qint64 bytes = QFileInfo(saved).size();
        wait_lines(step);
        chat_.report(step, step + ".chat");
        std::vector<qint64> sent;
        std::vector<qint64> spent;
        decode_times(take(step + ".sent", true), sent, spent);
        const std::vector<qint64> handled = handled_.times();
        report_chunks(step, sent, spent, read_.times(), handled);
        const qint64 t0 = take(step + ".t0", true).toLongLong();
        if (step == FILE_STEP) {
            report_result(seconds_between(t0, t1), bytes, saved, longest_gap(handled).first);
        } else {
            figure(step + ".mb_per_s",
                   static_cast<double>(bytes) / 1048576.0 / seconds_between(t0, t1));
            if (bytes != expected_bytes) {
                say(QStringLiteral("%1: %2 bytes of %3").arg(step).arg(bytes).arg(expected_bytes));
            }
            QFile::remove(saved);
        }
        done();
    }

    // This side cancels once the first part of the file has been handled; the figure is the
    // time until the sender's row ended.
    void receiver_cancels() {
        const int row = wait_first_part();
        const qint64 click = now_ns();
        if (QPushButton* cancel = testing_support::cancel_button(w_, row)) {
            cancel->click();
        }
        const QByteArray end = take(RECEIVER_CANCELS + ".end", true);
        const QString status = QString::fromUtf8(end.mid(end.indexOf(' ') + 1));
        if (status == QStringLiteral("🚫 Cancelled")) {
            figure(QStringLiteral("rcancel.to_sender_row_s"),
                   seconds_between(click, end.left(end.indexOf(' ')).toLongLong()));
            // The sender's own FILE_CANCEL comes back: the step ends once it has.
            run_until(
                [&] {
                    return w_.status_label->text() ==
                           QStringLiteral("Status: File transfer cancelled by peer");
                },
                1, SETUP_TIMEOUT_MS);
        } else {
            // The whole file had been sent before the cancel reached the sender.
            say("the sender's row ended \"" + status + "\"");
        }
        done();
    }

    // The sender cancels; the figure is the time from its click until this row ended.
    void sender_cancels() {
        const int row = wait_first_part();
        put(SENDER_CANCELS + ".ready", "1");
        const auto ended = [&] {
            return status_of(w_, row) != QStringLiteral("Receiving...");
        };
        run_until(ended, 1, TRANSFER_TIMEOUT_MS);
        const qint64 end = now_ns();
        const qint64 click = take(SENDER_CANCELS + ".click", true).toLongLong();
        if (status_of(w_, row) == QStringLiteral("🚫 Cancelled")) {
            figure(QStringLiteral("scancel.to_receiver_row_s"), seconds_between(click, end));
        } else {
            say("the receiver's row ended \"" + status_of(w_, row) + "\"");
        }
        done();
    }

private:
    void wait_lines(const QString& step) {
        const int lines = take(step + ".lines", true, TRANSFER_TIMEOUT_MS).toInt();
        if (!run_until([&] { return chat_.count(step) >= static_cast<std::size_t>(lines); }, 1,
                       SETUP_TIMEOUT_MS)) {
            say(QStringLiteral("%1: %2 of %3 chat lines arrived")
                    .arg(step)
                    .arg(chat_.count(step))
                    .arg(lines));
        }
    }
    int wait_first_part() {
        if (!run_until(
                [&] {
                    return w_.receiving_file_row && w_.receiving_file_bytes >= cancel_after_bytes();
                },
                1, TRANSFER_TIMEOUT_MS)) {
            die("the file to cancel did not arrive");
        }
        return *w_.receiving_file_row;
    }
    // The table shows the name set apart for display, and the saved name may differ from
    // the sent one: the file is the one the download folder holds, moved out of it.
    QString take_saved_file(const QString& saved) {
        const QDir downloads(w_.download_directory);
        const QStringList files = downloads.entryList(QDir::Files | QDir::Hidden);
        if (files.size() != 1) {
            die("the download folder holds " + files.join(QStringLiteral(", ")));
        }
        if (!QFile::rename(downloads.filePath(files.first()), saved)) {
            die("cannot move " + files.first());
        }
        return saved;
    }

    Quorvane& w_;
    ChatMeter chat_;
    bench_support::StallWatch watch_;
    QObject context_;
    QTimer boxes_;
    ChunkTimes read_;
    ChunkTimes handled_;
    qint64 box_at_ = 0;
    QString box_title_;
    QString step_;
    int n_ = 0;
};

int window_receive(qint64 bytes) {
    Quorvane w;
    w.download_directory = dir + "/downloads";
    QDir().mkpath(w.download_directory);
    join(w, false);
    ReceiverSteps steps(w);
    for (QString step = steps.next(); step != END; step = steps.next()) {
        if (step == IDLE) {
            steps.idle();
        } else if (step == FILE_STEP || step.startsWith(LOWAT) || step.startsWith(LINK)) {
            steps.transfer(step, bytes);
        } else if (step == RECEIVER_CANCELS) {
            steps.receiver_cancels();
        } else if (step == SENDER_CANCELS) {
            steps.sender_cancels();
        } else {
            die("unknown step " + step);
        }
    }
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
    GapMeter chunk_gaps{transfer::CHUNK_SIZE}; // as if it came in the window's chunks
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
        const qint64 now = now_ns();
        gaps.arrived(now);
        chunk_gaps.arrived(now, n);
    }
    const qint64 t1 = now_ns();
    out.close();
    figure(QStringLiteral("raw.gap_recv_s"), gaps.longest_s());
    figure(QStringLiteral("raw.gap_chunk_s"), chunk_gaps.longest_s());
    const qint64 t0 = take(QStringLiteral("t0"), false).toLongLong();
    report_result(seconds_between(t0, t1), got, saved, gaps.longest_s());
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
    std::fprintf(stderr, "usage: quorvane_bench_tor_transfer window-send DIR FILE CANCEL_FILE | "
                         "window-receive DIR BYTES | raw-sink DIR BYTES | raw-source DIR FILE\n");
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
    if (mode == "window-send" && argc == 5) {
        return window_send(QString::fromLocal8Bit(argv[3]), QString::fromLocal8Bit(argv[4]));
    }
    if (mode == "window-receive" && argc == 4) {
        return window_receive(QByteArray(argv[3]).toLongLong());
    }
    return usage();
}
