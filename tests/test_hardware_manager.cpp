// The device inventory and its tests: detection, selection and the three device tests on a
// synthetic camera and a scripted audio layer for the cases real devices cannot be made to
// show, and on the real PortAudio against a private PulseAudio server; and the real layers'
// quiet start on a machine with neither camera nor sound server.

#include "base/diag.h"
#include "media/hardware_manager.h"
#include "support/fake_devices.h"
#include "support/pulse_fixture.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <atomic>
#include <cstring>

using namespace testing_support;
using media::AudioDeviceInfo;

using DeviceList = std::vector<AudioDeviceInfo>;
using Result = std::pair<bool, QString>;
// QTest::addColumn and QFETCH pass values through QVariant, so both types must be registered, and
// the macro has to stand at global scope. It takes one argument: written out, the comma in
// std::pair<bool, QString> would split it in two, hence the aliases.
Q_DECLARE_METATYPE(DeviceList)
Q_DECLARE_METATYPE(Result)

namespace {

// The argument with which this binary starts itself again. The quiet-scan test passes it and
// main() compares against it, so both sides must keep using this one constant.
constexpr const char* SCAN_CHILD = "--scan-without-sound-server";

// Fields are name, input channels and output channels. With 1 in and 2 out this single device,
// index 0, lands in both the microphone and the speaker list.
const DeviceList ONE_HEADSET{{"Headset", 1, 2}};

} // namespace

// Each test builds its own HardwareManager, whose constructor already scans the devices, so a
// backend must be scripted before it is handed over. The one thing the tests share is pulse_,
// which lives from initTestCase to cleanupTestCase.
class TestHardwareManager : public QObject {
    Q_OBJECT

    std::unique_ptr<PulseServer> pulse_;

    // The real PortAudio on the private server, with the synthetic camera.
    HardwareManager real_audio() {
        // The camera side stays synthetic so that the sound tests do not depend on a camera in the
        // machine. Call this after initTestCase, because it reaches system_devices().
        return HardwareManager(
            {std::make_shared<FakeCameraBackend>(), media::system_devices().audio});
    }

private slots:
    // Qt Test runs this ahead of the first test. The server object exists even where no server
    // could be started; the pulse tests ask available() and skip with its reason.
    void initTestCase() {
        // Before any system_devices(): PortAudio finds its server once, at start.
        pulse_ = std::make_unique<PulseServer>();
    }

    // openable holds the indices that open, throw_at the index at which the layer throws (-1 for
    // never). The other columns are the expected list, the initial selection and what
    // test_camera() then answers.
    void camera_detection_data() {
        QTest::addColumn<QList<int>>("openable");
        QTest::addColumn<int>("throw_at");
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<Result>("test");
        // The sentinel entry is then the whole list and also the selection, and the test answers
        // without a camera.
        QTest::newRow("none opens") << QList<int>{} << -1 << QStringList{"No Camera"} << "No Camera"
                                    << Result{false, "No camera selected"};
        // Index 1 leaves a gap, and the entries keep the real indices 0 and 2. The first entry
        // after the sentinel becomes the selection.
        QTest::newRow("0 and 2 open")
            << QList<int>{0, 2} << -1 << QStringList{"No Camera", "Camera 0", "Camera 2"}
            << "Camera 0" << Result{true, "Camera test successful"};
        // Camera 0 was found before the throw at index 1 and is kept, with two mock entries
        // appended. Index 2 would open but is not listed, as the scan ended at the throw.
        QTest::newRow("layer fails after 0 opened")
            << QList<int>{0, 1, 2} << 1
            << QStringList{"No Camera", "Camera 0", "Mock Camera 1", "Mock Camera 2"} << "Camera 0"
            << Result{true, "Camera test successful"};
        // With nothing found before the throw, the first mock entry is selected. Its index 1 is
        // not openable, so the test reports a mock camera and not an error.
        QTest::newRow("layer fails at once")
            << QList<int>{} << 0 << QStringList{"No Camera", "Mock Camera 1", "Mock Camera 2"}
            << "Mock Camera 1" << Result{false, "Mock camera"};
    }
    void camera_detection() {
        QFETCH(QList<int>, openable);
        QFETCH(int, throw_at);
        QFETCH(QStringList, listed);
        QFETCH(QString, selected);
        QFETCH(Result, test);
        // The table's -1 becomes an empty optional, so that no index throws.
        auto cams = cameras_at(std::set<int>(openable.begin(), openable.end()), 0,
                               throw_at < 0 ? std::nullopt : std::optional<int>(throw_at));
        HardwareManager hw({cams, std::make_shared<ScriptedAudioBackend>()});
        // The constructor has done the scan, so list and selection are checked without calling
        // initialize_devices().
        QCOMPARE(hw.cameras, listed);
        QCOMPARE(hw.selected_camera, selected);
        QCOMPARE(cams->live_cameras(), 0); // every probe released again
        QCOMPARE(hw.test_camera(), test);
        // test_camera() has to release its camera too, in the rows where it succeeds as well as in
        // those where it fails.
        QCOMPARE(cams->live_cameras(), 0);
    }

