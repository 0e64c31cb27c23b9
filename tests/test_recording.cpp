// Call recording: the peer's pictures into an AVI, its sound into a WAV, merged by the real
// ffmpeg into one MP4 (or left side by side when ffmpeg is missing or fails).

#include "base/diag.h"
#include "media/call_recording.h"
#include "media/media_payload.h"
#include "support/fake_devices.h"
#include "support/window_support.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QtTest>
#include <cmath>
#include <csignal>
#include <numbers>
#include <unistd.h>

using namespace testing_support;

namespace {

// A window in a call with the test: it holds a session key the test shares, and its record
// button is live as it is once the media run.
struct RecordingWindow {
    // Declared first and so destroyed last: the window has closed its files before the folder is
    // removed.
    QTemporaryDir root;
    QString folder;
    Quorvane w{offline_endpoints(), no_devices()};
    CryptoHandler peer;
    std::uint32_t frames = 0;

    // The default folder name holds ".avi" itself, so a merge path made by replacing the first
    // ".avi" would point into a folder that does not exist.
    explicit RecordingWindow(const QString& sub = QStringLiteral("calls.avi")) {
        folder = root.filePath(sub);
        QDir().mkpath(folder);
        w.download_directory = folder;
        // Each side derives the secret from the other's public key. Both calls are needed before
        // the window can decrypt what peer encrypts in receive().
        w.crypto->derive_shared_secret(peer.get_public_key_bytes());
        peer.derive_shared_secret(w.crypto->get_public_key_bytes());
        w.record_button->setEnabled(true);
    }

    // One MEDIA frame as the peer's sender makes it: a block of a 440 Hz tone and a picture.
    void receive(bool sound, bool picture, cv::Size size = {480, 360}) {
        QByteArray audio;
        if (sound) {
            // 960 samples at 16000 per second are 60 ms; as 4-byte floats they make the 3840 bytes
            // copied below.
            std::vector<float> block(960);
            for (std::size_t i = 0; i < block.size(); ++i) {
                // Time runs on from frame to frame, so the tone has no jump between blocks: frame
                // 1 starts at 960 / 16000 = 0.06 s.
                const double t = double(frames * 960 + i) / 16000.0;
                block[i] = float(0.5 * std::sin(2 * std::numbers::pi * 440 * t));
            }
            audio = QByteArray(reinterpret_cast<const char*>(block.data()), 3840);
        }
        QByteArray jpeg;
        if (picture) {
            cv::Mat m(size, CV_8UC3, cv::Scalar(30, 90, 160));
            // The disc moves 7 pixels per frame, so successive pictures differ. The remainder
            // keeps its centre inside the width: frame 69 gives 483 % 480 = 3.
            cv::circle(m, {int(frames * 7) % size.width, size.height / 2}, 40, {255, 255, 255},
                       cv::FILLED);
            jpeg = media::encode_picture(m);
        }
        ++frames;
        w.handle_incoming_media(peer.encrypt(media::build_media_payload(audio, jpeg)));
    }

    // Sorted by name, so the .avi comes before the .wav of the same stem and tests can index the
    // list. Hidden files are included, so that a leftover temporary file would be noticed as well.
    QStringList files() const {
        return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                                      QDir::Name);
    }
};

// A folder alone on the search path, or first on it, for as long as this lives (a failed
// check leaves the next test its path).
struct SearchPath {
    // Initialised before the constructor body runs, so it holds the path as it was before the
    // change.
    QByteArray saved = qgetenv("PATH");
    SearchPath(const QString& folder, bool alone) {
        // When alone is set, no other program can be found by name either, ffprobe and the shell
        // tools included. Otherwise the old path follows, and the folder only takes precedence.
        qputenv("PATH", QFile::encodeName(folder) + (alone ? QByteArray() : ":" + saved));
    }
    ~SearchPath() { qputenv("PATH", saved); }
};

