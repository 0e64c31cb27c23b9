/*
 * Plays queued sound blocks on an output device through a fixed ring shared by the producer and
 * the audio callback. The constructor picks the device, add_audio puts blocks in, run_loop opens
 * the stream, and the stream's callback takes blocks out on the audio layer's own thread. The
 * ring's head and size change only under lock, while status flags cross from the callback to the
 * loop through an atomic. With the stream open, the loop just sleeps and logs until stop() signals
 * the end, empties the queue and waits for the thread.
 */
#include "media/audio_playback.h"

#include "base/diag.h"
#include "base/errors.h"
#include "media/hardware_manager.h"

#include <portaudio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace {

QString status_text(unsigned long flags) {
    QStringList parts;
    if (flags & paOutputUnderflow) {
        parts << QStringLiteral("output underflow");
    }
    if (flags & paOutputOverflow) {
        parts << QStringLiteral("output overflow");
    }
    if (flags & paPrimingOutput) {
        parts << QStringLiteral("priming output");
    }
    // Bits without a name here are still shown, in hex: underflow plus an unnamed bit 0x2 gives
    // "output underflow, flags 0x2".
    const unsigned long known = paOutputUnderflow | paOutputOverflow | paPrimingOutput;
    if (flags & ~known) {
        parts << QStringLiteral("flags 0x%1").arg(flags & ~known, 0, 16);
    }
    return parts.join(QStringLiteral(", "));
}

} // namespace

// Errors thrown in the body are logged, not passed on. An empty speaker_device_idx is what tells
// run_loop to open no stream.
AudioPlayback::AudioPlayback(HardwareManager& hw_manager_)
    : hw_manager(hw_manager_), audio_(hw_manager_.devices().audio) {
    if (hw_manager.selected_speaker == media::NO_SPEAKER) {
        diag::line(QStringLiteral("⚠ AudioPlayback: No speaker selected"));
        return;
    }
    try {
        const auto devices = audio_->devices();
        if (const auto match = hw_manager.match_output_device(hw_manager.selected_speaker)) {
            speaker_device_idx = *match;
            diag::line(QStringLiteral("✓ Speaker initialized: '%1' (device %2)")
                           .arg(devices.at(static_cast<std::size_t>(*match)).name)
                           .arg(*match));
            return;
        }
        diag::line(QStringLiteral("⚠ Speaker '%1' not found, trying default...")
                       .arg(hw_manager.selected_speaker));
        std::optional<int> fallback;
        // A failed query for the default device counts as having no default, so it gets its own
        // handler instead of ending in the set-up error below.
        try {
            fallback = audio_->default_output_device();
        } catch (const media::DeviceError&) {
            fallback.reset();
        }
        // The index is used on the list fetched earlier, so it must lie inside that list.
        if (fallback && *fallback >= 0 && static_cast<std::size_t>(*fallback) < devices.size()) {
            speaker_device_idx = *fallback;
            diag::line(QStringLiteral("✓ Using default speaker: '%1' (device %2)")
                           .arg(devices[static_cast<std::size_t>(*fallback)].name)
                           .arg(*fallback));
        } else {
            diag::line(QStringLiteral("❌ Could not initialize any speaker device"));
        }
    } catch (const std::exception& e) {
        // The index may already be set when devices.at() throws for a match outside the list, so
        // it is cleared again.
        speaker_device_idx.reset();
        diag::line(QStringLiteral("❌ Speaker init error: %1").arg(errors::text_of(e)));
        diag::error(
            QStringLiteral("AudioPlayback: speaker set-up failed: %1\n").arg(errors::text_of(e)));
    }
}

// The thread must have ended before the members go: run_loop and the callback use the lock, the
// ring and the flags.
AudioPlayback::~AudioPlayback() {
    if (isRunning()) {
        stop();
    } else {
        wait_finished();
    }
}

// The caller holds lock. With head 10 and 4 blocks queued, the new block goes to slot (10 + 4) %
// 12 = 2. With 12 queued and head 5, slot 5 is overwritten, head becomes 6 and the size stays 12.
void AudioPlayback::push_block_locked(const float* samples, std::size_t count) {
    std::size_t tail;
    if (queue_size_ == max_queue_blocks) {
        // Full: the new block takes the oldest one's place.
        tail = queue_head_;
        queue_head_ = (queue_head_ + 1) % max_queue_blocks;
    } else {
        tail = (queue_head_ + queue_size_) % max_queue_blocks;
        ++queue_size_;
    }
    Block& block = audio_queue[tail];
    const std::size_t kept = std::min(count, block.size());
    if (kept > 0) {
        std::memcpy(block.data(), samples, kept * sizeof(float));
    }
    // The slot still holds the samples of an earlier block, so the part not overwritten has to be
    // cleared: 600 samples leave 360 zeros.
    std::fill(block.begin() + static_cast<std::ptrdiff_t>(kept), block.end(), 0.0f);
}

void AudioPlayback::add_audio(const QByteArray& audio_bytes) {
    if (audio_bytes.isEmpty()) {
        return;
    }
    if (audio_bytes.size() % 4 != 0) {
        throw std::invalid_argument("buffer size must be a multiple of element size");
    }
    // The samples are copied straight out of the bytes: the wire layout is the memory layout.
    const auto* samples = reinterpret_cast<const float*>(audio_bytes.constData());
    std::lock_guard guard(lock);
    push_block_locked(samples, static_cast<std::size_t>(audio_bytes.size() / 4));
}

