// One peer of the tests of the program's own Tor over the private Tor network: a real main
// window (offscreen), driven by run_own_tor.sh.
//
//   own_tor_peer own <shared dir> direct|obfs4 [bridge line file]
//   own_tor_peer dialer <shared dir> direct|obfs4
//
// "own" runs in a namespace without any Tor. As the program's main does, it makes a
// TorSupervisor from the stored Tor Network setting and hands it to the window, which starts
// Debian's tor and shows its bootstrap on the status line; the private network's torrc lines
// come from $QUORVANE_TORRC_EXTRA. With obfs4 the setting is "obfs4" with the bridge line of
// the file, and the bridge is the only way in (run_own_tor.sh checks the routes). "dialer"
// runs in a peer namespace with its own tor, connects to the other, and both exchange keys,
// verify and chat a line each way.
//
// Printed figure: seconds from start to the published address. Exit status 0 when every check
// of this side passed; failures are printed.

#include "app/quorvane.h"
#include "support/fake_devices.h"
#include "support/test_support.h"
#include "support/window_support.h"
#include "tests/e2e/peer_support.h"
#include "tests/e2e/window_steps.h"
#include "tor/tor_network.h"
#include "tor/tor_supervisor.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QSettings>
#include <algorithm>
#include <cstdio>
#include <memory>

using namespace testing_support;
using namespace peer_support;