// A stand-in ffmpeg: a shell script first on the search path.
struct FakeFfmpeg {
    // Must be declared before path, which is built from it. In the other direction, path is
    // destroyed first, so the search path is restored before the folder goes.
    QTemporaryDir bin;
    explicit FakeFfmpeg(const QByteArray& body) {
        const QString script = bin.filePath(QStringLiteral("ffmpeg"));
        QFile f(script);
        f.open(QIODevice::WriteOnly);
        f.write("#!/bin/sh\n" + body + "\n");
        f.close();
        // Without the execute bit the script would neither be found as a program nor start.
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    // As a member it is set before the constructor body writes the script; that is early enough,
    // since ffmpeg is looked up only when a merge begins.
    SearchPath path{bin.path(), false};
};

// ffprobe's view of a file: stream kinds with their codec and duration.
QJsonArray streams_of(const QString& path) {
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"),
                {"-v", "error", "-show_entries", "stream=codec_type,codec_name,duration", "-of",
                 "json", path});
    probe.waitForFinished(30000);
    return QJsonDocument::fromJson(probe.readAllStandardOutput()).object()["streams"].toArray();
}

} // namespace

// Most tests follow one path: click record, feed frames through RecordingWindow, click again, wait
// for the message box, then compare the folder's files with the box, the log and the labels. The
// merge goes on after the second click, so results are read only once the box is seen. The other
// tests check the sample conversion, the file names, the sound writer and the merge by themselves.
class TestRecording : public QObject {
    Q_OBJECT

private slots:
    // Runs before each test and each data row, so no setting carries over from one to the next.
    void init() { clear_settings(); }

    void pcm_conversion_data();
    void pcm_conversion();
    void merged_path_keeps_folders();
    void wav_is_16_bit_mono();

    void recording_merged_by_ffmpeg();
    void recording_without_ffmpeg();
    void recording_without_sound();
    void ffmpeg_that_does_not_merge_data();
    void ffmpeg_that_does_not_merge();
    void same_second_keeps_earlier_files_data();
    void same_second_keeps_earlier_files();
    void ffmpeg_that_hangs_is_ended();
    void stopping_does_not_wait_for_ffmpeg_data();
    void stopping_does_not_wait_for_ffmpeg();
    void writer_that_cannot_open_data();
    void writer_that_cannot_open();
    void closing_during_a_recording();
};

void TestRecording::pcm_conversion_data() {
    QTest::addColumn<float>("sample");
    QTest::addColumn<int>("pcm");
    QTest::newRow("1.0") << 1.0f << 32767;
    QTest::newRow("-1.0") << -1.0f << -32767;
    // The factor is 32767 and the fraction is cut off toward zero: 0.5 * 32767 = 16383.5 becomes
    // 16383, and -0.5 becomes -16383, not -16384.
    QTest::newRow("0.5") << 0.5f << 16383;
    QTest::newRow("-0.5") << -0.5f << -16383;
    QTest::newRow("0") << 0.0f << 0;
    QTest::newRow("above range") << 1.7f << 32767;
    // Only values beyond the range reach -32768: -3.0 * 32767 = -98301 is clamped there, whereas
    // -1.0 gives -32767.
    QTest::newRow("below range") << -3.0f << -32768;
    // The clamp has to come before the conversion to an integer, which is undefined for a float
    // this large.
    QTest::newRow("huge") << 1e30f << 32767;
    // NaN compares false with every bound, so a clamp alone would not catch it; it has to become
    // silence.
    QTest::newRow("not a number") << std::nanf("") << 0;
}

void TestRecording::pcm_conversion() {
    QFETCH(float, sample);
    QFETCH(int, pcm);
    QCOMPARE(int(media::to_pcm16(sample)), pcm);
}

void TestRecording::merged_path_keeps_folders() {
    // Only the ending of the file name is replaced; the folder "x.avi" stays as it is.
    QCOMPARE(media::merged_path(QStringLiteral("/home/u/x.avi/QVN_Recording_20261221_010203.avi")),
             QStringLiteral("/home/u/x.avi/QVN_Recording_20261221_010203_merged.mp4"));
    // All three names share one stem made from the time, with each part padded: 4 March 2026,
    // 5:06:07 gives 20260304_050607.
    const auto files =
        media::recording_files(QStringLiteral("/d"), QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7)));
    QCOMPARE(files.video, QStringLiteral("/d/QVN_Recording_20260304_050607.avi"));
    QCOMPARE(files.audio, QStringLiteral("/d/QVN_Recording_20260304_050607.wav"));
    QCOMPARE(files.merged, QStringLiteral("/d/QVN_Recording_20260304_050607_merged.mp4"));
}

