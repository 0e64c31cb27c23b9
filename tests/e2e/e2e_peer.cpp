// One peer of the end-to-end test: a real main window (offscreen) inside a network
// namespace with its own Tor client on the standard ports. Two of these, started by
// run_e2e.sh, publish onion services, hand each other address and public key through
// files, connect over Tor, exchange keys, verify fingerprints, chat, hold a call (a
// synthetic camera and a tone through a private sound server each) and send files.
//
//   e2e_peer <dialer|listener> <shared dir> <good|wrong-key|latency>
//
// "latency" only holds the call: clicks fed into the dialer's microphone are timed from its
// microphone sink to the listener's speaker monitor (a figure, not a check); ten clicks, or
// two with QUORVANE_BENCH_SHORT=1 (the benchmark's short run in CI).
//
// Exit status 0 when every check of this side passed; failures are printed.

#include "app/quorvane.h"
#include "base/diag.h"
#include "support/fake_devices.h"
#include "support/pulse_fixture.h"
#include "support/test_support.h"
#include "support/timed_recording.h"
#include "support/window_support.h"
#include "tests/e2e/peer_support.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextBlock>
#include <QTextEdit>
#include <atomic>
#include <cstdio>
#include <thread>

using namespace testing_support;
using namespace peer_support;

namespace {

void send_file(Quorvane& w, const QString& path) {
    w.selected_file_path = path; // as the file dialog would leave it
    w.file_path_input->setText(path);
    w.send_file_button->setEnabled(true);
    QTest::mouseClick(w.send_file_button, Qt::LeftButton);
}

// `clicks` 20 ms clicks of a 1 kHz tone, 1.5 s apart, after a second of silence, and 1.5 s
// of silence after the last.
std::vector<float> click_track(int rate, int clicks) {
    std::vector<float> track(static_cast<std::size_t>(rate + clicks * rate * 3 / 2), 0.0f);
    for (int click = 0; click < clicks; ++click) {
        const int at = rate + click * rate * 3 / 2;
        for (int i = 0; i < rate / 50; ++i) {
            track[static_cast<std::size_t>(at + i)] =
                static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * i / rate));
        }
    }
    return track;
}

QByteArray onsets_text(const std::vector<double>& onsets) {
    QByteArray text;
    for (const double t : onsets) {
        text += QByteArray::number(t, 'f', 6) + '\n';
    }
    return text;
}

QString message_of(const QString& who) {
    return QStringLiteral("<b>%1</b> says & grüßt 'quoted' \"twice\" — 世界 ✓").arg(who);
}

} // namespace

