// Figures for call recording, each on this machine's real code paths:
//   1. the receiving GUI thread's cost per picture at 15 fps: the resize of a 640x480
//      picture and the XVID write, timed on the OpenCV calls as handle_incoming_media makes
//      them, then the whole handle_incoming_media with recording on and off;
//   2. stopping a long recording: 27000 pictures and 30000 sound blocks (30 minutes)
//      written, then toggle_recording(false): how long the call holds the GUI thread, and
//      the way to the "Recording Saved" box split into the writer's close with the WAV's
//      close, the ffmpeg merge (run beside the event loop) and the rest. A merge that hits
//      its time limit is run again by hand.
// Prints the figures; asserts nothing. The merge needs ffmpeg on the search path.
//
//   quorvane_bench_recording [frames] [stop [MINUTES]]      (default: both, 30 minutes)
//
// QUORVANE_BENCH_SHORT=1: 45 pictures per step and a 6-second recording, for CI. Exits 1
// when a step could not do its work (no writer, no recording, no merge with ffmpeg there).

#include "app/quorvane.h"
#include "base/allocator.h"
#include "base/diag.h"
#include "bench/bench_short.h"
#include "media/call_recording.h"
#include "media/media_payload.h"
#include "support/stats.h"
#include "support/window_support.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <numbers>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace testing_support;

namespace {

constexpr double MB = 1048576.0;
// A minute at 15 fps; three seconds in the short run.
const int MINUTE_OF_FRAMES = bench_support::full_or_short(900, 45);
// The synthetic person's path repeats every ten seconds, so a pool of that many pictures
// plays as a seamless loop.
constexpr int POOL = 150;

// Other programs' load shows in every figure here; printed beside them.
QString load_average() {
    QFile f(QStringLiteral("/proc/loadavg"));
    if (!f.open(QIODevice::ReadOnly)) {
        return QStringLiteral("?");
    }
    return QString::fromLatin1(f.readAll()).section(QLatin1Char(' '), 0, 2);
}

double size_mb(const QString& path) {
    return static_cast<double>(QFileInfo(path).size()) / MB;
}

// What a webcam gives a peer that sends JPEG at quality 50: a lit room (gradients, soft
// shapes), a person who moves, sensor noise, and the JPEG's own artefacts. A flat test card
// would leave the codec almost nothing to do.
class CameraScene {
public:
    explicit CameraScene(cv::Size size) : size_(size) {
        cv::Mat room(size, CV_8UC3);
        for (int y = 0; y < room.rows; ++y) {
            auto* row = room.ptr<cv::Vec3b>(y);
            for (int x = 0; x < room.cols; ++x) {
                const double light =
                    0.55 + 0.35 * std::sin(x * 6.0 / size.width) * std::cos(y * 4.0 / size.height);
                row[x] = cv::Vec3b(static_cast<uchar>(50 + 90 * light),
                                   static_cast<uchar>(60 + 110 * light),
                                   static_cast<uchar>(70 + 130 * light));
            }
        }
        const auto at = [&](double fx, double fy) {
            return cv::Point(static_cast<int>(fx * size.width), static_cast<int>(fy * size.height));
        };
        cv::rectangle(room, at(0.05, 0.08), at(0.30, 0.50), {210, 220, 230}, cv::FILLED); // window
        for (int shelf = 0; shelf < 4; ++shelf) {
            const double top = 0.15 + shelf * 0.17;
            cv::rectangle(room, at(0.72, top), at(0.97, top + 0.12),
                          {40.0 + 30 * shelf, 70.0 + 15 * shelf, 120.0 - 20 * shelf}, cv::FILLED);
        }
        cv::GaussianBlur(room, room_, {0, 0}, 2.5);
        noise_rng_ = cv::RNG(20240611);
    }