std::vector<QByteArray> AudioPlayback::queued_blocks() const {
    std::lock_guard guard(lock);
    std::vector<QByteArray> blocks;
    for (std::size_t i = 0; i < queue_size_; ++i) {
        const Block& block = audio_queue[(queue_head_ + i) % max_queue_blocks];
        blocks.emplace_back(reinterpret_cast<const char*>(block.data()),
                            static_cast<qsizetype>(block.size() * sizeof(float)));
    }
    return blocks;
}

// Takes at most one block per call and fills all of out, whatever the queue holds.
void AudioPlayback::output_callback(float* out, unsigned long frames,
                                    unsigned long status_flags) noexcept {
    if (status_flags != 0) {
        // Flags of several callbacks add up until the loop collects them. Relaxed order is enough
        // because no other data depends on them.
        pending_status_.fetch_or(status_flags, std::memory_order_relaxed);
    }
    Block block;
    bool taken = false;
    {
        std::lock_guard guard(lock);
        // The depth is measured before this callback takes its own block.
        window_min_depth_ = std::min(window_min_depth_, queue_size_);
        if (++window_callbacks_ == trim_window_callbacks) {
            // If the depth never fell below 7 in the window, 7 - 4 = 3 of the oldest blocks are
            // skipped. The minimum includes the current depth, so the subtraction cannot go below
            // zero and at least 4 blocks remain for the test below.
            if (window_min_depth_ > min_buffer_size) {
                const std::size_t surplus = window_min_depth_ - min_buffer_size;
                queue_head_ = (queue_head_ + surplus) % max_queue_blocks;
                queue_size_ -= surplus;
            }
            window_callbacks_ = 0;
            // Starts at the largest possible depth so that the next callback's depth replaces it.
            window_min_depth_ = max_queue_blocks;
        }
        // The threshold holds for every callback, not just at the start: with 4 queued one is
        // played, and with the 3 left silence follows until another block arrives.
        if (queue_size_ >= min_buffer_size) {
            // Copied out under the lock, so the write to the output buffer needs no lock.
            block = audio_queue[queue_head_];
            queue_head_ = (queue_head_ + 1) % max_queue_blocks;
            --queue_size_;
            taken = true;
        }
    }
    const std::size_t played = taken ? std::min<std::size_t>(frames, block.size()) : 0;
    if (played > 0) {
        std::memcpy(out, block.data(), played * sizeof(float));
    }
    std::fill(out + played, out + frames, 0.0f);
}

// Either signal ends the caller's loop: the worker's stop request or running turned false.
bool AudioPlayback::pause() {
    return !sleep_until_stopped(std::chrono::milliseconds(100)) && running.load();
}

void AudioPlayback::report_callback_status() {
    // Reading and clearing in one step loses no flag that the callback sets in between.
    const unsigned long flags = pending_status_.exchange(0, std::memory_order_relaxed);
    if (flags != 0) {
        diag::line(QStringLiteral("Audio playback status: %1").arg(status_text(flags)));
    }
}

void AudioPlayback::run_loop() {
    running = true;
    diag::line(QStringLiteral("AudioPlayback: Starting thread"));
    try {
        if (!speaker_device_idx) {
            diag::line(QStringLiteral(
                "❌ AudioPlayback: No speaker device available, audio will not play"));
            while (pause()) {
            }
            return;
        }
        diag::line(QStringLiteral("AudioPlayback: Attempting to open OutputStream on device %1")
                       .arg(*speaker_device_idx));
        {
            // Four silent blocks meet the play threshold before any sound arrives. They go in
            // before the stream opens, since the callback may run as soon as it has started.
            std::lock_guard guard(lock);
            const Block silence{};
            for (std::size_t i = 0; i < min_buffer_size; ++i) {
                push_block_locked(silence.data(), silence.size());
            }
        }
        // The callback captures this, so the stream is local to run_loop: it is gone before the
        // thread ends, also when an exception leaves the block.
        std::unique_ptr<media::AudioOutputStream> stream;
        try {
            stream =
                audio_->open_output(*speaker_device_idx, sample_rate, frames_per_buffer,
                                    [this](float* out, unsigned long frames, unsigned long flags) {
                                        output_callback(out, frames, flags);
                                    });
        } catch (const std::exception& e) {
            diag::line(
                QStringLiteral("❌ OutputStream creation failed: %1").arg(errors::text_of(e)));
            diag::error(
                QStringLiteral("AudioPlayback: output stream: %1\n").arg(errors::text_of(e)));
            diag::line(QStringLiteral("⚠ Audio will not play. Check speaker device settings."));
            while (pause()) {
            }
            return;
        }
        diag::line(QStringLiteral(
            "✓✓✓ Audio playback stream ACTIVE (16kHz, 4-12 chunk adaptive buffer) ✓✓✓"));
        while (pause()) {
            report_callback_status();
        }
        // Closed before the last report, so flags from the final callbacks are logged too.
        stream->close();
        report_callback_status();
    } catch (const std::exception& e) {
        diag::line(QStringLiteral("❌ AudioPlayback thread error: %1").arg(errors::text_of(e)));
        diag::error(QStringLiteral("AudioPlayback: thread: %1\n").arg(errors::text_of(e)));
        while (pause()) {
        }
    }
}

// The end is signalled before the wait, which would otherwise not return. The lock is released
// before waiting because the callback needs it too, and the stream cannot close while a callback
// is stuck on it.
void AudioPlayback::stop() {
    diag::line(QStringLiteral("AudioPlayback: Stopping"));
    running = false;
    request_stop();
    {
        std::lock_guard guard(lock);
        queue_head_ = 0;
        queue_size_ = 0;
    }
    wait_finished();
}
