// The media payload's section rule, the playback queue and its callback, and the media
// sender over a real loopback connection (synthetic camera, scripted microphone).

#include "base/diag.h"
#include "media/audio_playback.h"
#include "media/hardware_manager.h"
#include "media/media_payload.h"
#include "media/media_streamer.h"
#include "session/anon_socket.h"
#include "session/crypto_handler.h"
#include "support/fake_devices.h"
#include "support/session_pairs.h"
#include "support/test_support.h"

#include <QtTest>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

using namespace testing_support;

namespace {

// Gives the raw bytes of equal float samples, 4 bytes each: the default 960 samples make 3840
// bytes, one whole block. QByteArray copies them, so the vector may go at the return. A constant
// block lets a test know it again by a single sample.
QByteArray block_of(float value, int samples = media::AUDIO_BLOCK_FRAMES) {
    std::vector<float> data(static_cast<std::size_t>(samples), value);
    return QByteArray(reinterpret_cast<const char*>(data.data()),
                      static_cast<qsizetype>(data.size() * sizeof(float)));
}

std::vector<float> floats_of(const QByteArray& bytes) {
    return media::samples_from_bytes(bytes);
}

// Both layers are fakes, so a HardwareManager built from this sees just the listed devices. An
// empty audio list gives a manager without a microphone or a speaker, which is enough for tests
// that work on the queue alone.
media::MediaDevices devices_with(std::vector<media::AudioDeviceInfo> audio,
                                 FakeCameraBackend::Options camera = {}) {
    return {std::make_shared<FakeCameraBackend>(std::move(camera)),
            std::make_shared<ScriptedAudioBackend>(std::move(audio))};
}

// Two AnonSockets over the two ends of one TCP connection: what a sends, b receives. The tests
// give a to the sender and read from b.
struct SocketPair {
    AnonSocketPtr a = std::make_shared<AnonSocket>();
    AnonSocketPtr b = std::make_shared<AnonSocket>();
    SocketPair() {
        TcpPair pair;
        a->attach(std::move(pair.a));
        b->attach(std::move(pair.b));
    }
};

// A microphone that delivers blocks in real time, as a sound card does: a read waits for its
// samples, and what has piled up since the last read is available at once.
class PacedMicBackend : public ScriptedAudioBackend {
public:
    using ScriptedAudioBackend::ScriptedAudioBackend;
    // Taken over when a stream is opened; a later change reaches streams opened after it, not one
    // already running.
    float level = 0.5f;

    std::unique_ptr<media::AudioInputStream> open_input(int device, double rate,
                                                        unsigned long frames) override {
        // The returned stream is dropped on purpose: the base class is called for its record, and
        // the paced stream below is handed out in its place.
        ScriptedAudioBackend::open_input(device, rate, frames); // noted as a call
        return std::make_unique<Input>(level, rate);
    }

private:
    class Input : public media::AudioInputStream {
    public:
        // The clock starts at the opening, so sound counts as heard from then on, whether or not
        // anyone reads it yet.
        Input(float level, double rate)
            : level_(level), rate_(rate), start_(std::chrono::steady_clock::now()) {}
        bool is_active() const override { return true; }
        void read(float* out, unsigned long frames) override {
            // Counted before the wait, so the deadline is the moment the last wanted sample has
            // been heard. At 16000 samples a second, the first read of 960 returns 60 ms after the
            // opening and the second at 120 ms. Deadlines run from start_, not from the last read,
            // so delays do not add up, and a late reader does not sleep at all.
            consumed_ += frames;
            std::this_thread::sleep_until(
                start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(consumed_ / rate_)));
            std::fill(out, out + frames, level_);
        }
        long read_available() const override {
            const double heard =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count() *
                rate_;
            // What the clock says was heard, less what was read. The cast to long cuts fractions
            // off, so right after a read the count can fall a sample short; the lower bound turns
            // that into 0 instead of a negative number.
            return std::max(0L, static_cast<long>(heard) - static_cast<long>(consumed_));
        }
        void close() noexcept override {}

    private:
        float level_;
        double rate_;
        std::chrono::steady_clock::time_point start_;
        unsigned long consumed_ = 0;
    };
};

// A microphone whose sound the test hands in, block by block: a read waits until its
// samples are there, and what was handed in and not yet read is available at once.
class HandFedMicBackend : public ScriptedAudioBackend {
public:
    using ScriptedAudioBackend::ScriptedAudioBackend;

