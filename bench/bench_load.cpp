// Everything at once between two real windows over loopback TCP, one window per process so
// that peak memory and CPU are each window's own: a file each way at the same time, the call
// (15 fps synthetic camera and the real microphone through PortAudio on a private PulseAudio
// server that both processes share), and a chat line each way every 100 ms.
//
// Prints chat latency (the send time rides inside the line; both processes read the same
// CLOCK_REALTIME), media frames and pictures delivered per second each way, file throughput
// each way, and each process's peak memory and CPU. Then checks, printed as PASS/FAIL:
// both files arrive with the sender's SHA-256, and every chat line is in both histories, in
// order. The exit status is 0 only when every check passes.
//
//   quorvane_bench_load [seconds [MiB]]      (default 300 s, 2048 MiB each way)
//
// QUORVANE_BENCH_SHORT=1: 3 s and 8 MiB each way by default, for CI.
//
// The child is started with posix_spawn, not QProcess: under ThreadSanitizer a QProcess
// start in a process that starts threads afterwards ends the run.

#include "app/quorvane.h"
#include "base/allocator.h"
#include "bench/bench_short.h"
#include "bench/bench_support.h"
#include "media/media_payload.h"
#include "support/fake_devices.h"
#include "support/pulse_fixture.h"
#include "support/stats.h"
#include "support/window_support.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace testing_support;
using namespace bench_support;

namespace {

constexpr double MB = 1048576.0;
constexpr int CHAT_INTERVAL_MS = 100;
// How long the end may lag the last chat line before a missing line or file is a failure.
constexpr qint64 GRACE_NS = 120'000'000'000;

// Figures go here; standard output carries the windows' own diagnostic lines into a log.
FILE* report = stdout;

qint64 realtime_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<qint64>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Lines from a pipe, read without blocking so the reader's event loop keeps running.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    // The next whole line, if one has come; `eof` tells a closed pipe.
    std::optional<QByteArray> next() {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
            in_.append(buf, n);
        }
        if (n == 0) {
            eof = true;
        }
        const qsizetype end = in_.indexOf('\n');
        if (end < 0) {
            return std::nullopt;
        }
        QByteArray line = in_.left(end);
        in_.remove(0, end + 1);
        return line;
    }
    // Waits, keeping the event loop running, for a line that starts with `tag `.
    QByteArray expect(const char* tag) {
        const QByteArray prefix = QByteArray(tag) + ' ';
        QByteArray found;
        bool got = false;
        run_until(
            [&] {
                while (const std::optional<QByteArray> line = next()) {
                    if (line->startsWith(prefix) || *line == tag) {
                        found = line->mid(prefix.size());
                        got = true;
                        return true;
                    }
                }
                return eof;
            },
            10);
        if (!got) {
            std::fprintf(stderr, "peer process ended before \"%s\"\n", tag);
            std::exit(2);
        }
        return found;
    }
    bool eof = false;

private:
    int fd_;
    QByteArray in_;
};

// A file of pseudo-random bytes (xorshift, seeded per direction), so that a chunk out of
// place or from the other direction changes the hash. Returns its SHA-256.
QByteArray make_source(const QString& path, qint64 mib, quint64 seed) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "cannot make %s\n", qPrintable(path));
        std::exit(1);
    }
    QCryptographicHash sha(QCryptographicHash::Sha256);
    std::vector<quint64> block(1048576 / 8);
    quint64 x = seed;
    for (qint64 i = 0; i < mib; ++i) {
        for (quint64& v : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            v = x;
        }
        const QByteArrayView bytes(reinterpret_cast<const char*>(block.data()), 1048576);
        sha.addData(bytes);
        if (f.write(bytes.data(), bytes.size()) != bytes.size()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            std::exit(1);
        }
    }
    return sha.result().toHex();
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return -1;
    }
    std::sort(v.begin(), v.end());
    const auto i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// One window's side of the run: it sends its file and its chat lines, and measures what