void TestRecording::wav_is_16_bit_mono() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.wav"));
    {
        media::SoundFileWriter wav(path);
        wav.write(std::vector<float>{1.0f, -1.0f, 0.5f});
        wav.write(std::vector<float>{-0.5f, 2.0f});
        QVERIFY(wav.finish());
        // The count runs over both writes, 3 + 2 samples.
        QCOMPARE(wav.samples_received(), qint64(5));
    }
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // The whole file is the 44-byte header followed by the samples. Numbers in both are
    // little-endian, hence the explicit reads instead of casts.
    const QByteArray wav = f.readAll();
    QCOMPARE(wav.left(4), QByteArray("RIFF"));
    const auto u16 = [&](int at) {
        return qFromLittleEndian<quint16>(wav.constData() + at);
    };
    const auto u32 = [&](int at) {
        return qFromLittleEndian<quint32>(wav.constData() + at);
    };
    QCOMPARE(u16(20), quint16(1));  // PCM
    QCOMPARE(u16(22), quint16(1));  // mono
    QCOMPARE(u32(24), 16000u);      // rate
    QCOMPARE(u16(34), quint16(16)); // bits
    // 5 samples of 2 bytes each. The size is known only at the end, so the header has to be
    // completed by finish().
    QCOMPARE(u32(40), 10u);         // data bytes, in the header once finished
    const QByteArray data = wav.right(10);
    // The last sample, 2.0, was above the range and is clamped to 32767.
    const std::vector<int> expected{32767, -32767, 16383, -16383, 32767};
    for (int i = 0; i < 5; ++i) {
        QCOMPARE(int(qFromLittleEndian<qint16>(data.constData() + 2 * i)), expected[i]);
    }
    // A path that cannot be opened does not throw. write() still counts the sample it got, and the
    // failure shows in finish() and error(), so a caller has to look there.
    media::SoundFileWriter nowhere(dir.filePath(QStringLiteral("no/such/a.wav")));
    nowhere.write(std::vector<float>{0.0f});
    QVERIFY(!nowhere.finish());
    QVERIFY(!nowhere.error().isEmpty());
    QCOMPARE(nowhere.samples_received(), qint64(1));
}

