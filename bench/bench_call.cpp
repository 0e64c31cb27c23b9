// Figures for a call, each on this machine's real code paths:
//   1. the receiving window's GUI-thread cost of one MEDIA frame (sound block + 480x360
//      JPEG drawn into a visible 640x480 view), with the split into its steps;
//   2. the sender's CPU per pass: a MediaStreamer with a 15 fps synthetic camera and a
//      microphone, sending over loopback to a reader that drains the frames;
//   3. mouth-to-ear latency between two windows in one process: clicks fed into the private
//      PulseAudio server's "mic" sink, heard on "spk.monitor", less the feeding and
//      recording programs' own latency (the same clicks heard on "mic.monitor").
// Prints the figures; asserts nothing about them, but exits 1 when a step could not do its
// work (no key exchange, no picture or no click through the call). The sound figures need
// pulseaudio, pacat and parec.
//
//   quorvane_bench_call [decode] [sender] [latency]      (default: all three)
//
// QUORVANE_BENCH_SHORT=1: 30 frames, half a second of sending and 2 clicks, for CI.

#include "app/quorvane.h"
#include "base/allocator.h"
#include "base/diag.h"
#include "bench/bench_short.h"
#include "media/media_payload.h"
#include "support/fake_devices.h"
#include "support/pulse_fixture.h"
#include "support/session_pairs.h"
#include "support/timed_recording.h"
#include "support/window_support.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTabWidget>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <numbers>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

using namespace testing_support;

namespace {

// One 60 ms block of a quiet 440 Hz tone, as bytes on the wire.
QByteArray tone_block(int index) {
    std::vector<float> s(media::AUDIO_BLOCK_FRAMES);
    for (std::size_t k = 0; k < s.size(); ++k) {
        // Time runs on from block to block. One block holds 26.4 periods of the tone (440 x 0.06),
        // so starting each at zero would put a step in the wave at every join.
        const double t =
            static_cast<double>(index * media::AUDIO_BLOCK_FRAMES + static_cast<int>(k)) /
            media::AUDIO_SAMPLE_RATE;
        s[k] = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 440 * t));
    }
    return QByteArray(reinterpret_cast<const char*>(s.data()), media::AUDIO_BLOCK_BYTES);
}

// The synthetic camera's pattern is flat grey with one square: its JPEG is ~3 KB, far
// smaller than a real camera's. Lighting gradients, a few soft shapes and sensor noise
// bring it to what a webcam at quality 50 gives (about 10 KB).
cv::Mat camera_like(const cv::Mat& pattern, cv::RNG& rng, int n) {
    cv::Mat m(pattern.size(), CV_8UC3);
    for (int y = 0; y < m.rows; ++y) {
        auto* row = m.ptr<cv::Vec3b>(y);
        for (int x = 0; x < m.cols; ++x) {
            // The light factor stays between 0.20 and 0.90, so the largest channel value is 80 +
            // 120 x 0.90 = 188 and the casts to uchar cannot wrap. n shifts the sine, so the
            // gradient drifts from frame to frame.
            const double light = 0.55 + 0.35 * std::sin(x * 0.006 + n * 0.01) * std::cos(y * 0.008);
            row[x] =
                cv::Vec3b(static_cast<uchar>(60 + 90 * light), static_cast<uchar>(70 + 110 * light),
                          static_cast<uchar>(80 + 120 * light));
        }
    }
    // The circle moves one pixel a frame and jumps back after 40: its centre runs from x = 160 to
    // 199.
    cv::circle(m, {160 + n % 40, 170}, 80, cv::Scalar(90, 120, 170), cv::FILLED, cv::LINE_AA);
    cv::ellipse(m, {330, 230}, {70, 110}, 15, 0, 360, cv::Scalar(50, 60, 70), cv::FILLED,
                cv::LINE_AA);
    // A zero kernel size lets OpenCV derive it from sigma 3. The blur comes before the square and
    // the noise are added, so both stay sharp.
    cv::GaussianBlur(m, m, {0, 0}, 3);
    // The fake camera's moving square and frame number on top.
    cv::Mat bright;
    cv::cvtColor(pattern, bright, cv::COLOR_BGR2GRAY);
    // Only pixels of the pattern brighter than 200 in grey are copied; the others keep the drawn
    // scene.
    pattern.copyTo(m, bright > 200);
    add_sensor_noise(m, rng, 8);
    return m;
}

// ---------------------------------------------------------------------------------------
// 1. The receiving GUI thread's cost per frame.

