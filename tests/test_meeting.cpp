// The Meeting Room tab, the device choices and tests, the media start, the handling of
// incoming MEDIA frames, and a real call between two windows: synthetic pictures and a
// 440 Hz tone through real PortAudio on a private PulseAudio server.

#include "base/diag.h"
#include "media/media_payload.h"
#include "support/fake_devices.h"
#include "support/pulse_fixture.h"
#include "support/window_support.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QtTest>
#include <atomic>
#include <thread>

using namespace testing_support;

namespace {

// Scripted devices; the microphone hears only silence.
media::MediaDevices fake_devices(std::set<int> cameras,
                                 std::vector<media::AudioDeviceInfo> audio = {}) {
    auto layer = std::make_shared<ScriptedAudioBackend>(std::move(audio));
    // What a recording from the fake microphone yields. Being all zeros, it makes the microphone
    // test report silence.
    layer->set_recorded(std::vector<float>(22050, 0.0f));
    return {cameras_at(std::move(cameras)), layer};
}

QByteArray samples(float value, int count) {
    std::vector<float> data(static_cast<std::size_t>(count), value);
    return QByteArray(reinterpret_cast<const char*>(data.data()), count * 4);
}

// The matrix takes height before width, and its colour is in blue, green, red order, so the
// picture is plain red. The test of incoming pictures checks for that colour.
QByteArray jpeg_of(int width, int height) {
    return media::encode_picture(cv::Mat(height, width, CV_8UC3, cv::Scalar(0, 0, 255)));
}

QStringList peer_lines(const Quorvane& w) {
    QStringList lines;
    for (int i = 0; i < w.peer_list->count(); ++i) {
        lines << w.peer_list->item(i)->text();
    }
    return lines;
}

// How an indicator looks when its device is missing.
const QString NEUTRAL = QStringLiteral("color: #888; font-weight: bold;");

// The machines the indicator cases run on.
constexpr int NOTHING = 0;
// Both layers fail while they are asked for their devices: the camera scan throws at index 0 and
// the audio layer cannot list anything.
constexpr int FAILING_LAYERS = 1;
// The devices are listed as usual and the camera opens, but opening a stream on the microphone
// fails.
constexpr int MICROPHONE_BUSY = 2;

// A window holding a session key shared with the test, so the test can seal frames for it.
struct KeyedWindow {
    // No connection is needed: the tests hand sealed frames straight to handle_incoming_media().
    Quorvane w{offline_endpoints(), no_devices()};
    CryptoHandler peer;
    KeyedWindow() {
        // Each side derives the key from the other's public key, so both calls are needed before a
        // frame sealed by the peer can be opened by the window.
        w.crypto->derive_shared_secret(peer.get_public_key_bytes());
        peer.derive_shared_secret(w.crypto->get_public_key_bytes());
        w.show();
        // The Meeting Room tab must be in front, since pictures are not drawn while another tab is
        // shown.
        w.tabs->setCurrentIndex(1);
        // Stands in for the playback that a media start would create. As its thread does not run,
        // received blocks stay in the queue and can be counted.
        w.audio_playback = std::make_unique<AudioPlayback>(*w.hw_manager); // not started
    }
};

} // namespace

class TestMeeting : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    // Qt Test calls this before each test and each data row, so device choices stored by one case
    // do not reach the next.
    void init() { clear_settings(); }

    void tab_at_start();
    void indicators_without_a_device_data();
    void indicators_without_a_device();
    void choosing_a_device_stores_it();
    void selections_restored_and_saved_data();
    void selections_restored_and_saved();
    void device_test_boxes_data();
    void device_test_boxes();
    void hardware_test_menu_uses_devices();
    void media_start_guards();
    void toggles_set_before_the_call_hold();

    void incoming_media_data();
    void incoming_media();
    void incoming_media_while_tab_hidden();

    void call_between_two_windows();

private:
    // Kept as a member so that the sound server lives as long as the test object, not just for the
    // call that uses it.
    std::unique_ptr<PulseServer> pulse;
};

void TestMeeting::initTestCase() {
    // Before anything initialises PortAudio: it finds its sound server only once.
    pulse = std::make_unique<PulseServer>();
}