    // Picture n of the loop, as the sender's camera would have taken it.
    cv::Mat taken(int n) {
        const double phase = 2 * std::numbers::pi * (n % POOL) / POOL;
        cv::Mat m;
        room_.convertTo(m, -1, 1.0 + 0.03 * std::sin(phase * 3)); // the camera's exposure drifts
        const double w = size_.width;
        const double h = size_.height;
        const cv::Point head(static_cast<int>(w * (0.48 + 0.12 * std::sin(phase))),
                             static_cast<int>(h * (0.38 + 0.04 * std::sin(phase * 2))));
        cv::ellipse(m, {head.x, head.y + static_cast<int>(h * 0.42)},
                    {static_cast<int>(w * 0.20), static_cast<int>(h * 0.25)}, 0, 0, 360,
                    {70, 50, 110}, cv::FILLED, cv::LINE_AA); // shoulders
        cv::ellipse(m, head, {static_cast<int>(w * 0.08), static_cast<int>(h * 0.14)},
                    8 * std::sin(phase), 0, 360, {120, 150, 200}, cv::FILLED, cv::LINE_AA);
        cv::circle(m,
                   {static_cast<int>(w * (0.30 + 0.15 * std::sin(phase * 4))),
                    static_cast<int>(h * (0.70 + 0.10 * std::cos(phase * 4)))},
                   static_cast<int>(w * 0.04), {110, 140, 190}, cv::FILLED, cv::LINE_AA); // hand
        cv::GaussianBlur(m, m, {0, 0}, 1.0);
        add_sensor_noise(m, noise_rng_, 6);
        return m;
    }

private:
    cv::Size size_;
    cv::Mat room_;
    cv::RNG noise_rng_;
};

// The JPEGs a peer would send, one loop of them.
std::vector<QByteArray> jpeg_loop(cv::Size size) {
    CameraScene scene(size);
    std::vector<QByteArray> jpegs;
    for (int i = 0; i < POOL; ++i) {
        jpegs.push_back(media::encode_picture(scene.taken(i)));
    }
    return jpegs;
}

double median_kb(const std::vector<QByteArray>& jpegs) {
    std::vector<double> kb;
    for (const QByteArray& j : jpegs) {
        kb.push_back(static_cast<double>(j.size()) / 1024.0);
    }
    return summarise(kb).median;
}

// 60 ms of something like a voice: a low fundamental with harmonics, syllable by syllable,
// over a little room noise.
std::vector<float> voice_block(int index, cv::RNG& rng) {
    std::vector<float> s(media::AUDIO_BLOCK_FRAMES);
    for (std::size_t k = 0; k < s.size(); ++k) {
        const double t =
            static_cast<double>(index * media::AUDIO_BLOCK_FRAMES + static_cast<int>(k)) /
            media::AUDIO_SAMPLE_RATE;
        const double syllable = std::max(0.0, std::sin(2 * std::numbers::pi * 3.1 * t));
        const double f0 = 120 + 25 * std::sin(2 * std::numbers::pi * 0.7 * t);
        double v = 0;
        for (int harmonic = 1; harmonic <= 6; ++harmonic) {
            v += std::sin(2 * std::numbers::pi * f0 * harmonic * t) / harmonic;
        }
        s[k] = static_cast<float>(0.15 * syllable * v + rng.gaussian(0.01));
    }
    return s;
}

QByteArray as_bytes(const std::vector<float>& block) {
    return QByteArray(reinterpret_cast<const char*>(block.data()),
                      static_cast<qsizetype>(block.size() * sizeof(float)));
}

// The time the "Recording Saved" box showed and the time its event loop first ran (the box
// active and modal), then closes it from a timer so no wait for a click is counted.
class BoxWatcher : public QObject {
public:
    BoxWatcher() { qApp->installEventFilter(this); }
    ~BoxWatcher() override { qApp->removeEventFilter(this); }