    std::unique_ptr<media::AudioInputStream> open_input(int device, double rate,
                                                        unsigned long frames) override {
        ScriptedAudioBackend::open_input(device, rate, frames); // noted as a call
        // The streams of one backend share its state, so the test may feed sound before or after
        // the sender opens the microphone. The shared pointer keeps the state alive for a stream
        // that outlasts the backend. Rate and block size are not used here.
        return std::make_unique<Input>(state_);
    }

    // Blocks of 960 samples, each all `value`, heard at once.
    void hear(std::initializer_list<float> values) {
        {
            // The blocks go in under one lock, so a reader woken by them finds the whole batch
            // there. The catch-up test needs this to build its backlog in one step.
            std::lock_guard l(state_->mutex);
            for (const float v : values) {
                state_->heard.insert(state_->heard.end(), media::AUDIO_BLOCK_FRAMES, v);
            }
        }
        state_->changed.notify_all();
    }
    // The microphone goes away: a read waiting now, or any later, fails.
    void unplug() {
        {
            std::lock_guard l(state_->mutex);
            state_->closed = true;
        }
        state_->changed.notify_all();
    }
    // Waits until the sender waits in a read for sound not yet heard.
    bool wait_for_reader() {
        // The flag is checked before waiting, so a sender that got there first is not missed.
        // After feeding sound, take the payload it leads to before calling this again: the flag
        // drops when the reader wakes, not when the sound is handed in. False after ten seconds,
        // so a stuck sender fails the test instead of hanging it.
        std::unique_lock l(state_->mutex);
        return state_->changed.wait_for(l, std::chrono::seconds(10),
                                        [this] { return state_->reader_waiting; });
    }

private:
    // Shared by the test thread and the sender's thread, with the mutex held for each access. One
    // condition variable serves both directions, sound for the reader and the waiting flag for the
    // test, which is why changes are announced with notify_all.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<float> heard;
        bool reader_waiting = false;
        // Set by unplug and by a stream's close and never cleared, so a stream opened from the
        // same backend afterwards fails its reads too.
        bool closed = false;
    };

    class Input : public media::AudioInputStream {
    public:
        explicit Input(std::shared_ptr<State> state) : state_(std::move(state)) {}
        bool is_active() const override { return true; }
        void read(float* out, unsigned long frames) override {
            std::unique_lock l(state_->mutex);
            // With enough sound at hand the read returns without raising the flag. A raised flag
            // therefore means that the sender had used up what was heard, down to less than one
            // read.
            if (state_->heard.size() < frames) {
                state_->reader_waiting = true;
                state_->changed.notify_all();
                state_->changed.wait(
                    l, [&] { return state_->closed || state_->heard.size() >= frames; });
                state_->reader_waiting = false;
            }
            // Checked ahead of the samples: once the microphone is closed, a read fails even if
            // enough sound is still queued.
            if (state_->closed) {
                throw media::DeviceError("stream closed");
            }
            // Taken from the front and then removed, so blocks come out in the order they were
            // handed in and no sample is read twice.
            std::copy_n(state_->heard.begin(), frames, out);
            state_->heard.erase(state_->heard.begin(),
                                state_->heard.begin() + static_cast<long>(frames));
        }
        // Counts samples, not blocks: four waiting blocks give 3840.
        long read_available() const override {
            std::lock_guard l(state_->mutex);
            return static_cast<long>(state_->heard.size());
        }
        // Wakes a read that is still waiting, which then throws instead of waiting for sound that
        // will not come.
        void close() noexcept override {
            {
                std::lock_guard l(state_->mutex);
                state_->closed = true;
            }
            state_->changed.notify_all();
        }

    private:
        std::shared_ptr<State> state_;
    };

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// One MEDIA payload as the test reads it: the level of its sound block (nullopt: none) and
// whether a picture came with it.
struct Sent {
    std::optional<float> sound;
    bool picture = false;
};

// Looks at the first sample alone, which is enough because the test microphones fill a block with
// one value. A sound section that is present but empty would make at(0) throw.
Sent sent_of(const QByteArray& payload) {
    const media::MediaSections s = media::split_media_payload(payload);
    Sent out;
    if (s.audio) {
        out.sound = media::samples_from_bytes(s.audio->toByteArray()).at(0);
    }
    out.picture = s.video.has_value();
    return out;
}

} // namespace

// Qt Test runs each private slot as a test; a slot ending in _data fills the table for the slot it
// is named after, which then runs once per row. The class is defined in a source file, so its moc
// output is included at the end.
class TestMedia : public QObject {
    Q_OBJECT

private slots:
    void section_rule_data();
    void section_rule();
    void payload_is_sound_then_picture();
    void picture_round_trip();

