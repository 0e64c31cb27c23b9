/*
 * Starts a tor process, follows it until it has joined the network and ends it again. start() runs
 * prepare() on a worker; its result comes back to on_prepared, which either reports an outcome or
 * launches the process with a second worker on its control connection. Workers do not touch the
 * supervisor's state: they queue reports with post(), and take_reports runs them on the owner's
 * thread, where the signals are emitted. Each report carries the generation it was made for, so
 * one from an earlier run is dropped. Shared between the threads are the report queue and the two
 * atomic flags `alive` and `owned`.
 */
#include "tor/tor_supervisor.h"

#include "base/diag.h"
#include "base/errors.h"
#include "base/gui_thread.h"
#include "base/unique_fd.h"
#include "base/worker_thread.h"
#include "tor/tor_control.h"
#include "tor/tor_hidden_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using errors::text_of;

// How long a started tor may take to open its control port and write its cookie.
constexpr std::chrono::seconds CONTROL_OPEN_LIMIT{30};
constexpr std::chrono::milliseconds CONTROL_RETRY{200};
constexpr std::chrono::milliseconds CONTROL_CONNECT_TIMEOUT{1000};
// After a lost control connection, how long the process gets to be seen ending: its own
// last log line says more than the lost connection does.
constexpr std::chrono::seconds EXIT_GRACE{3};
// end_process blocks its caller for these two waits at worst, 5000 + 2000 ms after the worker has
// ended.
constexpr int STOP_WAIT_MS = 5000;
constexpr int KILL_WAIT_MS = 2000;
// Cuts a kept log message; four times this, 1200 bytes, is the most that is held of a line still
// without its end.
constexpr qsizetype MAX_LOG_LINE = 300;
// More than one is kept so that last_problem can step back past a closing summary line.
constexpr qsizetype KEPT_PROBLEMS = 4;

// A worker that runs one function, with a stop descriptor its control connection waits on.
class SupervisorWorker final : public WorkerThread {
public:
    using Body = std::function<void(SupervisorWorker&)>;
    // EFD_CLOEXEC keeps the descriptor out of the tor process that is started while the program
    // runs.
    explicit SupervisorWorker(Body body)
        : body_(std::move(body)), stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    // Must wait here and not in the base class: body_ and stop_fd_, which the running body uses,
    // are gone once this destructor is through.
    ~SupervisorWorker() override { halt(); }

    int stop_fd() const { return stop_fd_.get(); }
    // Any thread: every wait of the body ends soon; then waits until it has.
    void halt() {
        // Two signals for two kinds of waiting: the stop request ends pause(), the descriptor ends
        // a wait on the control connection. Calling halt() again does no harm, as the counter just
        // grows; stop_worker does so through the destructor.
        request_stop();
        // Never read back: it stays readable, so every later wait on Tor ends too.
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(stop_fd_.get(), &one, sizeof one);
        wait_finished();
    }
    // True when the pause was cut short by a stop; the body should then return.
    bool pause(Clock::duration span) { return sleep_until_stopped(span); }

protected:
    void run_loop() override { body_(*this); }

private:
    Body body_;
    UniqueFd stop_fd_;
};

// What the probe and the checks before a start found.
struct Prepared {
    // `error` goes with Failed; the three paths below are filled for Launch.
    enum class Kind { External, NotRunning, Failed, Launch };
    Kind kind = Kind::Failed;
    QString error;
    QString tor_binary;
    QString torrc;
    QString data_dir;
};

// An unset and an empty XDG_STATE_HOME count alike. The torrc is written into this folder, Tor's
// data into its "tor" subfolder.
QString default_state_dir() {
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty()) {
        base = QDir::homePath() + QStringLiteral("/.local/state");
    }
    return base + QStringLiteral("/quorvane");
}

// A configured path is returned unchecked, and with nothing found the usual path is returned all
// the same: prepare() tests the result and names it in its error. The two fixed places come before
// PATH.
QString find_tor(const QString& configured) {
    if (!configured.isEmpty()) {
        return configured;
    }
    for (const char* path : {"/usr/bin/tor", "/usr/sbin/tor"}) {
        QString candidate = QString::fromLatin1(path);
        if (QFileInfo(candidate).isExecutable()) {
            return candidate;
        }
    }
    const QString found = QStandardPaths::findExecutable(QStringLiteral("tor"));
    return found.isEmpty() ? QStringLiteral("/usr/bin/tor") : found;
}

