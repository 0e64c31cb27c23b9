/*
 * Captures sound and pictures from the selected devices and sends them as encrypted MEDIA packets.
 * The constructor opens the camera and looks up the microphone; run_loop then opens the audio
 * stream and, on each pass with a session key, packs what it captured into a payload for
 * send_payload. A device that fails to start is logged and the other can go on alone. stop_stream
 * ends the loop, waits for it and only then releases the camera, which one thread at a time may
 * use.
 */
#include "media/media_streamer.h"

#include "base/diag.h"
#include "base/errors.h"
#include "base/gui_thread.h"
#include "media/hardware_manager.h"
#include "media/media_payload.h"
#include "session/crypto_handler.h"

#include <opencv2/videoio.hpp>

#include <vector>

namespace {

using errors::text_of;

} // namespace

MediaStreamer::MediaStreamer(AnonSocketPtr anon_socket_, CryptoHandler& crypto_,
                             HardwareManager& hw_manager_)
    : anon_socket(std::move(anon_socket_)), crypto(crypto_), hw_manager(hw_manager_),
      audio_(hw_manager_.devices().audio) {
    threads::assert_gui_thread();
    try {
        const QString& camera = hw_manager.selected_camera;
        if (camera != media::NO_CAMERA && camera.contains(QStringLiteral("Camera "))) {
            const std::optional<int> index = HardwareManager::camera_index(camera);
            // value() has an index here: camera_index returns nullopt only for entries without
            // "Camera ", which the condition above has excluded.
            camera_cap = hw_manager.devices().cameras->open(index.value());
            if (camera_cap->is_opened()) {
                camera_cap->set(cv::CAP_PROP_FRAME_WIDTH, media::VIDEO_WIDTH);
                camera_cap->set(cv::CAP_PROP_FRAME_HEIGHT, media::VIDEO_HEIGHT);
                camera_cap->set(cv::CAP_PROP_FPS, 15);
                // Asks for a queue of one picture, so that a read returns a recent one instead of
                // a backlog.
                camera_cap->set(cv::CAP_PROP_BUFFERSIZE, 1);
                diag::line(
                    QStringLiteral("✓ Camera initialized at 480x360 @ 15fps (LOW LATENCY MODE)"));
            }
        }
    } catch (const std::exception& e) {
        diag::line(QStringLiteral("Camera init error: %1").arg(text_of(e)));
    }
    try {
        if (hw_manager.selected_mic != media::NO_MICROPHONE) {
            // No fallback to the default input: an entry that names no device sends no sound.
            audio_device_idx = hw_manager.match_input_device(hw_manager.selected_mic);
            if (audio_device_idx) {
                diag::line(
                    QStringLiteral("✓ Microphone initialized (device %1)").arg(*audio_device_idx));
            }
        }
    } catch (const std::exception& e) {
        audio_device_idx.reset();
        diag::line(QStringLiteral("Microphone init error: %1").arg(text_of(e)));
    }
}

MediaStreamer::~MediaStreamer() {
    // The loop uses this object's members, so it has to end before they are destroyed.
    stop_stream();
}

void MediaStreamer::send_payload(const QByteArray& payload) {
    try {
        anon_socket->send_data(crypto.encrypt(payload), DataPacketType::MEDIA);
    } catch (const std::exception& e) {
        diag::line(QStringLiteral("Media send error: %1").arg(text_of(e)));
    }
}