    // opened lists the indices test_camera() itself tries to open, without the probes of the scan.
    // An attempt counts even when the camera does not open.
    void camera_test_data() {
        QTest::addColumn<QString>("selection");
        QTest::addColumn<int>("failing_index");
        QTest::addColumn<Result>("expected");
        QTest::addColumn<QList<int>>("opened");
        QTest::newRow("camera that delivers")
            << "Camera 1" << -1 << Result{true, "Camera test successful"} << QList<int>{1};
        // Camera 0 is openable but unreadable, so opening succeeds and the failure comes from the
        // missing frame.
        QTest::newRow("camera that delivers nothing")
            << "Camera 0" << -1 << Result{false, "Failed to capture"} << QList<int>{0};
        QTest::newRow("mock entry names a camera that opens")
            << "Mock Camera 1" << -1 << Result{true, "Camera test successful"} << QList<int>{1};
        // Index 2 is outside {0, 1}: the open is tried and fails quietly, which is reported as a
        // mock camera. Compare the next row, where the layer throws and the answer is a test
        // error.
        QTest::newRow("mock entry names no camera")
            << "Mock Camera 2" << -1 << Result{false, "Mock camera"} << QList<int>{2};
        QTest::newRow("layer fails on open")
            << "Camera 1" << 1 << Result{false, "Camera test error"} << QList<int>{1};
        // There is a camera word but no number to go with it, which gives an error result before
        // anything is opened. The exception that camera_index() throws for such a text must not
        // leave test_camera().
        QTest::newRow("last word not a number")
            << "Camera one" << -1 << Result{false, "Camera test error"} << QList<int>{};
        // Without the camera word there is no index to try, so the entry counts as a mock and
        // opened stays empty.
        QTest::newRow("no camera word")
            << "Webcam" << -1 << Result{false, "Mock camera"} << QList<int>{};
    }
    void camera_test() {
        QFETCH(QString, selection);
        QFETCH(int, failing_index);
        QFETCH(Result, expected);
        QFETCH(QList<int>, opened);
        FakeCameraBackend::Options o;
        // Camera 0 opens without delivering, camera 1 opens and delivers, and other indices do not
        // open.
        o.openable = {0, 1};
        o.unreadable = {0};
        if (failing_index >= 0) {
            o.throw_at = failing_index;
        }
        auto cams = std::make_shared<FakeCameraBackend>(o);
        HardwareManager hw({cams, std::make_shared<ScriptedAudioBackend>()});
        // The scan in the constructor has already opened cameras. Its calls are copied here so
        // that the comparison below can start behind them: after three probes it would begin at
        // all[3].
        const std::vector<int> probes = cams->open_calls();
        // The window restores only listed entries; set the field directly to reach the rest.
        hw.selected_camera = selection;
        QCOMPARE(hw.test_camera(), expected);
        const std::vector<int> all = cams->open_calls();
        QCOMPARE(QList<int>(all.begin() + static_cast<long>(probes.size()), all.end()), opened);
        QCOMPARE(cams->live_cameras(), 0);
    }

    // The rows fix three outcomes: a number, no camera named, and a malformed number. Callers must
    // keep the last two apart, since one is an empty optional and the other an exception.
    void camera_index_rule_data() {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<int>("index"); // -1: names none, -2: an error
        QTest::newRow("camera") << "Camera 2" << 2;
        QTest::newRow("mock") << "Mock Camera 1" << 1;
        // The sentinel contains the word Camera, but no blank follows it, so it names no index and
        // is not an error.
        QTest::newRow("sentinel") << "No Camera" << -1;
        QTest::newRow("without the blank") << "Camera2" << -1;
        QTest::newRow("word") << "Camera X" << -2;
        // The blank is there but nothing follows it. The empty last word is not a number, so this
        // throws, unlike the entry without a blank.
        QTest::newRow("blank at the end") << "Camera " << -2;
    }
    void camera_index_rule() {
        QFETCH(QString, entry);
        QFETCH(int, index);
        // -2 is never a return value; it marks the rows that must throw. They are split off here
        // because the comparison in the other branch would let the exception escape.
        if (index == -2) {
            QVERIFY_THROWS_EXCEPTION(std::invalid_argument, HardwareManager::camera_index(entry));
        } else {
            QCOMPARE(HardwareManager::camera_index(entry).value_or(-1), index);
        }
    }