void TestMeeting::tab_at_start() {
    // Begun before the window is built, because the device line is written while the window starts
    // up.
    diag::Capture log;
    Quorvane w(offline_endpoints(), fake_devices({0}, {{"Mic A", 1, 0}}));
    QCOMPARE(w.tabs->tabText(1), QStringLiteral("Meeting Room (Video/Voice)"));
    QCOMPARE(w.hardware_status_label->text(), QStringLiteral("✅ Devices Ready"));
    QCOMPARE(w.mic_status_label->text(), QStringLiteral("Microphone: ACTIVE 🎙️"));
    QCOMPARE(w.mic_status_label->styleSheet(),
             QStringLiteral("color: #4CAF50; font-weight: bold;"));
    QCOMPARE(w.video_status_label->text(), QStringLiteral("Video: LIVE 📹"));
    QCOMPARE(w.video_display->text(), QStringLiteral("Waiting for peer video stream..."));
    QVERIFY(!w.record_button->isEnabled());
    QCOMPARE(peer_lines(w), (QStringList{"Local: " + isolated("Anonymous"),
                                         "Peer: " + isolated("Peer (Anonymous)")}));
    QCOMPARE(w.camera_combo->currentText(), QStringLiteral("Camera 0"));
    QCOMPARE(log.starting_with(QStringLiteral("HW: ")),
             QStringList{"HW: Camera: Camera 0, Mic: Mic A, Speaker: No Speaker"});
    // Building the tab chose nothing: no device key was stored.
    QSettings s = store();
    // Has to come before the choices made further down: picking an entry in a list stores it at
    // once.
    for (const char* key : {"selected_camera", "selected_mic", "selected_speaker"}) {
        QVERIFY2(!s.contains(QLatin1String(key)), key);
    }

    // Works without a call: the toggles keep their state in the window, and the labels follow them
    // before any sender exists.
    QTest::mouseClick(w.mic_toggle, Qt::LeftButton);
    QCOMPARE(w.mic_status_label->text(), QStringLiteral("Microphone: MUTED 🔇"));
    QCOMPARE(w.mic_status_label->styleSheet(), QStringLiteral("color: red; font-weight: bold;"));
    QTest::mouseClick(w.cam_toggle, Qt::LeftButton);
    QCOMPARE(w.video_status_label->text(), QStringLiteral("Video: STOPPED 🚫"));
    QCOMPARE(w.video_status_label->styleSheet(),
             QStringLiteral("color: orange; font-weight: bold;"));

    // Choosing the no-device entry says so; choosing the device again shows the toggle.
    w.camera_combo->setCurrentText(QStringLiteral("No Camera"));
    w.mic_combo->setCurrentText(QStringLiteral("No Microphone"));
    QCOMPARE(w.video_status_label->text(), QStringLiteral("Video: NO CAMERA"));
    QCOMPARE(w.video_status_label->styleSheet(), NEUTRAL);
    QCOMPARE(w.mic_status_label->text(), QStringLiteral("Microphone: NONE"));
    QCOMPARE(w.mic_status_label->styleSheet(), NEUTRAL);
    w.camera_combo->setCurrentText(QStringLiteral("Camera 0"));
    w.mic_combo->setCurrentText(QStringLiteral("Mic A"));
    QCOMPARE(w.video_status_label->text(), QStringLiteral("Video: STOPPED 🚫"));
    QCOMPARE(w.mic_status_label->text(), QStringLiteral("Microphone: MUTED 🔇"));
}

// Gives the label texts expected for each machine, before a call and during one. Before a call the
// labels go by the device lists; once it runs, they go by what could be opened.
void TestMeeting::indicators_without_a_device_data() {
    QTest::addColumn<int>("machine");
    QTest::addColumn<bool>("call");
    QTest::addColumn<QString>("video");
    QTest::addColumn<QString>("mic");
    QTest::newRow("nothing detected") << NOTHING << false << "Video: NO CAMERA"
                                      << "Microphone: NONE";
    QTest::newRow("nothing detected, in a call") << NOTHING << true << "Video: NO CAMERA"
                                                 << "Microphone: NONE";
    // A failing layer lists stand-in entries: only the call finds they do not open.
    QTest::newRow("failing layers") << FAILING_LAYERS << false << "Video: LIVE 📹"
                                    << "Microphone: ACTIVE 🎙️";
    QTest::newRow("failing layers, in a call")
        << FAILING_LAYERS << true << "Video: CAMERA UNAVAILABLE"
        << "Microphone: UNAVAILABLE";
    // The two devices are judged apart: a microphone that does not open leaves the picture live.
    QTest::newRow("microphone busy, in a call") << MICROPHONE_BUSY << true << "Video: LIVE 📹"
                                                << "Microphone: UNAVAILABLE";
}