// arrives from the peer.
class Side {
public:
    // `received` is the name under which the peer's file arrives.
    Side(Quorvane& w, char tag, char peer_tag, int lines, QString source, QString received)
        : received_name_(std::move(received)), w_(w), tag_(tag), peer_tag_(peer_tag), lines_(lines),
          source_(std::move(source)) {}

    // After both windows hold the session key.
    void start() {
        QObject::connect(w_.listener_thread.get(), &SocketListener::new_message, &ctx_,
                         [this](const QByteArray& sealed) { on_chat(sealed); });
        QObject::connect(w_.listener_thread.get(), &SocketListener::new_media_chunk, &ctx_,
                         [this](const QByteArray& sealed) { on_media(sealed); });
        QObject::connect(w_.listener_thread.get(), &SocketListener::file_start_received, &ctx_,
                         [this] { recv_start_ns_ = realtime_ns(); });
        go_ns_ = realtime_ns();
        cpu_at_go_ = cpu_seconds();
        send_start_ns_ = realtime_ns();
        w_.selected_file_path = source_;
        send_row_ = w_.transfer_table->rowCount();
        w_.send_encrypted_file();
        QObject::connect(&chat_timer_, &QTimer::timeout, &ctx_, [this] { send_line(); });
        chat_timer_.start(CHAT_INTERVAL_MS);
        QObject::connect(&watch_, &QTimer::timeout, &ctx_, [this] { watch(); });
        watch_.start(20);
    }

    bool finished() const {
        // A line of ours enters the history once its writer reports it written.
        const bool all = sent_ == lines_ && received_ == lines_ && send_done_ns_ && recv_done_ns_ &&
                         w_._pending_chat.empty();
        return all || (sent_ == lines_ && realtime_ns() - last_sent_ns_ > GRACE_NS);
    }

    // Figures as "KEY value" lines; the parent prints both sides together.
    std::vector<std::pair<QByteArray, QByteArray>> figures() {
        const double seconds = static_cast<double>(last_sent_ns_ - go_ns_) / 1e9;
        const QString saved = QDir(w_.download_directory).filePath(received_name_);
        std::vector<std::pair<QByteArray, QByteArray>> out;
        const auto put = [&](const char* key, const QByteArray& value) {
            out.emplace_back(key, value);
        };
        put("seconds", QByteArray::number(seconds, 'f', 1));
        put("chat_median_ms", QByteArray::number(percentile(latencies_ms_, 0.5), 'f', 2));
        put("chat_p99_ms", QByteArray::number(percentile(latencies_ms_, 0.99), 'f', 2));
        put("chat_max_ms", QByteArray::number(percentile(latencies_ms_, 1.0), 'f', 2));
        put("chat_received", QByteArray::number(received_));
        put("chat_in_order", in_order_ ? "1" : "0");
        put("chat_files_median_ms",
            QByteArray::number(percentile(latencies_files_ms_, 0.5), 'f', 2));
        put("chat_files_p99_ms", QByteArray::number(percentile(latencies_files_ms_, 0.99), 'f', 2));
        put("chat_after_median_ms",
            QByteArray::number(percentile(latencies_after_ms_, 0.5), 'f', 2));
        put("chat_after_p99_ms", QByteArray::number(percentile(latencies_after_ms_, 0.99), 'f', 2));
        const double files_s =
            static_cast<double>(std::max(send_done_ns_, recv_done_ns_) - go_ns_) / 1e9;
        put("files_s", QByteArray::number(files_s, 'f', 1));
        put("media_files_per_s", QByteArray::number(media_files_ / files_s, 'f', 2));
        put("media_after_per_s",
            QByteArray::number(media_after_ / std::max(0.1, seconds - files_s), 'f', 2));
        put("media_per_s", QByteArray::number(media_in_window_ / seconds, 'f', 2));
        put("pictures_per_s", QByteArray::number(pictures_in_window_ / seconds, 'f', 2));
        put("sound_blocks_per_s", QByteArray::number(sound_in_window_ / seconds, 'f', 2));
        put("send_start_ns", QByteArray::number(send_start_ns_));
        put("send_done_ns", QByteArray::number(send_done_ns_));
        put("recv_start_ns", QByteArray::number(recv_start_ns_));
        put("recv_done_ns", QByteArray::number(recv_done_ns_));
        put("send_row", send_row_status_.toUtf8().toPercentEncoding());
        put("recv_row", recv_row_status_.toUtf8().toPercentEncoding());
        put("received_sha256", sha256_of(saved));
        put("history_ok", history_in_order() ? "1" : "0");
        put("cpu_s", QByteArray::number(cpu_seconds() - cpu_at_go_, 'f', 1));
        put("hwm_kib", QByteArray::number(status_kib("VmHWM")));
        QFile::remove(saved);
        return out;
    }

private:
    const QString received_name_;
    void send_line() {
        if (sent_ == lines_) {
            chat_timer_.stop();
            return;
        }
        // The user looks at the call; a fingerprint from the peer brings the rendezvous tab
        // back once.
        if (w_.tabs->currentIndex() != 1) {
            w_.tabs->setCurrentIndex(1);
        }
        w_.chat_input->setText(
            QStringLiteral("%1 %2 %3").arg(QLatin1Char(tag_)).arg(sent_).arg(realtime_ns()));
        w_.send_message();
        if (w_.chat_input->text().isEmpty()) { // sent: the field is cleared
            ++sent_;
            last_sent_ns_ = realtime_ns();
        }
    }