void bench_decode(int frames) {
    // All frames are built and sealed before any timing, so the camera, the JPEG encoder and the
    // encryption stay out of the figures. The same list then goes through twice, once through the
    // whole handler and once step by step, so w.crypto has to open the same sealed bytes again.
    std::printf("\n== 1. GUI-thread cost of handle_incoming_media per 480x360 frame ==\n");
    Quorvane w(offline_endpoints(), no_devices());
    CryptoHandler peer;
    // Each side takes the other's public key, so that w can open what peer seals.
    w.crypto->derive_shared_secret(peer.get_public_key_bytes());
    peer.derive_shared_secret(w.crypto->get_public_key_bytes());
    w.audio_playback = std::make_unique<AudioPlayback>(*w.hw_manager); // queues, never plays
    w.show();
    w.resize(1200, 900);
    w.tabs->setCurrentIndex(1);
    w.video_display->setFixedSize(640, 480);
    // The event loop runs for a moment so that the window is shown and laid out before anything is
    // drawn or timed.
    QTest::qWait(50);

    // The first 30 frames go through both passes like the others but their times are dropped,
    // which keeps first-use costs such as cold caches out of the medians.
    const int warm_up = 30;
    const int total = warm_up + frames;
    FakeCameraBackend cameras({{0}, {}, {}, cv::Size(480, 360), 0});
    auto cam = cameras.open(0);
    cv::RNG rng(12345);
    std::vector<QByteArray> sealed;
    std::vector<double> jpeg_kb;
    for (int i = 0; i < total; ++i) {
        cv::Mat pattern;
        cam->read(pattern);
        const QByteArray jpeg = media::encode_picture(camera_like(pattern, rng, i));
        jpeg_kb.push_back(static_cast<double>(jpeg.size()) / 1024.0);
        sealed.push_back(peer.encrypt(media::build_media_payload(tone_block(i), jpeg)));
    }
    const Summary kb = summarise(jpeg_kb);
    std::printf("  %d frames, JPEG median %.1f KB (min %.1f, max %.1f), sealed frame %.1f KB; "
                "view %dx%d, visible %s\n",
                frames, kb.median, kb.min, kb.max,
                static_cast<double>(sealed.back().size()) / 1024.0, w.video_display->width(),
                w.video_display->height(), w.video_display->isVisible() ? "yes" : "NO");

    // The call as it is: the whole handler, then the paint that the new pixmap asks for.
    std::vector<double> whole;
    std::vector<double> paint;
    for (int i = 0; i < total; ++i) {
        const auto t0 = Clock::now();
        w.handle_incoming_media(sealed[static_cast<std::size_t>(i)]);
        const auto t1 = Clock::now();
        QCoreApplication::processEvents();
        const auto t2 = Clock::now();
        if (i >= warm_up) {
            whole.push_back(ms_between(t0, t1));
            paint.push_back(ms_between(t1, t2));
        }
    }
    // Read before the second pass puts its own pixmaps in the view, so this is the size the
    // handler drew.
    const QSize drawn = w.video_display->pixmap().size();

    // The same steps one by one, on the same frames, to see where the time goes.
    std::vector<double> decrypt, split, decode, convert, to_pixmap, scale_set;
    for (int i = 0; i < total; ++i) {
        const auto t0 = Clock::now();
        const QByteArray plain = w.crypto->decrypt(sealed[static_cast<std::size_t>(i)]);
        const auto t1 = Clock::now();
        const media::MediaSections sections = media::split_media_payload(plain);
        // toByteArray() copies the sound out of the decrypted payload, so the queue does not
        // depend on plain; the copy counts in the split figure.
        w.audio_playback->add_audio(sections.audio->toByteArray());
        const auto t2 = Clock::now();
        const cv::Mat picture = media::decode_picture(*sections.video);
        const auto t3 = Clock::now();
        const QImage image = media::picture_to_image(picture);
        const auto t4 = Clock::now();
        const QPixmap pixmap = QPixmap::fromImage(image);
        const auto t5 = Clock::now();
        // 480x360 and 640x480 are both 4:3, so the scaled picture fills the view without bars.
        w.video_display->setPixmap(
            pixmap.scaled(w.video_display->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
        const auto t6 = Clock::now();
        // The repaint runs here, after the last time stamp, so that it does not leak into the next
        // frame's decrypt figure.
        QCoreApplication::processEvents();
        if (i >= warm_up) {
            decrypt.push_back(ms_between(t0, t1));
            split.push_back(ms_between(t1, t2));
            decode.push_back(ms_between(t2, t3));
            convert.push_back(ms_between(t3, t4));
            to_pixmap.push_back(ms_between(t4, t5));
            scale_set.push_back(ms_between(t5, t6));
        }
    }
    print_ms("handle_incoming_media", whole);
    std::printf("  split (same frames, steps timed one by one):\n");
    print_ms("  decrypt", decrypt);
    print_ms("  split + queue sound", split);
    print_ms("  decode (imdecode)", decode);
    print_ms("  convert BGR->RGB32", convert);
    print_ms("  QPixmap::fromImage", to_pixmap);
    print_ms("  scale smooth + setPixmap", scale_set);
    print_ms("paint afterwards", paint);
    // The goal is judged on the handler alone; the paint is printed above but not added to it.
    std::printf("  drawn pixmap %dx%d; goal <= 3 ms median: %s\n", drawn.width(), drawn.height(),
                summarise(whole).median <= 3.0 ? "met" : "NOT met");
}

// ---------------------------------------------------------------------------------------
// Per-thread CPU time from /proc, as the kernel counts it.

struct ThreadTimes {
    // The kernel keeps at most 15 characters of a thread's name; "MediaStreamer" has 13, so the
    // search for it can compare the whole word.
    std::string name;
    double cpu_ms = 0;   // schedstat: nanoseconds on the CPU
    double ticks_ms = 0; // stat: utime + stime, in clock ticks
};

// One snapshot of this process's threads, keyed by thread id. The kernel counts from each thread's
// start, so the caller takes two snapshots and subtracts. A thread that ends between the listing
// and the reads leaves an empty name or zeros, not an error.
std::map<int, ThreadTimes> thread_times() {
    std::map<int, ThreadTimes> out;
    // With the usual 100 ticks a second one tick is 10 ms, too coarse for a short run; that is why
    // the cost per pass is worked out from cpu_ms.
    const double tick_ms = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        ThreadTimes t;
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly)) {
            t.name = comm.readAll().trimmed().toStdString();
        }
        QFile sched(tasks.filePath(tid + QStringLiteral("/schedstat")));
        if (sched.open(QIODevice::ReadOnly)) {
            // Nanoseconds to milliseconds: 1500000 becomes 1.5. value(0) yields an empty array,
            // and so 0, if the file had no text.
            t.cpu_ms = sched.readAll().split(' ').value(0).toDouble() / 1e6;
        }
        QFile stat(tasks.filePath(tid + QStringLiteral("/stat")));
        if (stat.open(QIODevice::ReadOnly)) {
            const QByteArray s = stat.readAll();
            // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
            const QList<QByteArray> f = s.mid(s.lastIndexOf(')') + 2).split(' ');
            // f[0] is field 3, so field N is at index N - 3: 14 and 15 are at 11 and 12. The split
            // starts after the last parenthesis because a thread's name may contain one itself.
            if (f.size() > 12) {
                t.ticks_ms = (f[11].toDouble() + f[12].toDouble()) * tick_ms;
            }
        }
        out[tid.toInt()] = t;
    }
    return out;
}