void TestMeeting::indicators_without_a_device() {
    QFETCH(int, machine);
    QFETCH(bool, call);
    QFETCH(QString, video);
    QFETCH(QString, mic);
    FakeCameraBackend::Options camera;
    auto audio = std::make_shared<ScriptedAudioBackend>(
        std::vector<media::AudioDeviceInfo>{{"Mic A", 1, 0}});
    if (machine == NOTHING) {
        audio = std::make_shared<ScriptedAudioBackend>();
    } else if (machine == FAILING_LAYERS) {
        // Index 0 is where the scan begins to fail, so no camera is found by asking the layer.
        camera.throw_at = 0;
        audio->fail_devices();
    } else {
        camera.openable = {0};
        audio->fail_streams(QStringLiteral("Device unavailable"));
    }
    ConnectedWindows w(
        media::MediaDevices{std::make_shared<FakeCameraBackend>(camera), std::move(audio)});
    // Clicking the key exchange with the peer's public key filled in also starts the media, so the
    // sender exists as soon as the click returns.
    if (call) {
        w.a.peer_pub_key_input->setPlainText(QString::fromUtf8(w.b.crypto->get_public_key_bytes()));
        QTest::mouseClick(w.a.key_exchange_button, Qt::LeftButton);
        QVERIFY(w.a.media_streamer);
    }
    // Whatever the toggles say: they cannot bring a missing device back.
    QTest::mouseClick(w.a.mic_toggle, Qt::LeftButton);
    QTest::mouseClick(w.a.mic_toggle, Qt::LeftButton);
    // Waited for, because the sender finds out about the microphone while it runs. The video label
    // needs no wait of its own: the camera is opened when the sender is built.
    QTRY_COMPARE(w.a.mic_status_label->text(), mic);
    QCOMPARE(w.a.video_status_label->text(), video);
    for (QLabel* label : {w.a.mic_status_label, w.a.video_status_label}) {
        // Works out from the text whether the device is missing, so the style is checked against
        // what the label says and not against a further column.
        const bool missing = !label->text().contains(QStringLiteral("LIVE")) &&
                             !label->text().contains(QStringLiteral("ACTIVE"));
        QCOMPARE(label->styleSheet(),
                 missing ? NEUTRAL : QStringLiteral("color: #4CAF50; font-weight: bold;"));
    }
    w.a.close();
}

void TestMeeting::choosing_a_device_stores_it() {
    Quorvane w(offline_endpoints(), fake_devices({0, 1}, {{"Mic A", 1, 0}, {"Mic B", 1, 0}}));
    // Two cameras and the entry for none.
    QCOMPARE(w.camera_combo->count(), 3);
    // Begun after the window is built, so the device line of the start is not among those
    // compared.
    diag::Capture log;
    w.camera_combo->setCurrentText(QStringLiteral("Camera 1"));
    w.mic_combo->setCurrentText(QStringLiteral("Mic B"));
    QCOMPARE(w.hw_manager->selected_camera, QStringLiteral("Camera 1"));
    QCOMPARE(store().value(QStringLiteral("selected_camera")).toString(),
             QStringLiteral("Camera 1"));
    QCOMPARE(store().value(QStringLiteral("selected_mic")).toString(), QStringLiteral("Mic B"));
    // One line for each choice, written at once: the first still names Mic A, because the
    // microphone is changed after the camera.
    QCOMPARE(log.starting_with(QStringLiteral("HW: ")),
             (QStringList{"HW: Camera: Camera 1, Mic: Mic A, Speaker: No Speaker",
                          "HW: Camera: Camera 1, Mic: Mic B, Speaker: No Speaker"}));
}

void TestMeeting::selections_restored_and_saved_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("selected");
    QTest::newRow("listed camera") << "Camera 2"
                                   << "Camera 2";
    QTest::newRow("camera gone") << "Camera 7"
                                 << "Camera 0";
    // An empty string means that nothing is written to the settings before the window opens.
    QTest::newRow("nothing stored") << ""
                                    << "Camera 0";
}