int main(int argc, char** argv) {
    isolate_environment();
    QApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: e2e_peer <dialer|listener> <dir> <good|wrong-key>\n");
        return 2;
    }
    role = QString::fromLocal8Bit(argv[1]);
    dir = QString::fromLocal8Bit(argv[2]);
    const QString scenario = QString::fromLocal8Bit(argv[3]);
    const bool dialer = role == QLatin1String("dialer");
    const QString other = dialer ? QStringLiteral("listener") : QStringLiteral("dialer");
    const QString nickname = dialer ? QStringLiteral("Dial<er>") : QStringLiteral("Listen&er");

    // Each peer has its own sound server: what one side's speaker plays is the other's voice.
    PulseServer pulse;
    if (!check(pulse.available(), "sound server: " + pulse.reason())) {
        return 1;
    }
    FakeCameraBackend::Options camera;
    camera.openable = {0};
    camera.fps = 15;
    media::MediaDevices devices{std::make_shared<FakeCameraBackend>(camera),
                                media::system_devices().audio};

    QElapsedTimer clock;
    clock.start();
    Quorvane w(NetworkEndpoints{}, devices); // starts publishing the onion service
    wait_for([&] { return !w._publishing(); }, 150000, "the onion service's publication");
    const QString address = w.my_onion_address_display->text();
    say(QStringLiteral("published %1 in %2 ms").arg(address).arg(clock.elapsed()));
    check(address.endsWith(".onion") && address.size() == 62,
          "address field holds a v3 onion address: " + address);
    check(w.status_label->text() == QStringLiteral("Status: ✅ Hidden service: %1").arg(address),
          "status after publication: " + w.status_label->text());
    check(w.server_listener && w.server_listener->isRunning(), "accept loop runs");
    check(w.tor_service->get_onion_address() == address, "service keeps its address");
    if (failures) {
        return 1;
    }
    w.nickname_input->setText(nickname);
    // A folder of its own: the sound server keeps its files in the home folder.
    w.download_directory = dir + "/" + role + "-downloads";
    QDir().mkpath(w.download_directory);
    put(role + ".addr", address.toUtf8());
    put(role + ".pub", w.crypto->get_public_key_bytes());

    const QString peer_address = QString::fromUtf8(take(other + ".addr"));
    QByteArray peer_key = take(other + ".pub");
    const bool wrong_key = scenario == QLatin1String("wrong-key") && !dialer;
    if (wrong_key) {
        peer_key = CryptoHandler().get_public_key_bytes(); // somebody else's key
    }

    if (dialer) {
        w.onion_address_input->setText(peer_address);
        clock.restart();
        QTest::mouseClick(w.connect_button, Qt::LeftButton);
        wait_for([&] { return !w._dialer; }, 150000, "the dial");
        say(QStringLiteral("dial took %1 ms: %2").arg(clock.elapsed()).arg(w.status_label->text()));
        check(w.status_label->text() == QStringLiteral("Status: ✅ Connected"), "dial status");
        check(!w.connect_button->isEnabled() && w.key_exchange_button->isEnabled(),
              "connected buttons");
        put("dialed", "1");
    } else {
        take("dialed");
        wait_for(
            [&] {
                return w.status_label->text() ==
                       QStringLiteral("Status: ✅ Incoming connection! Waiting for key exchange...");
            },
            60000, "the incoming connection");
        check(history_lines(w).value(0) ==
                  QStringLiteral("--- Incoming connection! Perform key exchange. ---"),
              "incoming notice");
    }
    if (failures) {
        return 1;
    }

    w.peer_pub_key_input->setPlainText(QString::fromUtf8(peer_key));
    QTest::mouseClick(w.key_exchange_button, Qt::LeftButton);
    check(w.status_label->text() == QStringLiteral("Status: Media streaming active"),
          "key exchange status: " + w.status_label->text());
    check(w.media_streamer && w.audio_playback, "media threads started");
    check(w.local_fp_display->text() == w.crypto->get_fingerprint(), "local fingerprint shown");
    put(role + ".exchanged", "1");
    take(other + ".exchanged");

    if (scenario == QLatin1String("latency")) {
        wait_for([&] { return w.peer_fp_display->text() == w.crypto->get_fingerprint(); }, 60000,
                 "the peer's matching fingerprint");
        w.resize(1000, 760);
        w.show();
        w.tabs->setCurrentIndex(1);
        wait_for([&] { return !w.video_display->pixmap().isNull(); }, 60000, "the peer's picture");
        put(role + ".calling", "1");
        take(other + ".calling");
        const bool brief = qEnvironmentVariableIntValue("QUORVANE_BENCH_SHORT") > 0;
        const int clicks = brief ? 2 : 10;
        // Sound that piled up while the other side started is dropped by now.
        QTest::qWait(brief ? 2000 : 4000);
        const int rate = 16000;
        if (dialer) {
            TimedRecording chain(QStringLiteral("mic.monitor"), rate);
            check(chain.started(15000), "the microphone recording starts");
            auto feed = pulse.play_into_mic(click_track(48000, clicks), 48000);
            QTest::qWait(2000 + clicks * 1500);
            chain.stop();
            feed.reset();
            put("clicks.fed", onsets_text(onsets(chain, rate, 0.5)));
        } else {
            TimedRecording heard(QStringLiteral("spk.monitor"), rate);
            check(heard.started(15000), "the speaker recording starts");
            const QByteArray fed = take("clicks.fed", 60000);
            QTest::qWait(2000);
            heard.stop();
            const std::vector<double> heard_at = onsets(heard, rate, 0.5);
            std::vector<double> delays;
            for (const QByteArray& line : fed.split('\n')) {
                if (line.isEmpty()) {
                    continue;
                }
                const double t = line.toDouble();
                const double h = onset_in(heard_at, t, t + 1.4);
                if (!std::isnan(h)) {
                    delays.push_back((h - t) * 1000);
                }
            }
            const Summary d = summarise(delays);
            say(QStringLiteral(
                    "mouth-to-ear over Tor: %1 of %2 clicks, median %3 ms, min %4, max %5")
                    .arg(d.n)
                    .arg(fed.count('\n'))
                    .arg(d.median, 0, 'f', 1)
                    .arg(d.min, 0, 'f', 1)
                    .arg(d.max, 0, 'f', 1));
        }
    } else if (scenario == QLatin1String("good")) {
        wait_for([&] { return w.peer_fp_display->text() == w.crypto->get_fingerprint(); }, 60000,
                 "the peer's matching fingerprint");
        wait_for([&] { return w.peer_nickname == (dialer ? "Listen&er" : "Dial<er>"); }, 60000,
                 "the peer's nickname");
        QTest::mouseClick(w.verify_button, Qt::LeftButton);
        check(w.verify_button->text() == QStringLiteral("✅ VERIFIED"), "verified");
        check(w.status_label->text() == QStringLiteral("Status: ✅ Peer verified"),
              "verified status");
        put(role + ".verified", "1");
        take(other + ".verified");

        w.chat_input->setText(message_of(nickname));
        QTest::keyClick(w.chat_input, Qt::Key_Return);
        const QString peer_nick = dialer ? QStringLiteral("Listen&er") : QStringLiteral("Dial<er>");
        const QString expected_peer_line =
            QStringLiteral("%1 [✓]: %2").arg(isolated(peer_nick), isolated(message_of(peer_nick)));
        wait_for([&] { return history_lines(w).contains(expected_peer_line); }, 60000,
                 "the peer's chat line");
        // Ours shows once its writer reports it written, which may come after the peer's.
        const QString own_line =
            QStringLiteral("%1: %2").arg(isolated(nickname), isolated(message_of(nickname)));
        wait_for([&] { return history_lines(w).contains(own_line); }, 30000, "own chat line");
        check(!w.chat_history->toHtml().contains("<b>"), "no markup rendered");
        check(
            history_lines(w).contains(QStringLiteral("--- Peer: %1 ---").arg(isolated(peer_nick))),
            "peer nickname notice");
        say(QStringLiteral("history: ") + history_lines(w).join(" | "));

        // The call: each side's pictures and tone reach the other over Tor.
        const double my_tone = dialer ? 440 : 660;
        const double peer_tone = dialer ? 660 : 440;
        // Long enough to outlast the waits for pictures below on a loaded machine (up to 90 s);
        // the feed is stopped once the speaker has been recorded.
        auto feed = pulse.play_into_mic(sine(my_tone, 120.0, 48000), 48000);
        w.resize(1000, 760);
        w.show();
        w.tabs->setCurrentIndex(1);
        wait_for([&] { return !w.video_display->pixmap().isNull(); }, 60000, "the peer's picture");
        const qint64 first_picture = w.video_display->pixmap().cacheKey();
        wait_for([&] { return w.video_display->pixmap().cacheKey() != first_picture; }, 30000,
                 "the peer's next picture");
        std::vector<float> heard;
        std::atomic<bool> recorded{false};
        std::thread recorder([&] { // off this thread, which must keep taking frames
            PulseServer::SpeakerRecording speaker(16000);
            speaker.take(2.0);
            heard = speaker.take(3.0);
            recorded = true;
        });
        wait_for([&] { return recorded.load(); }, 30000, "the speaker recording");
        recorder.join();
        const double ratio = tone_ratio(heard, 16000, peer_tone);
        say(QStringLiteral("peer's %1 Hz tone on the speaker: ratio %2").arg(peer_tone).arg(ratio));
        check(ratio > 10, QStringLiteral("the peer's tone is heard (ratio %1)").arg(ratio));
        if (!qEnvironmentVariableIsEmpty("QUORVANE_E2E_SHOTS")) {
            w.grab().save(QStringLiteral("%1/%2-%3-meeting.png")
                              .arg(qEnvironmentVariable("QUORVANE_E2E_SHOTS"), scenario, role));
        }
        feed->kill();
        put(role + ".called", "1");
        take(other + ".called");

        // A 20 MB file goes from the dialer to the listener and arrives byte-identical; a
        // second one, cancelled by its sender mid-way, leaves nothing behind.
        const QString whole = QStringLiteral("e2e-whole.bin");
        const QString cut = QStringLiteral("e2e-cancelled.bin");
        if (dialer) {
            const QString path = make_random_file(dir + "/" + whole, 20 * 1048576);
            put("file.sha256", sha256_of(path));
            clock.restart();
            send_file(w, path);
            wait_for([&] { return status_of(w, 0) == QStringLiteral("✅ Sent"); }, 180000,
                     "the file sent");
            say(QStringLiteral("20 MB sent in %1 ms").arg(clock.elapsed()));
            send_file(w, make_random_file(dir + "/" + cut, 40 * 1048576));
            const auto* bar = qobject_cast<QProgressBar*>(w.transfer_table->cellWidget(1, 3));
            wait_for([&] { return bar && bar->value() >= 5; }, 120000, "the second file under way");
            QTest::mouseClick(qobject_cast<QPushButton*>(w.transfer_table->cellWidget(1, 4)),
                              Qt::LeftButton);
            wait_for([&] { return status_of(w, 1) == QStringLiteral("🚫 Cancelled"); }, 60000,
                     "the cancelled row");
            put("file-cancelled", "1");
        } else {
            MessageBoxCatcher box; // "File Received"
            const QByteArray expected = take("file.sha256");
            const QString target = w.download_directory + "/" + whole;
            wait_for([&] { return box.seen; }, 180000, "the File Received box");
            check(box.title == QStringLiteral("File Received"), "received box title: " + box.title);
            check(status_of(w, 0) == QStringLiteral("✅ Received"),
                  "received row: " + status_of(w, 0));
            check(sha256_of(target) == expected, "the received file is byte-identical");
            take("file-cancelled");
            wait_for([&] { return status_of(w, 1) == QStringLiteral("🚫 Cancelled"); }, 60000,
                     "the receiver's cancelled row");
            const QStringList left =
                QDir(w.download_directory)
                    .entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
            check(left == QStringList{whole}, "only the whole file is left: " + left.join(", "));
        }
    } else {
        // Frames sealed under the other key are dropped: no fingerprint, no nickname.
        QTest::qWait(3000);
        check(w.peer_fp_display->text() == QStringLiteral("N/A"), "peer fingerprint stays N/A");
        check(w.peer_nickname == QStringLiteral("Peer (Anonymous)"), "peer nickname unchanged");
        MessageBoxCatcher box;
        QTest::mouseClick(w.verify_button, Qt::LeftButton);
        check(box.seen && box.title == QStringLiteral("Verification Failed") &&
                  box.text == QStringLiteral("Fingerprints DO NOT match!"),
              "verification failure box: " + box.title + " / " + box.text);
        check(w.verify_button->text() == QStringLiteral("❌ FAILED"), "failed button");
        if (dialer) {
            w.chat_input->setText(QStringLiteral("can you read this?"));
            QTest::keyClick(w.chat_input, Qt::Key_Return);
            put("chat-sent", "1");
        } else {
            take("chat-sent");
            wait_for(
                [&] {
                    return history_lines(w).value(history_lines(w).size() - 1) ==
                           QStringLiteral("--- Decryption error ---");
                },
                60000, "the decryption error notice");
        }
    }

    // Pictures of both tabs, for the record of a run.
    if (!qEnvironmentVariableIsEmpty("QUORVANE_E2E_SHOTS")) {
        const QString shots = qEnvironmentVariable("QUORVANE_E2E_SHOTS");
        w.resize(1000, 760);
        w.show();
        for (const auto& [index, name] : {std::pair{0, "rendezvous"}, std::pair{2, "chat"}}) {
            w.tabs->setCurrentIndex(index);
            QTest::qWait(100);
            w.grab().save(QStringLiteral("%1/%2-%3-%4.png")
                              .arg(shots, scenario, role, QString::fromLatin1(name)));
        }
    }

    put(role + ".done", "1");
    take(other + ".done");
    w.close();
    say(failures == 0 ? QStringLiteral("PASS") : QStringLiteral("%1 failure(s)").arg(failures));
    return failures == 0 ? 0 : 1;
}