    void add_audio_data();
    void add_audio();
    void queue_keeps_twelve_newest();
    void callback_plays_only_above_reserve();
    void callback_pads_longer_buffers();
    void standing_surplus_is_dropped();
    void speaker_choice_data();
    void speaker_choice();
    void playback_without_speaker();

    void streamer_sends_picture_only_without_microphone();
    void streamer_sends_nothing_before_key();
    void streamer_toggles_act_within_a_pass();
    void streamer_without_matching_microphone_sends_no_sound();
    void streamer_drops_sound_heard_while_muted_data();
    void streamer_drops_sound_heard_while_muted();
    void streamer_catches_up_in_one_pass();
};

// A section can be missing or present and empty, and the table keeps the two apart: "-" stands for
// missing, an empty array for a tag with nothing behind it.
void TestMedia::section_rule_data() {
    QTest::addColumn<QByteArray>("plaintext");
    QTest::addColumn<QByteArray>("audio"); // "-" for no section
    QTest::addColumn<QByteArray>("video");
    QTest::newRow("sound and picture")
        << QByteArray("AUDIO:aaaaVIDEO:jpeg") << QByteArray("aaaa") << QByteArray("jpeg");
    QTest::newRow("picture only") << QByteArray("VIDEO:jpeg") << QByteArray("-")
                                  << QByteArray("jpeg");
    QTest::newRow("sound only") << QByteArray("AUDIO:aaaa") << QByteArray("aaaa")
                                << QByteArray("-");
    // With the picture tag at the very start, the reversed order still gives both sections whole:
    // the picture ends where the sound tag begins.
    QTest::newRow("picture first at 0")
        << QByteArray("VIDEO:jpegAUDIO:aaaa") << QByteArray("aaaa") << QByteArray("jpeg");
    // One byte in front of the picture tag changes the outcome for the sound: its section is
    // present but empty, while the picture is still found.
    QTest::newRow("picture first later")
        << QByteArray("xVIDEO:jpegAUDIO:aaaa") << QByteArray("") << QByteArray("jpeg");
    QTest::newRow("neither") << QByteArray("hello") << QByteArray("-") << QByteArray("-");
    // The first picture tag ends the sound, even if those bytes were meant as samples. The rest,
    // second tag included, becomes the picture section.
    QTest::newRow("tag inside the sound") << QByteArray("AUDIO:aaVIDEO:bbVIDEO:jpeg")
                                          << QByteArray("aa") << QByteArray("bbVIDEO:jpeg");
    QTest::newRow("empty sections")
        << QByteArray("AUDIO:VIDEO:") << QByteArray("") << QByteArray("");
}

void TestMedia::section_rule() {
    QFETCH(QByteArray, plaintext);
    QFETCH(QByteArray, audio);
    QFETCH(QByteArray, video);
    const media::MediaSections s = media::split_media_payload(plaintext);
    QCOMPARE(s.audio ? s.audio->toByteArray() : QByteArray("-"), audio);
    QCOMPARE(s.video ? s.video->toByteArray() : QByteArray("-"), video);
}

void TestMedia::payload_is_sound_then_picture() {
    const QByteArray sound = block_of(0.25f);
    // 6 bytes of tag and 960 samples of 4 bytes: 6 + 3840 = 3846. The picture tag starts at this
    // offset when both sections are sent.
    QCOMPARE(media::build_media_payload(sound, {}).size(), 3846);
    QCOMPARE(media::build_media_payload({}, "JPEG"), QByteArray("VIDEO:JPEG"));
    QCOMPARE(media::build_media_payload(sound, "JPEG"), "AUDIO:" + sound + "VIDEO:JPEG");
    // With neither part there is no tag either, so the result is empty rather than a payload of
    // bare tags.
    QVERIFY(media::build_media_payload({}, {}).isEmpty());
}

void TestMedia::picture_round_trip() {
    // cv::Mat takes rows before columns, so this is 480 wide and 360 high. The three channel
    // values differ so that a mixed-up order shows.
    cv::Mat picture(360, 480, CV_8UC3, cv::Scalar(10, 200, 30)); // B, G, R
    const QByteArray jpeg = media::encode_picture(picture);
    // The two bytes that open a JPEG file.
    QVERIFY(jpeg.startsWith("\xff\xd8"));
    const cv::Mat decoded = media::decode_picture(jpeg);
    QCOMPARE(decoded.cols, 480);
    QCOMPARE(decoded.rows, 360);
    const QImage image = media::picture_to_image(decoded);
    QCOMPARE(image.size(), QSize(480, 360));
    const QColor c = image.pixelColor(240, 180);
    // JPEG is lossy, so small differences are allowed. Swapped red and blue would still be caught:
    // red would come out near 10 where 30 is expected, 20 off against a limit of 8.
    QVERIFY2(std::abs(c.red() - 30) < 8 && std::abs(c.green() - 200) < 8 &&
                 std::abs(c.blue() - 10) < 8,
             qPrintable(c.name()));
    // Bytes that are no picture, or no bytes at all, give an empty matrix and no exception;
    // callers tell failure by empty().
    QVERIFY(media::decode_picture("not a jpeg").empty());
    QVERIFY(media::decode_picture({}).empty());
}