    void on_chat(const QByteArray& sealed) {
        const qint64 now = realtime_ns();
        QList<QByteArray> parts;
        try {
            parts = w_.crypto->decrypt(sealed).split(' ');
        } catch (const std::exception&) {
            in_order_ = false;
            return;
        }
        if (parts.size() != 3 || parts[0] != QByteArray(1, peer_tag_) ||
            parts[1].toInt() != received_) {
            in_order_ = false;
        }
        ++received_;
        const double ms = static_cast<double>(now - parts.value(2).toLongLong()) / 1e6;
        latencies_ms_.push_back(ms);
        (files_in_flight() ? latencies_files_ms_ : latencies_after_ms_).push_back(ms);
    }

    void on_media(const QByteArray& sealed) {
        // Counted while this side sends chat lines: the stretch where everything runs.
        if (sent_ == lines_ || sent_ == 0) {
            return;
        }
        try {
            const QByteArray plain = w_.crypto->decrypt(sealed);
            const media::MediaSections s = media::split_media_payload(plain);
            ++media_in_window_;
            (files_in_flight() ? media_files_ : media_after_) += 1;
            pictures_in_window_ += s.video && !s.video->isEmpty() ? 1 : 0;
            sound_in_window_ += s.audio && !s.audio->isEmpty() ? 1 : 0;
        } catch (const std::exception&) {
        }
    }

    bool files_in_flight() const { return !send_done_ns_ || !recv_done_ns_; }

    void watch() {
        for (int row = 0; row < w_.transfer_table->rowCount(); ++row) {
            const QString status = w_.transfer_table->item(row, 2)->text();
            if (row == send_row_) {
                if (!send_done_ns_ && status != QStringLiteral("Sending...") &&
                    status != QStringLiteral("Queued")) {
                    send_done_ns_ = realtime_ns();
                    send_row_status_ = status;
                }
            } else if (!recv_done_ns_ && !w_.receiving_file_spool) {
                recv_done_ns_ = realtime_ns();
                recv_row_status_ = status;
            }
        }
        if (send_done_ns_ && recv_done_ns_) {
            watch_.stop();
        }
    }