// A microphone that keeps real time like a sound card but costs nothing: reads wait for
// the 16 kHz clock, read_available tells how far it has got ahead.
class PacedMicBackend : public media::AudioBackend {
public:
    std::vector<media::AudioDeviceInfo> devices() override { return {{"Paced Mic", 1, 0}}; }
    std::optional<int> default_input_device() override { return 0; }
    std::optional<int> default_output_device() override { return std::nullopt; }
    std::unique_ptr<media::AudioInputStream> open_input(int, double rate, unsigned long) override {
        return std::make_unique<Input>(rate);
    }
    std::unique_ptr<media::AudioOutputStream> open_output(int, double, unsigned long,
                                                          media::OutputCallback) override {
        // default_output_device already says there is none; a caller that asks anyway gets an
        // error instead of a stream that plays nothing.
        throw media::DeviceError("no speaker");
    }
    std::vector<float> record(int, double, unsigned long frames) override {
        return std::vector<float>(frames, 0.0f);
    }
    void play(int, double, const std::vector<float>&) override {}

private:
    class Input : public media::AudioInputStream {
    public:
        // The moment of opening is time zero of the device's clock; read and read_available both
        // count from it.
        explicit Input(double rate) : rate_(rate), start_(Clock::now()) {}
        bool is_active() const override { return open_; }
        void read(float* out, unsigned long frames) override {
            // The wake-up time is worked out from start_ and the total handed out, not from the
            // previous read, so lateness does not add up. At 16000 Hz and 960 frames a read, the
            // third one returns 0.18 s after opening. A reader that has fallen behind finds that
            // time already past and gets its block at once.
            consumed_ += frames;
            std::this_thread::sleep_until(
                start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                             static_cast<double>(consumed_) / rate_)));
            for (unsigned long i = 0; i < frames; ++i) {
                // phase_ carries on between reads, so the tone has no step where two blocks meet.
                out[i] = static_cast<float>(0.2 * std::sin(phase_));
                phase_ += 2 * std::numbers::pi * 440 / rate_;
            }
        }
        long read_available() const override {
            const double produced =
                std::chrono::duration<double>(Clock::now() - start_).count() * rate_;
            // Samples due by now less those handed out, and zero when the reader is ahead. At
            // 16000 Hz, 0.25 s after opening, 4000 are due; with 2880 read, 1120 are waiting.
            return std::max(0L, static_cast<long>(produced) - static_cast<long>(consumed_));
        }
        void close() noexcept override { open_ = false; }

    private:
        double rate_;
        Clock::time_point start_;
        unsigned long consumed_ = 0;
        double phase_ = 0;
        bool open_ = true;
    };
};