// Whatever is accepted ends up as one block of 960 samples. 500 samples are followed by 460 zeros,
// and 1000 samples lose their last 40.
void TestMedia::add_audio_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("queued");  // blocks queued afterwards
    QTest::addColumn<int>("nonzero"); // leading samples equal to the input value
    QTest::addColumn<bool>("fails");
    QTest::newRow("whole block") << block_of(0.5f) << 1 << 960 << false;
    QTest::newRow("2000 bytes padded") << block_of(0.5f, 500) << 1 << 500 << false;
    QTest::newRow("4000 bytes cut") << block_of(0.5f, 1000) << 1 << 960 << false;
    // 3842 is not a multiple of 4, so the bytes do not form whole floats. They are refused
    // although there are enough of them for a block: the odd length is not cut away like a surplus
    // of whole samples.
    QTest::newRow("3842 bytes refused") << QByteArray(3842, '\x01') << 0 << 0 << true;
    QTest::newRow("empty ignored") << QByteArray() << 0 << 0 << false;
}

void TestMedia::add_audio() {
    QFETCH(QByteArray, bytes);
    QFETCH(int, queued);
    QFETCH(int, nonzero);
    QFETCH(bool, fails);
    HardwareManager hw(devices_with({}));
    // Never started, so no playback thread takes blocks away and the queue can be inspected at
    // leisure.
    AudioPlayback playback(hw);
    bool threw = false;
    try {
        playback.add_audio(bytes);
    } catch (const std::invalid_argument&) {
        threw = true;
    }
    QCOMPARE(threw, fails);
    const auto blocks = playback.queued_blocks();
    QCOMPARE(int(blocks.size()), queued);
    if (queued == 1) {
        QCOMPARE(blocks[0].size(), 3840);
        const auto samples = floats_of(blocks[0]);
        for (int i = 0; i < 960; ++i) {
            // In the padded row, sample 499 is still 0.5 and sample 500 is the first zero.
            QCOMPARE(samples[std::size_t(i)], i < nonzero ? 0.5f : 0.0f);
        }
    }
}

// Fourteen blocks go into a queue that holds twelve: 1 and 2 fall out at the front and 3 becomes
// the oldest. The last one has just 10 samples, so its sample at index 10 is padding.
void TestMedia::queue_keeps_twelve_newest() {
    HardwareManager hw(devices_with({}));
    AudioPlayback playback(hw);
    for (int i = 1; i <= 14; ++i) {
        playback.add_audio(block_of(float(i), i == 14 ? 10 : 960)); // any size counts
    }
    const auto blocks = playback.queued_blocks();
    QCOMPARE(int(blocks.size()), 12);
    QCOMPARE(floats_of(blocks.front())[0], 3.0f);
    QCOMPARE(floats_of(blocks.back())[0], 14.0f);
    QCOMPARE(floats_of(blocks.back())[10], 0.0f);
}

void TestMedia::callback_plays_only_above_reserve() {
    HardwareManager hw(devices_with({}));
    AudioPlayback playback(hw);
    // Filled with 9 beforehand, so a callback that left the buffer untouched would not pass for
    // silence.
    std::vector<float> out(960, 9.0f);
    for (int i = 1; i <= 3; ++i) {
        playback.add_audio(block_of(float(i)));
    }
    // Three queued blocks are the reserve: the callback writes silence and takes nothing. The
    // fourth block lifts the queue above it, so the next call plays block 1 and leaves 2, 3 and 4.
    playback.output_callback(out.data(), 960, 0);
    QCOMPARE(int(playback.queued_blocks().size()), 3);
    QVERIFY(std::all_of(out.begin(), out.end(), [](float s) { return s == 0.0f; }));

    playback.add_audio(block_of(4.0f));
    playback.output_callback(out.data(), 960, 0);
    QVERIFY(std::all_of(out.begin(), out.end(), [](float s) { return s == 1.0f; }));
    const auto left = playback.queued_blocks();
    QCOMPARE(int(left.size()), 3);
    QCOMPARE(floats_of(left.front())[0], 2.0f);
}