    // Both sides' lines are in this window's history, each side's in the order sent. A long
    // run fills the history, which then drops its oldest lines: each side's may begin later.
    bool history_in_order() const {
        std::map<char, int> next;
        bool ok = true;
        for (QString line : history_lines(w_)) {
            // Shown names and texts may sit inside isolation marks (FSI ... PDI).
            line.remove(QChar(0x2068)).remove(QChar(0x2069));
            const qsizetype colon = line.indexOf(QStringLiteral(": "));
            const QStringList parts = line.mid(colon + 2).split(QLatin1Char(' '));
            if (colon < 0 || parts.size() != 3 || parts[0].size() != 1) {
                continue; // the session notices
            }
            const char who = parts[0][0].toLatin1();
            if (who != tag_ && who != peer_tag_) {
                ok = false;
                continue;
            }
            if (!next.count(who)) {
                // The oldest line the history still holds; the window keeps 5000.
                next[who] = 2 * lines_ > 5000 ? parts[1].toInt() : 0;
            }
            if (parts[1].toInt() != next[who]) {
                ok = false;
                continue;
            }
            ++next[who];
        }
        return ok && next[tag_] == lines_ && next[peer_tag_] == lines_;
    }

    Quorvane& w_;
    const char tag_;
    const char peer_tag_;
    const int lines_;
    const QString source_;
    QObject ctx_;
    QTimer chat_timer_;
    QTimer watch_;
    int send_row_ = -1;
    int sent_ = 0;
    int received_ = 0;
    bool in_order_ = true;
    std::vector<double> latencies_ms_;
    std::vector<double> latencies_files_ms_; // while this side's files were in flight
    std::vector<double> latencies_after_ms_;
    long media_files_ = 0;
    long media_after_ = 0;
    long media_in_window_ = 0;
    long pictures_in_window_ = 0;
    long sound_in_window_ = 0;
    qint64 go_ns_ = 0;
    qint64 last_sent_ns_ = 0;
    double cpu_at_go_ = 0;
    qint64 send_start_ns_ = 0;
    qint64 send_done_ns_ = 0;
    qint64 recv_start_ns_ = 0;
    qint64 recv_done_ns_ = 0;
    QString send_row_status_;
    QString recv_row_status_;
};

// The call's devices: a camera delivering 15 pictures a second and the real sound layer.
media::MediaDevices call_devices() {
    return {cameras_at({0}, 15), media::system_devices().audio};
}

std::shared_ptr<AnonSocket> adopt(UniqueFd fd) {
    auto socket = std::make_shared<AnonSocket>();
    socket->attach(std::move(fd));
    socket->_configure_socket_for_large_transfers();
    return socket;
}

// The child: window b. Talks to the parent by lines on standard input and output.
int run_child(const QString& source, const QString& downloads, int lines) {
    Listener listener;
    Quorvane b(offline_endpoints(), call_devices());
    b.download_directory = downloads;
    b.show();
    close_message_boxes();
    std::printf("PORT %u\nKEY %s\n", listener.port,
                b.crypto->get_public_key_bytes().toBase64().constData());
    std::fflush(stdout);
    UniqueFd fd = listener.accept();
    LineReader in(0);
    const QByteArray key = QByteArray::fromBase64(in.expect("KEY"));
    b.handle_incoming_connection(ConnectionHandoff(adopt(std::move(fd))));
    exchange_keys(b, key);
    Side side(b, 'b', 'a', lines, source, QStringLiteral("a_to_b.bin"));
    side.start();
    std::printf("READY\n");
    std::fflush(stdout);
    run_until([&] { return side.finished(); }, 50);
    for (const auto& [k, v] : side.figures()) {
        std::printf("RESULT %s %s\n", k.constData(), v.constData());
    }
    std::printf("DONE\n");
    std::fflush(stdout);
    in.expect("BYE"); // the parent has all it waits for; closing now loses nothing
    b.close();
    return 0;
}

// A child process with its standard input and output on pipes.
struct Child {
    pid_t pid = -1;
    int to = -1;
    int from = -1;
};

Child spawn_child(const std::vector<QByteArray>& args, const QString& stderr_path,
                  const QByteArray& config_home) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    // A settings store of its own.
    const SpawnVectors vectors(args, {{"XDG_CONFIG_HOME", config_home}});
    const QByteArray err = QFile::encodeName(stderr_path);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err.constData(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    Child c;
    if (posix_spawn(&c.pid, vectors.argv()[0], &actions, nullptr, vectors.argv(), vectors.envp()) !=
        0) {
        std::perror("posix_spawn");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    c.to = in[1];
    c.from = out[0];
    return c;
}

void write_line(int fd, const QByteArray& line) {
    const QByteArray bytes = line + '\n';
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            std::perror("write to child");
            return;
        }
        done += n;
    }
}