void TestMeeting::selections_restored_and_saved() {
    QFETCH(QString, stored);
    QFETCH(QString, selected);
    if (!stored.isEmpty()) {
        QSettings s = store();
        s.setValue(QStringLiteral("selected_camera"), stored);
        s.setValue(QStringLiteral("selected_speaker"), QStringLiteral("Out"));
        // Written out now, so that the window, which opens the settings for itself, finds the
        // values.
        s.sync();
    }
    {
        // Cameras 0 and 2 exist, so Camera 2 is restored from the settings while Camera 7 is not
        // listed and gives way to the first one present.
        Quorvane w(offline_endpoints(), fake_devices({0, 2}, {{"In", 1, 0}, {"Out", 0, 2}}));
        QCOMPARE(w.hw_manager->selected_camera, selected);
        QCOMPARE(w.camera_combo->currentText(), selected);
        w.close();
    }
    // Closing saves the selection in use, also where the user chose nothing: the stored Camera 7
    // is replaced by Camera 0, and in the row with empty settings the three devices picked at the
    // start are stored.
    QCOMPARE(store().value(QStringLiteral("selected_camera")).toString(), selected);
    QCOMPARE(store().value(QStringLiteral("selected_mic")).toString(), QStringLiteral("In"));
    QCOMPARE(store().value(QStringLiteral("selected_speaker")).toString(), QStringLiteral("Out"));
}

void TestMeeting::device_test_boxes_data() {
    QTest::addColumn<int>("which"); // 0 camera, 1 microphone, 2 speaker
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::newRow("no camera") << 0 << "Camera Test"
                               << "❌ No camera selected";
    QTest::newRow("silent microphone") << 1 << "Microphone Test"
                                       << "✅ Microphone silent";
    QTest::newRow("speaker") << 2 << "Speaker Test"
                             << "✅ Beep played!";
}

void TestMeeting::device_test_boxes() {
    QFETCH(int, which);
    QFETCH(QString, title);
    QFETCH(QString, text);
    // No camera, one silent microphone and one speaker, so the three buttons give three different
    // kinds of result.
    Quorvane w(offline_endpoints(), fake_devices({}, {{"Quiet Mic", 1, 0}, {"Box", 0, 2}}));
    QPushButton* button =
        std::array{w.camera_test_button, w.mic_test_button, w.speaker_test_button}[which];
    // Has to exist before the click: a message box waits for an answer, and this is what sees and
    // closes it.
    MessageBoxCatcher box;
    QTest::mouseClick(button, Qt::LeftButton);
    // The click may return before the device test is done, so the box is waited for.
    QTRY_VERIFY(box.seen);
    QCOMPARE(box.title, title);
    QCOMPARE(box.text, text);
    // After the test the button has its own text back and can be clicked again.
    QCOMPARE(button->text(), QStringLiteral("Test"));
    QVERIFY(button->isEnabled());
}

void TestMeeting::hardware_test_menu_uses_devices() {
    Quorvane w(offline_endpoints(), fake_devices({}, {{"Quiet Mic", 1, 0}}));
    // The results come in a fixed order: camera, microphone, speaker. Silence counts as passed,
    // since the microphone could be opened and read.
    const auto results = w.hardware_test_results();
    QCOMPARE(int(results.size()), 3);
    QCOMPARE(results[0].message, QStringLiteral("No camera selected"));
    QCOMPARE(results[1].message, QStringLiteral("Microphone silent"));
    QVERIFY(results[1].ok);
    QCOMPARE(results[2].message, QStringLiteral("No speaker selected"));
}

