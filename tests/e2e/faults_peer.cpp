// One peer of the fault tests over the private Tor network: a real main window (offscreen)
// in a peer namespace, with a synthetic camera so the call runs. Both peers publish, swap
// address and key through files, connect, exchange keys, verify, chat and hold a call; then
// run_faults.sh breaks the session, and each side checks what its user sees.
//
//   faults_peer <dialer|listener|listener-again> <shared dir> <peer-quits|tor-cut>
//
// peer-quits: the listener closes its window. The dialer shows the peer as disconnected,
//   and its user then connects to the listener started again ("listener-again": a new
//   address and key) without restarting: connect, exchange keys, verify, chat, call.
// tor-cut: with a file going from the dialer to the listener, run_faults.sh kills the
//   dialer's tor and starts it again 20 s later. Both sides show the disconnect and the
//   file as interrupted, a line typed meanwhile waits, the Help menu's Tor check tells
//   whose Tor is gone; then the session comes back by itself: same fingerprint, still
//   verified, the waiting line arrives, chat both ways, the call's pictures, the file sent
//   again whole.
//
// Times are printed as figures; the waits for them are generous. Closing the window ends
// every thread. Exit status 0 when every check of this side passed; failures are printed.

#include "app/quorvane.h"
#include "support/fake_devices.h"
#include "support/test_support.h"
#include "support/window_support.h"
#include "tests/e2e/peer_support.h"
#include "tests/e2e/window_steps.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextEdit>
#include <QTimer>
#include <algorithm>
#include <cstdio>

using namespace testing_support;
using namespace peer_support;

namespace {

const QString DISCONNECTED = QStringLiteral("Status: ⚠️ Peer disconnected");

qint64 now_ms() {
    return QDateTime::currentMSecsSinceEpoch();
}

bool disconnected(const Quorvane& w) {
    return status(w).startsWith(DISCONNECTED);
}

// The longest wait between two ticks of a 10 ms timer on the window's thread: how long the
// window stood still. A figure, printed.
class Stalls {
public:
    Stalls() {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, &timer_,
                         [this] { longest_ = std::max(longest_, since_.restart()); });
        restart();
        timer_.start();
    }
    void restart() {
        since_.start();
        longest_ = 0;
    }
    qint64 longest_ms() const { return std::max(longest_, since_.elapsed()); }

private:
    QTimer timer_;
    QElapsedTimer since_;
    qint64 longest_ = 0;
};

// The lines typed but not yet written to a live connection, as listed below the history,
// without the isolates around the shown names.
QStringList pending_lines(const Quorvane& w) {
    static const QRegularExpression isolates(QStringLiteral("[\\x{2066}-\\x{2069}]"));
    QStringList lines;
    for (int i = 0; i < w.pending_chat_list->count(); ++i) {
        lines << w.pending_chat_list->item(i)->text().remove(isolates);
    }
    return lines;
}

int progress_of(const Quorvane& w, int row) {
    const auto* bar = qobject_cast<QProgressBar*>(w.transfer_table->cellWidget(row, 3));
    return bar ? bar->value() : -1;
}