    std::optional<Clock::time_point> shown_at;
    std::optional<Clock::time_point> active_at;
    bool was_active_modal = false;
    QString title;
    QString text;

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() == QEvent::Show && !shown_at) {
            if (auto* box = qobject_cast<QMessageBox*>(object)) {
                shown_at = Clock::now();
                title = box->windowTitle();
                text = box->text();
                QTimer::singleShot(0, box, [this, box] {
                    active_at = Clock::now();
                    was_active_modal = QApplication::activeModalWidget() == box;
                    box->done(QMessageBox::Ok);
                });
            }
        }
        return QObject::eventFilter(object, event);
    }
};

// diag lines carry no time: a thread watching a capture gives each its moment (to within
// about 0.1 ms), without touching the code that writes them.
class LineClock {
public:
    LineClock() : thread_([this] { watch(); }) {}
    ~LineClock() {
        stop_ = true;
        thread_.join();
    }

    // The moment of the first line that starts with prefix.
    std::optional<Clock::time_point> first(const QString& prefix) const {
        std::lock_guard l(mutex_);
        for (const auto& [line, at] : stamped_) {
            if (line.startsWith(prefix)) {
                return at;
            }
        }
        return std::nullopt;
    }
    QStringList lines() const { return capture_.lines(); }

private:
    void watch() {
        qsizetype seen = 0;
        while (!stop_) {
            const QStringList now = capture_.lines();
            const Clock::time_point at = Clock::now();
            if (now.size() > seen) {
                std::lock_guard l(mutex_);
                for (qsizetype i = seen; i < now.size(); ++i) {
                    stamped_.emplace_back(now[i], at);
                }
                seen = now.size();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }

    diag::Capture capture_;
    mutable std::mutex mutex_;
    std::vector<std::pair<QString, Clock::time_point>> stamped_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct StopTimes {
    double total_ms = 0; // the call until the box showed
    std::optional<double> close_and_wav_ms;
    std::optional<double> merge_ms;
    std::optional<double> to_box_ms;
    std::optional<double> box_active_ms;
    double returned_ms = 0;
    QString box_title;
    QString box_text;
    QStringList lines;
    bool box_seen = false;
};

// toggle_recording(false) with its steps timed by the log lines it writes.
StopTimes timed_stop(Quorvane& w) {
    StopTimes t;
    LineClock log;
    BoxWatcher box;
    const auto start = Clock::now();
    w.toggle_recording(false);
    const auto returned = Clock::now();
    // The merge ends in the event loop; the box follows it.
    const auto give_up = returned + media::MERGE_TIMEOUT + std::chrono::seconds(10);
    while (!box.shown_at && Clock::now() < give_up) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // Let the watcher see the last lines.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto saved = log.first(QStringLiteral("✓ Audio saved to"));
    std::optional<Clock::time_point> merge_end;
    for (const char* prefix : {"✓ Merged", "⚠"}) {
        if (!merge_end) {
            merge_end = log.first(QString::fromUtf8(prefix));
        }
    }
    t.returned_ms = ms_between(start, returned);
    t.box_seen = box.shown_at.has_value();
    const Clock::time_point end = box.shown_at.value_or(returned);
    t.total_ms = ms_between(start, end);
    if (saved) {
        t.close_and_wav_ms = ms_between(start, *saved);
        if (merge_end) {
            t.merge_ms = ms_between(*saved, *merge_end);
            // The watcher stamps a line up to ~0.1 ms late, the box's own stamp is exact.
            t.to_box_ms = std::max(0.0, ms_between(*merge_end, end));
        }
    }
    if (box.active_at) {
        t.box_active_ms = ms_between(start, *box.active_at);
    }
    t.box_title = box.title;
    t.box_text = box.text;
    t.lines = log.lines();
    return t;
}

void print_stop(const StopTimes& t) {
    const auto opt = [](const std::optional<double>& v) {
        return v ? QString::number(*v / 1000.0, 'f', 3) + QStringLiteral(" s")
                 : QStringLiteral("(no log line)");
    };
    std::printf("    writer close + WAV close   %s\n", qPrintable(opt(t.close_and_wav_ms)));
    std::printf("    ffmpeg merge               %s\n", qPrintable(opt(t.merge_ms)));
    std::printf("    message until box shows    %s\n", qPrintable(opt(t.to_box_ms)));
    std::printf("    GUI thread held (call)     %.3f s\n", t.returned_ms / 1000.0);
    std::printf("    TOTAL, call to box shown   %.3f s%s\n", t.total_ms / 1000.0,
                t.box_seen ? "" : "  (NO BOX SHOWN: time to return)");
    if (t.box_active_ms) {
        std::printf("    (box's event loop running and modal-active at %.3f s: %s)\n",
                    *t.box_active_ms / 1000.0, t.box_title.isEmpty() ? "?" : "ok");
    }
}

// ---------------------------------------------------------------------------------------
// 1. The GUI thread's cost per picture while recording.

void bench_frames(const QString& folder) {
    std::printf("\n== 1. GUI-thread cost per picture of recording (15 fps, 480x360 XVID) ==\n");
    const cv::Size camera(640, 480);
    const cv::Size recorded(media::VIDEO_WIDTH, media::VIDEO_HEIGHT);
    const std::vector<QByteArray> jpegs = jpeg_loop(camera);
    std::printf("  incoming pictures %dx%d, JPEG q%d median %.1f KB, %d-picture loop\n",
                camera.width, camera.height, media::JPEG_QUALITY, median_kb(jpegs), POOL);

    // a) The two OpenCV calls alone, as the handler makes them, into a real AVI.
    {
        const QString path = QDir(folder).filePath(QStringLiteral("direct.avi"));
        // The back-end and settings toggle_recording opens its writer with.
        cv::VideoWriter writer(QFile::encodeName(path).toStdString(), cv::CAP_FFMPEG,
                               cv::VideoWriter::fourcc('X', 'V', 'I', 'D'), media::RECORDING_FPS,
                               recorded, true);
        if (!writer.isOpened()) {
            bench_support::note_failure("cannot open an XVID writer: part skipped");
            return;
        }
        const std::string writer_backend = writer.getBackendName();
        std::vector<double> resize_ms, write_ms, both_ms;
        for (int i = 0; i < MINUTE_OF_FRAMES; ++i) {
            // Decoded just before, as in the handler, so the picture is as warm in the caches.
            const cv::Mat picture =
                media::decode_picture(jpegs[static_cast<std::size_t>(i % POOL)]);
            const auto t0 = Clock::now();
            cv::Mat resized;
            cv::resize(picture, resized, recorded);
            const auto t1 = Clock::now();
            writer.write(resized);
            const auto t2 = Clock::now();
            resize_ms.push_back(ms_between(t0, t1));
            write_ms.push_back(ms_between(t1, t2));
            both_ms.push_back(ms_between(t0, t2));
        }
        const auto r0 = Clock::now();
        writer.release();
        const double release_ms = ms_between(r0, Clock::now());
        std::printf("  a) OpenCV calls alone, %d pictures (one minute), writer back-end %s:\n",
                    MINUTE_OF_FRAMES, writer_backend.c_str());
        print_ms("cv::resize 640x480 -> 480x360", resize_ms);
        print_ms("VideoWriter::write", write_ms);
        print_ms("resize + write", both_ms);
        std::printf("     first picture %.3f ms; release %.1f ms; AVI %.2f MB (%.0f kbit/s)\n",
                    both_ms.front(), release_ms, size_mb(path),
                    size_mb(path) * MB * 8 / 1000 / (MINUTE_OF_FRAMES / media::RECORDING_FPS));
        QFile::remove(path);

        // The resize again on one thread: OpenCV spreads it over its pool, whose wake-ups
        // cost more than the work on a busy machine.
        const int threads = cv::getNumThreads();
        cv::setNumThreads(1);
        std::vector<double> single_ms;
        for (int i = 0; i < MINUTE_OF_FRAMES; ++i) {
            const cv::Mat picture =
                media::decode_picture(jpegs[static_cast<std::size_t>(i % POOL)]);
            const auto t0 = Clock::now();
            cv::Mat resized;
            cv::resize(picture, resized, recorded);
            single_ms.push_back(ms_between(t0, Clock::now()));
        }
        cv::setNumThreads(threads);
        std::printf("     for comparison, OpenCV's pool has %d threads; the resize on one:\n",
                    threads);
        print_ms("cv::resize, setNumThreads(1)", single_ms);
    }

    // b) The whole handler, in a window whose Meeting Room view shows the pictures.
    Quorvane w(offline_endpoints(), no_devices());
    CryptoHandler peer;
    w.crypto->derive_shared_secret(peer.get_public_key_bytes());
    peer.derive_shared_secret(w.crypto->get_public_key_bytes());
    w.audio_playback = std::make_unique<AudioPlayback>(*w.hw_manager); // queues, never plays
    w.download_directory = folder;
    w.record_button->setEnabled(true);
    w.show();
    w.resize(1200, 900);
    w.tabs->setCurrentIndex(1);
    w.video_display->setFixedSize(640, 480);
    QTest::qWait(50);

    cv::RNG rng(7);
    std::vector<QByteArray> sealed;
    for (int i = 0; i < MINUTE_OF_FRAMES; ++i) {
        sealed.push_back(peer.encrypt(media::build_media_payload(
            as_bytes(voice_block(i, rng)), jpegs[static_cast<std::size_t>(i % POOL)])));
    }
    const auto run = [&] {
        std::vector<double> ms;
        for (const QByteArray& frame : sealed) {
            const auto t0 = Clock::now();
            w.handle_incoming_media(frame);
            ms.push_back(ms_between(t0, Clock::now()));
            QCoreApplication::processEvents(); // the paint, untimed, as between frames
        }
        return ms;
    };
    for (int i = 0; i < 30; ++i) {
        w.handle_incoming_media(sealed[static_cast<std::size_t>(i)]); // warm up
        QCoreApplication::processEvents();
    }
    // Off, on, off: the two off runs bracket the on run, so drift shows.
    std::vector<double> off = run();
    w.toggle_recording(true);
    const bool recording = w.is_recording && w.video_writer;
    std::vector<double> on = run();
    const std::size_t blocks =
        w.audio_recording ? static_cast<std::size_t>(w.audio_recording->samples_received() /
                                                     media::AUDIO_BLOCK_FRAMES)
                          : 0;
    const QString avi = w.recording_filename;
    const double avi_mb = size_mb(avi);
    std::printf("  b) whole handle_incoming_media (sound block + %dx%d JPEG, view %dx%d %s):\n",
                camera.width, camera.height, w.video_display->width(), w.video_display->height(),
                w.video_display->isVisible() ? "visible" : "HIDDEN");
    if (!recording) {
        std::printf("     RECORDING DID NOT START: %s\n", qPrintable(w.status_label->text()));
        bench_support::note_failure("the recording did not start");
    }
    const StopTimes stop = timed_stop(w);
    std::vector<double> off_after = run();
    std::vector<double> off_all = off;
    off_all.insert(off_all.end(), off_after.begin(), off_after.end());
    print_ms("recording off (before)", off);
    print_ms("recording off (after)", off_after);
    print_ms("recording ON", on);
    const Summary s_on = summarise(on);
    const Summary s_off = summarise(off_all);
    std::printf("     added by recording: median %+.3f ms, p99 %+.3f ms, mean %+.3f ms per "
                "picture (on vs both off runs)\n",
                s_on.median - s_off.median, s_on.p99 - s_off.p99, s_on.mean - s_off.mean);
    std::printf("     a minute recorded: %zu sound blocks, AVI %.2f MB before close; stopping it "
                "held the GUI thread %.3f s\n",
                blocks, avi_mb, stop.returned_ms / 1000.0);
    print_stop(stop);
    for (const QString& file : QDir(folder).entryList(QDir::Files)) {
        QFile::remove(QDir(folder).filePath(file));
    }
}

// ---------------------------------------------------------------------------------------
// 2. Stopping a long recording.

void run_ffmpeg_by_hand(const QString& avi, const QString& wav, const QString& merged) {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    QProcess ffmpeg;
    ffmpeg.setProcessChannelMode(QProcess::MergedChannels);
    ffmpeg.setStandardInputFile(QProcess::nullDevice());
    const auto t0 = Clock::now();
    // The arguments media::merge_recording gives.
    ffmpeg.start(program, {QStringLiteral("-n"), QStringLiteral("-i"), avi, QStringLiteral("-i"),
                           wav, QStringLiteral("-c:v"), QStringLiteral("copy"),
                           QStringLiteral("-c:a"), QStringLiteral("aac"), QStringLiteral("-strict"),
                           QStringLiteral("experimental"), merged});
    ffmpeg.waitForFinished(-1);
    const double s = ms_between(t0, Clock::now()) / 1000.0;
    ffmpeg.readAll();
    std::printf("  ffmpeg by hand, same arguments, no limit: %.3f s, exit %d, %s %.2f MB\n", s,
                ffmpeg.exitCode(), qPrintable(QFileInfo(merged).fileName()), size_mb(merged));
}

QString stream_durations(const QString& path) {
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"),
                {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                 QStringLiteral("stream=codec_type,codec_name,duration"), QStringLiteral("-of"),
                 QStringLiteral("csv=p=0"), path});
    if (!probe.waitForFinished(60000)) {
        return QStringLiteral("(ffprobe did not answer)");
    }
    return QString::fromUtf8(probe.readAllStandardOutput())
        .trimmed()
        .replace('\n', QStringLiteral("; "));
}

void bench_stop(const QString& folder, int seconds) {
    const double minutes = seconds / 60.0;
    const int pictures = seconds * static_cast<int>(media::RECORDING_FPS);
    const int blocks = seconds * 1000 / 60;
    std::printf("\n== 2. Stopping a %.1f-minute recording: %d pictures, %d sound blocks of %d "
                "samples ==\n",
                minutes, pictures, blocks, media::AUDIO_BLOCK_FRAMES);
    if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty()) {
        std::printf("  ffmpeg is not on the search path: the merge step is not measured\n");
    }
    const cv::Size recorded(media::VIDEO_WIDTH, media::VIDEO_HEIGHT);

    // The pictures the writer is given, decoded from the peer's JPEGs as the handler's are.
    std::vector<cv::Mat> loop;
    for (const QByteArray& jpeg : jpeg_loop(recorded)) {
        loop.push_back(media::decode_picture(jpeg));
    }

    Quorvane w(offline_endpoints(), no_devices());
    w.download_directory = folder;
    w.record_button->setEnabled(true);
    w.toggle_recording(true);
    if (!w.is_recording || !w.video_writer) {
        std::printf("  recording did not start: %s\n", qPrintable(w.status_label->text()));
        bench_support::note_failure("the recording did not start");
        return;
    }
    const QString avi = w.recording_filename;
    const QString wav = w.audio_recording_filename;

    // The window's own writer, given each picture as handle_incoming_media gives it.
    std::vector<double> write_ms;
    write_ms.reserve(static_cast<std::size_t>(pictures));
    const auto build_start = Clock::now();
    for (int i = 0; i < pictures; ++i) {
        const auto t0 = Clock::now();
        w.video_writer->write(loop[static_cast<std::size_t>(i % POOL)]);
        write_ms.push_back(ms_between(t0, Clock::now()));
    }
    const double build_s = ms_between(build_start, Clock::now()) / 1000.0;
    std::printf("  AVI built through the window's writer in %.1f s (%.0f pictures/s):\n", build_s,
                pictures / build_s);
    print_ms("VideoWriter::write 480x360", write_ms);
    std::printf("  AVI before close %.1f MB\n", size_mb(avi));

    // The sound goes through the window's own sound file, block by block, as the handler
    // gives it.
    cv::RNG rng(11);
    std::vector<double> sound_ms;
    sound_ms.reserve(static_cast<std::size_t>(blocks));
    for (int i = 0; i < blocks; ++i) {
        const std::vector<float> block = voice_block(i, rng);
        const auto t0 = Clock::now();
        w.audio_recording->write(block);
        sound_ms.push_back(ms_between(t0, Clock::now()));
    }
    print_ms("SoundFileWriter::write, one block", sound_ms);
    std::printf("  WAV before close %.1f MB\n", size_mb(wav));

    std::printf("  toggle_recording(false):\n");
    std::fflush(stdout);
    const StopTimes stop = timed_stop(w);
    print_stop(stop);
    const QString merged = media::merged_path(avi);
    const bool timed_out = std::any_of(stop.lines.begin(), stop.lines.end(), [](const QString& l) {
        return l.contains(QStringLiteral("did not finish within"));
    });
    if (QFileInfo::exists(avi) || !QFileInfo::exists(merged)) {
        std::printf("  NOT MERGED: AVI %.1f MB, WAV %.1f MB left side by side\n", size_mb(avi),
                    size_mb(wav));
        // What the user is left with, and what the box told them.
        for (const QFileInfo& file : QDir(folder).entryInfoList(QDir::Files, QDir::Name)) {
            std::printf("    in the folder: %s %.2f MB\n", qPrintable(file.fileName()),
                        static_cast<double>(file.size()) / MB);
        }
        std::printf(
            "    the box said: \"%s\"\n",
            qPrintable(QString(stop.box_text).replace(QLatin1Char('\n'), QLatin1Char(' '))));
        if (!timed_out && !QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty()) {
            bench_support::note_failure("ffmpeg was there and in time, yet nothing was merged");
        }
    } else {
        std::printf("  merged file %s: %.2f MB (%s)\n", qPrintable(QFileInfo(merged).fileName()),
                    size_mb(merged), qPrintable(stream_durations(merged)));
    }
    if (timed_out) {
        std::printf("  FINDING: the merge hit its %lld s limit and was killed; the files were "
                    "kept apart.\n",
                    static_cast<long long>(media::MERGE_TIMEOUT.count()));
        if (QFileInfo::exists(avi) && QFileInfo::exists(wav)) {
            run_ffmpeg_by_hand(avi, wav, merged);
            std::printf("  (%s)\n", qPrintable(stream_durations(merged)));
        }
    }

    for (const QString& file : QDir(folder).entryList(QDir::Files)) {
        QFile::remove(QDir(folder).filePath(file));
    }
}

} // namespace