// A folder can carry the execute permission too, so isFile is needed as well.
bool executable(const QString& path) {
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

Prepared failed_with(QString text) {
    Prepared p;
    p.kind = Prepared::Kind::Failed;
    p.error = std::move(text);
    return p;
}

// Everything before the process: the probe, the checks and the files. Runs on a worker.
Prepared prepare(const TorSupervisor::Options& o, const TorNetworkSettings& network,
                 qint64 owner_pid) {
    Prepared p;
    // Whatever already accepts connections on the SOCKS port is used, whichever mode is set;
    // bridges chosen in the settings play no part then.
    if (probe_socks_port(o.socks_addr, o.socks_port)) {
        p.kind = Prepared::Kind::External;
        return p;
    }
    if (network.mode == TorNetworkMode::Existing) {
        p.kind = Prepared::Kind::NotRunning;
        return p;
    }
    if (probe_socks_port(QStringLiteral("127.0.0.1"), o.control_port)) {
        return failed_with(
            QStringLiteral("Port %1 (Tor SOCKS) is free but port %2 (Tor control) is taken by "
                           "another program, so Quorvane cannot start its own Tor. Stop that "
                           "program, or run a Tor with SocksPort %1 and ControlPort %2, then try "
                           "again.")
                .arg(o.socks_port)
                .arg(o.control_port));
    }
    const QString tor = find_tor(o.tor_binary);
    if (!executable(tor)) {
        return failed_with(QStringLiteral("Tor is not installed (%1 is missing). Install it "
                                          "(sudo apt-get install tor) or start Tor Browser, then "
                                          "try again.")
                               .arg(tor));
    }
    // Just the helper of the chosen mode has to be installed.
    if (network.mode == TorNetworkMode::Obfs4 && !executable(o.obfs4proxy)) {
        return failed_with(QStringLiteral("The obfs4 bridges need obfs4proxy, which is not "
                                          "installed (%1 is missing). Install it (sudo apt-get "
                                          "install obfs4proxy), then try again.")
                               .arg(o.obfs4proxy));
    }
    if (network.mode == TorNetworkMode::Snowflake && !executable(o.snowflake_client)) {
        return failed_with(QStringLiteral("Snowflake needs snowflake-client, which is not "
                                          "installed (%1 is missing). Install it (sudo apt-get "
                                          "install snowflake-client), then try again.")
                               .arg(o.snowflake_client));
    }
    // build_torrc would refuse bad lines too, but by then the data folder would have been made and
    // the old cookie removed.
    if (network.mode == TorNetworkMode::Obfs4) {
        const BridgeLines bridges = parse_obfs4_bridges(network.bridge_lines);
        if (!bridges.ok()) {
            return failed_with(bridges.error);
        }
    }
    // The option wins over the environment variable; with neither, no lines are added.
    const QString extra_file = o.torrc_extra_file.isEmpty()
                                   ? qEnvironmentVariable("QUORVANE_TORRC_EXTRA")
                                   : o.torrc_extra_file;
    QString extra;
    if (!extra_file.isEmpty()) {
        QFile file(extra_file);
        if (!file.open(QIODevice::ReadOnly)) {
            return failed_with(QStringLiteral("Cannot read the extra torrc lines in %1: %2")
                                   .arg(extra_file, file.errorString()));
        }
        extra = QStringLiteral("# From %1\n").arg(extra_file) + QString::fromUtf8(file.readAll());
    }
    // Placed after the probe, so a Tor that already runs is still used under CI. An empty CI
    // variable counts as unset.
    if (!qEnvironmentVariableIsEmpty("CI") && extra.isEmpty()) {
        return failed_with(QStringLiteral("CI is set: refusing to start a Tor on the public "
                                          "network (set QUORVANE_TORRC_EXTRA)."));
    }

    // mkpath also succeeds when the folder exists, so its permissions are set anew at each start,
    // not just when it is made.
    const QString state_dir = o.state_dir.isEmpty() ? default_state_dir() : o.state_dir;
    const QString data_dir = state_dir + QStringLiteral("/tor");
    // Tor refuses a DataDirectory that others can read.
    if (!QDir().mkpath(data_dir) ||
        !QFile::setPermissions(data_dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                             QFileDevice::ExeOwner)) {
        return failed_with(QStringLiteral("Cannot make Tor's data folder %1").arg(data_dir));
    }
    // A stale cookie would fail authentication until tor writes the new one.
    QFile::remove(data_dir + QStringLiteral("/control_auth_cookie"));

    OwnTorConfig config;
    config.data_dir = data_dir;
    config.socks_addr = o.socks_addr;
    config.socks_port = o.socks_port;
    config.control_port = o.control_port;
    config.owner_pid = owner_pid;
    config.network = network;
    config.obfs4proxy = o.obfs4proxy;
    config.snowflake_client = o.snowflake_client;
    config.extra = extra;
    QString torrc_text;
    // build_torrc throws for a path it cannot write, such as a plugin path with a space; here that
    // becomes an ordinary Failed result for the user.
    try {
        torrc_text = build_torrc(config);
    } catch (const std::exception& e) {
        return failed_with(text_of(e));
    }
    const QString torrc = state_dir + QStringLiteral("/torrc");
    // QSaveFile writes to a temporary file and renames it in commit(), so a failed write leaves
    // the earlier torrc whole.
    QSaveFile file(torrc);
    if (!file.open(QIODevice::WriteOnly) || file.write(torrc_text.toUtf8()) < 0 || !file.commit()) {
        return failed_with(
            QStringLiteral("Cannot write the torrc %1: %2").arg(torrc, file.errorString()));
    }
    p.kind = Prepared::Kind::Launch;
    p.tor_binary = tor;
    p.torrc = torrc;
    p.data_dir = data_dir;
    return p;
}

// Warnings of every start that say nothing about why a tor stopped.
constexpr const char* HARMLESS_WARNINGS[] = {
    "You are running Tor as root",
    "You have used DirAuthority or AlternateDirAuthority",
    "TestingTorNetwork is set",
};

// The text after "<date> <time> [warn] ", or empty for a line that is no warning or error
// (or a harmless one).
QString problem_of(const QString& line) {
    for (const QLatin1StringView level :
         {QLatin1StringView("[warn] "), QLatin1StringView("[err] ")}) {
        const qsizetype at = line.indexOf(level);
        if (at < 0) {
            continue;
        }
        // "... [warn] Could not bind" gives "Could not bind". The harmless texts are compared as
        // beginnings, because Tor goes on after them with more words.
        const QString text = line.mid(at + level.size()).trimmed();
        for (const char* harmless : HARMLESS_WARNINGS) {
            if (text.startsWith(QLatin1String(harmless))) {
                return {};
            }
        }
        return text.left(MAX_LOG_LINE);
    }
    return {};
}

} // namespace