// Goes through the conditions of a media start one by one: without a connection or without a key
// nothing is created and the status stays as it was, and a second start while one is running
// creates nothing new.
void TestMeeting::media_start_guards() {
    {
        Quorvane alone(offline_endpoints(), no_devices());
        const QString status = alone.status_label->text();
        alone.start_media_stream();
        QVERIFY(!alone.media_streamer && !alone.audio_playback);
        QCOMPARE(alone.status_label->text(), status);
        QVERIFY(!alone.record_button->isEnabled());
    }
    ConnectedWindows w;
    const QString status = w.a.status_label->text();
    w.a.start_media_stream(); // connected, but no key yet
    QVERIFY(!w.a.media_streamer);
    QCOMPARE(w.a.status_label->text(), status);

    w.a.peer_pub_key_input->setPlainText(QString::fromUtf8(w.b.crypto->get_public_key_bytes()));
    diag::Capture log;
    QTest::mouseClick(w.a.key_exchange_button, Qt::LeftButton);
    QVERIFY(w.a.media_streamer && w.a.audio_playback);
    QCOMPARE(w.a.tabs->currentIndex(), 1);
    QVERIFY(w.a.record_button->isEnabled());
    QCOMPARE(w.a.status_label->text(), QStringLiteral("Status: Media streaming active"));
    QCOMPARE(log.lines().count(QStringLiteral("=== Starting MediaStreamer ===")), 1);

    MediaStreamer* streamer = w.a.media_streamer.get();
    // Another text is put in first, so that the check below can tell a status written again from
    // one left over.
    w.a.set_status(QStringLiteral("Status: something else"));
    w.a.start_media_stream();
    // The same object as before: the running sender is kept and not replaced. The log, begun
    // before the key exchange, still holds a single start of the playback.
    QCOMPARE(w.a.media_streamer.get(), streamer);
    QCOMPARE(log.lines().count(QStringLiteral("=== Starting AudioPlayback ===")), 1);
    QCOMPARE(w.a.status_label->text(), QStringLiteral("Status: Media streaming active"));
}

// A user who muted the microphone and stopped the video before the call starts muted and
// without video: the new sender takes the toggles as they stand, and later clicks reach it.
void TestMeeting::toggles_set_before_the_call_hold() {
    // The second window has no devices, as it serves here just as the peer to connect to and
    // exchange keys with.
    ConnectedWindows w(fake_devices({0}, {{"Test Mic", 1, 0}}), no_devices());
    QTest::mouseClick(w.a.mic_toggle, Qt::LeftButton);
    QTest::mouseClick(w.a.cam_toggle, Qt::LeftButton);
    // The call has not begun, so the clicks above had no sender to act on; the window must have
    // kept them for the one created next.
    QVERIFY(!w.a.media_streamer);
    w.a.peer_pub_key_input->setPlainText(QString::fromUtf8(w.b.crypto->get_public_key_bytes()));
    QTest::mouseClick(w.a.key_exchange_button, Qt::LeftButton);
    QVERIFY(w.a.media_streamer);
    QVERIFY(w.a.media_streamer->is_muted);
    QVERIFY(!w.a.media_streamer->video_enabled);
    // Changes one toggle during the call and checks both, to show that the click reaches the
    // running sender and leaves the mute alone.
    QTest::mouseClick(w.a.cam_toggle, Qt::LeftButton);
    QVERIFY(w.a.media_streamer->video_enabled);
    QVERIFY(w.a.media_streamer->is_muted);
}

// For each payload, the number of blocks queued and whether a picture appears. The two parts are
// handled apart, so a bad one does not cost the other.
void TestMeeting::incoming_media_data() {
    const QByteArray block = samples(0.5f, 960);
    const QByteArray jpeg = jpeg_of(480, 360);
    QTest::addColumn<QByteArray>("plaintext");
    QTest::addColumn<int>("queued");
    QTest::addColumn<bool>("shown");
    QTest::newRow("sound and picture") << "AUDIO:" + block + "VIDEO:" + jpeg << 1 << true;
    QTest::newRow("picture only") << "VIDEO:" + jpeg << 0 << true;
    QTest::newRow("sound only") << "AUDIO:" + block << 1 << false;
    QTest::newRow("picture first") << "VIDEO:" + jpeg + "AUDIO:" + block << 1 << true;
    QTest::newRow("neither") << QByteArray("hello there") << 0 << false;
    // 3841 bytes are not whole floats, so the sound is refused; the picture behind it is still
    // shown.
    QTest::newRow("3841 bytes of sound") << "AUDIO:" + block + "x" + "VIDEO:" + jpeg << 0 << true;
    // The 400 bytes before the first picture tag are padded to a block and queued. The picture
    // section then begins with 40 bytes of samples instead of the start of a JPEG, so nothing can
    // be decoded, although a whole picture follows further back.
    QTest::newRow("tag inside the sound")
        << "AUDIO:" + samples(0.5f, 100) + "VIDEO:" + samples(0.5f, 10) + "VIDEO:" + jpeg << 1
        << false;
    QTest::newRow("not a picture") << QByteArray("VIDEO:garbage") << 0 << false;
    // Also 4:3, so the shape check in the test holds for it as well.
    QTest::newRow("large picture") << "VIDEO:" + jpeg_of(640, 480) << 0 << true;
}