// Counts lines of a sanitizer report in a log file.
int sanitizer_reports(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        return 0;
    }
    int n = 0;
    for (const QByteArray& line : f.readAll().split('\n')) {
        n += line.contains("WARNING: ThreadSanitizer") ||
                     line.contains("ERROR: AddressSanitizer") ||
                     line.contains("ERROR: LeakSanitizer") || line.contains("runtime error:")
                 ? 1
                 : 0;
    }
    return n;
}

// Diagnostic lines of a log that tell of a failure or a warning.
QStringList trouble_lines(const QString& path) {
    QFile f(path);
    QStringList out;
    if (!f.open(QIODevice::ReadOnly)) {
        return out;
    }
    for (const QByteArray& raw : f.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw);
        if (line.contains(QStringLiteral("error"), Qt::CaseInsensitive) ||
            line.contains(QStringLiteral("❌")) || line.contains(QStringLiteral("⚠"))) {
            out << line;
        }
    }
    return out;
}

int run_parent(int seconds, qint64 mib) {
    QTemporaryDir work;
    const QString a_source = work.filePath(QStringLiteral("a_to_b.bin"));
    const QString b_source = work.filePath(QStringLiteral("b_to_a.bin"));
    const QString a_down = work.filePath(QStringLiteral("a_downloads"));
    const QString b_down = work.filePath(QStringLiteral("b_downloads"));
    const QString b_config = work.filePath(QStringLiteral("b_config"));
    for (const QString& d : {a_down, b_down, b_config}) {
        QDir().mkpath(d);
    }
    const QString a_log = work.filePath(QStringLiteral("a.log"));
    const QString b_log = work.filePath(QStringLiteral("b.log"));
    report = ::fdopen(::dup(1), "w");
    if (!report || !std::freopen(QFile::encodeName(a_log).constData(), "w", stdout)) {
        std::perror("log");
        return 1;
    }
    QFile b_lines(b_log);
    b_lines.open(QIODevice::WriteOnly);
    std::fprintf(report, "== Load: %d s of chat and call, %lld MiB each way, two processes ==\n",
                 seconds, static_cast<long long>(mib));
    std::fflush(report);
    const QByteArray a_sha = make_source(a_source, mib, 0x9E3779B97F4A7C15ULL);
    const QByteArray b_sha = make_source(b_source, mib, 0xD1B54A32D192ED03ULL);

    // Before anything initialises PortAudio; the child finds the server through the
    // environment it inherits.
    PulseServer pulse;
    if (!pulse.available()) {
        std::fprintf(stderr, "no sound server: %s\n", qPrintable(pulse.reason()));
        return 1;
    }
    const int lines = seconds * 1000 / CHAT_INTERVAL_MS;
    const QString child_err = work.filePath(QStringLiteral("child.err"));
    Child child = spawn_child({QFile::encodeName(QCoreApplication::applicationFilePath()),
                               "--child", QFile::encodeName(b_source), QFile::encodeName(b_down),
                               QByteArray::number(lines)},
                              child_err, QFile::encodeName(b_config));
    LineReader from_child(child.from);
    const quint16 port = static_cast<quint16>(from_child.expect("PORT").toUInt());
    const QByteArray b_key = QByteArray::fromBase64(from_child.expect("KEY"));

    Quorvane a(offline_endpoints(), call_devices());
    a.download_directory = a_down;
    a.show();
    close_message_boxes();
    a.handle_incoming_connection(ConnectionHandoff(adopt(connect_to(port))));
    exchange_keys(a, b_key);
    write_line(child.to, "KEY " + a.crypto->get_public_key_bytes().toBase64());
    from_child.expect("READY");
    Side side(a, 'a', 'b', lines, a_source, QStringLiteral("b_to_a.bin"));
    side.start();

    std::map<QByteArray, QByteArray> theirs;
    bool child_done = false;
    run_until(
        [&] {
            while (const std::optional<QByteArray> line = from_child.next()) {
                b_lines.write(*line + '\n');
                if (line->startsWith("RESULT ")) {
                    const QList<QByteArray> kv = line->mid(7).split(' ');
                    theirs[kv.value(0)] = kv.value(1);
                } else if (*line == "DONE") {
                    child_done = true;
                }
            }
            // A child that died (a sanitizer report stops it) sends nothing more.
            return from_child.eof || (child_done && side.finished());
        },
        50);
    std::map<QByteArray, QByteArray> ours;
    for (const auto& [k, v] : side.figures()) {
        ours[k] = v;
    }
    write_line(child.to, "BYE");
    a.close();
    run_until(
        [&] {
            while (const std::optional<QByteArray> line = from_child.next()) {
                b_lines.write(*line + '\n');
            }
            return from_child.eof;
        },
        10);
    b_lines.close();
    std::fflush(stdout);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    const int child_exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    const auto num = [](std::map<QByteArray, QByteArray>& m, const char* k) {
        return m[k].toDouble();
    };
    const auto throughput = [&](std::map<QByteArray, QByteArray>& sender,
                                std::map<QByteArray, QByteArray>& receiver) {
        const double s = (num(receiver, "recv_done_ns") - num(sender, "send_start_ns")) / 1e9;
        return s > 0 && num(receiver, "recv_done_ns") > 0 ? static_cast<double>(mib) / s : 0.0;
    };
    std::fprintf(report, "chat lines: %d each way, one every %d ms, over %.1f s\n", lines,
                 CHAT_INTERVAL_MS, num(ours, "seconds"));
    std::fprintf(report, "  chat latency a->b: median %.2f ms, p99 %.2f ms, max %.2f ms\n",
                 num(theirs, "chat_median_ms"), num(theirs, "chat_p99_ms"),
                 num(theirs, "chat_max_ms"));
    std::fprintf(report, "  chat latency b->a: median %.2f ms, p99 %.2f ms, max %.2f ms\n",
                 num(ours, "chat_median_ms"), num(ours, "chat_p99_ms"), num(ours, "chat_max_ms"));
    std::fprintf(report,
                 "  while the files were in flight: a->b median %.2f ms, p99 %.2f ms; b->a median "
                 "%.2f ms, p99 %.2f ms\n",
                 num(theirs, "chat_files_median_ms"), num(theirs, "chat_files_p99_ms"),
                 num(ours, "chat_files_median_ms"), num(ours, "chat_files_p99_ms"));
    std::fprintf(report,
                 "  after the files:               a->b median %.2f ms, p99 %.2f ms; b->a median "
                 "%.2f ms, p99 %.2f ms\n",
                 num(theirs, "chat_after_median_ms"), num(theirs, "chat_after_p99_ms"),
                 num(ours, "chat_after_median_ms"), num(ours, "chat_after_p99_ms"));
    std::fprintf(report,
                 "media delivered a->b: %.2f frames/s (%.2f pictures/s, %.2f sound blocks/s)\n",
                 num(theirs, "media_per_s"), num(theirs, "pictures_per_s"),
                 num(theirs, "sound_blocks_per_s"));
    std::fprintf(
        report, "media delivered b->a: %.2f frames/s (%.2f pictures/s, %.2f sound blocks/s)\n",
        num(ours, "media_per_s"), num(ours, "pictures_per_s"), num(ours, "sound_blocks_per_s"));
    std::fprintf(report,
                 "  frames/s while the files were in flight (first %.1f s): a->b %.2f, b->a %.2f; "
                 "after: a->b %.2f, b->a %.2f\n",
                 std::max(num(ours, "files_s"), num(theirs, "files_s")),
                 num(theirs, "media_files_per_s"), num(ours, "media_files_per_s"),
                 num(theirs, "media_after_per_s"), num(ours, "media_after_per_s"));
    std::fprintf(report,
                 "file a->b: %.1f MB/s in %.1f s | file b->a: %.1f MB/s in %.1f s (the senders' "
                 "only pause: 0.1 s after FILE_START)\n",
                 throughput(ours, theirs), static_cast<double>(mib) / throughput(ours, theirs),
                 throughput(theirs, ours), static_cast<double>(mib) / throughput(theirs, ours));
    std::fprintf(report, "process a (parent): peak RSS %.1f MiB, CPU %.1f s (%.0f%% of one core)\n",
                 num(ours, "hwm_kib") / 1024.0, num(ours, "cpu_s"),
                 100.0 * num(ours, "cpu_s") / num(ours, "seconds"));
    std::fprintf(report, "process b (child):  peak RSS %.1f MiB, CPU %.1f s (%.0f%% of one core)\n",
                 num(theirs, "hwm_kib") / 1024.0, num(theirs, "cpu_s"),
                 100.0 * num(theirs, "cpu_s") / num(theirs, "seconds"));
    std::fprintf(report,
                 "  rows: a sent \"%s\", a received \"%s\", b sent \"%s\", b received \"%s\"\n",
                 QByteArray::fromPercentEncoding(ours["send_row"]).constData(),
                 QByteArray::fromPercentEncoding(ours["recv_row"]).constData(),
                 QByteArray::fromPercentEncoding(theirs["send_row"]).constData(),
                 QByteArray::fromPercentEncoding(theirs["recv_row"]).constData());

    bool all = true;
    const auto check = [&all](bool ok, const char* what) {
        std::fprintf(report, "%s  %s\n", ok ? "PASS" : "FAIL", what);
        all = all && ok;
    };
    check(theirs["received_sha256"] == a_sha, "file a->b arrives with the sender's SHA-256");
    check(ours["received_sha256"] == b_sha, "file b->a arrives with the sender's SHA-256");
    check(theirs["chat_received"].toInt() == lines && theirs["chat_in_order"] == "1",
          "every chat line a->b arrives once, in order");
    check(ours["chat_received"].toInt() == lines && ours["chat_in_order"] == "1",
          "every chat line b->a arrives once, in order");
    check(ours["history_ok"] == "1", "a's history holds both sides' lines, each in order");
    check(theirs["history_ok"] == "1", "b's history holds both sides' lines, each in order");
    check(child_exit == 0, "the child process exits cleanly");
    for (const QString& log : {a_log, b_log}) {
        const QStringList trouble = trouble_lines(log);
        std::fprintf(report, "  %s: %lld diagnostic lines with an error or warning mark%s\n",
                     qPrintable(QFileInfo(log).fileName()), static_cast<long long>(trouble.size()),
                     trouble.isEmpty() ? "" : ", first:");
        for (const QString& t : trouble.mid(0, 5)) {
            std::fprintf(report, "    %s\n", qPrintable(t));
        }
    }
    const int reports = sanitizer_reports(child_err);
    if (reports > 0) {
        std::fprintf(report, "  child's standard error (%s) holds %d sanitizer report lines\n",
                     qPrintable(child_err), reports);
        work.setAutoRemove(false);
    }
    check(reports == 0, "no sanitizer report from the child");
    std::fflush(report);
    return all ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    tune_allocator_for_frames(); // as the program does
    const bool child = argc >= 5 && std::string(argv[1]) == "--child";
    if (!child) {
        isolate_environment(); // the child inherits it, with a settings folder of its own
    }
    QApplication app(argc, argv);
    if (child) {
        return run_child(QFile::decodeName(argv[2]), QFile::decodeName(argv[3]),
                         QByteArray(argv[4]).toInt());
    }
    using bench_support::full_or_short;
    const int seconds =
        argc >= 2 ? std::max(1, QByteArray(argv[1]).toInt()) : full_or_short(300, 3);
    const qint64 mib = argc >= 3 ? std::max<qint64>(1, QByteArray(argv[2]).toLongLong())
                                 : full_or_short<qint64>(2048, 8);
    return run_parent(seconds, mib);
}