void TestRecording::recording_merged_by_ffmpeg() {
    if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty()) {
        QSKIP("ffmpeg is not installed");
    }
    RecordingWindow r; // in a folder whose name holds ".avi"
    diag::Capture log;
    QTest::mouseClick(r.w.record_button, Qt::LeftButton);
    QVERIFY(r.w.is_recording);
    QCOMPARE(r.w.record_button->text(), QStringLiteral("⏹️ Stop Recording"));
    QCOMPARE(r.w.record_button->styleSheet(), QStringLiteral("background-color: red;"));
    QCOMPARE(r.w.status_label->text(), QStringLiteral("Status: 🔴 Recording..."));
    // The picture size changes with every frame, between 480x360 and 640x480; the video must still
    // come to its full length.
    for (int i = 0; i < 45; ++i) {
        r.receive(true, true, i % 2 ? cv::Size(640, 480) : cv::Size(480, 360));
    }
    // Has to exist before the click that stops the recording, since the box opens while the test
    // waits in the event loop.
    MessageBoxCatcher box;
    QTest::mouseClick(r.w.record_button, Qt::LeftButton);
    QTRY_VERIFY(box.seen);
    QVERIFY(!r.w.is_recording);
    QCOMPARE(r.w.record_button->text(), QStringLiteral("⏺️ Record"));
    QVERIFY(r.w.record_button->styleSheet().isEmpty());
    QCOMPARE(r.w.status_label->text(), QStringLiteral("Status: ✅ Recording saved"));

    const QStringList files = r.files();
    // After a good merge the single MP4 is all that is left; the AVI and WAV it was made from are
    // gone.
    QCOMPARE(files.size(), 1);
    QVERIFY2(files[0].startsWith("QVN_Recording_") && files[0].endsWith("_merged.mp4"),
             qPrintable(files[0]));
    const QString merged = r.folder + "/" + files[0];
    QVERIFY(log.contains("✓ Merged video+audio to " + merged));
    QCOMPARE(box.title, QStringLiteral("Recording Saved"));
    QCOMPARE(box.text,
             QStringLiteral("Recording saved:\n\n%1\n\nSize: %2 MB\nLocation: %3")
                 .arg(files[0], QString::number(QFileInfo(merged).size() / 1048576.0, 'f', 1),
                      r.folder));

    // Keyed by kind, so the checks do not depend on the order of the streams in the file.
    QMap<QString, QJsonObject> streams;
    for (const QJsonValue& s : streams_of(merged)) {
        streams[s["codec_type"].toString()] = s.toObject();
    }
    QVERIFY2(streams.contains("video") && streams.contains("audio"), "two streams");
    QCOMPARE(streams["audio"]["codec_name"].toString(), QStringLiteral("aac"));
    // 45 pictures at 15 per second; 45 blocks of 60 ms of sound.
    QVERIFY(std::abs(streams["video"]["duration"].toString().toDouble() - 3.0) < 0.15);
    // 45 / 15 = 3.0 s of pictures and 45 * 0.06 = 2.7 s of sound: each stream keeps its own
    // length. The tolerance leaves room for the encoder working in whole frames.
    QVERIFY(std::abs(streams["audio"]["duration"].toString().toDouble() - 2.7) < 0.15);
}

void TestRecording::recording_without_ffmpeg() {
    RecordingWindow r(QStringLiteral("plain"));
    QTemporaryDir empty_bin;
    // An empty folder is the entire search path, so ffmpeg cannot be found even on a machine that
    // has it.
    const SearchPath no_ffmpeg(empty_bin.path(), true);
    diag::Capture log;
    QTest::mouseClick(r.w.record_button, Qt::LeftButton);
    const QString wav_path = r.w.audio_recording_filename;
    for (int block = 1; block <= 20; ++block) {
        r.receive(true, true);
        // The sound is on disk as it arrives, not held until the stop.
        QCOMPARE(QFileInfo(wav_path).size(), 44 + block * 960 * 2);
    }
    // The box names where the files are, not a folder chosen since.
    r.w.download_directory = r.root.path();
    MessageBoxCatcher box;
    QTest::mouseClick(r.w.record_button, Qt::LeftButton);
    QTRY_VERIFY(box.seen);

    const QStringList files = r.files();
    QCOMPARE(files.size(), 2);
    QVERIFY(files[0].endsWith(".avi") && files[1].endsWith(".wav"));
    // Cutting four characters removes ".avi" and ".wav"; the stems left must be equal.
    QCOMPARE(files[0].chopped(4), files[1].chopped(4)); // one time stamp
    QCOMPARE(r.folder + "/" + files[1], wav_path);
    QVERIFY(log.contains(QStringLiteral("⚠ ffmpeg not found, kept separate files")));
    QVERIFY(log.contains("✓ Audio saved to " + r.folder + "/" + files[1]));
    // Sizes are in units of 1048576 bytes. The total is rounded from the exact sum, not from the
    // rounded parts: two files of 0.04 MB show as 0.0 each but as 0.1 together.
    const double video = QFileInfo(r.folder + "/" + files[0]).size() / 1048576.0;
    const double audio = QFileInfo(r.folder + "/" + files[1]).size() / 1048576.0;
    QCOMPARE(QFileInfo(r.folder + "/" + files[1]).size(), 44 + 20 * 960 * 2);
    QCOMPARE(box.text,
             QStringLiteral("Recording saved:\n\nVideo: %1 (%2 MB)\nAudio: %3 (%4 MB)\n\nTotal: %5 "
                            "MB\n\nLocation: %6\n\nNote: ffmpeg not available for merging. Use a "
                            "video editor to combine files.")
                 .arg(files[0], QString::number(video, 'f', 1), files[1],
                      QString::number(audio, 'f', 1), QString::number(video + audio, 'f', 1),
                      r.folder));
}