void TestMedia::callback_pads_longer_buffers() {
    HardwareManager hw(devices_with({}));
    AudioPlayback playback(hw);
    // Four blocks, one more than the reserve, so that the callback plays one.
    for (int i = 0; i < 4; ++i) {
        playback.add_audio(block_of(0.75f));
    }
    std::vector<float> out(1024, 9.0f);
    playback.output_callback(out.data(), 1024, 0);
    QVERIFY(std::all_of(out.begin(), out.begin() + 960, [](float s) { return s == 0.75f; }));
    // The 64 samples beyond the block are zeros; the next block is not started to fill them, so
    // one callback takes at most one block.
    QVERIFY(std::all_of(out.begin() + 960, out.end(), [](float s) { return s == 0.0f; }));
}

void TestMedia::standing_surplus_is_dropped() {
    HardwareManager hw(devices_with({}));
    AudioPlayback playback(hw);
    std::vector<float> out(960);
    // Ten blocks piled up, then one arrives per callback as in a steady call: the depth
    // would stay at ten (600 ms behind) without the trim.
    for (int i = 0; i < 10; ++i) {
        playback.add_audio(block_of(float(i)));
    }
    int next = 10;
    std::size_t depth = 0;
    // Each round adds one block and plays one, so without a trim the depth would be 11 before each
    // play and 10 after it. That is below the cap of twelve, so the cap cannot be what shrinks the
    // queue. Two windows leave room for at least one full window to pass.
    for (unsigned n = 0; n < 2 * AudioPlayback::trim_window_callbacks; ++n) {
        playback.add_audio(block_of(float(next++)));
        playback.output_callback(out.data(), 960, 0);
        depth = playback.queued_blocks().size();
    }
    QCOMPARE(int(depth), 3); // back at the reserve after the play
    // What is played is still in order, only newer.
    QCOMPARE(floats_of(playback.queued_blocks().back())[0], float(next - 1));
    // With three blocks left, the last one played is next - 4, which is above next - 6. Had the
    // queue stayed ten deep, it would be next - 11 and fail.
    QVERIFY(out[0] > float(next - 6));

    // A queue that touches the threshold within the window is left as it is.
    AudioPlayback steady(hw);
    for (int i = 0; i < 4; ++i) {
        steady.add_audio(block_of(0.1f));
    }
    // Ten rounds add eleven blocks and play eleven. From 4, the depth after a play is 5 from the
    // burst in round 0 on, and the extra play in round 5 brings it back to 4. The queue thus moves
    // without growing, and must not be drained below the reserve.
    for (unsigned n = 0; n < 2 * AudioPlayback::trim_window_callbacks; ++n) {
        steady.add_audio(block_of(0.2f));
        if (n % 10 == 0) {
            steady.add_audio(block_of(0.3f)); // a small burst, then a gap
        }
        steady.output_callback(out.data(), 960, 0);
        if (n % 10 == 5) {
            steady.output_callback(out.data(), 960, 0);
        }
    }
    QVERIFY(steady.queued_blocks().size() >= 3);
}

// The default output is device 0, the entry called Mic, and the named speaker is device 1, so the
// number shows which route was taken. -1 stands for no device.
void TestMedia::speaker_choice_data() {
    QTest::addColumn<QString>("select");
    QTest::addColumn<bool>("has_default");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<int>("device");
    QTest::newRow("named device") << "Speakers" << true
                                  << QStringList{"✓ Speaker initialized: 'Speakers' (device 1)"}
                                  << 1;
    // The entry contains the name of a real device but differs from it, and that is not a match: a
    // device is not picked because its name is part of the entry.
    QTest::newRow("entry holding a device's name falls back")
        << "Speakers (USB)" << true
        << QStringList{"⚠ Speaker 'Speakers (USB)' not found, trying default...",
                       "✓ Using default speaker: 'Mic' (device 0)"}
        << 0;
    QTest::newRow("mock entry falls back")
        << "Mock Speaker 1" << true
        << QStringList{"⚠ Speaker 'Mock Speaker 1' not found, trying default...",
                       "✓ Using default speaker: 'Mic' (device 0)"}
        << 0;
    QTest::newRow("no default")
        << "Mock Speaker 1" << false
        << QStringList{"⚠ Speaker 'Mock Speaker 1' not found, trying default...",
                       "❌ Could not initialize any speaker device"}
        << -1;
    // Choosing no speaker is a choice and not a failed search, so the available default is not
    // used.
    QTest::newRow("no speaker") << "No Speaker" << true
                                << QStringList{"⚠ AudioPlayback: No speaker selected"} << -1;
}

