#pragma once

#include "base/worker_thread.h"
#include "media/devices.h"
#include "session/anon_socket.h"

#include <atomic>
#include <memory>
#include <optional>

class CryptoHandler;
class HardwareManager;

// Carries the local side of a call: one microphone block and one camera picture per pass,
// sealed and sent as a MEDIA frame.
class MediaStreamer : public WorkerThread {
    Q_OBJECT

public:
    // Opens the selected camera and picks the microphone. GUI thread.
    MediaStreamer(AnonSocketPtr anon_socket, CryptoHandler& crypto, HardwareManager& hw_manager);
    ~MediaStreamer() override;

    const AnonSocketPtr anon_socket;
    CryptoHandler& crypto;
    HardwareManager& hw_manager;
    std::atomic<bool> running{false};
    std::atomic<bool> is_muted{false};
    std::atomic<bool> video_enabled{true};
    // Opened on the GUI thread, read only by the streamer's thread, released after it ends.
    std::unique_ptr<media::Camera> camera_cap;
    std::optional<int> audio_device_idx;

    // Pause after a pass that read no sound; a pass that read a block is paced by the
    // microphone itself.
    static constexpr std::chrono::milliseconds pass_interval{67};
    static constexpr std::chrono::milliseconds idle_interval{100};
    // At most this many older blocks go out as sound-only frames in one pass when the
    // microphone has got ahead (a slow camera or network).
    static constexpr int max_catch_up_blocks = 4;

    // Stops the loop, waits for the thread, then releases the camera. GUI thread.
    void stop_stream();
    // Tells the loop to end without waiting (a send in progress still finishes or fails).
    void request_stop();

signals:
    // The microphone's stream could not be opened: the call sends no sound.
    void microphone_failed();

protected:
    void run_loop() override;

private:
    void send_payload(const QByteArray& payload);

    std::shared_ptr<media::AudioBackend> audio_;
};