void TestRecording::recording_without_sound() {
    RecordingWindow r(QStringLiteral("quiet"));
    QTest::mouseClick(r.w.record_button, Qt::LeftButton);
    for (int i = 0; i < 10; ++i) {
        // Pictures only: the audio part of each frame is empty, so there is nothing to merge at
        // the stop.
        r.receive(false, true);
    }
    r.w.download_directory = r.root.path();
    MessageBoxCatcher box;
    QTest::mouseClick(r.w.record_button, Qt::LeftButton);
    QTRY_VERIFY(box.seen);
    const QStringList files = r.files();
    QCOMPARE(files.size(), 1); // and no empty sound file
    QVERIFY(files[0].endsWith(".avi"));
    // A recording without sound uses the single-file text with "Size:", and has no note about
    // ffmpeg although no merge took place.
    QVERIFY(box.text.startsWith("Recording saved:\n\n" + files[0] + "\n\nSize: "));
    QVERIFY2(box.text.endsWith("\nLocation: " + r.folder), qPrintable(box.text));
    // The picture file is a real 15 fps AVI of 480x360 frames.
    const QJsonArray streams = streams_of(r.folder + "/" + files[0]);
    QCOMPARE(streams.size(), 1);
    QCOMPARE(streams[0]["codec_type"].toString(), QStringLiteral("video"));
}

void TestRecording::ffmpeg_that_does_not_merge_data() {
    // The last lines of the fake script. They decide what it leaves at the output path, its
    // twelfth argument, and how it exits. The braces in ${12} are needed, as the shell reads $12
    // as $1 followed by a 2.
    QTest::addColumn<QByteArray>("ending");
    QTest::addColumn<QString>("log_line");
    QTest::addColumn<QString>("note");
    const QString advice = QStringLiteral(" Use a video editor to combine files.");
    // Leaves a partial output behind before failing; the test expects it to be removed.
    QTest::newRow("exit code 3") << QByteArray("echo partial > \"${12}\"\nexit 3")
                                 << "⚠ ffmpeg merge failed, kept separate files"
                                 << "Note: ffmpeg failed with code 3." + advice;
    // Exit code 0 alone does not count as success: the merged file must exist and must not be
    // empty, or the inputs would be deleted with nothing to replace them.
    const QString none = QStringLiteral("ffmpeg exited with code 0 but wrote no merged file");
    QTest::newRow("exit 0, no merged file")
        << QByteArray("exit 0") << "⚠ Merge error: " + none + ", kept separate files"
        << "Note: merging failed: " + none + "." + advice;
    const QString empty = QStringLiteral("ffmpeg exited with code 0 but the merged file is empty");
    QTest::newRow("exit 0, empty merged file")
        << QByteArray(": > \"${12}\"\nexit 0")
        << "⚠ Merge error: " + empty + ", kept separate files"
        << "Note: merging failed: " + empty + "." + advice;
}