// ---------------------------------------------------------------------------------------
// 2. The sender's CPU per pass.

// Reads frames off the far end of the connection and classifies them; nothing more.
class DrainingReader {
public:
    // The socket is attached before the thread starts, since run reads from it at once. crypto is
    // kept by reference and must outlive the reader.
    DrainingReader(UniqueFd fd, CryptoHandler& crypto) : crypto_(crypto) {
        socket_.attach(std::move(fd));
        thread_ = std::thread([this] { run(); });
    }
    ~DrainingReader() {
        // Closing comes first, to end the receive_data that run is waiting in; join would
        // otherwise wait for a thread that is still reading.
        socket_.close();
        thread_.join();
    }
    // Written by the reader's thread and read by the measuring one, hence atomic. They are
    // separate counters, so values read together may be one frame apart.
    std::atomic<long> frames{0}, picture_frames{0}, bytes{0};

private:
    void run() {
        while (const auto frame = socket_.receive_data()) {
            // Decrypting costs CPU too, but on this thread, so it shows up among the other threads
            // and not in the streamer's figure.
            const QByteArray plain = crypto_.decrypt(frame->payload);
            if (media::split_media_payload(plain).video) {
                ++picture_frames;
            }
            bytes += frame->payload.size() + 5; // plus the length and type header
            ++frames;
        }
    }
    AnonSocket socket_;
    CryptoHandler& crypto_;
    std::thread thread_;
};

void bench_sender_with(const char* label, const media::MediaDevices& devices, double seconds) {
    // Runs one streamer with the given devices and charges it with its own thread's CPU only.
    // Start-up is waited out first; then two snapshots, of the threads and of the reader's
    // counters, frame the measured stretch.
    HardwareManager hw(devices);
    hw.select_camera(QStringLiteral("Camera 0"));
    // Declared before reader, whose thread uses b until its destructor has joined it.
    KeyedPair keys;
    CryptoHandler& a = keys.a;
    CryptoHandler& b = keys.b;
    TcpPair pair;
    auto tx = std::make_shared<AnonSocket>();
    tx->attach(std::move(pair.a));
    DrainingReader reader(std::move(pair.b), b);

    std::printf("  [%s] camera \"%s\", microphone \"%s\"\n", label, qPrintable(hw.selected_camera),
                qPrintable(hw.selected_mic));
    MediaStreamer streamer(tx, a, hw);
    streamer.start();
    QTest::qWait(1500); // the microphone opens and the first frames go

    // The streamer's kernel thread id is needed to pick its entry out of the snapshots, and it is
    // found through the name the kernel shows.
    int tid = -1;
    for (const auto& [id, t] : thread_times()) {
        if (t.name == "MediaStreamer") {
            tid = id;
        }
    }
    if (tid < 0) {
        bench_support::note_failure("no thread named MediaStreamer found");
        return;
    }
    const auto before = thread_times();
    const long f0 = reader.frames, p0 = reader.picture_frames, b0 = reader.bytes;
    const auto t0 = Clock::now();
    QTest::qWait(static_cast<int>(seconds * 1000));
    // Taken before stop_stream: the streamer's thread must still be alive for after.at(tid) to
    // find it, and the counters read next then cover nearly the same stretch as the CPU time.
    const auto after = thread_times();
    const long f1 = reader.frames, p1 = reader.picture_frames, b1 = reader.bytes;
    const double elapsed = ms_between(t0, Clock::now()) / 1000.0;
    streamer.stop_stream();

    const double cpu = after.at(tid).cpu_ms - before.at(tid).cpu_ms;
    const double ticks = after.at(tid).ticks_ms - before.at(tid).ticks_ms;
    // Frames with a picture stand for passes: 150 of them among 170 frames leave 20 that carried
    // sound only.
    const long passes = p1 - p0;
    const long frames = f1 - f0;
    std::printf("  [%s] over %.1f s: %ld passes (frames with a picture) + %ld sound-only "
                "catch-up frames\n",
                label, elapsed, passes, frames - passes);
    // cpu is in ms and elapsed in s, so dividing by both elapsed and 10 gives per cent: 200 ms
    // over 10 s is 2 % of a core. The zero checks keep a run without frames from dividing by zero.
    std::printf("  [%s] streamer thread CPU %.1f ms (%.1f %% of a core; utime+stime %.0f ms) "
                "= %.3f ms per pass, %.3f ms per frame\n",
                label, cpu, cpu / elapsed / 10.0, ticks,
                passes ? cpu / static_cast<double>(passes) : 0.0,
                frames ? cpu / static_cast<double>(frames) : 0.0);
    // KB means 1024 bytes but kbit 1000 bits: 102400 bytes in one second print as 100.0 KB/s and
    // 819.2 kbit/s.
    std::printf("  [%s] %.2f passes/s, %.2f frames/s, %.1f KB/s (%.1f kbit/s) on the wire\n", label,
                static_cast<double>(passes) / elapsed, static_cast<double>(frames) / elapsed,
                static_cast<double>(b1 - b0) / 1024.0 / elapsed,
                static_cast<double>(b1 - b0) * 8 / 1000.0 / elapsed);
    // Whatever else spent time meanwhile (the audio layer's own threads, the reader).
    std::vector<std::pair<double, std::string>> others;
    for (const auto& [id, t] : after) {
        const auto old = before.find(id);
        // A thread born during the run has no earlier entry and counts from zero. One that ended
        // meanwhile is missing from after and so is not listed.
        const double d = t.cpu_ms - (old == before.end() ? 0.0 : old->second.cpu_ms);
        if (id != tid && d >= 1.0) {
            others.emplace_back(d, t.name + "(" + std::to_string(id) + ")");
        }
    }
    // Sorting through reverse iterators puts the largest time first.
    std::sort(others.rbegin(), others.rend());
    std::printf("  [%s] other threads, CPU ms in the same time:", label);
    for (const auto& [d, name] : others) {
        std::printf(" %s %.1f;", name.c_str(), d);
    }
    std::printf("\n");
}