void TestMedia::speaker_choice() {
    QFETCH(QString, select);
    QFETCH(bool, has_default);
    QFETCH(QStringList, lines);
    QFETCH(int, device);
    auto audio = std::make_shared<ScriptedAudioBackend>(
        std::vector<media::AudioDeviceInfo>{{"Mic", 1, 0}, {"Speakers", 0, 2}});
    audio->set_defaults(0, has_default ? std::optional<int>(0) : std::nullopt);
    HardwareManager hw({std::make_shared<FakeCameraBackend>(), audio});
    hw.speakers << select; // an entry the list may not hold, as a stored one could be
    hw.selected_speaker = select;
    // Begun after the HardwareManager is built and before the playback is, since the lines are
    // compared as a whole list and the constructor is what picks the speaker.
    diag::Capture log;
    AudioPlayback playback(hw);
    QCOMPARE(log.lines(), lines);
    QCOMPARE(playback.speaker_device_idx.value_or(-1), device);
}

void TestMedia::playback_without_speaker() {
    HardwareManager hw(devices_with({}));
    QCOMPARE(hw.selected_speaker, QStringLiteral("No Speaker"));
    diag::Capture log;
    AudioPlayback playback(hw);
    playback.start();
    // The message comes from the started thread, so it may arrive a little after start() has
    // returned.
    QTRY_VERIFY(log.contains(
        QStringLiteral("❌ AudioPlayback: No speaker device available, audio will not play")));
    // Without a speaker nothing is played, yet a peer may go on sending: of twenty blocks twelve
    // are kept, so the queue does not grow without end.
    for (int i = 0; i < 20; ++i) {
        playback.add_audio(block_of(0.1f));
    }
    QCOMPARE(int(playback.queued_blocks().size()), 12);
    // Returns with the thread finished and the queue emptied, which is why both are checked
    // without waiting.
    playback.stop();
    QVERIFY(playback.isFinished());
    QVERIFY(playback.queued_blocks().empty());
    QVERIFY(log.contains(QStringLiteral("AudioPlayback: Stopping")));
}

namespace {

// Reads MEDIA frames off the receiving end and opens them.
QList<QByteArray> read_media(AnonSocket& socket, const CryptoHandler& crypto, int count) {
    QList<QByteArray> payloads;
    while (payloads.size() < count) {
        const auto frame = socket.receive_data();
        if (!frame) {
            break;
        }
        if (frame->type == DataPacketType::MEDIA) {
            payloads << crypto.decrypt(frame->payload);
        }
    }
    return payloads;
}

} // namespace

void TestMedia::streamer_sends_picture_only_without_microphone() {
    KeyedPair keys;
    SocketPair sockets;
    auto camera = cameras_at({0, 1});
    HardwareManager hw({camera, std::make_shared<ScriptedAudioBackend>()});
    QCOMPARE(hw.selected_camera, QStringLiteral("Camera 0"));
    QCOMPARE(hw.selected_mic, QStringLiteral("No Microphone"));
    {
        diag::Capture log;
        MediaStreamer streamer(sockets.a, keys.a, hw);
        QVERIFY(log.contains(
            QStringLiteral("✓ Camera initialized at 480x360 @ 15fps (LOW LATENCY MODE)")));
        // The camera is opened by the constructor, before start(), and is given back by
        // stop_stream(): the count of live cameras goes from 1 to 0.
        QCOMPARE(camera->live_cameras(), 1);
        streamer.start();
        const auto payloads = read_media(*sockets.b, keys.b, 3);
        QCOMPARE(payloads.size(), 3);
        std::uint32_t previous = 0;
        for (const QByteArray& p : payloads) {
            QVERIFY(p.startsWith("VIDEO:"));
            // Skips the 6 bytes of the VIDEO: tag.
            const cv::Mat picture = media::decode_picture(QByteArrayView(p).sliced(6));
            QCOMPARE(picture.cols, 480);
            const std::uint32_t n = fake_frame_number(picture);
            // Equal numbers are allowed, since the sender may send the same picture twice; going
            // back to an older picture is not.
            QVERIFY(n >= previous);
            previous = n;
        }
        streamer.stop_stream();
        QVERIFY(streamer.isFinished());
        QCOMPARE(camera->live_cameras(), 0);
    }
}