// The fields belong to the owner's thread, except the report queue and what the two flags point
// to. A worker gets copies of the options it needs and uses its Impl pointer for post(), so it
// must be halted before the Impl goes away.
struct TorSupervisor::Impl {
    TorSupervisor* q;
    Options options;
    State state = State::Idle;
    BootstrapStatus last;
    // The reason of the last stuck() or failed() report.
    QString last_reason;
    // Every start() makes a new generation; a report of an older one is dropped.
    quint64 generation = 0;
    // One at a time: first the one that runs prepare(), then the one that holds the control
    // connection.
    std::unique_ptr<SupervisorWorker> worker;
    std::unique_ptr<QProcess> process;
    // Kept for the message of on_start_failed.
    QString tor_binary;
    // Shared with the control worker: the process still runs; ownership was taken.
    std::shared_ptr<std::atomic<bool>> alive;
    std::shared_ptr<std::atomic<bool>> owned;
    // Log output after the last line break, waiting for the rest of its line.
    QByteArray log_partial;
    std::deque<QString> problems;
    std::mutex reports_lock;
    std::deque<std::function<void()>> reports; // guarded by reports_lock

    Impl(TorSupervisor* owner, Options o) : q(owner), options(std::move(o)) {}

    static BootstrapStatus starting() {
        BootstrapStatus s;
        s.summary = QStringLiteral("Starting");
        return s;
    }