void TestRecording::ffmpeg_that_does_not_merge() {
    QFETCH(QByteArray, ending);
    QFETCH(QString, log_line);
    QFETCH(QString, note);
    RecordingWindow r(QStringLiteral("failing"));
    // Also records what it was given: the exact arguments, and an empty standard input.
    FakeFfmpeg ffmpeg("printf '%s\\n' \"$@\" > \"" +
                      QFile::encodeName(r.root.filePath(QStringLiteral("args"))) + "\"\n" +
                      "wc -c > \"" + QFile::encodeName(r.root.filePath(QStringLiteral("stdin"))) +
                      "\"\n" + ending);
    diag::Capture log;
    QTest::mouseClick(r.w.record_button, Qt::LeftButton);
    r.receive(true, true);
    MessageBoxCatcher box;
    QTest::mouseClick(r.w.record_button, Qt::LeftButton);
    QTRY_VERIFY(box.seen);
    QVERIFY2(log.contains(log_line), qPrintable(log.lines().join('\n')));
    // Both inputs stay, whole: they are the only copy of the recording.
    const QString avi = r.w.recording_filename;
    const QString wav = r.w.audio_recording_filename;
    // The comparison is exact: both inputs are there and no merged file is, neither partial nor
    // empty.
    QCOMPARE(r.files(), (QStringList{QFileInfo(avi).fileName(), QFileInfo(wav).fileName()}));
    QVERIFY(QFileInfo(avi).size() > 0);
    // One block: 44 + 1920 = 1964 bytes, nothing cut off by the failed merge.
    QCOMPARE(QFileInfo(wav).size(), 44 + 960 * 2);
    QVERIFY2(box.text.startsWith("Recording saved:\n\nVideo: " + QFileInfo(avi).fileName()),
             qPrintable(box.text));
    QVERIFY2(box.text.endsWith("\n\nLocation: " + r.folder + "\n\n" + note), qPrintable(box.text));

    QFile args(r.root.filePath(QStringLiteral("args")));
    QVERIFY(args.open(QIODevice::ReadOnly));
    // "-n": ffmpeg never replaces a file that is already there.
    QCOMPARE(QString::fromLocal8Bit(args.readAll()).split('\n', Qt::SkipEmptyParts),
             (QStringList{"-n", "-i", avi, "-i", wav, "-c:v", "copy", "-c:a", "aac", "-strict",
                          "experimental", media::merged_path(avi)}));
    QFile stdin_bytes(r.root.filePath(QStringLiteral("stdin")));
    QVERIFY(stdin_bytes.open(QIODevice::ReadOnly));
    // Trimmed, since wc ends its count with a newline and may pad it with blanks.
    QCOMPARE(stdin_bytes.readAll().trimmed(), QByteArray("0"));
}

void TestRecording::same_second_keeps_earlier_files_data() {
    // One name taken out of the three is enough to make the new recording choose another stem.
    QTest::addColumn<QString>("ending");
    QTest::newRow("picture file there") << ".avi";
    QTest::newRow("sound file there") << ".wav";
    QTest::newRow("merged file there") << "_merged.mp4";
}

void TestRecording::same_second_keeps_earlier_files() {
    QFETCH(QString, ending);
    if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty()) {
        QSKIP("ffmpeg is not installed");
    }
    RecordingWindow r(QStringLiteral("again"));
    // One file of an earlier recording under each stamp the new one may get.
    const QDateTime now = QDateTime::currentDateTime();
    QStringList earlier;
    // Stamps count whole seconds, and the click may come a little after now was read. Covering
    // this second and the next two makes a clash certain unless the test stalls for longer.
    for (int s = 0; s < 3; ++s) {
        const QString stem =
            "QVN_Recording_" + now.addSecs(s).toString(QStringLiteral("yyyyMMdd_HHmmss"));
        QFile f(r.folder + "/" + stem + ending);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("earlier");
        earlier << f.fileName();
    }
    QTest::mouseClick(r.w.record_button, Qt::LeftButton);
    QVERIFY(r.w.is_recording);
    const QString stem = QFileInfo(r.w.recording_filename).completeBaseName();
    // The suffix goes to the stem and not to the single file in the way, so picture, sound and
    // merged file keep matching names even when only one of them was taken.
    QVERIFY2(stem.endsWith("_1"), qPrintable(stem));
    QCOMPARE(QFileInfo(r.w.audio_recording_filename).completeBaseName(), stem);
    for (int i = 0; i < 15; ++i) {
        r.receive(true, true);
    }
    MessageBoxCatcher box;
    QTest::mouseClick(r.w.record_button, Qt::LeftButton);
    QTRY_VERIFY(box.seen);
    for (const QString& path : earlier) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // The old content shows that the file was not opened for writing, even briefly.
        QCOMPARE(f.readAll(), QByteArray("earlier"));
    }
    QStringList files = r.files();
    for (const QString& path : earlier) {
        files.removeOne(QFileInfo(path).fileName());
    }
    // The inputs of the new recording are gone and its merged file carries the suffix, as in
    // "..._1_merged.mp4".
    QCOMPARE(files, QStringList{stem + "_merged.mp4"});
    QVERIFY2(box.text.startsWith("Recording saved:\n\n" + files[0] + "\n"), qPrintable(box.text));
}

