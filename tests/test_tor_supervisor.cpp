// The program's own Tor with real tor processes, inside a network namespace of this test's
// own (ctest starts it through `unshare --net`): only loopback and a veth pair whose far end
// answers nobody, so the fake directory authorities at 10.77.0.x are "No route to host"
// after the kernel's neighbour lookup fails, and 10.78.0.x has no route at all. Nothing
// leaves the machine; the ports 9150 and 9151 are this namespace's own.

#include "support/test_support.h"
#include "support/tsan_fork.h"
#include "tor/tor_hidden_service.h"
#include "tor/tor_supervisor.h"

#include <QCoreApplication>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <arpa/inet.h>
#include <csignal>
#include <memory>

using namespace testing_support;

namespace {

// Runs TorSupervisor against real processes and judges it by its signals, its state and what /proc
// says about the tor it started. A case takes options(), attaches Spies before start() so that no
// signal is missed, then lets the event loop turn until a signal arrives or BOUND_MS has passed.
// initTestCase must come first, as it checks the namespace and writes the authority files that the
// options point to. The cases share the state directory and the two ports, so they cannot run side
// by side, and init() waits until the ports are free again.
constexpr int BOUND_MS = 60000;

// Fake directory authorities: reachable in name only.
QString fake_authorities(const char* net) {
    // Tor accepts replaced directory authorities as a test network with this option, and the
    // DirAuthority lines below take the place of the public ones.
    QString text = QStringLiteral("TestingTorNetwork 1\n");
    for (int i = 1; i <= 2; ++i) {
        text += QStringLiteral("DirAuthority fake%1 orport=500%1 no-v2 v3ident=%2 %3.%1:700%1 %4\n")
                    .arg(i)
                    .arg(QString(40, QChar(u'0' + 2 * i - 1)), QString::fromLatin1(net),
                         QString(40, QChar(u'0' + 2 * i)));
    }
    return text;
}

// An existing file is truncated. The QFile is closed, and so flushed, when the function returns,
// so a tor started afterwards can read the text.
bool write_file(const QString& path, const QString& text) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text.toUtf8()) >= 0;
}

