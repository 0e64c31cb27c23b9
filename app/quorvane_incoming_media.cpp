#include "app/quorvane.h"
#include "base/diag.h"
#include "base/errors.h"
#include "media/media_payload.h"

#include <QLabel>
#include <QPixmap>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

void Quorvane::handle_incoming_media(const QByteArray& encrypted_data) {
    threads::assert_gui_thread();
    QByteArray plaintext;
    try {
        plaintext = crypto->decrypt(encrypted_data);
    } catch (const std::exception&) {
        return; // not ours, damaged, or before the key: dropped
    }
    _frame_opened();
    const media::MediaSections sections = media::split_media_payload(plaintext);

    if (sections.audio && !sections.audio->isEmpty()) {
        const QByteArrayView audio = *sections.audio;
        if (is_recording) {
            try {
                const std::vector<float> samples = media::samples_from_bytes(audio);
                if (audio_recording) {
                    audio_recording->write(samples); // a failure is told at the stop
                }
            } catch (const std::exception& e) {
                diag::line(
                    QStringLiteral("Audio recording capture error: %1").arg(errors::text_of(e)));
            }
        }
        if (audio_playback) {
            try {
                audio_playback->add_audio(audio.toByteArray());
            } catch (const std::exception&) {
                // A block that is not whole samples costs this frame its sound.
            }
        }
    }

    if (!sections.video || sections.video->isEmpty()) {
        return;
    }
    try {
        const cv::Mat picture = media::decode_picture(*sections.video);
        if (picture.empty()) {
            return;
        }
        if (is_recording && video_writer) {
            try {
                if (picture.cols != media::VIDEO_WIDTH || picture.rows != media::VIDEO_HEIGHT) {
                    cv::Mat resized;
                    cv::resize(picture, resized, cv::Size(media::VIDEO_WIDTH, media::VIDEO_HEIGHT));
                    video_writer->write(resized);
                } else {
                    video_writer->write(picture);
                }
            } catch (const std::exception& e) {
                diag::line(QStringLiteral("Recording write error: %1").arg(errors::text_of(e)));
            }
        }
        // Only a visible view is drawn; a hidden one neither shows nor keeps the picture.
        if (!video_display->isVisible()) {
            return;
        }
        const QImage image = media::picture_to_image(picture);
        if (image.isNull()) {
            return;
        }
        const QPixmap pixmap = QPixmap::fromImage(image);
        video_display->setPixmap(
            pixmap.scaled(video_display->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    } catch (const std::exception&) {
        // A picture that cannot be shown costs this frame its picture.
    }
}
