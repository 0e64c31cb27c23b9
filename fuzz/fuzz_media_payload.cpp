// The handling of a MEDIA frame's plaintext: the section rule, the audio block into the
// playback queue, and the picture decoded and turned into an image.

#include "fuzz/fuzz_targets.h"
#include "media/audio_playback.h"
#include "media/hardware_manager.h"
#include "media/media_payload.h"
#include "support/fake_devices.h"

#include <opencv2/core/utility.hpp>

#include <array>
#include <stdexcept>

namespace {

// Playback over a scripted audio layer: nothing is opened, the queue and the callback are
// driven straight from here.
struct Player {
    // hw is declared ahead of playback because members are built in declaration order and playback
    // is constructed from hw.
    HardwareManager hw{media::MediaDevices{
        std::make_shared<testing_support::FakeCameraBackend>(),
        std::make_shared<testing_support::ScriptedAudioBackend>(
            std::vector<media::AudioDeviceInfo>{{QStringLiteral("Fuzz Speaker"), 0, 2}})}};
    AudioPlayback playback{hw};
    Player() {
        cv::setNumThreads(0); // one input, one thread: runs repeat exactly
    }
};

// One Player serves the whole run, built on the first call. Blocks queued by one input can still
// be there for the next.
Player& player() {
    static Player p;
    return p;
}

// An empty part passes without a pointer comparison, since an empty view may hold a null pointer
// that lies outside whole.
bool inside(QByteArrayView part, QByteArrayView whole) {
    return part.isEmpty() || (part.data() >= whole.data() &&
                              part.data() + part.size() <= whole.data() + whole.size());
}

// samples_from_bytes and add_audio must agree on one rule: 8 bytes make 2 samples, while 6 bytes
// must throw std::invalid_argument. Either outcome on the wrong kind of length aborts.
void play_audio(QByteArrayView audio) {
    try {
        const std::vector<float> samples = media::samples_from_bytes(audio);
        FUZZ_CHECK(static_cast<qsizetype>(samples.size()) * 4 == audio.size());
    } catch (const std::invalid_argument&) {
        FUZZ_CHECK(audio.size() % 4 != 0);
    }
    AudioPlayback& playback = player().playback;
    // Compared with the count after a refusal, because the queue outlives a single input and need
    // not start empty.
    const std::size_t before = playback.queued_blocks().size();
    try {
        playback.add_audio(audio.toByteArray());
        FUZZ_CHECK(audio.size() % 4 == 0);
    } catch (const std::invalid_argument&) {
        FUZZ_CHECK(audio.size() % 4 != 0);
        FUZZ_CHECK(playback.queued_blocks().size() == before);
    }
    // Read afresh after the add. Whatever length came in, the queue must hold whole blocks and
    // stay within its cap.
    const std::vector<QByteArray> blocks = playback.queued_blocks();
    FUZZ_CHECK(blocks.size() <= AudioPlayback::max_queue_blocks);
    for (const QByteArray& b : blocks) {
        FUZZ_CHECK(b.size() == media::AUDIO_BLOCK_BYTES);
    }
    std::array<float, media::AUDIO_BLOCK_FRAMES> out{};
    playback.output_callback(out.data(), out.size(), 0);
}

void show_picture(QByteArrayView jpeg) {
    const cv::Mat picture = media::decode_picture(jpeg);
    // Bytes that do not decode are an ordinary outcome, so an empty Mat ends the input without a
    // failure.
    if (picture.empty()) {
        return;
    }
    FUZZ_CHECK(picture.type() == CV_8UC3);
    FUZZ_CHECK(picture.cols <= media::MAX_PICTURE_SIDE && picture.rows <= media::MAX_PICTURE_SIDE);
    const QImage image = media::picture_to_image(picture);
    if (image.isNull()) {
        return;
    }
    FUZZ_CHECK(image.width() == picture.cols && image.height() == picture.rows);
    FUZZ_CHECK(image.format() == QImage::Format_RGB32);
}

} // namespace

int fuzz_media_payload(const std::uint8_t* data, std::size_t size) {
    // Builds the Player before anything is decoded, so setNumThreads(0) is in force even when an
    // input has no audio.
    player();
    // The sections are views into this buffer, which inside() checks by address, so it has to
    // outlive them.
    const QByteArray plaintext(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const media::MediaSections sections = media::split_media_payload(plaintext);
    FUZZ_CHECK(sections.audio.has_value() == plaintext.contains(media::AUDIO_TAG));
    FUZZ_CHECK(sections.video.has_value() == plaintext.contains(media::VIDEO_TAG));
    if (sections.audio) {
        FUZZ_CHECK(inside(*sections.audio, plaintext));
    }
    if (sections.video) {
        FUZZ_CHECK(inside(*sections.video, plaintext));
    }
    // What a sender builds from sections that came in sound first reads back the same.
    if (sections.audio && sections.video && !sections.audio->isEmpty() &&
        !sections.video->isEmpty() && sections.audio->data() < sections.video->data()) {
        // These are compared by content, as the new views point into rebuilt instead of plaintext.
        const QByteArray rebuilt = media::build_media_payload(*sections.audio, *sections.video);
        const media::MediaSections again = media::split_media_payload(rebuilt);
        FUZZ_CHECK(again.audio && *again.audio == *sections.audio);
        FUZZ_CHECK(again.video && *again.video == *sections.video);
    }

    if (sections.audio && !sections.audio->isEmpty()) {
        play_audio(*sections.audio);
    }
    if (sections.video && !sections.video->isEmpty()) {
        show_picture(*sections.video);
    }
    return 0;
}