// Not gone and not a zombie.
bool process_alive(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // The check for pid <= 0 matters because tor_pid() is 0 when the supervisor has no tor; that
    // counts as not alive.
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray text = stat.readAll();
    // The line reads like "123 (tor) S 1 ...". The name in brackets may itself contain a bracket
    // or blanks, so the last closing one is the reliable mark, and the state letter stands two
    // characters after it.
    const qsizetype close = text.lastIndexOf(')');
    // Z is a zombie and X a dead process. Both can still have an entry in /proc, so the existence
    // of the file alone would prove nothing.
    return close > 0 && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

// Shows that the process id belongs to a running tor and not to some other program. The kernel
// ends the name with a newline, hence the trim.
bool is_tor(qint64 pid) {
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    return comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "tor";
}

// This namespace has only the interfaces ctest's wrapper made: otherwise the fake
// authorities might be routed off the machine.
bool isolated_namespace() {
    QFile dev(QStringLiteral("/proc/net/dev"));
    if (!dev.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QList<QByteArray> lines = dev.readAll().split('\n');
    QSet<QByteArray> names;
    // The first two lines are column headings. In the others the interface name stands before the
    // colon, padded with blanks; the piece after the final newline is empty and skipped.
    for (qsizetype i = 2; i < lines.size(); ++i) {
        const QByteArray name = lines[i].split(':').first().trimmed();
        if (!name.isEmpty()) {
            names.insert(name);
        }
    }
    // The sets must be equal: a further interface, such as a real network card, fails the check
    // just as a missing veth end does.
    return names == QSet<QByteArray>{"lo", "qvna", "qvnb"};
}

// Has to be created after the supervisor and before start(). The recorded signals belong to the
// spies, so they can still be read after the supervisor is gone.
struct Spies {
    explicit Spies(TorSupervisor& s)
        : external(&s, &TorSupervisor::external_tor), not_running(&s, &TorSupervisor::not_running),
          progress(&s, &TorSupervisor::progress), stuck(&s, &TorSupervisor::stuck),
          ready(&s, &TorSupervisor::ready), failed(&s, &TorSupervisor::failed) {}
    QSignalSpy external;
    QSignalSpy not_running;
    QSignalSpy progress;
    QSignalSpy stuck;
    QSignalSpy ready;
    QSignalSpy failed;

    // Gives the text of the latest failure for a test message. The empty case is handled first
    // because last() needs an element.
    QString failure() const {
        return failed.isEmpty() ? QString() : failed.last().first().toString();
    }
};

TorNetworkSettings direct() {
    return TorNetworkSettings{};
}

} // namespace

// Everything the cases write lies below dir_: the state directory, the extra torrc files and the
// pid file. It stays for the whole run and is removed together with the test object.
class TestTorSupervisor : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QString noroute_extra_; // authorities behind the veth: Tor's "No route to host"
    QString silent_extra_;  // authorities without any route: tor fails without a word

    // Each call gives the same state directory. Cases that need something else change single
    // fields of the returned copy before they build the supervisor.
    TorSupervisor::Options options(const QString& extra) const {
        TorSupervisor::Options o;
        o.state_dir = dir_.filePath(QStringLiteral("state"));
        o.torrc_extra_file = extra;
        // Twice BOUND_MS, 120 s against 60 s, so a stuck signal that arrives within one wait comes
        // from Tor's own warning. stall_limit_counts_as_stuck lowers the limit to test the other
        // source.
        o.stall_limit = std::chrono::seconds(120);
        return o;
    }

    // A tor of the test's own on the program's ports, as Tor Browser or a system tor would be.
    std::unique_ptr<QProcess> start_other_tor() {
        const QString data = dir_.filePath(QStringLiteral("other-tor"));
        QDir().mkpath(data);
        QFile::setPermissions(data, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                        QFileDevice::ExeOwner);
        const QString torrc = dir_.filePath(QStringLiteral("other-torrc"));
        // Same ports as the program's own Tor, so the supervisor must find it. The fake
        // authorities keep this tor off the public network too.
        write_file(torrc, QStringLiteral("SocksPort 127.0.0.1:9150\nControlPort 127.0.0.1:9151\n"
                                         "DataDirectory %1\nLog notice stdout\n")
                                  .arg(data) +
                              fake_authorities("10.77.0"));
        auto tor = std::make_unique<QProcess>();
        tor->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The log goes to stdout and is thrown away, while error output is still shown with the
        // test's own.
        tor->setStandardOutputFile(QProcess::nullDevice());
        tor->start(QStringLiteral("/usr/bin/tor"),
                   {QStringLiteral("--defaults-torrc"), QStringLiteral("/dev/null"),
                    QStringLiteral("-f"), torrc});
        // Returned while it may still be starting; the caller waits for the process and then for
        // its SOCKS port.
        return tor;
    }

    // Asks first and kills after 5 s, so with the second wait this can block for up to 10 s.
    static void end_process(QProcess& p) {
        p.terminate();
        if (!p.waitForFinished(5000)) {
            p.kill();
            p.waitForFinished(5000);
        }
    }

private slots:
    void initTestCase() {
        isolate_environment();
        if (!isolated_namespace()) {
            // A skip in initTestCase skips the remaining slots as well, so no tor is started
            // outside the namespace.
            QSKIP("needs the network namespace ctest gives it (unshare --net, see "
                  "tests/CMakeLists.txt)");
        }
        QVERIFY(dir_.isValid());
        noroute_extra_ = dir_.filePath(QStringLiteral("noroute.torrc"));
        silent_extra_ = dir_.filePath(QStringLiteral("silent.torrc"));
        // The two files differ just in the network. An address in 10.77.0 fails after a neighbour
        // lookup and gives Tor something to report; one in 10.78.0 fails at once.
        QVERIFY(write_file(noroute_extra_, fake_authorities("10.77.0")));
        QVERIFY(write_file(silent_extra_, fake_authorities("10.78.0")));
        // A value inherited from the calling shell is dropped, so the extra torrc is decided by
        // the options of each case.
        qunsetenv("QUORVANE_TORRC_EXTRA");
    }

    // Runs before each row. A listener left from the case before would be taken for a Tor that
    // runs already, and the supervisor would not start one of its own. Both the SOCKS port and the
    // control port have to be silent.
    void init() {
        // Each case starts with the program's ports free.
        QTRY_VERIFY_WITH_TIMEOUT(
            !probe_socks_port() && !probe_socks_port(QStringLiteral("127.0.0.1"), 9151), BOUND_MS);
    }

    // Our tor starts, reports its progress, and Tor's own bootstrap warning comes through
    // as stuck with Tor's reason; stop() or the destructor takes it down.
    void own_tor_reports_and_ends_data() {
        QTest::addColumn<bool>("by_destructor");
        QTest::newRow("stop") << false;
        QTest::newRow("destructor") << true;
    }

    void own_tor_reports_and_ends() {
        QFETCH(bool, by_destructor);
        auto supervisor = std::make_unique<TorSupervisor>(options(noroute_extra_));
        Spies spies(*supervisor);
        supervisor->start(direct());
        // start() returns before the probe has been answered. The event loop has not turned yet,
        // so the state here cannot have moved on.
        QCOMPARE(supervisor->state(), TorSupervisor::State::Probing);
        QTRY_VERIFY_WITH_TIMEOUT(!spies.progress.isEmpty(), BOUND_MS);
        // Waiting for either signal ends the wait early when the start fails, and the next check
        // then prints the reason instead of a bare timeout.
        QTRY_VERIFY_WITH_TIMEOUT(!spies.stuck.isEmpty() || !spies.failed.isEmpty(), BOUND_MS);
        QVERIFY2(spies.failed.isEmpty(), qPrintable(spies.failure()));
        // The signal carries the parsed status first and the reason as text second. The latest one
        // is taken because Tor may repeat its warning.
        const auto status = spies.stuck.last().at(0).value<BootstrapStatus>();
        QCOMPARE(spies.stuck.last().at(1).toString(), QStringLiteral("No route to host"));
        QCOMPARE(status.reason, QStringLiteral("NOROUTE"));
        QCOMPARE(status.recommendation, QStringLiteral("warn"));
        QCOMPARE(supervisor->state(), TorSupervisor::State::Stuck);
        // The status kept by the supervisor must be the one it sent out with the signal.
        QCOMPARE(supervisor->last_status().progress, status.progress);
        QVERIFY(spies.external.isEmpty() && spies.ready.isEmpty());
        // Remembered before the shutdown, since tor_pid() is 0 afterwards and the process could no
        // longer be looked up.
        const qint64 pid = supervisor->tor_pid();
        QVERIFY(process_alive(pid));
        QVERIFY(is_tor(pid));
        // Our tor's ports answer now: it is no "other" Tor.
        QVERIFY(probe_socks_port());

        if (by_destructor) {
            // The spies outlive the supervisor here; Qt drops their connections when the sender is
            // destroyed.
            supervisor.reset();
        } else {
            supervisor->stop();
            // stop() has its effect before it returns: state and process id are compared at once,
            // without turning the event loop.
            QCOMPARE(supervisor->state(), TorSupervisor::State::Idle);
            QCOMPARE(supervisor->tor_pid(), qint64(0));
        }
        QTRY_VERIFY_WITH_TIMEOUT(!process_alive(pid), BOUND_MS);
        QVERIFY(!probe_socks_port());
    }

    // A tor that says nothing at all (no route, so no connection to report on) is stuck by
    // the stall limit.
    void stall_limit_counts_as_stuck() {
        TorSupervisor::Options o = options(silent_extra_);
        // Short enough to run out within one wait. As Tor sends no warning in this network, the
        // limit is the one thing left to report.
        o.stall_limit = std::chrono::seconds(3);
        TorSupervisor supervisor(o);
        Spies spies(supervisor);
        supervisor.start(direct());
        QTRY_VERIFY_WITH_TIMEOUT(!spies.stuck.isEmpty() || !spies.failed.isEmpty(), BOUND_MS);
        QVERIFY2(spies.failed.isEmpty(), qPrintable(spies.failure()));
        // This reason is the supervisor's own and contains the configured limit, here 3.
        QCOMPARE(spies.stuck.last().at(1).toString(), QStringLiteral("no progress for 3 s"));
        QCOMPARE(supervisor.state(), TorSupervisor::State::Stuck);
        // Being stuck does not end the process; tor keeps trying.
        QVERIFY(process_alive(supervisor.tor_pid()));
    }

    // Our tor ending by itself is a failure with Tor's last word.
    void own_tor_that_ends_is_reported_data() {
        // An empty extra means that the test kills tor itself; otherwise the text is added to the
        // torrc and tor ends on its own.
        QTest::addColumn<QString>("extra");
        QTest::addColumn<QString>("expected");
        QTest::newRow("killed") << QString() << "Tor stopped: it was ended by a signal.";
        // The direct mode supplies no bridge, so tor refuses the configuration and exits. Its last
        // message has to follow the supervisor's prefix.
        QTest::newRow("config refused")
            << "UseBridges 1\n"
            << "Tor stopped: Failed to parse/validate config: If you set UseBridges, you must "
               "specify at least one bridge.";
    }

    void own_tor_that_ends_is_reported() {
        QFETCH(QString, extra);
        QFETCH(QString, expected);
        QString extra_file = noroute_extra_;
        if (!extra.isEmpty()) {
            extra_file = dir_.filePath(QStringLiteral("refused.torrc"));
            QVERIFY(write_file(extra_file, fake_authorities("10.77.0") + extra));
        }
        TorSupervisor supervisor(options(extra_file));
        Spies spies(supervisor);
        supervisor.start(direct());
        if (extra.isEmpty()) {
            // The first progress report shows that tor is running and that the supervisor hears
            // from it, so the kill hits a working tor and not one still being started.
            QTRY_VERIFY_WITH_TIMEOUT(!spies.progress.isEmpty(), BOUND_MS);
            const qint64 pid = supervisor.tor_pid();
            QVERIFY(pid > 0);
            // SIGKILL leaves tor no time to log anything, which is why the expected text speaks of
            // a signal and not of a message.
            QCOMPARE(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
        }
        QTRY_VERIFY_WITH_TIMEOUT(!spies.failed.isEmpty(), BOUND_MS);
        QCOMPARE(spies.failure(), expected);
        // The lost control connection and the ended process are two signs of the same event, and
        // they must give one failure, not two.
        QCOMPARE(spies.failed.size(), 1);
        QCOMPARE(supervisor.state(), TorSupervisor::State::Failed);
        QCOMPARE(supervisor.tor_pid(), qint64(0));
    }

    // Stuck is not the end: once a relay answers, the progress goes on.
    void progress_after_stuck() {
        TorSupervisor supervisor(options(noroute_extra_));
        Spies spies(supervisor);
        supervisor.start(direct());
        QTRY_VERIFY_WITH_TIMEOUT(!spies.stuck.isEmpty() || !spies.failed.isEmpty(), BOUND_MS);
        QVERIFY2(spies.failed.isEmpty(), qPrintable(spies.failure()));
        // Kept for comparison: the later report must be above this percentage, not merely a repeat
        // of it.
        const int stuck_at = spies.stuck.last().at(0).value<BootstrapStatus>().progress;
        // Emptied so that the wait further down ends on a new report and not on one from before
        // the relay existed.
        spies.progress.clear();

        // The first fake authority comes into being: a TCP listener (no Tor behind it), which
        // is enough for "Connected to a relay".
        QCOMPARE(
            QProcess::execute(QStringLiteral("ip"), {QStringLiteral("addr"), QStringLiteral("add"),
                                                     QStringLiteral("10.77.0.1/32"),
                                                     QStringLiteral("dev"), QStringLiteral("lo")}),
            0);
        // Runs on an early return from a failed check as well. If the address stayed on lo, later
        // cases would no longer get "No route to host". The listener is declared after the guard
        // and so closes before the address goes.
        const auto remove_address = qScopeGuard([] {
            QProcess::execute(QStringLiteral("ip"), {QStringLiteral("addr"), QStringLiteral("del"),
                                                     QStringLiteral("10.77.0.1/32"),
                                                     QStringLiteral("dev"), QStringLiteral("lo")});
        });
        UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // The orport that fake_authorities gives the first authority, 5001 for i = 1.
        addr.sin_port = htons(5001);
        QCOMPARE(::inet_pton(AF_INET, "10.77.0.1", &addr.sin_addr), 1);
        // Works because the address was added to lo above; before that the kernel would refuse to
        // bind to it.
        QCOMPARE(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // Nobody calls accept(). The kernel completes the TCP handshake for connections in the
        // backlog, and Tor needs no more than that to move on.
        QCOMPARE(::listen(listener.get(), 16), 0);

        QTRY_VERIFY_WITH_TIMEOUT(!spies.progress.isEmpty(), BOUND_MS);
        QVERIFY(spies.progress.last().at(0).value<BootstrapStatus>().progress > stuck_at);
        // Both states are right: with no Tor behind the listener a new warning may follow the
        // progress at once.
        QVERIFY(supervisor.state() == TorSupervisor::State::Bootstrapping ||
                supervisor.state() == TorSupervisor::State::Stuck);
        QVERIFY(supervisor.last_status().progress > stuck_at);
        supervisor.stop();
    }

    // A Tor that runs already is used and never stopped by us.
    void running_tor_is_used_and_left_alone() {
        std::unique_ptr<QProcess> other = start_other_tor();
        QVERIFY(other->waitForStarted(BOUND_MS));
        // A started process does not listen yet. Without this wait the supervisor could find the
        // port free and start its own tor.
        QTRY_VERIFY_WITH_TIMEOUT(probe_socks_port(), BOUND_MS);
        // Direct would start a tor of its own but has to give way to the running one; Existing
        // asks for it from the start.
        for (const TorNetworkMode mode : {TorNetworkMode::Direct, TorNetworkMode::Existing}) {
            auto supervisor = std::make_unique<TorSupervisor>(options(noroute_extra_));
            Spies spies(*supervisor);
            supervisor->start(TorNetworkSettings{mode, {}});
            QTRY_VERIFY_WITH_TIMEOUT(!spies.external.isEmpty(), BOUND_MS);
            QCOMPARE(supervisor->state(), TorSupervisor::State::External);
            // The supervisor reports no process id for a Tor that it did not start.
            QCOMPARE(supervisor->tor_pid(), qint64(0));
            QVERIFY(spies.failed.isEmpty() && spies.progress.isEmpty());
            // Destroyed while the other Tor runs; the checks after the loop show that this did not
            // end it.
            supervisor.reset();
        }
        QCOMPARE(other->state(), QProcess::Running);
        // Looked up in /proc as well, because QProcess learns of an end just when it handles
        // events.
        QVERIFY(process_alive(other->processId()));
        QVERIFY(probe_socks_port());
        end_process(*other);
    }

    // init() has made sure that no Tor answers. In this mode that is a state with a signal of its
    // own and not a failure, and no tor is started in its place.
    void existing_without_tor_is_not_running() {
        TorSupervisor supervisor(options(noroute_extra_));
        Spies spies(supervisor);
        supervisor.start(TorNetworkSettings{TorNetworkMode::Existing, {}});
        QTRY_VERIFY_WITH_TIMEOUT(!spies.not_running.isEmpty(), BOUND_MS);
        QCOMPARE(supervisor.state(), TorSupervisor::State::NotRunning);
        QCOMPARE(supervisor.tor_pid(), qint64(0));
        QVERIFY(spies.failed.isEmpty() && spies.external.isEmpty());
    }

    // What keeps our tor from starting is said in one sentence, and no tor starts.
    void refusals_data() {
        // The first column selects the branch in refusals() that prepares the obstacle; the second
        // is a piece of the message, not all of it.
        QTest::addColumn<QString>("what");
        QTest::addColumn<QString>("expected");
        QTest::newRow("control port taken")
            << "port"
            << "Port 9150 (Tor SOCKS) is free but port 9151 (Tor control) is taken";
        QTest::newRow("no tor") << "tor"
                                << "Tor is not installed (/nonexistent/tor is missing)";
        // The file exists and is executable, so the test for a missing program passes and the
        // start itself fails. The expected text ends at the bracket because a reason from the
        // system follows.
        QTest::newRow("tor cannot run") << "tor-garbage"
                                        << "Cannot start Tor (";
        QTest::newRow("no obfs4proxy") << "obfs4proxy"
                                       << "sudo apt-get install obfs4proxy";
        QTest::newRow("no snowflake-client") << "snowflake"
                                             << "sudo apt-get install snowflake-client";
        QTest::newRow("bad bridge line")
            << "bridges"
            << "Bridge line 2 is not valid (missing cert=): obfs4 192.0.2.1:443";
        // Without an extra torrc file there are no fake authorities, so tor would try the real
        // network.
        QTest::newRow("CI without test network")
            << "ci"
            << "CI is set: refusing to start a Tor on the public network";
    }

    void refusals() {
        QFETCH(QString, what);
        QFETCH(QString, expected);
        TorSupervisor::Options o = options(noroute_extra_);
        TorNetworkSettings network;
        UniqueFd listener;
        const QByteArray old_ci = qgetenv("CI");
        // qgetenv gives an empty value both for an unset variable and for an empty one, so whether
        // it was set is remembered separately.
        const bool had_ci = qEnvironmentVariableIsSet("CI");
        if (what == QLatin1String("port")) {
            // The listener lives until the end of the slot, so the port stays taken while the
            // supervisor probes it.
            listener = net::listen_loopback(9151, 4);
            QVERIFY(listener.valid());
        } else if (what == QLatin1String("tor")) {
            o.tor_binary = QStringLiteral("/nonexistent/tor");
        } else if (what == QLatin1String("tor-garbage")) {
            o.tor_binary = dir_.filePath(QStringLiteral("not-a-program"));
            // Neither a program header nor a script line, so the kernel cannot execute the file.
            QVERIFY(write_file(o.tor_binary, QStringLiteral("\x01\x02 no program")));
            QVERIFY(QFile::setPermissions(o.tor_binary, QFileDevice::ReadOwner |
                                                            QFileDevice::WriteOwner |
                                                            QFileDevice::ExeOwner));
        } else if (what == QLatin1String("obfs4proxy")) {
            o.obfs4proxy = QStringLiteral("/nonexistent/obfs4proxy");
            network.mode = TorNetworkMode::Obfs4;
            network.bridge_lines = QStringLiteral("obfs4 10.77.0.9:443 cert=abc iat-mode=0");
        } else if (what == QLatin1String("snowflake")) {
            o.snowflake_client = QStringLiteral("/nonexistent/snowflake-client");
            network.mode = TorNetworkMode::Snowflake;
        } else if (what == QLatin1String("bridges")) {
            network.mode = TorNetworkMode::Obfs4;
            network.bridge_lines = QStringLiteral("# mine\nobfs4 192.0.2.1:443 iat-mode=0\n");
        } else if (what == QLatin1String("ci")) {
            // Both conditions are needed for this refusal: CI set and no extra torrc file. The
            // other rows keep the file and so are not stopped by a CI variable that was set
            // before.
            o.torrc_extra_file.clear();
            qputenv("CI", "true");
        }
        TorSupervisor supervisor(o);
        Spies spies(supervisor);
        supervisor.start(network);
        QTRY_VERIFY_WITH_TIMEOUT(!spies.failed.isEmpty(), BOUND_MS);
        // Put back ahead of the comparisons below, which leave the slot when they fail, so the
        // next row does not inherit the value.
        if (had_ci) {
            qputenv("CI", old_ci);
        } else {
            qunsetenv("CI");
        }
        QVERIFY2(spies.failure().contains(expected), qPrintable(spies.failure()));
        QCOMPARE(supervisor.state(), TorSupervisor::State::Failed);
        QCOMPARE(supervisor.tor_pid(), qint64(0));
        // No progress and no foreign Tor either: the refusal comes before any tor has reported.
        QVERIFY(spies.progress.isEmpty() && spies.external.isEmpty());
    }

    // Other settings while our tor runs: that tor ends, a new one starts with them.
    void restart_with_other_settings() {
        TorSupervisor supervisor(options(noroute_extra_));
        Spies spies(supervisor);
        supervisor.start(direct());
        QTRY_VERIFY_WITH_TIMEOUT(!spies.progress.isEmpty(), BOUND_MS);
        const qint64 first = supervisor.tor_pid();
        QVERIFY(process_alive(first));
        // Emptied so that the next report seen belongs to the second tor.
        spies.progress.clear();

        // A bridge behind the veth: obfs4proxy runs, and reaches nobody.
        const QString cert = QString(70, QLatin1Char('A'));
        // Called again without stop(). The supervisor has to end its first tor itself, since both
        // would need the same ports and the same state directory.
        supervisor.start(
            TorNetworkSettings{TorNetworkMode::Obfs4,
                               QStringLiteral("obfs4 10.77.0.9:443 cert=%1 iat-mode=0").arg(cert)});
        // Checked at once, without a wait: the first tor must be gone by the time start() returns.
        QVERIFY(!process_alive(first));
        QTRY_VERIFY_WITH_TIMEOUT(!spies.progress.isEmpty() || !spies.failed.isEmpty(), BOUND_MS);
        QVERIFY2(spies.failed.isEmpty(), qPrintable(spies.failure()));
        const qint64 second = supervisor.tor_pid();
        // A new process and not the old one with a reloaded configuration.
        QVERIFY(second != first);
        QVERIFY(process_alive(second));
        QVERIFY(is_tor(second));
        // The torrc lies in the state directory and is written anew for each start, so it must
        // show the bridge now. options() is called just for the path.
        QFile torrc(options(noroute_extra_).state_dir + QStringLiteral("/torrc"));
        QVERIFY(torrc.open(QIODevice::ReadOnly));
        QVERIFY(torrc.readAll().contains("Bridge obfs4 10.77.0.9:443"));
        supervisor.stop();
        // As above there is no wait, so stop() must not return before tor has ended.
        QVERIFY(!process_alive(second));
    }

    // The owner killed outright: its tor ends too (the owning control connection is gone).
    void killed_owner_takes_its_tor_along() {
        const QString pid_file = dir_.filePath(QStringLiteral("owner-tor.pid"));
        // A file from an earlier run would end the wait below too early and name a process of the
        // past.
        QFile::remove(pid_file);
        QProcess owner;
        owner.setProcessChannelMode(QProcess::ForwardedChannels);
        // A helper program, its path set by the build, starts a tor in a state directory of its
        // own and writes the process id to the given file. It has to be a separate process because
        // it gets killed.
        owner.start(QStringLiteral(OWN_TOR_OWNER),
                    {dir_.filePath(QStringLiteral("owner-state")), noroute_extra_, pid_file});
        QVERIFY(owner.waitForStarted(BOUND_MS));
        // Also ends when the helper gives up early, so that opening the file fails soon instead of
        // after a full timeout.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(pid_file) || owner.state() != QProcess::Running,
                                 BOUND_MS);
        QFile file(pid_file);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Text that is not a number gives 0, which process_alive rejects.
        const qint64 tor = file.readAll().toLongLong();
        QVERIFY(process_alive(tor));
        QVERIFY(is_tor(tor));
        owner.kill(); // SIGKILL: no destructor runs
        QVERIFY(owner.waitForFinished(BOUND_MS));
        // This tor is not a child of the test, so it is watched through /proc. It needs a moment
        // to notice that its owner is gone, hence the wait.
        QTRY_VERIFY_WITH_TIMEOUT(!process_alive(tor), BOUND_MS);
    }
};

// A QCoreApplication is enough, but it is needed: signals, timers and the QTRY waits depend on its
// event loop.
QTEST_GUILESS_MAIN(TestTorSupervisor)
#include "test_tor_supervisor.moc"