int main(int argc, char** argv) {
    tune_allocator_for_frames(); // as the program does
    isolate_environment();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QStringList parts;
    int seconds = bench_support::full_or_short(30 * 60, 6);
    for (int i = 1; i < argc; ++i) {
        bool number = false;
        const int n = QString::fromLocal8Bit(argv[i]).toInt(&number);
        if (number && n > 0) {
            seconds = n * 60;
        } else {
            parts << QString::fromLocal8Bit(argv[i]);
        }
    }
    if (parts.isEmpty()) {
        parts = {QStringLiteral("frames"), QStringLiteral("stop")};
    }
    // The recordings go in a folder of their own, removed with everything in it at the end.
    QTemporaryDir downloads;
    if (!downloads.isValid()) {
        std::printf("cannot make a download folder\n");
        return 0;
    }
    std::printf("download folder %s, ffmpeg %s, %u CPUs, load average %s\n",
                qPrintable(downloads.path()),
                qPrintable(QStandardPaths::findExecutable(QStringLiteral("ffmpeg"))),
                std::thread::hardware_concurrency(), qPrintable(load_average()));
    if (parts.contains(QStringLiteral("frames"))) {
        bench_frames(downloads.path());
    }
    if (parts.contains(QStringLiteral("stop"))) {
        std::printf("\n(load average now %s)\n", qPrintable(load_average()));
        bench_stop(downloads.path(), seconds);
    }
    std::printf("\n(load average at the end %s)\n", qPrintable(load_average()));
    return bench_support::exit_status();
}