    // The states in which a process of ours has been launched and not given up. A report that
    // finds another state has nothing left to describe.
    bool own_tor_states() const {
        return state == State::Bootstrapping || state == State::Stuck || state == State::Ready;
    }

    // Blocks until the body has returned. That cannot deadlock with post(), which queues and does
    // not wait for the owner's thread.
    void stop_worker() {
        if (worker) {
            worker->halt();
            worker.reset();
        }
    }

    // Posts a call to the owner's thread, dropped if a newer start() came meanwhile. Any
    // thread.
    void post(quint64 gen, std::function<void()> f) {
        {
            // The generation is compared when the report runs, on the owner's thread, and not
            // here; that is why `generation` needs no lock.
            const std::lock_guard lock(reports_lock);
            reports.push_back([this, gen, fn = std::move(f)] {
                if (gen == generation) {
                    fn();
                }
            });
        }
        QMetaObject::invokeMethod(q, "take_reports", Qt::QueuedConnection);
    }

    // One at a time: a report that starts or stops our tor makes the rest stale.
    void take_reports() {
        // The lock is released before the report runs, so a report may itself start or stop a tor
        // and wait for a worker that is just posting. Each post() queues one call: after three
        // posts the first call may run all three reports, and the other two find the queue empty.
        for (;;) {
            std::function<void()> next;
            {
                const std::lock_guard lock(reports_lock);
                if (reports.empty()) {
                    return;
                }
                next = std::move(reports.front());
                reports.pop_front();
            }
            next();
        }
    }

    void start(const TorNetworkSettings& network) {
        // Comes before the probe, which would otherwise find our previous tor on the SOCKS port
        // and take it for an external one. It waits until that process has ended.
        stop_own();
        const quint64 gen = ++generation;
        state = State::Probing;
        last = starting();
        // The options and this program's process id are copied into the body, so prepare() reads
        // nothing of the Impl while the owner's thread may change it.
        worker = std::make_unique<SupervisorWorker>(
            [this, gen, o = options, network,
             pid = QCoreApplication::applicationPid()](SupervisorWorker&) {
                Prepared p = prepare(o, network, pid);
                post(gen, [this, p = std::move(p)] { on_prepared(p); });
            });
        worker->start();
    }

    void on_prepared(const Prepared& p) {
        stop_worker(); // its body has returned or is about to
        // In the cases that report an outcome, state and reason are set before the signal and
        // nothing follows it: a slot may read them, or call start() or stop() at once.
        switch (p.kind) {
        case Prepared::Kind::External:
            state = State::External;
            emit q->external_tor();
            return;
        case Prepared::Kind::NotRunning:
            state = State::NotRunning;
            emit q->not_running();
            return;
        case Prepared::Kind::Failed:
            state = State::Failed;
            last_reason = p.error;
            diag::line(QStringLiteral("Tor: %1").arg(p.error));
            emit q->failed(p.error);
            return;
        case Prepared::Kind::Launch:
            launch(p);
            return;
        }
    }

