#pragma once

// A private PulseAudio server for one test process: a null sink "spk" that stands for the
// speaker (heard on spk.monitor) and a null sink "mic" whose monitor is the default source,
// so sound fed into "mic" is what a recording hears.
//
// Make the PulseServer before anything calls media::system_devices(): PortAudio looks for a
// sound server once, at initialisation, through the environment this sets.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <numbers>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace testing_support {

// Power of `samples` at `freq` (Goertzel), normalised by the window length.
inline double goertzel_power(const std::vector<float>& samples, int rate, double freq) {
    const double w = 2.0 * std::numbers::pi * freq / rate;
    const double c = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (const float x : samples) {
        const double s0 = x + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    return samples.empty() ? 0.0 : power / static_cast<double>(samples.size());
}

// How far `freq` stands out: its power over the mean power at four frequencies well away
// from it. Large for a tone at `freq`, near 1 for noise, 0 for silence.
inline double tone_ratio(const std::vector<float>& samples, int rate, double freq) {
    double others = 0;
    for (const double f : {0.5, 0.7, 1.45, 2.2}) {
        others += goertzel_power(samples, rate, freq * f);
    }
    return goertzel_power(samples, rate, freq) / (others / 4 + 1e-12);
}

// `seconds` of a sine at `freq`, amplitude `amplitude`.
inline std::vector<float> sine(double freq, double seconds, int rate, double amplitude = 0.3) {
    std::vector<float> out(static_cast<size_t>(seconds * rate));
    for (size_t k = 0; k < out.size(); ++k) {
        out[k] = static_cast<float>(amplitude *
                                    std::sin(2.0 * std::numbers::pi * freq * double(k) / rate));
    }
    return out;
}

// What posix_spawn takes, with the strings it points into: the arguments as given, and this
// process's environment with each of `env` set (an inherited value of that name left out).
class SpawnVectors {
public:
    SpawnVectors(std::vector<QByteArray> args,
                 const std::vector<std::pair<QByteArray, QByteArray>>& env)
        : args_(std::move(args)) {
        for (char** e = environ; *e; ++e) {
            const QByteArray kv(*e);
            const QByteArray name = kv.left(kv.indexOf('='));
            bool replaced = false;
            for (const auto& [n, v] : env) {
                replaced = replaced || n == name;
            }
            if (!replaced) {
                env_.push_back(kv);
            }
        }
        for (const auto& [n, v] : env) {
            env_.push_back(n + '=' + v);
        }
        for (QByteArray& a : args_) {
            argv_.push_back(a.data());
        }
        argv_.push_back(nullptr);
        for (QByteArray& e : env_) {
            envp_.push_back(e.data());
        }
        envp_.push_back(nullptr);
    }
    SpawnVectors(const SpawnVectors&) = delete;
    SpawnVectors& operator=(const SpawnVectors&) = delete;

    char* const* argv() const { return argv_.data(); }
    char* const* envp() const { return envp_.data(); }

private:
    std::vector<QByteArray> args_;
    std::vector<QByteArray> env_;
    std::vector<char*> argv_;
    std::vector<char*> envp_;
};

// A child process started with posix_spawn. Not QProcess: Qt 6.4 starts children with a
// vfork-style clone() that ThreadSanitizer takes for a fork of the whole multi-threaded process,
// after which it refuses to start any thread (PortAudio's included).
class Spawned {
public:
    struct Io {
        QString stdin_path = QStringLiteral("/dev/null");
        // Empty: a pipe, read with read_stdout.
        QString stdout_path = QStringLiteral("/dev/null");
        QString stderr_path = QStringLiteral("/dev/null");
        // Set (or replaced) in the child's environment.
        std::vector<std::pair<QByteArray, QByteArray>> env;
    };

    Spawned(const QString& program, const QStringList& args) : Spawned(program, args, Io()) {}
    Spawned(const QString& program, const QStringList& args, const Io& io) {
        std::vector<QByteArray> arg_bytes{QFile::encodeName(program)};
        for (const QString& a : args) {
            arg_bytes.push_back(a.toLocal8Bit());
        }
        const SpawnVectors vectors(std::move(arg_bytes), io.env);

        const QByteArray in = QFile::encodeName(io.stdin_path);
        const QByteArray out = QFile::encodeName(io.stdout_path);
        const QByteArray err = QFile::encodeName(io.stderr_path);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, in.constData(), O_RDONLY, 0);
        int pipe_fds[2] = {-1, -1};
        if (out.isEmpty()) {
            if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
                posix_spawn_file_actions_destroy(&actions);
                return;
            }
            posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, out.constData(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        posix_spawn_file_actions_addopen(&actions, 2, err.constData(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        pid_t pid = -1;
        if (posix_spawnp(&pid, vectors.argv()[0], &actions, nullptr, vectors.argv(),
                         vectors.envp()) == 0) {
            pid_ = pid;
        }
        posix_spawn_file_actions_destroy(&actions);
        if (pipe_fds[1] >= 0) {
            ::close(pipe_fds[1]);
            stdout_fd_ = pipe_fds[0];
        }
    }

    ~Spawned() {
        kill();
        if (stdout_fd_ >= 0) {
            ::close(stdout_fd_);
        }
    }
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;

    bool started() const { return pid_ > 0; }

    bool running() {
        if (pid_ <= 0 || exited_) {
            return false;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            record(status);
        }
        return !exited_;
    }

    // Waits for the end; the exit code, or -1 when a signal ended it (or it never started).
    int wait() {
        while (pid_ > 0 && !exited_) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, 0);
            if (r == pid_) {
                record(status);
            } else if (r < 0 && errno != EINTR) {
                exited_ = true;
            }
        }
        return exit_code_;
    }

    void kill() {
        if (running()) {
            ::kill(pid_, SIGKILL);
        }
        wait();
    }

    // Up to `max` bytes of the child's standard output (a pipe); empty when nothing came
    // within `timeout_ms` or the output has ended.
    QByteArray read_stdout(qsizetype max, int timeout_ms) {
        if (stdout_fd_ < 0) {
            return {};
        }
        pollfd p{stdout_fd_, POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&p, 1, timeout_ms);
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) {
            return {};
        }
        QByteArray buf(max, '\0');
        ssize_t n;
        do {
            n = ::read(stdout_fd_, buf.data(), static_cast<size_t>(max));
        } while (n < 0 && errno == EINTR);
        buf.resize(n > 0 ? n : 0);
        return buf;
    }

private:
    void record(int status) {
        exited_ = true;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    bool exited_ = false;
    int exit_code_ = -1;
};

// Standard output on a pipe (read with read_stdout), the rest as Io's defaults.
inline Spawned::Io stdout_piped() {
    Spawned::Io io;
    io.stdout_path.clear();
    return io;
}

// parec's arguments: `source` recorded as mono 16-bit samples at `rate`, 20 ms latency.
inline QStringList parec_args(const QString& source, int rate) {
    return {QStringLiteral("-d"),
            source,
            QStringLiteral("--rate=%1").arg(rate),
            QStringLiteral("--channels=1"),
            QStringLiteral("--format=s16le"),
            QStringLiteral("--latency-msec=20")};
}

class PulseServer {
public:
    PulseServer() {
        if (QStandardPaths::findExecutable(QStringLiteral("pulseaudio")).isEmpty() ||
            QStandardPaths::findExecutable(QStringLiteral("pacat")).isEmpty() ||
            QStandardPaths::findExecutable(QStringLiteral("pactl")).isEmpty()) {
            why_ = QStringLiteral("pulseaudio, pacat or pactl is not installed");
            return;
        }
        const QString d = dir_.path();
        QFile::setPermissions(d, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                     QFileDevice::ExeOwner);
        // The server, its clients and PortAudio's ALSA plugin all find each other (and keep
        // their files) through these; none of it touches the user's own sound setup.
        qputenv("HOME", QFile::encodeName(d));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(d));
        qputenv("PULSE_RUNTIME_PATH", QFile::encodeName(d + QStringLiteral("/pulse")));
        qputenv("PULSE_COOKIE", QFile::encodeName(d + QStringLiteral("/cookie")));
        qputenv("PULSE_SERVER", QFile::encodeName(QStringLiteral("unix:") + d + "/native"));

        Spawned::Io log;
        log.stdout_path = log.stderr_path = d + QStringLiteral("/server.log");
        server_ = std::make_unique<Spawned>(
            QStringLiteral("pulseaudio"),
            QStringList{
                QStringLiteral("-n"), QStringLiteral("--daemonize=no"),
                QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--use-pid-file=no"),
                QStringLiteral("-L"),
                QStringLiteral("module-native-protocol-unix auth-anonymous=1 socket=") + d +
                    QStringLiteral("/native"),
                QStringLiteral("-L"), QStringLiteral("module-null-sink sink_name=spk rate=48000"),
                QStringLiteral("-L"), QStringLiteral("module-null-sink sink_name=mic rate=48000")},
            log);
        // Starting takes ~150 ms; give a loaded machine much longer before giving up.
        bool up = false;
        for (int attempt = 0; attempt < 200 && !up && server_->running(); ++attempt) {
            up = pactl({QStringLiteral("info")});
            if (!up) {
                QThread::msleep(50);
            }
        }
        if (!up || !pactl({QStringLiteral("set-default-sink"), QStringLiteral("spk")}) ||
            !pactl({QStringLiteral("set-default-source"), QStringLiteral("mic.monitor")})) {
            why_ = QStringLiteral("pulseaudio did not answer: ") + server_log();
            return;
        }
        // A null sink with no stream on it stalls the first read or write for 1-2 s; a silent
        // stream on each keeps them running.
        for (const char* sink : {"spk", "mic"}) {
            Spawned::Io zeros;
            zeros.stdin_path = QStringLiteral("/dev/zero");
            keepers_.push_back(std::make_unique<Spawned>(
                QStringLiteral("pacat"),
                QStringList{QStringLiteral("-p"), QStringLiteral("-d"), QString::fromLatin1(sink),
                            QStringLiteral("--latency-msec=20")},
                zeros));
        }
        // The first data on a monitor comes only once its sink runs (~1.8 s for "mic"); wait
        // here, or the first recording of a test takes the stall.
        for (const char* monitor : {"spk.monitor", "mic.monitor"}) {
            Spawned::Io piped;
            piped.stdout_path.clear();
            Spawned probe(QStringLiteral("parec"),
                          {QStringLiteral("-d"), QString::fromLatin1(monitor),
                           QStringLiteral("--latency-msec=20")},
                          piped);
            if (probe.read_stdout(4096, 15000).isEmpty()) {
                why_ = QStringLiteral("no sound from ") + QString::fromLatin1(monitor);
                return;
            }
        }
        available_ = true;
    }

    ~PulseServer() {
        keepers_.clear();
        server_.reset();
    }

    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    bool available() const { return available_; }
    // Why the server is not available.
    QString reason() const { return why_; }

    // Starts feeding mono samples into the "mic" sink and returns at once; the process ends
    // (wait()) when all of them have been played.
    std::unique_ptr<Spawned> play_into_mic(const std::vector<float>& mono, int rate) {
        const QString file = dir_.filePath(QStringLiteral("feed%1.f32").arg(++feeds_));
        QFile f(file);
        f.open(QIODevice::WriteOnly);
        f.write(reinterpret_cast<const char*>(mono.data()),
                static_cast<qint64>(mono.size() * sizeof(float)));
        f.close();
        Spawned::Io io;
        io.stdin_path = file;
        return std::make_unique<Spawned>(
            QStringLiteral("pacat"),
            QStringList{QStringLiteral("-p"), QStringLiteral("-d"), QStringLiteral("mic"),
                        QStringLiteral("--rate=%1").arg(rate), QStringLiteral("--channels=1"),
                        QStringLiteral("--format=float32le"), QStringLiteral("--latency-msec=20")},
            io);
    }

    // What the speaker sink plays, as it comes; start one before the sound is made.
    class SpeakerRecording {
    public:
        explicit SpeakerRecording(int rate)
            : rate_(rate), parec_(QStringLiteral("parec"),
                                  parec_args(QStringLiteral("spk.monitor"), rate), stdout_piped()) {
            // Once data flows the stream is connected: from here on nothing played is missed.
            parec_.read_stdout(2, 15000);
        }

        // Waits for the next `seconds` of sound and returns it.
        std::vector<float> take(double seconds) {
            const qint64 want = static_cast<qint64>(seconds * rate_) * 2;
            QByteArray bytes;
            while (bytes.size() < want) {
                const QByteArray got = parec_.read_stdout(want - bytes.size(), 15000);
                if (got.isEmpty()) {
                    break;
                }
                bytes += got;
            }
            std::vector<float> out(static_cast<size_t>(bytes.size() / 2));
            for (size_t i = 0; i < out.size(); ++i) {
                std::int16_t s;
                std::memcpy(&s, bytes.constData() + 2 * i, 2);
                out[i] = static_cast<float>(s) / 32768.0f;
            }
            return out;
        }

    private:
        int rate_;
        Spawned parec_;
    };

    // `seconds` of what the speaker sink plays from now on.
    std::vector<float> record_speaker(double seconds, int rate = 16000) {
        SpeakerRecording r(rate);
        return r.take(seconds);
    }

private:
    bool pactl(const QStringList& args) {
        Spawned p(QStringLiteral("pactl"), args);
        return p.wait() == 0;
    }

    QString server_log() const {
        QFile f(dir_.filePath(QStringLiteral("server.log")));
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll().right(2000));
    }

    QTemporaryDir dir_;
    std::unique_ptr<Spawned> server_;
    std::vector<std::unique_ptr<Spawned>> keepers_;
    bool available_ = false;
    QString why_;
    int feeds_ = 0;
};

} // namespace testing_support