    // A fails_after of 0 makes the layer fail from the start; a positive number lets that many
    // devices be read first.
    void audio_detection_data() {
        QTest::addColumn<DeviceList>("devices");
        QTest::addColumn<int>("fails_after"); // devices read before the layer fails; -1: never
        QTest::addColumn<QStringList>("mics");
        QTest::addColumn<QStringList>("speakers");
        // The same name at indices 0, 2 and 3 gives one entry, at the place of its first
        // appearance. The differing channel count of the third device does not make it a separate
        // one.
        QTest::newRow("one mic under three host interfaces")
            << DeviceList{{"USB Mic", 1, 0},
                          {"Speakers", 0, 2},
                          {"USB Mic", 2, 0},
                          {"USB Mic", 1, 0}}
            << -1 << QStringList{"No Microphone", "USB Mic"}
            << QStringList{"No Speaker", "Speakers"};
        // Trimming has to come before the duplicate check: the padded and the plain Headset differ
        // as raw strings and would otherwise be listed twice, in both directions.
        QTest::newRow("names trimmed, then listed once")
            << DeviceList{{"  Headset \t", 1, 2}, {"Headset", 1, 1}, {" Line In", 2, 0}} << -1
            << QStringList{"No Microphone", "Headset", "Line In"}
            << QStringList{"No Speaker", "Headset"};
        // A device with no channels in a direction is left out of that list. This one has none in
        // either, so the sentinels stand alone.
        QTest::newRow("devices without channels")
            << DeviceList{{"Dummy", 0, 0}} << -1 << QStringList{"No Microphone"}
            << QStringList{"No Speaker"};
        QTest::newRow("layer fails")
            << ONE_HEADSET << 0
            << QStringList{"No Microphone", "Mock Microphone 1", "Mock Microphone 2"}
            << QStringList{"No Speaker", "Mock Speaker 1", "Mock Speaker 2"};
        // What was read before the failure stays, ahead of the mock entries.
        const DeviceList three{{" USB Mic 2 ", 1, 0}, {"Speakers", 0, 2}, {"USB Mic", 1, 0}};
        // The one device read has inputs and no outputs, so the microphone list keeps it, trimmed,
        // while the speaker list goes straight to the mock entries.
        QTest::newRow("layer fails after one device")
            << three << 1
            << QStringList{"No Microphone", "USB Mic 2", "Mock Microphone 1", "Mock Microphone 2"}
            << QStringList{"No Speaker", "Mock Speaker 1", "Mock Speaker 2"};
        // The third device, USB Mic, comes after the failure and must not show up, though its name
        // resembles the first.
        QTest::newRow("layer fails after two devices")
            << three << 2
            << QStringList{"No Microphone", "USB Mic 2", "Mock Microphone 1", "Mock Microphone 2"}
            << QStringList{"No Speaker", "Speakers", "Mock Speaker 1", "Mock Speaker 2"};
    }
    void audio_detection() {
        QFETCH(DeviceList, devices);
        QFETCH(int, fails_after);
        QFETCH(QStringList, mics);
        QFETCH(QStringList, speakers);
        auto audio = std::make_shared<ScriptedAudioBackend>(devices);
        // The two ways of failing are set separately: from the first call here, or after a number
        // of devices below. Both have to be in place before the constructor scans.
        audio->fail_devices(fails_after == 0);
        if (fails_after > 0) {
            audio->fail_devices_after(static_cast<std::size_t>(fails_after));
        }
        HardwareManager hw({std::make_shared<FakeCameraBackend>(), audio});
        QCOMPARE(hw.mics, mics);
        QCOMPARE(hw.speakers, speakers);
        // Entry 1 is the first one after the sentinel. With just the sentinel in the list, value()
        // falls back to entry 0, so the Dummy row expects No Microphone.
        QCOMPARE(hw.selected_mic, mics.value(1, mics[0]));
        QCOMPARE(hw.selected_speaker, speakers.value(1, speakers[0]));
    }