    void launch(const Prepared& p) {
        // Still the generation of start(): the report that led here was compared with it just
        // before.
        const quint64 gen = generation;
        problems.clear();
        log_partial.clear();
        tor_binary = p.tor_binary;
        // New flags for each process, so a value set for an earlier one cannot be read as news of
        // this one.
        alive = std::make_shared<std::atomic<bool>>(true);
        owned = std::make_shared<std::atomic<bool>>(false);
        process = std::make_unique<QProcess>();
        // What tor writes to stderr reaches read_log together with the log on stdout.
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->setStandardInputFile(QProcess::nullDevice());
        process->setProgram(p.tor_binary);
        // An empty defaults file keeps a system-wide one from adding settings, so the torrc
        // written by prepare() alone decides.
        process->setArguments({QStringLiteral("--defaults-torrc"), QStringLiteral("/dev/null"),
                               QStringLiteral("-f"), p.torrc});
        QObject::connect(process.get(), &QProcess::readyReadStandardOutput, q,
                         [this] { read_log(); });
        // Queued: the handlers delete the process, which it must not see from inside its
        // own signal.
        QObject::connect(
            process.get(), &QProcess::finished, q,
            [this, gen](int code, QProcess::ExitStatus how) {
                if (gen == generation) {
                    on_process_finished(code, how);
                }
            },
            Qt::QueuedConnection);
        // A program that cannot be started gives no finished signal, so this case is handled here.
        // The other errors are passed over; a crash also arrives through finished.
        QObject::connect(
            process.get(), &QProcess::errorOccurred, q,
            [this, gen](QProcess::ProcessError error) {
                if (gen == generation && error == QProcess::FailedToStart) {
                    on_start_failed();
                }
            },
            Qt::QueuedConnection);
        state = State::Bootstrapping;
        diag::line(QStringLiteral("Tor: starting %1 %2")
                       .arg(p.tor_binary, process->arguments().join(QLatin1Char(' '))));
        process->start();
        // The shared pointers are captured by value, so the flags live as long as the body that
        // reads them.
        worker = std::make_unique<SupervisorWorker>(
            [this, gen, addr = QStringLiteral("127.0.0.1"), port = options.control_port,
             cookie = p.data_dir + QStringLiteral("/control_auth_cookie"),
             stall = options.stall_limit, alive_flag = alive,
             owned_flag = owned](SupervisorWorker& w) {
                control_loop(w, gen, addr, port, cookie, stall, *alive_flag, *owned_flag);
            });
        worker->start();
    }

    // The control connection of our tor, on the worker: ownership, then bootstrap events
    // until stopped.
    void control_loop(SupervisorWorker& w, quint64 gen, const QString& addr, quint16 port,
                      const QString& cookie, std::chrono::seconds stall,
                      const std::atomic<bool>& alive_flag, std::atomic<bool>& owned_flag) {
        // The stop descriptor lets halt() end a wait inside the connection at once.
        TorControlConnection conn(TorControlConnection::DEFAULT_REPLY_TIMEOUT, w.stop_fd());
        const Clock::time_point open_deadline = Clock::now() + CONTROL_OPEN_LIMIT;
        QString last_error = QStringLiteral("no cookie yet");
        for (;;) {
            if (w.stop_requested() || !alive_flag.load()) {
                return; // the owner reports why
            }
            // prepare() removed the old cookie, so a file here was written by the tor just
            // started. Its control port may still refuse for a moment, hence the retries.
            if (QFileInfo::exists(cookie)) {
                try {
                    conn.connect(addr, port, CONTROL_CONNECT_TIMEOUT);
                    conn.authenticate();
                    break;
                } catch (const std::exception& e) {
                    // Kept for the time-out message: if a try failed, the user reads why,
                    // otherwise "no cookie yet".
                    last_error = text_of(e);
                    conn.close();
                }
            }
            // Tested after the attempt, so at least one is made if the cookie is there. With no
            // cookie there are up to about 150 rounds: 30 s at 200 ms each.
            if (Clock::now() >= open_deadline) {
                const QString text =
                    QStringLiteral("Tor did not open its control port %1:%2 within %3 s (%4)")
                        .arg(addr)
                        .arg(port)
                        .arg(CONTROL_OPEN_LIMIT.count())
                        .arg(last_error);
                post(gen, [this, text] { on_control_failed(text); });
                return;
            }
            if (w.pause(CONTROL_RETRY)) {
                return;
            }
        }
        try {
            // From here on tor ends when this connection closes, however this program ends.
            const TorReply own = conn.command("TAKEOWNERSHIP");
            if (!own.is_ok()) {
                tor_reply::fail(QStringLiteral("Tor refused TAKEOWNERSHIP: %1").arg(own.summary()));
            }
            // From now on closing the connection is enough to end tor, and end_process leaves out
            // terminate().
            owned_flag.store(true);
            // Events are switched on before the current phase is asked for, so a step between the
            // two is not lost. Should it be seen twice, Watch::take drops the repeat.
            const TorReply events = conn.command("SETEVENTS STATUS_CLIENT");
            if (!events.is_ok()) {
                tor_reply::fail(QStringLiteral("Tor refused SETEVENTS STATUS_CLIENT: %1")
                                    .arg(events.summary()));
            }
            Watch watch(this, gen, stall);
            if (const std::optional<BootstrapStatus> now =
                    parse_bootstrap_phase(conn.command("GETINFO status/bootstrap-phase"))) {
                watch.take(*now);
            }
            // Left through an exception: a stop or a lost connection makes next_event throw. No
            // event by the deadline means a stall; events that are no bootstrap report are passed
            // over.
            for (;;) {
                const std::optional<TorReply> event = conn.next_event(watch.deadline());
                if (!event) {
                    watch.stalled();
                } else if (const std::optional<BootstrapStatus> s = parse_bootstrap_event(*event)) {
                    watch.take(*s);
                }
            }
        } catch (const std::exception& e) {
            // The owner asked for the end and is waiting in halt(), so there is nothing to report.
            if (w.stop_requested()) {
                return;
            }
            // Tor exiting by itself closes the connection first; its exit says more.
            const Clock::time_point grace = Clock::now() + EXIT_GRACE;
            // on_process_finished clears the flag on the owner's thread and reports the exit with
            // tor's own last words. Looking every 50 ms for 3 s gives it up to 60 chances before
            // the lost connection is reported instead.
            while (alive_flag.load() && Clock::now() < grace) {
                if (w.pause(std::chrono::milliseconds(50))) {
                    return;
                }
            }
            if (!alive_flag.load()) {
                return;
            }
            const QString text =
                QStringLiteral("Lost the control connection to Tor: %1").arg(text_of(e));
            post(gen, [this, text] { on_control_failed(text); });
        }
    }