void TestMeeting::incoming_media() {
    QFETCH(QByteArray, plaintext);
    QFETCH(int, queued);
    QFETCH(bool, shown);
    KeyedWindow k;
    k.w.handle_incoming_media(k.peer.encrypt(plaintext));
    QCOMPARE(int(k.w.audio_playback->queued_blocks().size()), queued);
    QCOMPARE(!k.w.video_display->pixmap().isNull(), shown);
    if (shown) {
        // Scaled into the view, aspect kept: 4:3 inside whatever size the view has.
        const QSize view = k.w.video_display->size();
        const QSize drawn = k.w.video_display->pixmap().size();
        QVERIFY(drawn.width() <= view.width() && drawn.height() <= view.height());
        // At least one side has to touch the edge of the view; a picture that merely fits could be
        // far too small.
        QVERIFY(drawn.width() == view.width() || drawn.height() == view.height());
        // For 4:3, three widths equal four heights. Rounding to whole pixels may break this
        // slightly: one pixel too many in height changes the difference by 4, one in width by 3. A
        // drawing of 481 by 361 gives 1443 - 1444 = -1.
        QVERIFY(std::abs(drawn.width() * 3 - drawn.height() * 4) <= 4);
        // The middle of the picture should still be red. Some room is left for what JPEG and
        // scaling change.
        const QColor c =
            k.w.video_display->pixmap().toImage().pixelColor(drawn.width() / 2, drawn.height() / 2);
        QVERIFY2(c.red() > 200 && c.green() < 60 && c.blue() < 60, qPrintable(c.name()));
    }
}

void TestMeeting::incoming_media_while_tab_hidden() {
    KeyedWindow k;
    const QByteArray frame = "AUDIO:" + samples(0.5f, 960) + "VIDEO:" + jpeg_of(480, 360);
    // The hidden tab stops the drawing but not the sound: the block is queued while the view stays
    // empty.
    k.w.tabs->setCurrentIndex(2);
    k.w.handle_incoming_media(k.peer.encrypt(frame));
    QVERIFY(k.w.video_display->pixmap().isNull());
    QCOMPARE(int(k.w.audio_playback->queued_blocks().size()), 1);

    CryptoHandler stranger; // a frame under another key is dropped
    CryptoHandler other;
    // A valid key, but one that the window does not share.
    stranger.derive_shared_secret(other.get_public_key_bytes());
    // Brought back to the front first, or the view would stay empty merely because the tab is
    // hidden. The queue still holds the one block from the frame above.
    k.w.tabs->setCurrentIndex(1);
    k.w.handle_incoming_media(stranger.encrypt(frame));
    QVERIFY(k.w.video_display->pixmap().isNull());
    QCOMPARE(int(k.w.audio_playback->queued_blocks().size()), 1);
}