void MediaStreamer::run_loop() {
    using clock = std::chrono::steady_clock;
    running = true;
    diag::line(QStringLiteral("MediaStreamer: Starting"));

    std::unique_ptr<media::AudioInputStream> input;
    // Opened even while muted, so that unmuting later brings the sound.
    if (audio_device_idx) {
        try {
            input = audio_->open_input(*audio_device_idx, media::AUDIO_SAMPLE_RATE,
                                       media::AUDIO_BLOCK_FRAMES);
            diag::line(QStringLiteral(
                "✓ Audio stream started (16kHz, 60ms chunks, ultra-low bandwidth mode)"));
        } catch (const std::exception& e) {
            input.reset();
            diag::line(QStringLiteral("Audio stream init error: %1").arg(text_of(e)));
            emit microphone_failed();
        }
    }

    std::vector<float> block(media::AUDIO_BLOCK_FRAMES);
    // Views the 960 samples in place as 3840 bytes, so block must not be resized, and a view shows
    // whatever was read last.
    const auto block_bytes = [&block] {
        return QByteArrayView(reinterpret_cast<const char*>(block.data()),
                              media::AUDIO_BLOCK_BYTES);
    };
    // Whatever the stream buffered before the first read is not sent either.
    bool was_muted = true;

    // stop_requested() also covers a stop asked for before running was set to true above, which
    // that assignment would otherwise hide.
    while (running && !stop_requested()) {
        const auto pass_start = clock::now();
        try {
            if (!crypto.has_session_key()) {
                sleep_until_stopped(pass_start + idle_interval);
                continue;
            }
            QByteArray audio;
            const bool muted = is_muted.load();
            if (!muted && input && input->is_active()) {
                try {
                    if (was_muted) {
                        // What the microphone heard while muted stays unsent.
                        for (long stale = input->read_available(); stale > 0;) {
                            // Takes full blocks and then the rest: 2500 waiting samples go in
                            // reads of 960, 960 and 580. The amount is fetched once, so sound
                            // arriving meanwhile does not prolong the loop.
                            const long n = std::min<long>(stale, media::AUDIO_BLOCK_FRAMES);
                            input->read(block.data(), static_cast<unsigned long>(n));
                            stale -= n;
                        }
                    }
                    input->read(block.data(), media::AUDIO_BLOCK_FRAMES);
                    // When the microphone has got ahead, older blocks go first on their own
                    // so no sound is lost; the newest travels with the picture.
                    for (int extra = 0; extra < max_catch_up_blocks &&
                                        input->read_available() >= media::AUDIO_BLOCK_FRAMES;
                         ++extra) {
                        // Sent before the next read overwrites block. With 2000 samples still
                        // waiting and a limit of at least two, two blocks go out alone, the third
                        // is kept for the picture and 80 samples remain.
                        send_payload(media::build_media_payload(block_bytes(), {}));
                        input->read(block.data(), media::AUDIO_BLOCK_FRAMES);
                    }
                    audio = block_bytes().toByteArray();
                } catch (const std::exception&) {
                    // A failed read leaves this pass without sound, and the empty array also makes
                    // it sleep below.
                    audio.clear();
                }
            }
            was_muted = muted;

            QByteArray jpeg;
            if (video_enabled && camera_cap && camera_cap->is_opened()) {
                try {
                    cv::Mat frame;
                    if (camera_cap->read(frame) && !frame.empty()) {
                        jpeg = media::encode_picture(frame);
                    }
                } catch (const std::exception& e) {
                    diag::line(QStringLiteral("Video capture error: %1").arg(text_of(e)));
                }
            }

            const QByteArray payload = media::build_media_payload(audio, jpeg);
            // The key is checked again because it may have gone while the reads above were
            // blocking.
            if (!payload.isEmpty() && crypto.has_session_key()) {
                send_payload(payload);
            }
            // A pass that read a block waited for the microphone already: the 60 ms blocks
            // pace the loop. Otherwise passes keep a steady 67 ms rhythm.
            if (audio.isEmpty()) {
                sleep_until_stopped(pass_start + pass_interval);
            }
        } catch (const std::exception& e) {
            diag::line(QStringLiteral("MediaStreamer error: %1").arg(text_of(e)));
            // Without the pause, an error that came back on each pass would spin the loop.
            sleep_until_stopped(idle_interval);
        }
    }
    // Closed here because the stream must be closed by the thread that opened it.
    if (input) {
        input->close();
    }
}

void MediaStreamer::request_stop() {
    running = false;
    WorkerThread::request_stop();
}

void MediaStreamer::stop_stream() {
    threads::assert_gui_thread();
    request_stop();
    wait_finished();
    if (camera_cap) {
        // The destructor comes through here, so an error from the release must not get out.
        try {
            camera_cap->release();
        } catch (...) {
        }
    }
}