    // The bootstrap reports as they come, turned into progress, stuck and ready.
    struct Watch {
        // Lives on the worker's stack inside control_loop. Its `last` is the worker's own copy,
        // apart from Impl::last, and it reaches the owner through post() alone.
        Watch(Impl* owner, quint64 run, std::chrono::seconds limit)
            : impl(owner), gen(run), stall(limit) {}

        Impl* impl;
        quint64 gen;
        std::chrono::seconds stall;
        BootstrapStatus last = starting();
        bool have = false;
        Clock::time_point changed = Clock::now();
        bool stall_reported = false;
        bool warned = false;
        QString last_warning;
        bool done = false;

        Clock::time_point deadline() const {
            // Once a stall or warning has been reported, the wait has no limit until progress
            // comes. With the old deadline, already past, next_event would return at once and the
            // loop would spin.
            if (done || stall_reported || warned) {
                return Clock::time_point::max();
            }
            return changed + stall;
        }

        void take(const BootstrapStatus& s) {
            if (done) {
                return;
            }
            // A problem report does not count as progress and leaves `changed` alone. Those Tor
            // does not recommend warning about are ignored, and the same warning is reported once
            // until its text changes or progress is made.
            if (s.problem) {
                if (s.recommendation == QLatin1String("warn") &&
                    (!warned || s.warning != last_warning)) {
                    warned = true;
                    last_warning = s.warning;
                    const QString reason = s.warning.isEmpty() ? s.reason : s.warning;
                    impl->post(gen, [i = impl, s, reason] { i->on_stuck(s, reason); });
                }
                return;
            }
            // The same percentage with the same tag is no news and does not restart the stall
            // clock; a new tag at the same percentage does.
            if (have && s.progress == last.progress && s.tag == last.tag) {
                return;
            }
            have = true;
            last = s;
            changed = Clock::now();
            // Progress arms both kinds of report again, so a later stall or a repeated warning
            // reaches the user.
            stall_reported = false;
            warned = false;
            impl->post(gen, [i = impl, s] { i->on_progress(s); });
            // on_progress is queued before on_ready, so the owner shows 100% and then turns to
            // Ready.
            if (s.progress >= 100) {
                done = true;
                impl->post(gen, [i = impl] { i->on_ready(); });
            }
        }