QStringList files_in(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

// The call runs: the peer's picture shows, then the next one.
bool pictures(Quorvane& w) {
    w.tabs->setCurrentIndex(1);
    if (!wait_for([&] { return !w.video_display->pixmap().isNull(); }, 90000,
                  "the peer's picture")) {
        return false;
    }
    const qint64 first = w.video_display->pixmap().cacheKey();
    return wait_for([&] { return w.video_display->pixmap().cacheKey() != first; }, 30000,
                    "the peer's next picture");
}

// What the user sees once the session has dropped.
void check_dropped(Quorvane& w) {
    check(w.connect_button->isEnabled(), "\"1. Connect\" enabled again");
    check(w.video_display->pixmap().isNull(), "the peer's picture is gone: the call stopped");
    check(!w.media_streamer || !w.media_streamer->isRunning(), "the call's sender stopped");
}

void check_tor(Quorvane& w, const QString& expected) {
    const QString before = status(w);
    MessageBoxCatcher box;
    w.check_tor_connection(false);
    check(box.seen && box.title == QStringLiteral("Tor Status") && box.text == expected,
          "Tor check box: " + box.title + " / " + box.text);
    // The dialer's reconnect attempts may write the status line meanwhile.
    check(status(w) == before || (before.startsWith(DISCONNECTED) && disconnected(w)),
          "the check leaves the status line: " + status(w));
}

void send_file(Quorvane& w, const QString& path) {
    w.selected_file_path = path; // as the file dialog would leave it
    w.file_path_input->setText(path);
    w.send_file_button->setEnabled(true);
    QTest::mouseClick(w.send_file_button, Qt::LeftButton);
}

// Closes the window; every thread has ended afterwards.
void close_window(Quorvane& w) {
    QElapsedTimer clock;
    clock.start();
    w.close();
    say(QStringLiteral("closed in %1 ms").arg(clock.elapsed()));
    const auto ended = [](const QThread* t) {
        return t == nullptr || t->isFinished();
    };
    check(ended(w.listener_thread.get()) && ended(w.media_streamer.get()) &&
              ended(w.audio_playback.get()) && ended(w.server_listener.get()) && !w._dialer,
          "every thread ended");
}

// Both sides up to a running call with a verified peer.
struct Session {
    QString address;
    QString peer_address;
    QByteArray peer_key;
};

bool start_session(Quorvane& w, const QString& me, const QString& other, Session& s) {
    const bool dialer = me == QLatin1String("dialer");
    s.address = publish(w);
    if (s.address.isEmpty()) {
        return false;
    }
    put(me + ".addr", s.address.toUtf8());
    put(me + ".pub", w.crypto->get_public_key_bytes());
    s.peer_address = QString::fromUtf8(take(other + ".addr"));
    s.peer_key = take(other + ".pub");
    if (dialer) {
        if (!dial(w, s.peer_address)) {
            return false;
        }
        put("dialed-" + other, "1");
    } else {
        take("dialed-" + me);
        if (!wait_for(
                [&] {
                    return status(w) ==
                           QStringLiteral("Status: ✅ Incoming connection! Waiting for key "
                                          "exchange...");
                },
                90000, "the incoming connection")) {
            return false;
        }
    }
    w.show();
    Stalls stalls;
    if (!exchange(w, s.peer_key)) {
        return false;
    }
    say(QStringLiteral("window thread's longest stall from the key exchange to the peer's "
                       "fingerprint: %1 ms")
            .arg(stalls.longest_ms()));
    if (!verify(w)) {
        return false;
    }
    // Each side verifies before the other's line arrives, which then shows the mark.
    put(me + "-" + other + ".verified", "1");
    take(other + "-" + me + ".verified");
    // The dialer greets the listener started again as one it has met before.
    const QString theirs = me == QLatin1String("listener-again") ? QStringLiteral("hello again")
                                                                 : "hello from " + other;
    if (!chat(w, "hello from " + me, theirs)) {
        return false;
    }
    return pictures(w);
}

int peer_quits(Quorvane& w, const QString& me) {
    const bool dialer = me == QLatin1String("dialer");
    Session s;
    if (!start_session(w, me, dialer ? QStringLiteral("listener") : QStringLiteral("dialer"), s)) {
        return 1;
    }
    if (!dialer) {
        if (me == QLatin1String("listener")) {
            // The first listener leaves once the dialer has its line: the user quits.
            take("dialer.chatted");
            put("listener.closing", QByteArray::number(now_ms()));
            close_window(w);
            return failures == 0 ? 0 : 1;
        }
        put(me + ".done", "1");
        take("dialer.done");
        close_window(w);
        return failures == 0 ? 0 : 1;
    }

    say(QStringLiteral("session up, call running"));
    const QString first_fingerprint = w.crypto->get_fingerprint();
    put("dialer.chatted", "1");
    const qint64 closed_at = take("listener.closing").toLongLong();
    if (!wait_for([&] { return disconnected(w); }, 30000, "\"Peer disconnected\": " + status(w))) {
        return 1;
    }
    const qint64 seen_after = now_ms() - closed_at;
    say(QStringLiteral("disconnect seen %1 after the peer closed (%2): %3")
            .arg(seconds(seen_after),
                 seen_after <= 5000 ? QStringLiteral("within 5 s") : QStringLiteral("OVER 5 s"),
                 status(w)));
    check_dropped(w);

    // A line typed now reaches nobody, and is not shown as sent.
    w.chat_input->setText(QStringLiteral("anyone there?"));
    QTest::keyClick(w.chat_input, Qt::Key_Return);
    check(!chat_lines(w).contains(own_line(QStringLiteral("anyone there?"))),
          "a line typed while disconnected is not shown as sent");
    check(pending_lines(w) == QStringList{QStringLiteral("⏳ Anonymous: anyone there?")},
          "the line is listed as pending: " + pending_lines(w).join(" | "));

    // The peer is back as a new program: new address, new key. The user connects to it by
    // hand, whatever the reconnect to the old address is doing meanwhile.
    const QString next = QStringLiteral("listener-again");
    const QString address = QString::fromUtf8(take(next + ".addr"));
    const QByteArray key = take(next + ".pub");
    say(QStringLiteral("before the new connect: ") + status(w));
    Stalls stalls;
    if (!dial(w, address)) {
        return 1;
    }
    say(QStringLiteral("window thread's longest stall during the dial: %1 ms")
            .arg(stalls.longest_ms()));
    // The user went elsewhere: the line held for the old peer is marked as not sent.
    check(pending_lines(w).isEmpty(), "nothing pending: " + pending_lines(w).join(" | "));
    check(chat_lines(w).contains(QStringLiteral("⚠️ Not sent: anyone there?")),
          "the held line marked as not sent");
    put("dialed-" + next, "1");
    if (!exchange(w, key)) {
        return 1;
    }
    check(w.crypto->get_fingerprint() != first_fingerprint, "a new session key");
    if (!verify(w)) {
        return 1;
    }
    put("dialer-" + next + ".verified", "1");
    take(next + "-dialer.verified");
    if (!chat(w, QStringLiteral("hello again"), QStringLiteral("hello from ") + next) ||
        !pictures(w)) {
        return 1;
    }
    check(!chat_lines(w).contains(QStringLiteral("Anonymous [✓]: anyone there?")),
          "nothing of the old session came back");
    check(!disconnected(w), "no reconnect of the old address in the way: " + status(w));
    put("dialer.done", "1");
    take(next + ".done");
    close_window(w);
    return failures == 0 ? 0 : 1;
}

int tor_cut(Quorvane& w, const QString& me) {
    const bool dialer = me == QLatin1String("dialer");
    const QString other = dialer ? QStringLiteral("listener") : QStringLiteral("dialer");
    w.download_directory = dir + "/" + me + "-downloads";
    QDir().mkpath(w.download_directory);
    Session s;
    if (!start_session(w, me, other, s)) {
        return 1;
    }
    const QString fingerprint = w.crypto->get_fingerprint();
    say(QStringLiteral("session up, call running"));

    // A file under way from the dialer when its tor goes.
    const QString name = QStringLiteral("in-flight.bin");
    const QString path = dir + "/" + name;
    if (dialer) {
        make_random_file(path, 16 * 1048576);
        put("file.sha256", sha256_of(path));
        send_file(w, path);
        if (!wait_for([&] { return progress_of(w, 0) >= 1; }, 60000, "the file under way")) {
            return 1;
        }
    } else if (!wait_for([&] { return progress_of(w, 0) >= 1; }, 60000, "the file arriving")) {
        return 1;
    }
    say(QStringLiteral("file at %1 %").arg(progress_of(w, 0)));
    put(me + ".ready", "1");

    // The dialer's SOCKS connection dies with its tor at once; the listener's tor has to learn
    // of it from the network (usually within a second, now and then only from a time-out).
    const qint64 killed_at = take("tor-killed", 120000).toLongLong();
    Stalls stalls;
    if (!wait_for([&] { return disconnected(w); }, 150000, "\"Peer disconnected\": " + status(w))) {
        return 1;
    }
    say(QStringLiteral("disconnect seen %1 after the kill: %2")
            .arg(seconds(now_ms() - killed_at), status(w)));
    check_dropped(w);
    wait_for([&] { return status_of(w, 0) == QStringLiteral("⚠️ Interrupted"); }, 10000,
             "the file's row interrupted: " + status_of(w, 0));
    const QString away = QStringLiteral("typed while away");
    if (dialer) {
        w.chat_input->setText(away);
        QTest::keyClick(w.chat_input, Qt::Key_Return);
        check(w.chat_input->text().isEmpty(), "the line left the input: " + w.chat_input->text());
        check(!chat_lines(w).contains(own_line(away)), "the line is not shown as sent");
        check(pending_lines(w) == QStringList{QStringLiteral("⏳ Anonymous: ") + away},
              "the line is listed as pending: " + pending_lines(w).join(" | "));
        if (QFile::exists(dir + "/tor-restarted")) {
            say(QStringLiteral("no Tor check: the tor is back already"));
        } else {
            check_tor(w, QStringLiteral("❌ Tor not running on port 9150"));
        }
    } else {
        check(files_in(w.download_directory).isEmpty(),
              "no partial file: " + files_in(w.download_directory).join(", "));
        check_tor(w, QStringLiteral("✅ Tor SOCKS Proxy ready"));
    }

    // The session comes back by itself once the tor is back.
    const qint64 restarted_at = take("tor-restarted", 120000).toLongLong();
    if (!wait_for([&] { return status(w) == QStringLiteral("Status: ✅ Reconnected"); }, 150000,
                  "the session back: " + status(w))) {
        return 1;
    }
    const qint64 back_after = now_ms() - restarted_at;
    say(QStringLiteral("session back %1 after the tor's restart (%2); window thread's longest "
                       "stall meanwhile: %3 ms")
            .arg(seconds(back_after),
                 back_after <= 30000 ? QStringLiteral("within 30 s") : QStringLiteral("OVER 30 s"))
            .arg(stalls.longest_ms()));
    check(w.crypto->get_fingerprint() == fingerprint && w.peer_fp_display->text() == fingerprint,
          "the same fingerprint: " + w.peer_fp_display->text());
    check(w.is_peer_verified && w.verify_button->text() == QStringLiteral("✅ VERIFIED"),
          "still verified: " + w.verify_button->text());
    if (dialer) {
        wait_for([&] { return chat_lines(w).contains(own_line(away)); }, 30000,
                 "the waiting line sent");
        check(pending_lines(w).isEmpty() && w.pending_chat_list->isHidden(),
              "nothing pending any more: " + pending_lines(w).join(" | "));
        chat(w, QStringLiteral("back from dialer"), QStringLiteral("back from listener"));
    } else {
        wait_for([&] { return chat_lines(w).contains(peer_line(away)); }, 30000,
                 "the line typed while away");
        chat(w, QStringLiteral("back from listener"), QStringLiteral("back from dialer"));
    }
    pictures(w);

    // The file goes again, at once, and arrives whole.
    if (dialer) {
        check(w.send_file_button->isEnabled(), "\"Send File\" enabled again");
        QElapsedTimer clock;
        clock.start();
        send_file(w, path);
        if (wait_for([&] { return status_of(w, 1) == QStringLiteral("✅ Sent"); }, 180000,
                     "the file sent again: " + status_of(w, 1))) {
            say(QStringLiteral("16 MiB sent again in %1").arg(seconds(clock.elapsed())));
        }
    } else {
        MessageBoxCatcher box; // "File Received"
        const QByteArray expected = take("file.sha256");
        if (wait_for([&] { return box.seen; }, 180000, "the File Received box")) {
            check(status_of(w, 1) == QStringLiteral("✅ Received"),
                  "received row: " + status_of(w, 1));
            check(sha256_of(w.download_directory + "/" + name) == expected,
                  "the file arrived whole (SHA-256)");
            check(files_in(w.download_directory) == QStringList{name},
                  "only the whole file: " + files_in(w.download_directory).join(", "));
        }
    }
    put(me + ".done", "1");
    take(other + ".done");
    close_window(w);
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    isolate_environment();
    QApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: faults_peer <dialer|listener|listener-again> <dir> "
                             "<peer-quits|tor-cut>\n");
        return 2;
    }
    role = QString::fromLocal8Bit(argv[1]);
    dir = QString::fromLocal8Bit(argv[2]);
    const QString scenario = QString::fromLocal8Bit(argv[3]);

    FakeCameraBackend::Options camera;
    camera.openable = {0};
    camera.fps = 15;
    Quorvane w(NetworkEndpoints{}, media::MediaDevices{std::make_shared<FakeCameraBackend>(camera),
                                                       std::make_shared<ScriptedAudioBackend>()});
    w.resize(1000, 760);
    const int rc = scenario == QLatin1String("peer-quits") ? peer_quits(w, role) : tor_cut(w, role);
    say(failures == 0 ? QStringLiteral("PASS") : QStringLiteral("%1 failure(s)").arg(failures));
    return rc == 0 && failures == 0 ? 0 : 1;
}