void TestRecording::ffmpeg_that_hangs_is_ended() {
    QTemporaryDir dir;
    // It writes part of its output, then hangs.
    FakeFfmpeg ffmpeg("echo $$ > \"" + QFile::encodeName(dir.filePath(QStringLiteral("pid"))) +
                      "\"\necho partial > \"${12}\"\nexec sleep 60");
    const QString avi = dir.filePath(QStringLiteral("a.avi"));
    const QString wav = dir.filePath(QStringLiteral("a.wav"));
    // Empty files are enough, as the fake never reads its inputs. Each is closed again when the
    // temporary QFile goes at the end of the statement.
    QFile(avi).open(QIODevice::WriteOnly);
    QFile(wav).open(QIODevice::WriteOnly);
    // The limit is 500 ms here, far below the 60 s sleep, so only the time limit can end this
    // merge.
    media::RecordingMerge merge(media::recording_set(avi), std::chrono::milliseconds(500));
    std::optional<media::MergeResult> result;
    QObject::connect(&merge, &media::RecordingMerge::done,
                     [&result](const media::MergeResult& r) { result = r; });
    merge.start();
    QTRY_VERIFY(result);
    QCOMPARE(int(result->outcome), int(media::MergeOutcome::timed_out));
    QVERIFY2(result->error.contains("did not finish"), qPrintable(result->error));
    QCOMPARE(media::merge_note(*result),
             QStringLiteral("Note: ffmpeg ran out of time. Use a video editor to combine files."));
    QFile pid_file(dir.filePath(QStringLiteral("pid")));
    QVERIFY(pid_file.open(QIODevice::ReadOnly));
    const pid_t pid = pid_file.readAll().trimmed().toInt();
    QVERIFY(pid > 0);
    // Signal 0 delivers nothing and only asks whether the process exists. A process that has ended
    // but has not been waited for still exists in this sense, so the merge has to reap it as well.
    QVERIFY(::kill(pid, 0) != 0); // the process was ended, not left behind
    QVERIFY(QFile::exists(avi) && QFile::exists(wav));
    QVERIFY(!QFile::exists(media::merged_path(avi))); // no half-written merge left
}

void TestRecording::stopping_does_not_wait_for_ffmpeg_data() {
    QTest::addColumn<bool>("close_meanwhile");
    QTest::newRow("ffmpeg finishes") << false;
    QTest::newRow("window closes meanwhile") << true;
}

void TestRecording::stopping_does_not_wait_for_ffmpeg() {
    QFETCH(bool, close_meanwhile);
    RecordingWindow r(QStringLiteral("waiting"));
    const QString pid_path = r.root.filePath(QStringLiteral("pid"));
    const QString go = r.root.filePath(QStringLiteral("go"));
    // It writes part of its output, then waits for the test's word.
    FakeFfmpeg ffmpeg("echo $$ > \"" + QFile::encodeName(pid_path) +
                      "\"\necho partial > \"${12}\"\nwhile [ ! -e \"" + QFile::encodeName(go) +
                      "\" ]; do sleep 0.02; done\necho merged > \"${12}\"");
    QTest::mouseClick(r.w.record_button, Qt::LeftButton);
    r.receive(true, true);
    const QString avi = r.w.recording_filename;
    const QString wav = r.w.audio_recording_filename;
    MessageBoxCatcher box;
    QTest::mouseClick(r.w.record_button, Qt::LeftButton);
    // The click is over while ffmpeg still runs.
    QTRY_VERIFY(QFileInfo(pid_path).size() > 0);
    QVERIFY(!box.seen);
    QVERIFY(!r.w.is_recording);
    // The label between the stop and the end of the merge; the box and the final text come only
    // once ffmpeg is done.
    QCOMPARE(r.w.status_label->text(), QStringLiteral("Status: ⏳ Saving recording..."));
    QFile pid_file(pid_path);
    QVERIFY(pid_file.open(QIODevice::ReadOnly));
    const pid_t pid = pid_file.readAll().trimmed().toInt();
    QVERIFY(pid > 0 && ::kill(pid, 0) == 0);

    if (close_meanwhile) {
        r.w.close();
        // Checked with no turn of the event loop in between: close() itself must end the process
        // and wait for it.
        QVERIFY(::kill(pid, 0) != 0); // ended, not left behind
        // Delivers whatever the ended merge may still have queued, so that a late box would open
        // now and be seen.
        QCoreApplication::processEvents();
        QVERIFY(!box.seen);
        // The inputs stay; the partial output goes.
        QCOMPARE(r.files(), (QStringList{QFileInfo(avi).fileName(), QFileInfo(wav).fileName()}));
        return;
    }
    // Creating this file is the word the script's loop waits for.
    QFile(go).open(QIODevice::WriteOnly);
    QTRY_VERIFY(box.seen);
    QCOMPARE(r.w.status_label->text(), QStringLiteral("Status: ✅ Recording saved"));
    const QString merged = QFileInfo(media::merged_path(avi)).fileName();
    QCOMPARE(r.files(), QStringList{merged});
    QVERIFY2(box.text.startsWith("Recording saved:\n\n" + merged + "\n"), qPrintable(box.text));
}

