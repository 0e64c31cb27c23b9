// The window with the program's own Tor: real tor processes, run inside a network namespace
// of their own with only the loopback device (see tests/CMakeLists.txt), and told of
// directory authorities that do not exist there, so no tor of this test can reach any
// network and every one stays at its first percentage.

#include "app/quorvane.h"
#include "base/net.h"
#include "support/tsan_fork.h"
#include "support/window_support.h"
#include "ui/splash.h"

#include <QAction>
#include <QDialog>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProcess>
#include <QRadioButton>
#include <QSplashScreen>
#include <QTemporaryDir>
#include <csignal>
#include <cstdio>

using namespace testing_support;

namespace {

// Authorities on an address this namespace has no route to.
const char* const UNREACHABLE_NETWORK =
    "TestingTorNetwork 1\n"
    "DirAuthority fake1 orport=5000 no-v2 v3ident=0123456789ABCDEF0123456789ABCDEF01234567 "
    "10.77.0.250:7000 89ABCDEF0123456789ABCDEF0123456789ABCDEF\n";

const char* const GOOD_BRIDGE =
    "obfs4 192.0.2.1:443 0123456789ABCDEF0123456789ABCDEF01234567 "
    "cert=ssH+9rP8dG2NLDN2XuFw63hIO/9MNNinLmxQDpVa+7kTOa9/m+tGWT1SmSYpQ9uTBGa6Hw iat-mode=0";

bool process_alive(qint64 pid) {
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0;
}

// A live tor whose parent is this process, or 0.
qint64 tor_child_of(qint64 parent) {
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!number || !stat.open(QIODevice::ReadOnly)) {
            continue;
        }
        // "pid (comm) state ppid ...": the name may hold blanks, so read after its ')'.
        const QByteArray text = stat.readAll();
        const qsizetype close = text.lastIndexOf(')');
        const QList<QByteArray> rest = text.mid(close + 2).split(' ');
        if (text.contains("(tor)") && rest.size() > 1 && rest[0] != "Z" &&
            rest[1].toLongLong() == parent) {
            return pid;
        }
    }
    return 0;
}

QDialog* tor_network_dialog(QWidget& w) {
    return w.findChild<QDialog*>(QStringLiteral("tor_network_dialog"));
}

} // namespace

class TestOwnTorWindow : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    QString extra_file;

    TorSupervisor::Options options() const {
        TorSupervisor::Options o;
        o.state_dir = dir.filePath(QStringLiteral("state"));
        o.torrc_extra_file = extra_file;
        o.stall_limit = std::chrono::seconds(3);
        return o;
    }

    std::unique_ptr<TorSupervisor> started_tor(const TorNetworkSettings& network = {}) const {
        auto tor = std::make_unique<TorSupervisor>(options());
        tor->start(network);
        return tor;
    }