void bench_sender(const PulseServer& pulse, double seconds) {
    std::printf(
        "\n== 2. Sender CPU per pass (MediaStreamer, 15 fps synthetic camera, loopback) ==\n");
    if (pulse.available()) {
        bench_sender_with("PortAudio mic",
                          media::MediaDevices{cameras_at({0}, 15), media::system_devices().audio},
                          seconds);
    } else {
        std::printf("  real microphone skipped: %s\n", qPrintable(pulse.reason()));
    }
    // Needs no sound server, so this run takes place even where the first was skipped, and it
    // shows the sender without the audio library's own threads.
    bench_sender_with("paced mic",
                      media::MediaDevices{cameras_at({0}, 15), std::make_shared<PacedMicBackend>()},
                      seconds);
}

// ---------------------------------------------------------------------------------------
// 3. Mouth-to-ear latency.

void bench_latency(PulseServer& pulse, int clicks) {
    // Each click has three times: when it was due in the feed, when it sounded on mic.monitor (c
    // below) and when on spk.monitor (h). c less due is what the feeding and recording programs
    // add; h less c is the latency of the call itself.
    std::printf("\n== 3. Mouth-to-ear latency over loopback (A: camera + mic, B: speaker) ==\n");
    if (!pulse.available()) {
        std::printf("  skipped: %s\n", qPrintable(pulse.reason()));
        return;
    }
    const media::MediaDevices real = media::system_devices();
    // Made before the windows, so that lines from their start are kept as well; the underflow
    // count further down therefore takes a difference.
    diag::Capture log;
    ConnectedWindows w(media::MediaDevices{cameras_at({0}, 15), real.audio},
                       media::MediaDevices{cameras_at({}), real.audio});
    Quorvane& a = w.a;
    Quorvane& b = w.b;
    // Sound runs one way only: with A's speaker and B's microphone off, nothing B plays can come
    // back and be taken for another click.
    a.speaker_combo->setCurrentText(QStringLiteral("No Speaker"));
    b.mic_combo->setCurrentText(QStringLiteral("No Microphone"));
    std::printf("  A mic \"%s\"; B speaker \"%s\"\n", qPrintable(a.hw_manager->selected_mic),
                qPrintable(b.hw_manager->selected_speaker));
    b.show();
    b.resize(1000, 700);
    a.peer_pub_key_input->setPlainText(QString::fromUtf8(b.crypto->get_public_key_bytes()));
    b.peer_pub_key_input->setPlainText(QString::fromUtf8(a.crypto->get_public_key_bytes()));
    // B's jitter queue from the first moment it exists: the depth it starts at stays.
    std::vector<std::pair<double, int>> depth;
    QTimer sampler;
    // The timer fires only while this thread's event loop runs, which here means inside the QTest
    // waits. Ticks before B has a playback object are skipped.
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        if (b.audio_playback) {
            depth.emplace_back(seconds_of(Clock::now()),
                               static_cast<int>(b.audio_playback->queued_blocks().size()));
        }
    });
    sampler.start(5);
    // mouseClick returns after the button's handler has run, so A's handler lies between the first
    // and second time stamp and B's between the second and third. The order matters: A is keyed
    // first, and the gap is printed below as its head start.
    const auto a_keyed = Clock::now();
    QTest::mouseClick(a.key_exchange_button, Qt::LeftButton);
    const auto b_keyed = Clock::now();
    QTest::mouseClick(b.key_exchange_button, Qt::LeftButton);
    const auto b_started = Clock::now();
    // B shows A's own fingerprint only once it has taken A's key, so equal texts mean that the
    // exchange went through.
    if (!QTest::qWaitFor([&] { return b.peer_fp_display->text() == a.crypto->get_fingerprint(); },
                         10000)) {
        bench_support::note_failure("the key exchange did not complete");
        return;
    }
    b.tabs->setCurrentIndex(1);
    if (!QTest::qWaitFor([&] { return !b.video_display->pixmap().isNull(); }, 10000)) {
        bench_support::note_failure("no picture reached B");
        return;
    }

    // When each frame reaches B's GUI thread (from here on; the first ones came before).
    std::vector<std::pair<double, qsizetype>> arrivals; // time, sealed size
    // With b as the context object the lambda runs on the thread b lives on, whichever thread
    // emits the signal, so arrivals needs no lock.
    QObject::connect(b.listener_thread.get(), &SocketListener::new_media_chunk, &b,
                     [&arrivals](const QByteArray& sealed) {
                         arrivals.emplace_back(seconds_of(Clock::now()), sealed.size());
                     });
    QTest::qWait(1500); // the queue settles after the start
    std::printf("  start: A streams %.0f ms before B's listener and playback start (B's key "
                "exchange took %.0f ms)\n",
                ms_between(a_keyed, b_keyed), ms_between(b_keyed, b_started));
    std::printf("  B's queue depth after its start:");
    // For each offset the first sample at or after it is printed. With a sample about every 5 ms,
    // offset 0.1 normally shows one taken between 0.10 and 0.11 s; an offset later than the last
    // sample prints nothing.
    for (const double at : {0.0, 0.1, 0.2, 0.3, 0.5, 0.75, 1.0, 1.5, 2.0, 2.5}) {
        for (const auto& [t, d] : depth) {
            if (t - seconds_of(b_started) >= at) {
                std::printf(" %.2fs: %d;", t - seconds_of(b_started), d);
                break;
            }
        }
    }
    std::printf("\n");

    // 20 ms bursts of 1 kHz. Not every 1.5 s exactly: that is 25 microphone blocks, and each
    // click would meet the block boundary at the same phase. 1.517 s moves it 17 ms a click.
    const int rate = 48000;
    const double lead = 1.0, interval = 1.517, burst = 0.020;
    // The vector starts as silence and the clicks are written into it. Ten clicks need 1 + 15.17 +
    // 1 = 17.17 s, about 824000 samples, so the last burst is followed by quiet.
    std::vector<float> feed_samples(
        static_cast<std::size_t>((lead + interval * clicks + 1.0) * rate));
    for (int k = 0; k < clicks; ++k) {
        // For k = 2 the burst starts at 1 + 3.034 = 4.034 s, near sample 193632. Its 0.020 s are
        // 960 samples and 20 whole periods of the tone, so it begins and ends close to zero.
        const auto first = static_cast<std::size_t>((lead + interval * k) * rate);
        for (std::size_t i = 0; i < static_cast<std::size_t>(burst * rate); ++i) {
            feed_samples[first + i] = static_cast<float>(
                0.5 * std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(i) / rate));
        }
    }
    const int record_rate = 16000;
    TimedRecording heard(QStringLiteral("spk.monitor"), record_rate);
    TimedRecording chain(QStringLiteral("mic.monitor"), record_rate);
    // Both recorders have to be delivering before the feed starts, or the first click could be
    // missed.
    if (!heard.started(15000) || !chain.started(15000)) {
        bench_support::note_failure("parec delivered nothing");
        return;
    }
    // These mark where the clicks' stretch begins in the two lists; what was gathered while the
    // queue settled stays out of the statistics below.
    const std::size_t depth_from = depth.size();
    const std::size_t arrivals_from = arrivals.size();
    const int underflows_before =
        static_cast<int>(log.lines().filter(QStringLiteral("underflow")).size());
    auto feed = pulse.play_into_mic(feed_samples, rate);
    // The due times count from here. Whatever the feeding program needs to get going therefore
    // shows as chain delay, and is taken off again in the corrected figure.
    const double fed_at = seconds_of(Clock::now());
    // The limit leaves some room: for ten clicks it is 21.17 s, for a feed that lasts 17.17 s.
    const bool fed = QTest::qWaitFor([&] { return !feed->running(); },
                                     static_cast<int>((lead + interval * clicks + 5) * 1000));
    if (!fed) {
        // The run goes on after this, so clicks that did come through are still evaluated and
        // printed.
        bench_support::note_failure("the feed did not finish in time");
    }
    QTest::qWait(1000); // the last click comes out
    sampler.stop();
    heard.stop();
    chain.stop();
    const int underflows =
        static_cast<int>(log.lines().filter(QStringLiteral("underflow")).size()) -
        underflows_before;

    const std::vector<double> heard_at = onsets(heard, record_rate, 0.5);
    const std::vector<double> chain_at = onsets(chain, record_rate, 0.5);
    std::vector<double> raw, baseline, corrected;
    std::printf("  click  raw ms  chain ms  corrected ms\n");
    // The feed's own delay grows during a run (see the chain column), so each click is
    // looked for after the previous one was found, not in a fixed window around its due time.
    double chain_after = fed_at, heard_after = fed_at;
    for (int k = 0; k < clicks; ++k) {
        const double due = fed_at + lead + interval * k;
        // The search begins 0.1 s before the due time, or later if the previous click's bound says
        // so; 1e300 leaves its end open because the chain's delay has no known limit.
        const double c = onset_in(chain_at, std::max(chain_after, due - 0.1), 1e300);
        // A click cannot leave B's speaker before it reached A's microphone, so the search starts
        // at c. It ends 1.5 s later, just short of the 1.517 s to the next click. Without c there
        // is nothing to measure from, and h becomes NaN as well.
        const double h = std::isnan(c) ? c : onset_in(heard_at, std::max(heard_after, c), c + 1.5);
        // After a hit the next search starts 0.5 s later, well past the 20 ms burst, so that no
        // onset is matched twice. After a miss the bound stays where it was.
        chain_after = std::isnan(c) ? chain_after : c + 0.5;
        heard_after = std::isnan(h) ? heard_after : h + 0.5;
        // With due at 10.00 s, c at 10.05 and h at 10.25 the row reads raw 250, chain 50,
        // corrected 200. A missed click gives NaN in its row and stays out of the three lists.
        std::printf("  %5d  %6.1f  %8.1f  %12.1f\n", k + 1, (h - due) * 1000, (c - due) * 1000,
                    (h - c) * 1000);
        if (!std::isnan(h) && !std::isnan(c)) {
            raw.push_back((h - due) * 1000);
            baseline.push_back((c - due) * 1000);
            corrected.push_back((h - c) * 1000);
        }
    }
    const auto line = [](const char* what, const std::vector<double>& v) {
        const Summary s = summarise(v);
        std::printf("  %-34s median %6.1f ms | min %6.1f | max %6.1f  (n=%zu)\n", what, s.median,
                    s.min, s.max, s.n);
    };
    std::printf("  onsets found: %zu on spk.monitor, %zu on mic.monitor, %d clicks fed\n",
                heard_at.size(), chain_at.size(), clicks);
    // Each line is summarised on its own, so the corrected median need not equal the raw median
    // less the chain's.
    line("raw (feed -> spk.monitor)", raw);
    line("chain baseline (feed -> mic.monitor)", baseline);
    line("corrected (mouth to ear)", corrected);
    if (corrected.empty()) {
        bench_support::note_failure("no click was heard through the call");
    }
    // An empty list is tested first and counts as not met, so a run without clicks cannot pass
    // with the median of nothing.
    std::printf("  goal <= 300 ms median: %s\n",
                !corrected.empty() && summarise(corrected).median <= 300 ? "met" : "NOT met");
    const Summary hd = heard.delivery_delay_ms();
    const Summary cd = chain.delivery_delay_ms();
    std::printf("  recorders: parec arrival jitter behind its earliest line median %.1f / max %.1f "
                "ms (spk), %.1f / %.1f ms (mic); start-line drift over the run %.1f ms (spk), "
                "%.1f ms (mic)\n",
                hd.median, hd.max, cd.median, cd.max, heard.start_drift_ms(),
                chain.start_drift_ms());

    // The jitter queue while the clicks played.
    std::map<int, int> histogram;
    std::vector<double> first_half, second_half;
    // Halfway through the clicks: for ten of them 16.17 / 2 = 8.085 s after fed_at. A queue that
    // keeps growing shows as a higher mean in the second half.
    const double mid = fed_at + (lead + interval * clicks) / 2;
    for (std::size_t i = depth_from; i < depth.size(); ++i) {
        ++histogram[depth[i].second];
        (depth[i].first < mid ? first_half : second_half).push_back(depth[i].second);
    }
    std::printf("  B's jitter queue (blocks, sampled every 5 ms):");
    const double total = static_cast<double>(depth.size() - depth_from);
    for (const auto& [blocks, count] : histogram) {
        std::printf(" %d: %.1f%%;", blocks, 100.0 * count / total);
    }
    std::printf("  mean %.2f first half, %.2f second half\n", summarise(first_half).mean,
                summarise(second_half).mean);
    std::vector<double> all_depths = first_half;
    all_depths.insert(all_depths.end(), second_half.begin(), second_half.end());
    // Mean depth times the length of a block: at 60 ms a block, a mean of 3 blocks is 180 ms of
    // waiting.
    const double queue_ms =
        summarise(all_depths).mean * 1000.0 * media::AUDIO_BLOCK_FRAMES / media::AUDIO_SAMPLE_RATE;
    // A mean over the whole stretch is taken from a median over single clicks, so the remainder is
    // an estimate and not a measured part.
    std::printf("  of the corrected median, the queue holds %.0f ms (mean depth x 60 ms); the "
                "other %.0f ms are the microphone, network and output buffers\n",
                queue_ms, summarise(corrected).median - queue_ms);
    std::vector<double> gaps;
    int sound_only = 0;
    for (std::size_t i = arrivals_from; i < arrivals.size(); ++i) {
        // The gap in front of the first frame belongs to the settling time and is left out: n
        // frames give n - 1 gaps.
        if (i > arrivals_from) {
            gaps.push_back((arrivals[i].first - arrivals[i - 1].first) * 1000);
        }
        // Told apart by size alone: 60 ms of 16 kHz float samples are 960 x 4 = 3840 bytes, so a
        // sealed frame under 4000 has no room left for a picture.
        sound_only += arrivals[i].second < 4000 ? 1 : 0;
    }
    const Summary g = summarise(gaps);
    // One frame or none has no span, and the rate then prints as 0. Otherwise the rate counts
    // gaps: 151 frames over 10 s give 150 / 10 = 15 a second.
    const double span = arrivals.size() > arrivals_from + 1
                            ? arrivals.back().first - arrivals[arrivals_from].first
                            : 0;
    std::printf("  frames reaching B's GUI thread: %zu in %.1f s (%.2f/s, %d sound-only); gap "
                "median %.1f ms, p99 %.1f, max %.1f\n",
                arrivals.size() - arrivals_from, span,
                span > 0 ? static_cast<double>(arrivals.size() - arrivals_from - 1) / span : 0.0,
                sound_only, g.median, g.p99, g.max);
    std::printf("  playback status lines with an underflow during the clicks: %d\n", underflows);
    // These are the status lines since the windows were made, so there may be more of them than
    // the count just printed.
    for (const QString& l : log.lines().filter(QStringLiteral("Audio playback status"))) {
        std::printf("    log: %s\n", qPrintable(l));
    }
    feed->kill();
    a.close();
    b.close();
}

} // namespace

int main(int argc, char** argv) {
    tune_allocator_for_frames(); // as the program does
    isolate_environment();
    // Set before QApplication is made, because its constructor picks the platform; offscreen lets
    // the windows exist without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The arguments only choose parts: these run in the fixed order below whatever order they are
    // given in, and a word that matches none of the three names has no effect.
    QStringList wanted;
    for (int i = 1; i < argc; ++i) {
        wanted << QString::fromLocal8Bit(argv[i]);
    }
    if (wanted.isEmpty()) {
        wanted = {QStringLiteral("decode"), QStringLiteral("sender"), QStringLiteral("latency")};
    }
    // Before anything initialises PortAudio: it finds its sound server only once.
    PulseServer pulse;
    using bench_support::full_or_short;
    if (wanted.contains(QStringLiteral("decode"))) {
        bench_decode(full_or_short(600, 30));
    }
    if (wanted.contains(QStringLiteral("sender"))) {
        bench_sender(pulse, full_or_short(10.0, 0.5));
    }
    if (wanted.contains(QStringLiteral("latency"))) {
        bench_latency(pulse, full_or_short(10, 2));
    }
    return bench_support::exit_status();
}
