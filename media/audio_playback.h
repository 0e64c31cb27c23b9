#pragma once

#include "base/worker_thread.h"
#include "media/devices.h"
#include "media/media_payload.h"

#include <QByteArray>

#include <array>
#include <atomic>
#include <mutex>
#include <optional>

class HardwareManager;

// Plays the peer's sound on the selected speaker: a short queue of audio blocks, drained by
// the audio layer's output callback once enough are waiting to ride out network jitter.
class AudioPlayback : public WorkerThread {
    Q_OBJECT

public:
    explicit AudioPlayback(HardwareManager& hw_manager);
    ~AudioPlayback() override;

    HardwareManager& hw_manager;
    std::atomic<bool> running{false};
    std::optional<int> speaker_device_idx;
    static constexpr int sample_rate = media::AUDIO_SAMPLE_RATE;
    static constexpr unsigned long frames_per_buffer = media::AUDIO_BLOCK_FRAMES;
    static constexpr std::size_t min_buffer_size = 4;
    static constexpr std::size_t max_queue_blocks = 12;
    // Sound arrives as fast as it is played, so blocks that piled up (the peer started
    // first, or the network stalled and then delivered in a burst) would stay as latency
    // for the rest of the call. When the queue never fell to the play threshold during a
    // whole window of callbacks, the surplus is dropped once.
    static constexpr unsigned trim_window_callbacks = 50; // 3 s of 60 ms buffers

    // Queues one block (padded with silence or cut to 960 samples). Throws
    // std::invalid_argument, queueing nothing, when the byte count is not a multiple of 4.
    void add_audio(const QByteArray& audio_bytes);
    // Ends playback and waits for the thread.
    void stop();

    // The output callback's work: plays the oldest block when at least four are queued,
    // else silence. Runs on the audio layer's real-time thread: no allocation, no waiting
    // beyond the queue lock, no output.
    void output_callback(float* out, unsigned long frames, unsigned long status_flags) noexcept;

    // The queued blocks, oldest first (3840 bytes each).
    std::vector<QByteArray> queued_blocks() const;

protected:
    void run_loop() override;

private:
    using Block = std::array<float, media::AUDIO_BLOCK_FRAMES>;

    void push_block_locked(const float* samples, std::size_t count);
    // Sleeps up to 0.1 s; false once the thread is to end.
    bool pause();
    // Logs the status flags the callback left behind (the callback itself never logs).
    void report_callback_status();

    std::shared_ptr<media::AudioBackend> audio_;
    mutable std::mutex lock;
    // The playback queue as a fixed ring, so the real-time callback never frees memory.
    std::array<Block, max_queue_blocks> audio_queue{};
    std::size_t queue_head_ = 0;
    std::size_t queue_size_ = 0;

    // Callback-thread only.
    unsigned window_callbacks_ = 0;
    std::size_t window_min_depth_ = max_queue_blocks;

    std::atomic<unsigned long> pending_status_{0};
};