void TestMeeting::call_between_two_windows() {
    if (!pulse->available()) {
        QSKIP(qPrintable(pulse->reason()));
    }
    const media::MediaDevices real = media::system_devices();
    // A sends: synthetic camera and the real microphone, no speaker. B listens: no camera,
    // no microphone, the real speaker. One sound server serves both windows, so each
    // direction is kept to one side to hear A alone.
    ConnectedWindows w(media::MediaDevices{cameras_at({0}, 15), real.audio},
                       media::MediaDevices{cameras_at({}), real.audio});
    Quorvane& a = w.a;
    Quorvane& b = w.b;
    // The list also has an entry for no microphone, so a real device makes it longer than one.
    QVERIFY2(a.hw_manager->mics.size() > 1, "PortAudio lists no microphone on the test server");
    // Chosen before the keys are exchanged, because the exchange starts the media with the devices
    // selected at that moment.
    a.speaker_combo->setCurrentText(QStringLiteral("No Speaker"));
    b.mic_combo->setCurrentText(QStringLiteral("No Microphone"));
    QVERIFY(b.hw_manager->selected_speaker != QStringLiteral("No Speaker"));
    b.show();
    b.resize(1000, 700);

    exchange_keys(a, b);
    // The peer's fingerprint brings the rendezvous tab back; the user turns to the call.
    QTRY_COMPARE(b.peer_fp_display->text(), a.crypto->get_fingerprint());
    b.tabs->setCurrentIndex(1);

    // Picture: B's view fills with A's moving pattern, and keeps changing.
    QTRY_VERIFY_WITH_TIMEOUT(!b.video_display->pixmap().isNull(), 10000);
    // The cache key changes when the label gets a new pixmap, so two keys that differ show a new
    // picture without comparing pixels.
    const qint64 first = b.video_display->pixmap().cacheKey();
    QTRY_VERIFY_WITH_TIMEOUT(b.video_display->pixmap().cacheKey() != first, 5000);

    // Sound: a tone into A's microphone comes out of B's speaker; muting A silences it. The
    // speaker is recorded on a thread of its own so this one keeps delivering frames.
    auto feed = pulse->play_into_mic(sine(440, 8.0, 48000), 48000);
    std::vector<float> heard;
    // Tells this thread that the recording is complete. The samples are read after the join, so
    // the vector needs no lock.
    std::atomic<bool> recorded{false};
    std::thread recorder([&] {
        PulseServer::SpeakerRecording speaker(16000);
        heard = speaker.take(7.0);
        recorded = true;
    });
    // Waits with the event loop running, so that frames go on reaching window B. The mute then
    // falls between the two parts examined below, which end at 3.3 and begin at 5.0 seconds.
    QTest::qWait(3500);
    QTest::mouseClick(a.mic_toggle, Qt::LeftButton);
    QVERIFY(a.media_streamer->is_muted);
    QVERIFY(QTest::qWaitFor([&] { return recorded.load(); }, 20000));
    recorder.join();
    // Cuts a stretch in seconds out of the recording at 16000 samples a second: 1.5 is sample
    // 24000 and 5.0 is sample 80000. Both ends are limited to the recorded length, so a short
    // recording gives a shorter part and no access past the end.
    const auto part = [&heard](double from, double to) {
        const auto begin = heard.begin() + std::min<std::ptrdiff_t>(heard.size(), from * 16000);
        const auto end = heard.begin() + std::min<std::ptrdiff_t>(heard.size(), to * 16000);
        return std::vector<float>(begin, end);
    };
    const std::vector<float> during = part(1.5, 3.3); // after the jitter queue has filled
    const std::vector<float> muted = part(5.0, 7.0);  // what was queued has played out
    const double ratio = tone_ratio(during, 16000, 440);
    QVERIFY2(ratio > 10, qPrintable(QStringLiteral("tone ratio %1").arg(ratio)));
    const double muted_power = goertzel_power(muted, 16000, 440);
    // Compared with the same tone before the mute and not with a fixed level, so the volume of the
    // sound server does not matter.
    QVERIFY2(muted_power < goertzel_power(during, 16000, 440) / 100,
             qPrintable(QStringLiteral("muted power %1").arg(muted_power)));

    // Video off: B's picture stops changing.
    QTest::mouseClick(a.cam_toggle, Qt::LeftButton);
    QVERIFY(!a.media_streamer->video_enabled);
    QTest::qWait(500); // frames already under way land
    const qint64 frozen = b.video_display->pixmap().cacheKey();
    // At 15 pictures a second about nine more would have come in this time, so an unchanged key
    // means that the sending has stopped.
    QTest::qWait(600);
    QCOMPARE(b.video_display->pixmap().cacheKey(), frozen);

    feed->kill();
    a.close();
    b.close();
    // Closing a window stops its threads but keeps the objects, so they can still be asked whether
    // they have finished.
    QVERIFY(a.media_streamer->isFinished() && a.audio_playback->isFinished());
    QVERIFY(b.media_streamer->isFinished() && b.audio_playback->isFinished());
}

// A full QApplication, as these tests build real windows with widgets.
QUORVANE_TEST_MAIN(TestMeeting, QApplication)
#include "test_meeting.moc"