void TestMedia::streamer_sends_nothing_before_key() {
    CryptoHandler no_key;
    SocketPair sockets;
    auto camera = cameras_at({0});
    HardwareManager hw({camera, std::make_shared<ScriptedAudioBackend>()});
    MediaStreamer streamer(sockets.a, no_key, hw);
    streamer.start();
    // Time for the sender to make passes in which it could have sent something.
    QTest::qWait(300);
    streamer.stop_stream();
    // Closing the sending end lets the read below come back empty instead of waiting. A frame sent
    // earlier would still be delivered ahead of the end, so it would be seen.
    sockets.a->close();
    QVERIFY(!sockets.b->receive_data()); // the stream ends with no frame in it
}

void TestMedia::streamer_toggles_act_within_a_pass() {
    KeyedPair keys;
    SocketPair sockets;
    // A microphone that hears a steady 0.5, paced like a real one.
    auto audio =
        std::make_shared<PacedMicBackend>(std::vector<media::AudioDeviceInfo>{{"Test Mic", 1, 0}});
    auto camera = cameras_at({0}, 15);
    HardwareManager hw({camera, audio});
    QCOMPARE(hw.selected_mic, QStringLiteral("Test Mic"));
    MediaStreamer streamer(sockets.a, keys.a, hw);
    QCOMPARE(streamer.audio_device_idx.value_or(-1), 0);
    streamer.start();

    // Looks for the picture tag anywhere in the payload, because the sound comes before it. The
    // samples cannot imitate the tag: they are a steady 0.5, whose bytes hold no letters of it.
    const auto kinds = [](const QByteArray& p) {
        return QString::fromLatin1(p.startsWith("AUDIO:") ? "A" : "") +
               (p.contains("VIDEO:") ? "V" : "");
    };
    // Both sections, the sound first and whole.
    QByteArray p = read_media(*sockets.b, keys.b, 1).value(0);
    QCOMPARE(kinds(p), QStringLiteral("AV"));
    QCOMPARE(p.indexOf("VIDEO:"), 3846);
    // The last sample of the block, to show that the sound is whole and not padded at its end.
    QCOMPARE(floats_of(p.mid(6, 3840))[959], 0.5f);

    // A flag set between passes shows from the next pass on: at most one frame of the old
    // kind is already under way.
    const auto after_toggle = [&](auto toggle, const QString& expected) {
        toggle();
        const auto frames = read_media(*sockets.b, keys.b, 2);
        QCOMPARE(frames.size(), 2);
        QCOMPARE(kinds(frames[1]), expected);
    };
    // Each step starts from what the one before left behind: muted leaves the picture, unmuted
    // brings both back, and then stopping the video leaves the sound alone.
    after_toggle([&] { streamer.is_muted = true; }, QStringLiteral("V"));
    after_toggle([&] { streamer.is_muted = false; }, QStringLiteral("AV"));
    after_toggle([&] { streamer.video_enabled = false; }, QStringLiteral("A"));
    streamer.stop_stream();
}

void TestMedia::streamer_without_matching_microphone_sends_no_sound() {
    KeyedPair keys;
    SocketPair sockets;
    auto audio = std::make_shared<ScriptedAudioBackend>(
        std::vector<media::AudioDeviceInfo>{{"Test Mic", 1, 0}});
    HardwareManager hw({cameras_at({0}), audio});
    // The chosen entry is listed but no device has that name. Unlike the speaker, the microphone
    // does not fall back to another one: the index stays empty.
    hw.mics << QStringLiteral("Mock Microphone 1");
    hw.selected_mic = QStringLiteral("Mock Microphone 1");
    MediaStreamer streamer(sockets.a, keys.a, hw);
    QVERIFY(!streamer.audio_device_idx);
    streamer.start();
    const auto payloads = read_media(*sockets.b, keys.b, 3);
    streamer.stop_stream();
    for (const QByteArray& p : payloads) {
        QVERIFY(p.startsWith("VIDEO:"));
    }
    // Read after stop_stream(), when the sender no longer adds to the record. That no input was
    // opened shows that the other microphone was not listened to in silence.
    for (const auto& call : audio->calls()) {
        QVERIFY(call.what != QStringLiteral("open_input"));
    }
}

namespace {

// A sender with a hand-fed microphone and an instant camera, over a real connection.
struct HandFedCall {
    KeyedPair keys;
    SocketPair sockets;
    std::shared_ptr<HandFedMicBackend> mic = std::make_shared<HandFedMicBackend>(
        std::vector<media::AudioDeviceInfo>{{"Test Mic", 1, 0}});
    HardwareManager hw{{cameras_at({0}), mic}};
    MediaStreamer streamer{sockets.a, keys.a, hw};