private slots:
    void initTestCase() {
        QVERIFY(dir.isValid());
        extra_file = dir.filePath(QStringLiteral("unreachable.torrc"));
        QFile file(extra_file);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(UNREACHABLE_NETWORK);
    }

    void init() { clear_settings(); }

    // The splash shows Tor's progress while it connects; when it gets nowhere the window
    // opens all the same, says why on its status line, and its thread keeps handling events.
    void window_opens_while_tor_is_stuck() {
        QStringList statuses;
        QStringList splash_messages;
        QTimer ticker;
        int ticks = 0;
        connect(&ticker, &QTimer::timeout, this, [&] {
            ++ticks;
            for (QWidget* top : QApplication::topLevelWidgets()) {
                if (auto* s = qobject_cast<QSplashScreen*>(top); s && s->isVisible()) {
                    if (splash_messages.isEmpty() || splash_messages.last() != s->message()) {
                        splash_messages << s->message();
                    }
                }
            }
        });
        ticker.start(10);
        QElapsedTimer clock;
        clock.start();
        auto tor = started_tor();
        TorSupervisor* supervisor = tor.get();
        const auto window = start_with_splash(
            [&]() -> std::unique_ptr<QMainWindow> {
                auto w =
                    std::make_unique<Quorvane>(offline_endpoints(), no_devices(), std::move(tor));
                connect(w.get(), &Quorvane::status_changed, this,
                        [&](const QString& text) { statuses << text; });
                statuses << w->status_label->text();
                return w;
            },
            [] {});
        std::printf("FIGURE start to window with Tor unreachable: %.1f s\n",
                    double(clock.elapsed()) / 1000);
        auto& w = *qobject_cast<Quorvane*>(window.get());
        QVERIFY(w.isVisible());
        QCOMPARE(supervisor->state(), TorSupervisor::State::Stuck);
        QVERIFY(process_alive(supervisor->tor_pid()));
        QVERIFY2(statuses.first().startsWith("Status: ⏳ Tor is connecting to the network: 0%"),
                 qPrintable(statuses.join('\n')));
        QVERIFY2(w.status_label->text().startsWith("Status: ⚠️ Tor is stuck at "),
                 qPrintable(w.status_label->text()));
        QVERIFY(w.status_label->text().contains("bridge"));
        QVERIFY2(
            !splash_messages.filter("Tor is connecting to the network: 0% (Starting)").isEmpty(),
            qPrintable(splash_messages.join('|')));
        QVERIFY(ticks > 0);
        QVERIFY(!w._publishing());

        // The menu's check tells how far Tor is and publishes nothing on a Tor that has not
        // reached the network.
        MessageBoxCatcher box;
        QAction* check = menu_item(w, "&Help", "Check Tor Connection");
        QVERIFY(check);
        check->trigger();
        QCOMPARE(box.title, QStringLiteral("Tor Status"));
        QVERIFY2(box.text.startsWith("⚠️ Tor is stuck at "), qPrintable(box.text));
        QVERIFY(!w._publishing());

        const qint64 pid = supervisor->tor_pid();
        w.close();
        QVERIFY(process_alive(pid)); // the window's close leaves it to the program's end
    }

    // A Tor that fails without a word (its authorities on a network with no route at all)
    // holds the splash only for the splash's limit, not for the whole stall limit: the window
    // opens with Tor's progress on its status line, and Tor goes on.
    void window_opens_when_tor_says_nothing() {
        QTemporaryDir silent;
        const QString extra = silent.filePath("silent.torrc");
        QFile file(extra);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(UNREACHABLE_NETWORK).replace("10.77.0.250", "10.78.0.250"));
        file.close();
        TorSupervisor::Options o = options();
        o.torrc_extra_file = extra;
        o.stall_limit = std::chrono::seconds(600);
        auto tor = std::make_unique<TorSupervisor>(o);
        tor->start({});
        TorSupervisor* supervisor = tor.get();
        NetworkEndpoints endpoints = offline_endpoints();
        endpoints.own_tor_splash_limit = std::chrono::seconds(2);
        const auto window = start_with_splash(
            [&]() -> std::unique_ptr<QMainWindow> {
                return std::make_unique<Quorvane>(endpoints, no_devices(), std::move(tor));
            },
            [] {});
        auto& w = *qobject_cast<Quorvane*>(window.get());
        QVERIFY(w.isVisible());
        QCOMPARE(supervisor->state(), TorSupervisor::State::Bootstrapping);
        QVERIFY2(w.status_label->text().startsWith("Status: ⏳ Tor is connecting to the network: "),
                 qPrintable(w.status_label->text()));
        w.close();
    }

    // Reports that came before the window (the splash ran meanwhile) reach its status line
    // with their reasons.
    void window_made_after_the_report_data() {
        QTest::addColumn<bool>("control_port_taken");
        QTest::addColumn<QString>("status");
        QTest::newRow("stuck") << false << "Status: ⚠️ Tor is stuck at ";
        QTest::newRow("failed") << true << "Status: ❌ Tor could not start: Port 9150";
    }
    void window_made_after_the_report() {
        QFETCH(bool, control_port_taken);
        QFETCH(QString, status);
        UniqueFd taken;
        if (control_port_taken) {
            taken = net::listen_loopback(TOR_CONTROL_PORT, 1);
            QVERIFY(taken.valid());
        }
        auto tor = started_tor();
        const auto final_state =
            control_port_taken ? TorSupervisor::State::Failed : TorSupervisor::State::Stuck;
        QTRY_COMPARE_WITH_TIMEOUT(tor->state(), final_state, 60000);
        const QString reason = tor->last_reason();
        QVERIFY(!reason.isEmpty());
        Quorvane w(offline_endpoints(), no_devices(), std::move(tor));
        QVERIFY2(w.status_label->text().startsWith(status), qPrintable(w.status_label->text()));
        QVERIFY2(w.status_label->text().contains(reason), qPrintable(w.status_label->text()));
        QVERIFY(!w._publishing());
        w.close();
    }

    // File > Tor Network: bridge lines that are not valid keep the dialog open with the
    // line named and nothing stored; a new choice is stored and restarts our Tor with it.
    void tor_network_dialog_stores_and_restarts() {
        NetworkEndpoints endpoints = offline_endpoints();
        endpoints.socks_port = TOR_SOCKS_PORT; // where our Tor listens
        endpoints.control_port = TOR_CONTROL_PORT;
        Quorvane w(endpoints, no_devices(), started_tor());
        TorSupervisor* supervisor = w.own_tor();
        QTRY_VERIFY_WITH_TIMEOUT(process_alive(supervisor->tor_pid()), 30000);
        const qint64 first_pid = supervisor->tor_pid();
        w.show();

        QAction* item = menu_item(w, "&File", "Tor Network...");
        QVERIFY(item);
        item->trigger();
        QDialog* dialog = tor_network_dialog(w);
        QVERIFY(dialog && dialog->isVisible());
        auto* direct = dialog->findChild<QRadioButton*>("tor_direct_radio");
        auto* obfs4 = dialog->findChild<QRadioButton*>("tor_obfs4_radio");
        auto* lines = dialog->findChild<QPlainTextEdit*>("tor_bridge_lines_input");
        auto* error = dialog->findChild<QLabel*>("tor_network_error");
        auto* buttons = dialog->findChild<QDialogButtonBox*>("tor_network_buttons");
        QVERIFY(direct && obfs4 && lines && error && buttons);
        QVERIFY(direct->isChecked());
        QVERIFY(!lines->isEnabled());
        QCOMPARE(lines->accessibleName(), QStringLiteral("Bridge lines (one per line)"));

        obfs4->setChecked(true);
        QVERIFY(lines->isEnabled());
        lines->setPlainText(QString::fromLatin1(GOOD_BRIDGE) + "\nobfs4 192.0.2.2:443 cert=abc\n");
        buttons->button(QDialogButtonBox::Ok)->click();
        QVERIFY(dialog->isVisible());
        QVERIFY(error->isVisible());
        QVERIFY2(error->text().contains("line 2"), qPrintable(error->text()));
        QVERIFY(store().value("tor_network").isNull());
        QCOMPARE(supervisor->tor_pid(), first_pid);

        lines->setPlainText(QString::fromLatin1(GOOD_BRIDGE));
        buttons->button(QDialogButtonBox::Ok)->click();
        QTRY_VERIFY(!tor_network_dialog(w));
        QCOMPARE(store().value("tor_network").toString(), QStringLiteral("obfs4"));
        QCOMPARE(store().value("tor_bridges").toString(), QString::fromLatin1(GOOD_BRIDGE));
        QTRY_VERIFY_WITH_TIMEOUT(!process_alive(first_pid), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(process_alive(supervisor->tor_pid()), 30000);
        QFile torrc(QDir(options().state_dir).filePath(QStringLiteral("torrc")));
        QVERIFY(torrc.open(QIODevice::ReadOnly));
        const QByteArray text = torrc.readAll();
        QVERIFY(text.contains("UseBridges 1"));
        QVERIFY(text.contains(QByteArray("Bridge ") + GOOD_BRIDGE));

        // Only a Tor that already runs: ours stops, and the probe finds none.
        const qint64 second_pid = supervisor->tor_pid();
        item->trigger();
        dialog = tor_network_dialog(w);
        QVERIFY(dialog);
        dialog->findChild<QRadioButton*>("tor_existing_radio")->setChecked(true);
        dialog->findChild<QDialogButtonBox*>("tor_network_buttons")
            ->button(QDialogButtonBox::Ok)
            ->click();
        QTRY_VERIFY_WITH_TIMEOUT(!process_alive(second_pid), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(w.status_label->text(),
                                  QStringLiteral("Status: ❌ Tor not running on port 9150"), 15000);
        QCOMPARE(store().value("tor_network").toString(), QStringLiteral("existing"));
        QCOMPARE(store().value("tor_bridges").toString(), QString::fromLatin1(GOOD_BRIDGE));
        w.close();
    }

    // The program itself: its tor ends with it, whether the program is asked to end (and
    // closes its window as the user would) or is killed outright.
    void program_takes_its_tor_along_data() {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGINT") << SIGINT;
        QTest::newRow("SIGKILL") << SIGKILL;
    }
    void program_takes_its_tor_along() {
        QFETCH(int, signal);
        QTemporaryDir home;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.filePath("config"));
        env.remove("XDG_STATE_HOME");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("QUORVANE_TORRC_EXTRA", extra_file);
        // Under the race detector the program starts tor, then threads, as this test does,
        // and QProcess's vfork-style start leaves the detector confused about the program's
        // own locks: its reports there are of that, so they are off for the program. The same
        // supervisor code runs with reports on in this test's own process.
        if (env.contains("TSAN_OPTIONS")) {
            env.insert("TSAN_OPTIONS",
                       env.value("TSAN_OPTIONS") + ":die_after_fork=0:report_bugs=0");
        }
        QProcess program;
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        program.start(QStringLiteral(QUORVANE_PROGRAM), {});
        QVERIFY(program.waitForStarted());
        qint64 tor = 0;
        QTRY_VERIFY_WITH_TIMEOUT((tor = tor_child_of(program.processId())) != 0, 30000);
        ::kill(static_cast<pid_t>(program.processId()), signal);
        QVERIFY(program.waitForFinished(30000));
        if (signal != SIGKILL) {
            QCOMPARE(program.exitStatus(), QProcess::NormalExit);
            QCOMPARE(program.exitCode(), 0);
        }
        QTRY_VERIFY_WITH_TIMEOUT(!process_alive(tor), 30000);
    }

    // A Tor that already runs is used as it is: the window goes on to the onion service,
    // and the Tor is still there after the window and its supervisor have gone.
    void a_running_tor_is_used_and_left_running() {
        QTemporaryDir data;
        QFile torrc(data.filePath("torrc"));
        QVERIFY(torrc.open(QIODevice::WriteOnly));
        torrc.write(QStringLiteral("SocksPort 127.0.0.1:9150\nControlPort 127.0.0.1:9151\n"
                                   "CookieAuthentication 1\nDataDirectory %1\n")
                        .arg(data.filePath("tor"))
                        .toUtf8() +
                    UNREACHABLE_NETWORK);
        torrc.close();
        QDir().mkdir(data.filePath("tor"));
        QFile::setPermissions(data.filePath("tor"), QFileDevice::ReadOwner |
                                                        QFileDevice::WriteOwner |
                                                        QFileDevice::ExeOwner);
        QProcess other;
        other.start(QStringLiteral("tor"),
                    {"--defaults-torrc", "/dev/null", "-f", torrc.fileName(), "--quiet"});
        QVERIFY(other.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(probe_socks_port(QStringLiteral("127.0.0.1"), 9151), 30000);
        {
            NetworkEndpoints endpoints = offline_endpoints();
            endpoints.socks_port = 9150;
            endpoints.control_port = 9151;
            Quorvane w(endpoints, no_devices(), started_tor());
            QTRY_COMPARE_WITH_TIMEOUT(w.own_tor()->state(), TorSupervisor::State::External, 15000);
            QVERIFY(w._publishing());
            QCOMPARE(w.own_tor()->tor_pid(), 0);
            w.close();
        }
        QVERIFY(other.state() == QProcess::Running);
        other.terminate();
        QVERIFY(other.waitForFinished(10000));
    }
};

int main(int argc, char** argv) {
    isolate_environment();
    QApplication app(argc, argv);
    TestOwnTorWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_own_tor_window.moc"