void TestRecording::writer_that_cannot_open_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("missing folder") << "missing";
    QTest::newRow("a file, not a folder") << "file";
    if (::geteuid() != 0) { // root writes anywhere
        QTest::newRow("read-only folder") << "read-only";
    }
}

void TestRecording::writer_that_cannot_open() {
    QFETCH(QString, kind);
    RecordingWindow r(QStringLiteral("here"));
    if (kind == "missing") {
        r.w.download_directory = r.root.filePath(QStringLiteral("gone/away"));
    } else if (kind == "file") {
        // An ordinary file is given as the folder, so no path below it can be created.
        QFile(r.root.filePath(QStringLiteral("plain"))).open(QIODevice::WriteOnly);
        r.w.download_directory = r.root.filePath(QStringLiteral("plain"));
    } else {
        // The folder can still be entered and listed, but no file can be created in it.
        QFile::setPermissions(r.folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    }
    QTest::mouseClick(r.w.record_button, Qt::LeftButton);
    // The click has already checked the button, so a failed start has to uncheck it again;
    // otherwise the next click would count as a stop.
    QVERIFY(!r.w.record_button->isChecked());
    QVERIFY(!r.w.is_recording);
    QVERIFY(!r.w.video_writer);
    QCOMPARE(r.w.record_button->text(), QStringLiteral("⏺️ Record"));
    QCOMPARE(r.w.status_label->text(), QStringLiteral("Status: ❌ Failed to start recording"));
    r.receive(true, true); // nothing is collected either
    // The sound side must not start by itself when the picture file could not be opened: a frame
    // that arrives now leaves no writer behind.
    QVERIFY(!r.w.audio_recording);
    // Gives the folder back its write permission, without which a folder with files in it could
    // not be emptied.
    QFile::setPermissions(r.folder,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

void TestRecording::closing_during_a_recording() {
    RecordingWindow r(QStringLiteral("closing"));
    QTest::mouseClick(r.w.record_button, Qt::LeftButton);
    for (int i = 0; i < 10; ++i) {
        r.receive(true, true);
    }
    // 10 blocks of 960 samples, 9600 in all: sound did arrive before the window closes.
    QVERIFY(r.w.audio_recording && r.w.audio_recording->samples_received() == 10 * 960);
    r.w.close();
    // Both writers are released within close() itself, so their files are complete when the folder
    // is read next.
    QVERIFY(!r.w.is_recording && !r.w.video_writer && !r.w.audio_recording);
    const QStringList files = r.files();
    // Only the picture file stays, although sound had come in: closing starts no merge that leaves
    // a file, and the sound file is not kept.
    QCOMPARE(files.size(), 1);
    QVERIFY(files[0].endsWith(".avi"));
    QCOMPARE(streams_of(r.folder + "/" + files[0]).size(), 1); // closed, readable
}

QUORVANE_TEST_MAIN(TestRecording, QApplication)
#include "test_recording.moc"
