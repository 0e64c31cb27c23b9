// One peer of the fault test over the private Tor network: a real main window (offscreen)
// in a peer namespace, with a synthetic camera so the call runs. Both peers publish, swap
// address and key through files, connect, exchange keys and chat; then run_faults.sh kills
// the dialer's tor client in the middle of the session. Each side then checks what its user
// sees: "Status: ⚠️ Peer disconnected" once the receive loop has ended, the call stopped, a
// chat line held as not yet sent (listed, not in the history), the Help menu's Tor check
// telling whether its own Tor still runs, and closing the window ending every thread.
//
//   faults_peer <dialer|listener> <shared dir>
//
// Exit status 0 when every check of this side passed; failures are printed.

#include "app/quorvane.h"
#include "base/diag.h"
#include "support/fake_devices.h"
#include "support/test_support.h"
#include "support/window_support.h"
#include "tests/e2e/peer_support.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSaveFile>
#include <QTabWidget>
#include <QTextEdit>
#include <cstdio>

using namespace testing_support;
using namespace peer_support;

namespace {} // namespace

int main(int argc, char** argv) {
    isolate_environment();
    QApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: faults_peer <dialer|listener> <dir>\n");
        return 2;
    }
    role = QString::fromLocal8Bit(argv[1]);
    dir = QString::fromLocal8Bit(argv[2]);
    const bool dialer = role == QLatin1String("dialer");
    const QString other = dialer ? QStringLiteral("listener") : QStringLiteral("dialer");
    diag::Capture log;

    FakeCameraBackend::Options camera;
    camera.openable = {0};
    camera.fps = 15;
    Quorvane w(NetworkEndpoints{}, media::MediaDevices{std::make_shared<FakeCameraBackend>(camera),
                                                       std::make_shared<ScriptedAudioBackend>()});
    wait_for([&] { return !w._publishing(); }, 150000, "the onion service's publication");
    const QString address = w.my_onion_address_display->text();
    if (!check(w.status_label->text() ==
                   QStringLiteral("Status: ✅ Hidden service: %1").arg(address),
               "published: " + w.status_label->text())) {
        return 1;
    }
    put(role + ".addr", address.toUtf8());
    put(role + ".pub", w.crypto->get_public_key_bytes());
    const QString peer_address = QString::fromUtf8(take(other + ".addr"));
    const QByteArray peer_key = take(other + ".pub");

    if (dialer) {
        w.onion_address_input->setText(peer_address);
        QTest::mouseClick(w.connect_button, Qt::LeftButton);
        wait_for([&] { return !w._dialer; }, 150000, "the dial");
        if (!check(w.status_label->text() == QStringLiteral("Status: ✅ Connected"),
                   "dial: " + w.status_label->text())) {
            return 1;
        }
        put("dialed", "1");
    } else {
        take("dialed");
        if (!wait_for([&] { return w.current_peer_socket != nullptr; }, 60000,
                      "the incoming connection")) {
            return 1;
        }
    }
    w.peer_pub_key_input->setPlainText(QString::fromUtf8(peer_key));
    QTest::mouseClick(w.key_exchange_button, Qt::LeftButton);
    w.show();
    wait_for([&] { return w.peer_fp_display->text() == w.crypto->get_fingerprint(); }, 60000,
             "the peer's fingerprint");
    w.tabs->setCurrentIndex(1); // the fingerprint brought the rendezvous tab to the front
    wait_for([&] { return !w.video_display->pixmap().isNull(); }, 60000, "the peer's picture");
    const QString line = QStringLiteral("hello from %1").arg(role);
    w.chat_input->setText(line);
    QTest::keyClick(w.chat_input, Qt::Key_Return);
    wait_for(
        [&] {
            return chat_lines(w).contains(QStringLiteral("Anonymous: hello from %1").arg(other));
        },
        60000, "the peer's chat line");
    if (failures) {
        return 1;
    }
    say(QStringLiteral("session up, call running"));
    put(role + ".ready", "1");

    // The dialer's tor is killed now. Both sides' receive loops end: the dialer's because its
    // SOCKS connection died with the tor, the listener's once its tor tears the circuit down.
    take("tor-killed");
    QElapsedTimer clock;
    clock.start();
    // The listener's tor usually learns of it within a second, but now and then only from one
    // of its own time-outs, about a minute later (seen on a two-core machine).
    wait_for([&] { return !w.listener_thread; }, 150000, "the disconnect to be seen");
    say(QStringLiteral("disconnect seen %1 ms after the kill: %2")
            .arg(clock.elapsed())
            .arg(w.status_label->text()));
    const QString disconnected = QStringLiteral("Status: ⚠️ Peer disconnected");
    check(w.status_label->text().startsWith(disconnected),
          "disconnected status: " + w.status_label->text());
    check(!w.media_streamer && !w.audio_playback, "the call stopped");
    check(w.connect_button->isEnabled(), "\"1. Connect\" enabled");

    // What the user sees: a chat line that waits for the session, not shown as sent.
    w.chat_input->setText(QStringLiteral("still there?"));
    QTest::keyClick(w.chat_input, Qt::Key_Return);
    check(w.pending_chat_list->count() == 1, "the line is held");
    check(!chat_lines(w).contains(QStringLiteral("Anonymous: still there?")), "nothing arrived");

    // The Help menu's check tells the dialer its Tor is gone, the listener that its runs.
    MessageBoxCatcher box;
    w.check_tor_connection(false);
    const QString expected = dialer ? QStringLiteral("❌ Tor not running on port 9150")
                                    : QStringLiteral("✅ Tor SOCKS Proxy ready");
    check(box.seen && box.title == QStringLiteral("Tor Status") && box.text == expected,
          "Tor check box: " + box.title + " / " + box.text);
    // (The dialer's reconnect attempts go on meanwhile, and write the status line.)
    check(w.status_label->text().startsWith(disconnected), "the check leaves the status line");

    put(role + ".done", "1");
    take(other + ".done");
    clock.restart();
    w.close();
    say(QStringLiteral("closed in %1 ms").arg(clock.elapsed()));
    check(!w.listener_thread && !w.media_streamer && !w.audio_playback &&
              w.server_listener->isFinished() && !w._dialer,
          "every thread ended");
    say(failures == 0 ? QStringLiteral("PASS") : QStringLiteral("%1 failure(s)").arg(failures));
    return failures == 0 ? 0 : 1;
}