        // Reports the last known phase with a reason made here, such as "no progress for 60 s" for
        // a limit of 60. The connection stays open and tor keeps trying.
        void stalled() {
            if (done || stall_reported || warned) {
                return;
            }
            stall_reported = true;
            const QString reason = QStringLiteral("no progress for %1 s").arg(stall.count());
            impl->post(gen, [i = impl, s = last, reason] { i->on_stuck(s, reason); });
        }
    };

    // Also the way out of Stuck: new progress sets the state back to Bootstrapping.
    void on_progress(const BootstrapStatus& s) {
        if (!own_tor_states()) {
            return;
        }
        last = s;
        state = State::Bootstrapping;
        emit q->progress(s);
    }

    // Not taken in Ready, so a tor that has finished its bootstrap is not called stuck. Stuck may
    // follow Stuck when the warning changes.
    void on_stuck(const BootstrapStatus& s, const QString& reason) {
        if (state != State::Bootstrapping && state != State::Stuck) {
            return;
        }
        last = s;
        state = State::Stuck;
        last_reason = reason;
        diag::line(QStringLiteral("Tor: stuck at %1%: %2").arg(s.progress).arg(reason));
        emit q->stuck(s, reason);
    }

    void on_ready() {
        if (!own_tor_states()) {
            return;
        }
        state = State::Ready;
        emit q->ready();
    }

    // The shared end of a tor that failed by itself. The process is gone before the signal is
    // emitted, so a slot may call start() directly.
    void fail_own(const QString& text) {
        ++generation; // nothing more of this tor is reported
        end_process();
        state = State::Failed;
        last_reason = text;
        diag::line(QStringLiteral("Tor: %1").arg(text));
        emit q->failed(text);
    }

    void on_control_failed(const QString& text) {
        if (own_tor_states()) {
            fail_own(text);
        }
    }

    void on_process_finished(int code, QProcess::ExitStatus how) {
        // The last lines tor wrote may still be unread, and they usually hold the reason.
        read_log();
        // Tells a control worker in its grace wait that the exit is reported here.
        alive->store(false);
        QString text;
        // A warning or error from the log says most, so it comes before the signal or the exit
        // status.
        if (const QString line = last_problem(); !line.isEmpty()) {
            text = QStringLiteral("Tor stopped: %1").arg(line);
        } else if (how == QProcess::CrashExit) {
            text = QStringLiteral("Tor stopped: it was ended by a signal.");
        } else {
            text = QStringLiteral("Tor stopped: it exited with status %1.").arg(code);
        }
        fail_own(text);
    }

    void on_start_failed() {
        // The error text is taken from the process while building the argument, before fail_own
        // deletes it.
        alive->store(false);
        fail_own(QStringLiteral("Cannot start Tor (%1): %2")
                     .arg(tor_binary, process ? process->errorString() : QString()));
    }

    void read_log() {
        if (!process) {
            return;
        }
        // Output arrives in pieces that may end in mid-line. From "abc\nde" the loop takes "abc"
        // and leaves start at 4, so "de" stays for the next piece.
        log_partial += process->readAllStandardOutput();
        qsizetype start = 0;
        for (qsizetype end; (end = log_partial.indexOf('\n', start)) >= 0; start = end + 1) {
            const QString line =
                tor_reply::printable(QByteArrayView(log_partial).sliced(start, end - start));
            if (const QString problem = problem_of(line); !problem.isEmpty()) {
                problems.push_back(problem);
                // A fifth problem pushes out the oldest.
                if (static_cast<qsizetype>(problems.size()) > KEPT_PROBLEMS) {
                    problems.pop_front();
                }
            }
        }
        log_partial.remove(0, start);
        if (log_partial.size() > MAX_LOG_LINE * 4) {
            log_partial.clear(); // a line without end: nothing to learn from it
        }
    }