    // The starting selection is Camera 0 and Headset. A refused name must leave it untouched,
    // which the last column shows. The sentinels are listed entries, so choosing no device is
    // accepted.
    void select_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("selected");
        QTest::newRow("listed camera") << "camera"
                                       << "No Camera" << true << "No Camera";
        QTest::newRow("unlisted camera") << "camera"
                                         << "Camera 1" << false << "Camera 0";
        QTest::newRow("listed mic") << "mic"
                                    << "No Microphone" << true << "No Microphone";
        // Mock entries are listed after a failed scan. This scan succeeded, so the name is refused
        // like any unknown one.
        QTest::newRow("unlisted mic") << "mic"
                                      << "Mock Microphone 1" << false << "Headset";
        QTest::newRow("listed speaker") << "speaker"
                                        << "No Speaker" << true << "No Speaker";
        QTest::newRow("unlisted speaker") << "speaker"
                                          << "Speakers" << false << "Headset";
        // The lists hold trimmed names, but select_speaker() does not trim what it is given: the
        // extra blank at the end makes it a different name.
        QTest::newRow("untrimmed speaker") << "speaker"
                                           << "Headset " << false << "Headset";
    }
    void select() {
        QFETCH(QString, kind);
        QFETCH(QString, name);
        QFETCH(bool, accepted);
        QFETCH(QString, selected);
        HardwareManager hw({cameras_at({0}), std::make_shared<ScriptedAudioBackend>(ONE_HEADSET)});
        if (kind == "camera") {
            QCOMPARE(hw.select_camera(name), accepted);
            QCOMPARE(hw.selected_camera, selected);
        } else if (kind == "mic") {
            QCOMPARE(hw.select_mic(name), accepted);
            QCOMPARE(hw.selected_mic, selected);
        } else {
            QCOMPARE(hw.select_speaker(name), accepted);
            QCOMPARE(hw.selected_speaker, selected);
        }
    }

    void initialize_devices_line_data() {
        QTest::addColumn<QList<int>>("openable");
        QTest::addColumn<DeviceList>("devices");
        QTest::addColumn<QString>("line");
        QTest::newRow("nothing found")
            << QList<int>{} << DeviceList{{"Dummy", 0, 0}}
            << "HW: Camera: No Camera, Mic: No Microphone, Speaker: No Speaker";
        QTest::newRow("first of each") << QList<int>{1} << ONE_HEADSET
                                       << "HW: Camera: Camera 1, Mic: Headset, Speaker: Headset";
    }
    void initialize_devices_line() {
        QFETCH(QList<int>, openable);
        QFETCH(DeviceList, devices);
        QFETCH(QString, line);
        auto cams = cameras_at(std::set<int>(openable.begin(), openable.end()));
        HardwareManager hw({cams, std::make_shared<ScriptedAudioBackend>(devices)});
        // Counted after construction, so that the last check shows initialize_devices() reporting
        // the earlier scan and not repeating it.
        const int probes = static_cast<int>(cams->open_calls().size());
        // Started after the constructor, so that the log holds what initialize_devices() writes
        // and nothing from the scan.
        diag::Capture log;
        QVERIFY(hw.initialize_devices());
        QCOMPARE(log.lines(), QStringList{line});
        QCOMPARE(static_cast<int>(cams->open_calls().size()), probes); // opens nothing
    }

    // layer_fails_at_scan makes the layer fail during the constructor alone, which is how the mock
    // entries get listed. stream_error is the text the recording then fails with; empty means it
    // works.
    void microphone_test_data() {
        QTest::addColumn<DeviceList>("devices");
        QTest::addColumn<bool>("layer_fails_at_scan");
        QTest::addColumn<QString>("selection");
        QTest::addColumn<std::vector<float>>("recorded");
        QTest::addColumn<QString>("stream_error");
        QTest::addColumn<Result>("expected");
        QTest::addColumn<int>("device"); // recorded from; -1: nothing recorded
        const DeviceList outs_then_in{{"Speakers", 0, 2}, {"Headset", 0, 2}, {"Headset", 1, 0}};
        const std::vector<float> tone = sine(440, 0.5, 44100);
        // 22050 zeros are half a second at 44100 Hz, the same length that the test is expected to
        // ask for.
        const std::vector<float> zeros(22050, 0.0f);
        QTest::newRow("none selected") << ONE_HEADSET << false << "No Microphone" << tone << ""
                                       << Result{false, "No microphone selected"} << -1;
        // Headset is at index 1 with outputs only and at index 2 with an input. Recording must
        // pass over 1 and use 2.
        QTest::newRow("name match skips output-only devices")
            << outs_then_in << false << "Headset" << tone << ""
            << Result{true, "Microphone working!"} << 2;
        // The layer works again by the time of the test, but no device has the mock name, so the
        // default input, 7, is used.
        QTest::newRow("mock entry uses the default input")
            << ONE_HEADSET << true << "Mock Microphone 1" << tone << ""
            << Result{true, "Microphone working!"} << 7;
        // Silence counts as success with its own text, because the device did deliver samples. An
        // empty recording, in the next row, is the failure.
        QTest::newRow("zero samples") << ONE_HEADSET << false << "Headset" << zeros << ""
                                      << Result{true, "Microphone silent"} << 0;
        QTest::newRow("no samples came back")
            << ONE_HEADSET << false << "Headset" << std::vector<float>{} << ""
            << Result{false, "Recording failed"} << 0;
        // The layer's own text goes into the message. Device 0 is still expected, since the
        // attempt is logged even though it failed.
        QTest::newRow("device error")
            << ONE_HEADSET << false << "Headset" << tone << "Device unavailable"
            << Result{false, "Microphone error: Device unavailable"} << 0;
    }
    void microphone_test() {
        QFETCH(DeviceList, devices);
        QFETCH(bool, layer_fails_at_scan);
        QFETCH(QString, selection);
        QFETCH(std::vector<float>, recorded);
        QFETCH(QString, stream_error);
        QFETCH(Result, expected);
        QFETCH(int, device);
        auto audio = std::make_shared<ScriptedAudioBackend>(devices);
        audio->fail_devices(layer_fails_at_scan);
        HardwareManager hw({std::make_shared<FakeCameraBackend>(), audio});
        // The failure was meant for the scan. It is lifted here so that the microphone test can
        // look through the device list again.
        audio->fail_devices(false);
        audio->set_defaults(7, 8);
        audio->set_recorded(recorded);
        audio->fail_streams(stream_error);
        // Going through select_mic() also proves that the row's entry was listed, mock entries
        // included.
        QVERIFY(hw.select_mic(selection));
        QCOMPARE(hw.test_microphone(), expected);
        const auto calls = audio->calls();
        // Exactly one recording, or none when nothing is selected. The scan leaves no entry in
        // calls().
        QCOMPARE(calls.size(), size_t(device < 0 ? 0 : 1));
        if (device >= 0) {
            QCOMPARE(calls[0].what, QString("record"));
            QCOMPARE(calls[0].device, device);
            QCOMPARE(calls[0].rate, 44100.0);
            QCOMPARE(calls[0].frames, 22050ul);
        }
    }

    void speaker_test_data() {
        QTest::addColumn<bool>("layer_fails_at_scan");
        QTest::addColumn<QString>("selection");
        QTest::addColumn<QString>("stream_error");
        QTest::addColumn<Result>("expected");
        QTest::addColumn<int>("device"); // played on; -1: nothing played
        QTest::newRow("none selected") << false << "No Speaker"
                                       << "" << Result{false, "No speaker selected"} << -1;
        QTest::newRow("name match") << false << "Headset"
                                    << "" << Result{true, "Beep played!"} << 0;
        // The number in a mock name is no device index: Mock Speaker 2 plays on the default
        // output, 8, and not on device 2.
        QTest::newRow("mock entry uses the default output")
            << true << "Mock Speaker 2"
            << "" << Result{true, "Beep played!"} << 8;
        QTest::newRow("device error")
            << false << "Headset"
            << "Invalid device" << Result{false, "Speaker error: Invalid device"} << 0;
    }
    void speaker_test() {
        QFETCH(bool, layer_fails_at_scan);
        QFETCH(QString, selection);
        QFETCH(QString, stream_error);
        QFETCH(Result, expected);
        QFETCH(int, device);
        auto audio = std::make_shared<ScriptedAudioBackend>(ONE_HEADSET);
        audio->fail_devices(layer_fails_at_scan);
        HardwareManager hw({std::make_shared<FakeCameraBackend>(), audio});
        // As in the microphone test, only the scan fails; playing must find a working layer.
        audio->fail_devices(false);
        audio->set_defaults(7, 8);
        audio->fail_streams(stream_error);
        QVERIFY(hw.select_speaker(selection));
        QCOMPARE(hw.test_speaker(), expected);
        const auto calls = audio->calls();
        QCOMPARE(calls.size(), size_t(device < 0 ? 0 : 1));
        if (device >= 0) {
            QCOMPARE(calls[0].what, QString("play"));
            QCOMPARE(calls[0].device, device);
            QCOMPARE(calls[0].rate, 44100.0);
        }
    }

    // The selected entry names the device whose trimmed name is that entry, whole; any
    // other entry leaves the tests on the default devices (7 in, 8 out).
    void device_name_match_data() {
        QTest::addColumn<DeviceList>("devices");
        QTest::addColumn<QString>("selection");
        QTest::addColumn<int>("mic");     // device recorded from
        QTest::addColumn<int>("speaker"); // device played on
        const DeviceList both{{"USB Mic", 1, 1}, {"USB Mic 2", 1, 1}};
        QTest::newRow("blanks around the name")
            << DeviceList{{"Speakers", 0, 2}, {" USB Mic 2 ", 1, 1}} << "USB Mic 2" << 1 << 1;
        // USB Mic at index 0 comes first and is a prefix of the selection. A prefix or substring
        // match would stop there; the whole name leads to index 1.
        QTest::newRow("a longer name is not its prefix") << both << "USB Mic 2" << 1 << 1;
        QTest::newRow("the shorter name") << both << "USB Mic" << 0 << 0;
        // Index 0 has the name but no inputs, index 2 has inputs but no outputs. So the microphone
        // resolves to 2 and the speaker to 0 from the same entry.
        QTest::newRow("first device of that name, in its direction")
            << DeviceList{{"USB Mic 2", 0, 2}, {"USB Mic", 1, 1}, {" USB Mic 2 ", 1, 0}}
            << "USB Mic 2" << 2 << 0;
        // Mic is contained in the selected text, yet the names differ as a whole, so both
        // directions fall back to the defaults.
        QTest::newRow("an entry holding a name is not that device")
            << DeviceList{{"Mic", 1, 1}} << "Mic (USB)" << 7 << 8;
    }
    void device_name_match() {
        QFETCH(DeviceList, devices);
        QFETCH(QString, selection);
        QFETCH(int, mic);
        QFETCH(int, speaker);
        auto audio = std::make_shared<ScriptedAudioBackend>(devices);
        audio->set_defaults(7, 8);
        audio->set_recorded(sine(440, 0.5, 44100));
        HardwareManager hw({std::make_shared<FakeCameraBackend>(), audio});
        // As a restored or listed entry would be; the lists are not the point here.
        hw.selected_mic = selection;
        hw.selected_speaker = selection;
        QCOMPARE(hw.test_microphone(), Result(true, "Microphone working!"));
        QCOMPARE(hw.test_speaker(), Result(true, "Beep played!"));
        const auto calls = audio->calls();
        // The microphone test ran first, so calls[0] is the recording and calls[1] the beep.
        QCOMPARE(calls.size(), size_t(2));
        QCOMPARE(calls[0].device, mic);
        QCOMPARE(calls[1].device, speaker);
        // The match functions return an empty optional when no device fits. Filling in the
        // scripted defaults, 7 and 8, must give the device that the tests used above.
        QCOMPARE(hw.match_input_device(selection).value_or(7), mic);
        QCOMPARE(hw.match_output_device(selection).value_or(8), speaker);
    }

    // The beep itself: 0.3 s of 440 Hz at 0.3, its times spread from 0 to 0.3 s inclusive.
    void beep_samples() {
        // The scan selects Headset by itself, so the speaker test can run without a select call.
        auto audio = std::make_shared<ScriptedAudioBackend>(ONE_HEADSET);
        HardwareManager hw({std::make_shared<FakeCameraBackend>(), audio});
        QCOMPARE(hw.test_speaker(), Result(true, "Beep played!"));
        const std::vector<float> beep = audio->played();
        // 0.3 s times 44100 samples per second is 13230.
        QCOMPARE(beep.size(), size_t(13230));
        float peak = 0;
        for (const float s : beep) {
            peak = std::max(peak, std::fabs(s));
        }
        // The lower bound needs samples close to the crest of the sine, which 132 periods provide.
        // The upper bound shows that the amplitude is not exceeded.
        QVERIFY(peak > 0.2999f && peak <= 0.3f);
        // The last sample sits at t = 0.3 s, 132 whole periods: back at zero.
        QVERIFY(std::fabs(beep.front()) < 1e-6f && std::fabs(beep.back()) < 1e-4f);
        // These are the samples as handed to the layer, with no server in between, so the bar is
        // far higher than the 10 used for recorded sound.
        QVERIFY(tone_ratio(beep, 44100, 440) > 1000);
    }

    // ---- The real PortAudio on the private PulseAudio server ----

    void pulse_lists_its_devices() {
        // QSKIP returns from the function it stands in, so each pulse test does this check itself,
        // before it touches the real layer.
        if (!pulse_->available()) {
            QSKIP(qPrintable(pulse_->reason()));
        }
        HardwareManager hw = real_audio();
        for (const QStringList& list : {hw.mics, hw.speakers}) {
            QVERIFY2(list.contains("pulse") && list.contains("default"),
                     qPrintable(list.join(", ")));
        }
        QVERIFY(hw.selected_mic != "No Microphone");
        QVERIFY(hw.selected_speaker != "No Speaker");
    }

    void pulse_speaker_beep_is_heard() {
        if (!pulse_->available()) {
            QSKIP(qPrintable(pulse_->reason()));
        }
        HardwareManager hw = real_audio();
        // The recording has to be running before the beep, because test_speaker() returns after it
        // was played.
        PulseServer::SpeakerRecording heard(16000);
        QCOMPARE(hw.test_speaker(), Result(true, "Beep played!"));
        // The beep was played when the test returned; the server's round trip is ~0.2 s. A
        // loaded machine may cut a piece out of it, which still leaves the tone far above
        // noise (a ratio near 1) and silence (0).
        const std::vector<float> samples = heard.take(1.5);
        QVERIFY2(tone_ratio(samples, 16000, 440) > 10,
                 qPrintable(QString::number(tone_ratio(samples, 16000, 440))));
    }

    void pulse_microphone_data() {
        QTest::addColumn<bool>("feed_tone");
        QTest::addColumn<QString>("text");
        QTest::newRow("silence") << false << "Microphone silent";
        QTest::newRow("tone") << true << "Microphone working!";
    }
    void pulse_microphone() {
        QFETCH(bool, feed_tone);
        QFETCH(QString, text);
        if (!pulse_->available()) {
            QSKIP(qPrintable(pulse_->reason()));
        }
        HardwareManager hw = real_audio();
        std::unique_ptr<Spawned> feed;
        if (feed_tone) {
            // The tone starts after the scan, so the time the scan takes does not use up its two
            // seconds. In the silence row feed stays null, and the reset below does nothing.
            feed = pulse_->play_into_mic(sine(440, 2.0, 16000), 16000);
        }
        QCOMPARE(hw.test_microphone(), Result(true, text));
        feed.reset(); // stops it
    }

    // The streams the call uses: 960-frame blocks at 16000 Hz in, a callback out.
    void pulse_input_stream_reads_blocks() {
        if (!pulse_->available()) {
            QSKIP(qPrintable(pulse_->reason()));
        }
        auto audio = media::system_devices().audio;
        const std::optional<int> device = audio->default_input_device();
        // A missing default ends the test here, before the optional is dereferenced.
        QVERIFY(device);
        auto feed = pulse_->play_into_mic(sine(440, 3.0, 16000), 16000);
        auto in = audio->open_input(*device, 16000, 960);
        QVERIFY(in->is_active());
        std::vector<float> samples;
        std::vector<float> block(960);
        // 25 blocks of 960 frames are 24000 samples, which is 1.5 s at 16000 Hz and well inside
        // the 3 s tone.
        for (int i = 0; i < 25; ++i) { // 1.5 s
            in->read(block.data(), block.size());
            // PortAudio reports stream errors as negative counts, so zero is fine here: it means
            // that no frames are waiting yet.
            QVERIFY(in->read_available() >= 0);
            samples.insert(samples.end(), block.begin(), block.end());
        }
        in->close();
        QVERIFY(!in->is_active());
        feed.reset();
        QVERIFY2(tone_ratio(samples, 16000, 440) > 10,
                 qPrintable(QString::number(tone_ratio(samples, 16000, 440))));
    }

    void pulse_output_stream_callback_is_heard() {
        if (!pulse_->available()) {
            QSKIP(qPrintable(pulse_->reason()));
        }
        auto audio = media::system_devices().audio;
        const std::optional<int> device = audio->default_output_device();
        QVERIFY(device);
        // The callback runs on the audio layer's thread while the test reads the counter, hence
        // the atomic. The callback holds its own reference, so the counter lives as long as either
        // side needs it.
        auto calls = std::make_shared<std::atomic<int>>(0);
        PulseServer::SpeakerRecording heard(16000);
        auto out = audio->open_output(
            *device, 16000, 960,
            [calls, phase = 0.0](float* samples, unsigned long frames, unsigned long) mutable {
                // phase is kept in the callback from one block to the next. Starting again at zero
                // would put a jump at each block boundary and blur the tone. The step per sample
                // is 2π · 440 / 16000, about 0.173.
                for (unsigned long i = 0; i < frames; ++i) {
                    samples[i] = static_cast<float>(0.3 * std::sin(phase));
                    phase += 2.0 * std::numbers::pi * 440.0 / 16000.0;
                }
                calls->fetch_add(1);
            });
        // The stream has to stay open while this second is recorded, so close() comes after it.
        const std::vector<float> samples = heard.take(1.0);
        out->close();
        QVERIFY(calls->load() > 0);
        QVERIFY2(tone_ratio(samples, 16000, 440) > 10,
                 qPrintable(QString::number(tone_ratio(samples, 16000, 440))));
    }

    // ---- The real layers with neither camera nor sound server ----

    void scan_without_sound_server_is_quiet() {
        // QDir::System is needed for device nodes to be listed. With a camera present, the
        // expected No Camera line would not hold.
        if (!QDir(QStringLiteral("/dev"))
                 .entryList({QStringLiteral("video*")}, QDir::System)
                 .isEmpty()) {
            QSKIP("this machine has a camera");
        }
        // A child process is used because PortAudio in this one is tied to the private server once
        // started. The files in the temporary directory go away with it at the end of the test.
        QTemporaryDir dir;
        Spawned::Io io;
        io.stdout_path = dir.filePath("out");
        io.stderr_path = dir.filePath("err");
        // No socket exists at this path, so the child finds no server even on a machine that runs
        // one.
        io.env.emplace_back("PULSE_SERVER", "unix:/nonexistent/quorvane-no-server");
        // Sanitizer builds: LSan would list the suppressions it used on standard error.
        if (qEnvironmentVariableIsSet("LSAN_OPTIONS")) {
            // Sanitizer options are separated by colons. Appending keeps those already set and
            // adds the one that quiets the list.
            io.env.emplace_back("LSAN_OPTIONS", qgetenv("LSAN_OPTIONS") + ":print_suppressions=0");
        }
        Spawned child(QCoreApplication::applicationFilePath(), {QString::fromLatin1(SCAN_CHILD)},
                      io);
        QVERIFY(child.started());
        // Waiting first makes sure that the child has finished writing before its two files are
        // read.
        QCOMPARE(child.wait(), 0);
        QFile out(io.stdout_path);
        QFile err(io.stderr_path);
        QVERIFY(out.open(QIODevice::ReadOnly) && err.open(QIODevice::ReadOnly));
        const QByteArray noise = err.readAll();
        QVERIFY2(noise.isEmpty(), noise.left(3000).constData());
        // The whole output must be this one line. The No entries, in place of mock ones, also show
        // that neither layer failed during the scan: it found nothing.
        QCOMPARE(out.readAll(),
                 QByteArray("HW: Camera: No Camera, Mic: No Microphone, Speaker: No Speaker\n"));
    }

    // Stops the server after the last test, while main() still has its application object.
    void cleanupTestCase() { pulse_.reset(); }
};

int main(int argc, char** argv) {
    isolate_environment();
    // Checked before the application and test objects exist, so the child starts no private server
    // and Qt Test never sees the argument.
    if (argc == 2 && std::strcmp(argv[1], SCAN_CHILD) == 0) {
        // The program's own start: both real layers, whatever the machine has.
        HardwareManager hw;
        // Prints the line that the parent compares. The return value is not used; the exit code
        // tells the parent that the start ran through without an uncaught exception.
        hw.initialize_devices();
        return 0;
    }
    // Created before the test object and so destroyed after it. The quiet-scan test also needs it
    // for applicationFilePath().
    QCoreApplication app(argc, argv);
    TestHardwareManager tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "test_hardware_manager.moc"