    // A sender waiting for sound that never comes would never notice the stop.
    ~HandFedCall() {
        // The stop is requested before the microphone fails, so when the waiting read throws, the
        // sender already knows that it is to end. stop_stream() can then wait for a thread that is
        // free to finish.
        streamer.request_stop();
        mic->unplug();
        streamer.stop_stream();
    }
    Sent next() { return sent_of(read_media(*sockets.b, keys.b, 1).value(0)); }
    // The next payload that carries sound.
    Sent next_sound() {
        // Payloads with a picture alone are passed over, up to 200 of them. If no sound turns up,
        // the result is empty, and the callers' value_or(-1) then differs from any level they
        // expect.
        for (int i = 0; i < 200; ++i) {
            const Sent s = next();
            if (s.sound) {
                return s;
            }
        }
        return {};
    }
};

// Two levels far apart, so the first sample of a block tells when it was heard.
constexpr float LIVE = 0.25f;
constexpr float HEARD_WHILE_MUTED = 0.75f;

} // namespace

// What the microphone heard while the user was muted is never sent: on unmuting, the sound
// that goes out is what it hears from then on.
void TestMedia::streamer_drops_sound_heard_while_muted_data() {
    QTest::addColumn<bool>("muted_from_the_start");
    QTest::newRow("muted before the call") << true;
    QTest::newRow("muted during the call") << false;
}

void TestMedia::streamer_drops_sound_heard_while_muted() {
    QFETCH(bool, muted_from_the_start);
    HandFedCall call;
    call.streamer.is_muted = muted_from_the_start;
    call.streamer.start();
    if (!muted_from_the_start) {
        QVERIFY(call.mic->wait_for_reader());
        call.mic->hear({LIVE});
        QCOMPARE(call.next_sound().sound.value_or(-1), LIVE);
        // Makes sure that the sender is already inside its next read when the mute is set. That
        // read began unmuted, so its block still goes out, and the pass after it is the first
        // muted one.
        QVERIFY(call.mic->wait_for_reader());
        call.streamer.is_muted = true;
        call.mic->hear({LIVE}); // ends the read that was under way when the user muted
        QCOMPARE(call.next_sound().sound.value_or(-1), LIVE);
    }
    // A picture without sound: the sender has seen the mute.
    QVERIFY(!call.next().sound);
    // Three blocks, or 2880 samples, pile up while muted. If the sender merely stopped reading,
    // they would be the first sound to go out after unmuting.
    call.mic->hear({HEARD_WHILE_MUTED, HEARD_WHILE_MUTED, HEARD_WHILE_MUTED});
    QVERIFY(!call.next().sound);
    call.streamer.is_muted = false;
    // Reached when the sender waits for new sound, so the piled-up blocks are gone from the
    // microphone by then. Had they been sent instead of dropped, the next sound would read 0.75.
    QVERIFY(call.mic->wait_for_reader());
    call.mic->hear({LIVE, LIVE});
    QCOMPARE(call.next_sound().sound.value_or(-1), LIVE);
    QCOMPARE(call.next_sound().sound.value_or(-1), LIVE);
}

// A microphone that got ahead (sound piled up during a slow pass) is caught up in one pass:
// every block goes out, in order, the older ones on their own and the newest with the
// picture, so the picture is not left behind the sound.
void TestMedia::streamer_catches_up_in_one_pass() {
    HandFedCall call;
    call.streamer.start();
    QVERIFY(call.mic->wait_for_reader());
    call.mic->hear({1});
    Sent s = call.next();
    QCOMPARE(s.sound.value_or(-1), 1.0f);
    QVERIFY(s.picture);
    QVERIFY(call.mic->wait_for_reader());
    // Handed in at once to a waiting reader: it takes block 2 and finds four more, 3840 samples,
    // still waiting.
    call.mic->hear({2, 3, 4, 5, 6}); // four blocks behind
    QList<float> sound;
    int pictures = 0;
    while (sound.size() < 5) {
        s = call.next_sound();
        // Ends the test if no sound comes; without it an empty value would be read.
        QVERIFY(s.sound);
        sound << *s.sound;
        pictures += s.picture ? 1 : 0;
    }
    QCOMPARE(sound, (QList<float>{2, 3, 4, 5, 6}));
    // One picture for the five blocks, and the last payload, with block 6, is the one that carries
    // it. A picture sent alone in between is skipped by next_sound() and not counted.
    QCOMPARE(pictures, 1);
    QVERIFY(s.picture); // with the newest
}

QUORVANE_TEST_MAIN(TestMedia, QCoreApplication)
#include "test_media.moc"