    // Tor's last warning or error, passing over its "see warnings above" summaries.
    QString last_problem() const {
        // Goes from the newest back. If nothing but summaries was kept, the newest of them is
        // returned; with no problems, an empty text.
        for (auto it = problems.rbegin(); it != problems.rend(); ++it) {
            if (!it->contains(QLatin1String("see warnings above"))) {
                return *it;
            }
        }
        return problems.empty() ? QString() : problems.back();
    }

    // The worker ends, the owning connection with it (tor exits on that), then the process.
    void end_process() {
        // Must come first: the connection is a local of control_loop and closes when that returns,
        // which is what makes an owned tor exit.
        stop_worker();
        if (!process) {
            return;
        }
        // Before the waits below, which would otherwise let the finished signal through and report
        // this wanted end as a failure.
        QObject::disconnect(process.get(), nullptr, q, nullptr);
        if (alive) {
            alive->store(false);
        }
        if (process->state() != QProcess::NotRunning) {
            // Without ownership tor does not notice the closed connection, so it is asked to end
            // with SIGTERM.
            if (!owned || !owned->load()) {
                process->terminate();
            }
            if (!process->waitForFinished(STOP_WAIT_MS)) {
                process->kill();
                process->waitForFinished(KILL_WAIT_MS);
            }
        }
        // With the pointer empty a second call returns early, and read_log does nothing.
        process.reset();
    }

    void stop_own() {
        // Makes reports already queued stale, even when no new start follows. The state is left
        // for the caller to set.
        ++generation;
        end_process();
    }

    // Ends without a signal: the caller knows that it asked for this.
    void stop() {
        stop_own();
        state = State::Idle;
        last = starting();
    }
};

TorSupervisor::TorSupervisor(QObject* parent) : TorSupervisor(Options{}, parent) {}

TorSupervisor::TorSupervisor(Options options, QObject* parent)
    : QObject(parent), impl_(std::make_unique<Impl>(this, std::move(options))) {
    impl_->last = Impl::starting();
}

TorSupervisor::~TorSupervisor() {
    // Done while the Impl is still whole, because a running worker posts through it until it is
    // halted.
    impl_->stop();
}

void TorSupervisor::start(const TorNetworkSettings& network) {
    threads::assert_gui_thread();
    impl_->start(network);
}

// The target of the queued call in post(), which finds it by its name as a string; renaming it
// means changing both.
void TorSupervisor::take_reports() {
    threads::assert_gui_thread();
    impl_->take_reports();
}

void TorSupervisor::stop() {
    threads::assert_gui_thread();
    impl_->stop();
}

TorSupervisor::State TorSupervisor::state() const {
    return impl_->state;
}

BootstrapStatus TorSupervisor::last_status() const {
    return impl_->last;
}

QString TorSupervisor::last_reason() const {
    return impl_->last_reason;
}

// 0 when there is no process or it has ended.
qint64 TorSupervisor::tor_pid() const {
    const QProcess* p = impl_->process.get();
    return p && p->state() != QProcess::NotRunning ? p->processId() : 0;
}

const TorSupervisor::Options& TorSupervisor::options() const {
    return impl_->options;
}

// For 45 and "Loading relays" this reads "Tor is connecting to the network: 45% (Loading relays)".
QString tor_progress_text(const BootstrapStatus& status) {
    return QStringLiteral("Tor is connecting to the network: %1% (%2)")
        .arg(status.progress)
        .arg(status.summary.isEmpty() ? QStringLiteral("Starting") : status.summary);
}

QString tor_stuck_text(const BootstrapStatus& status, const QString& reason) {
    QString why = reason.trimmed();
    // The reason is followed by another sentence, so "no progress for 60 s" gets a full stop; one
    // that has it is left alone.
    if (!why.isEmpty() && !why.endsWith(QLatin1Char('.'))) {
        why += QLatin1Char('.');
    }
    // Summary and reason go in with one arg() call, so a percent sign and digit in Tor's own text
    // is not replaced.
    return QStringLiteral("Tor is stuck at %1% (%2): %3 Check the network connection, or use a "
                          "bridge (File > Tor Network...). Still trying...")
        .arg(status.progress)
        .arg(status.summary.isEmpty() ? QStringLiteral("Starting") : status.summary, why);
}