namespace {

const QString PUBLISHED = QStringLiteral("Status: ✅ Hidden service: ");
const QString INCOMING =
    QStringLiteral("Status: ✅ Incoming connection! Waiting for key exchange...");

media::MediaDevices chat_only_devices() {
    return media::MediaDevices{cameras_at({}), std::make_shared<ScriptedAudioBackend>()};
}

// The bootstrap lines of the status line, in order, rise to 100 %, and the publication
// follows them.
void check_status_sequence(const QStringList& statuses, const QString& address) {
    static const QRegularExpression progress(
        QStringLiteral("^Status: ⏳ Tor is connecting to the network: (\\d+)% \\((.+)\\)$"));
    QList<int> percents;
    qsizetype last_progress = -1;
    for (qsizetype i = 0; i < statuses.size(); ++i) {
        const QRegularExpressionMatch m = progress.match(statuses[i]);
        if (m.hasMatch()) {
            percents << m.captured(1).toInt();
            last_progress = i;
        }
    }
    QStringList shown;
    for (const int p : percents) {
        shown << QString::number(p);
    }
    say(QStringLiteral("bootstrap on the status line: %1%").arg(shown.join(QStringLiteral("%, "))));
    check(percents.size() >= 2, "more than one bootstrap percentage shown");
    check(std::is_sorted(percents.begin(), percents.end()), "the percentages only rise");
    check(!percents.isEmpty() && percents.last() == 100, "the bootstrap is shown through to 100%");
    const qsizetype published = statuses.indexOf(PUBLISHED + address);
    check(published > last_progress, "the address is shown after the bootstrap");
}

// Verifies, and waits until the other side has too: a line that arrives before its receiver
// verified shows without the mark.
bool verified_both(Quorvane& w, const QString& other) {
    if (!verify(w)) {
        return false;
    }
    put(role + ".verified", "1");
    take(other + ".verified", 90000);
    return failures == 0;
}

int own(const QString& scenario, const QString& bridge_file) {
    const bool obfs4 = scenario == QLatin1String("obfs4");
    QSettings settings = store();
    if (obfs4) {
        QFile f(bridge_file);
        if (!check(f.open(QIODevice::ReadOnly), "bridge line file " + bridge_file)) {
            return 1;
        }
        // As the Tor Network dialog stores the user's choice.
        settings.setValue(QStringLiteral("tor_network"), QStringLiteral("obfs4"));
        settings.setValue(QStringLiteral("tor_bridges"), QString::fromUtf8(f.readAll()).trimmed());
        settings.sync();
    }
    const TorNetworkSettings network = load_tor_network_settings(settings);
    check(network.mode == (obfs4 ? TorNetworkMode::Obfs4 : TorNetworkMode::Direct),
          "the stored Tor Network setting reads back");

    QElapsedTimer clock;
    clock.start();
    auto supervisor = std::make_unique<TorSupervisor>();
    TorSupervisor* tor = supervisor.get();
    tor->start(network);
    Quorvane w(NetworkEndpoints{}, chat_only_devices(), std::move(supervisor));
    QStringList statuses{status(w)};
    QObject::connect(&w, &Quorvane::status_changed, &w, [&statuses](const QString& text) {
        if (statuses.isEmpty() || statuses.last() != text) {
            statuses << text;
        }
    });
    QObject::connect(tor, &TorSupervisor::failed, &w,
                     [](const QString& error) { say("own Tor failed: " + error); });
    QObject::connect(
        tor, &TorSupervisor::stuck, &w,
        [](const BootstrapStatus&, const QString& reason) { say("own Tor stuck: " + reason); });

    const bool published = wait_for(
        [&] {
            return status(w).startsWith(PUBLISHED) &&
                   status(w) == PUBLISHED + w.my_onion_address_display->text();
        },
        240000, "the published address");
    const double took = static_cast<double>(clock.elapsed()) / 1000.0;
    say(QStringLiteral("status lines: ") + statuses.join(QStringLiteral(" | ")));
    if (!published) {
        return 1;
    }
    const QString address = w.my_onion_address_display->text();
    say(QStringLiteral("own Tor (%1): published %2 %3 s after start")
            .arg(scenario, address, QString::number(took, 'f', 1)));
    check(address.endsWith(QLatin1String(".onion")) && address.size() == 62,
          "a v3 onion address: " + address);
    check_status_sequence(statuses, address);
    check(tor->state() == TorSupervisor::State::Ready, "the own Tor is ready");
    check(tor->tor_pid() > 0 && QFile::exists(QStringLiteral("/proc/%1").arg(tor->tor_pid())),
          "the own Tor's process runs here");
    check(w.server_listener && w.server_listener->isRunning(), "accept loop runs");
    if (failures) {
        return 1;
    }
    put(role + ".addr", address.toUtf8());
    put(role + ".pub", w.crypto->get_public_key_bytes());
    const QByteArray peer_key = take("dialer.pub");
    take("dialed");
    if (!wait_for([&] { return status(w) == INCOMING; }, 90000, "the incoming connection") ||
        !exchange(w, peer_key) || !verified_both(w, "dialer") ||
        !chat(w, QStringLiteral("from the own Tor"), QStringLiteral("from the dialer"))) {
        say(QStringLiteral("history: ") + history_lines(w).join(QStringLiteral(" | ")));
        return 1;
    }
    say(QStringLiteral("history: ") + history_lines(w).join(QStringLiteral(" | ")));
    if (obfs4) {
        // run_own_tor.sh looks at this namespace's connections and at our tor's circuits now.
        put(role + ".chatted", "1");
        const QByteArray routes = take("routes", 60000);
        check(routes.trimmed() == "ok", "only through the bridge: " + QString::fromUtf8(routes));
    }
    put(role + ".done", "1");
    take("dialer.done");
    w.close();
    return failures == 0 ? 0 : 1;
}

int dialer() {
    Quorvane w(NetworkEndpoints{}, chat_only_devices());
    // This side only dials: its own service is not what is tested here, so a slow upload
    // of its descriptor by the shared network's tor is told, not counted.
    wait_for([&] { return !w._publishing(); }, 150000, "the onion service's publication");
    say(QStringLiteral("dialer's own service: ") + status(w));
    put(role + ".pub", w.crypto->get_public_key_bytes());
    const QString peer_address = QString::fromUtf8(take("own.addr", 300000));
    const QByteArray peer_key = take("own.pub");
    if (!dial(w, peer_address)) {
        return 1;
    }
    put("dialed", "1");
    if (!exchange(w, peer_key) || !verified_both(w, "own") ||
        !chat(w, QStringLiteral("from the dialer"), QStringLiteral("from the own Tor"))) {
        say(QStringLiteral("history: ") + history_lines(w).join(QStringLiteral(" | ")));
        return 1;
    }
    put(role + ".done", "1");
    take("own.done", 120000);
    w.close();
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    isolate_environment();
    if (argc < 4 || argc > 5) {
        std::fprintf(stderr,
                     "usage: own_tor_peer <own|dialer> <dir> <direct|obfs4> [bridge line file]\n");
        return 2;
    }
    role = QString::fromLocal8Bit(argv[1]);
    dir = QString::fromLocal8Bit(argv[2]);
    // The own Tor's torrc and data in the shared folder, kept for a look after a failure.
    qputenv("XDG_STATE_HOME", QFile::encodeName(dir + "/" + role + "-state"));
    QApplication app(argc, argv);
    const QString scenario = QString::fromLocal8Bit(argv[3]);
    const int rc = role == QLatin1String("own")
                       ? own(scenario, argc == 5 ? QString::fromLocal8Bit(argv[4]) : QString())
                       : dialer();
    say(failures == 0 && rc == 0 ? QStringLiteral("PASS")
                                 : QStringLiteral("%1 failure(s)").arg(std::max(failures, 1)));
    return rc == 0 && failures == 0 ? 0 : 1;
}
