/*
 * Runs call recording from one toggle. Switching it on picks the file names, opens a video writer
 * and raises is_recording; switching it off closes the video, writes the collected audio as WAV,
 * tries to merge the two and tells the user about the result. The halves share the file names, the
 * writer and the audio buffer through members, so stopping works on what starting left there.
 * Saving and merging happen inside the call, which returns only after them.
 */
#include "app/quorvane.h"
#include "media/call_recording.h"
#include "media/media_payload.h"
#include "session/diag.h"
#include "ui/widget_helpers.h"

#include <QFile>
#include <QPushButton>
#include <QSignalBlocker>
#include <opencv2/videoio.hpp>

namespace {

QString what_of(const std::exception& e) {
    return QString::fromLocal8Bit(e.what());
}

} // namespace

void Quorvane::toggle_recording(bool checked) {
    if (checked) {
        // The button springs back without calling this again.
        const auto spring_back = [this](const QString& status) {
            const QSignalBlocker quiet(record_button);
            record_button->setChecked(false);
            set_status(status);
        };
        try {
            const media::RecordingFiles files =
                media::recording_files(download_directory, QDateTime::currentDateTime());
            recording_filename = files.video;
            audio_recording_filename = files.audio;
            // The FFMPEG back-end writes AVI itself; left to choose, OpenCV tries GStreamer
            // first, which cannot make this file and only complains.
            video_writer = std::make_unique<cv::VideoWriter>(
                QFile::encodeName(recording_filename).toStdString(), cv::CAP_FFMPEG,
                cv::VideoWriter::fourcc('X', 'V', 'I', 'D'), media::RECORDING_FPS,
                cv::Size(media::VIDEO_WIDTH, media::VIDEO_HEIGHT), true);
            // Emptied before is_recording goes up, so that samples left from an earlier recording
            // cannot end up in this one.
            audio_recording_data.clear();
            // A writer that cannot open its file may report it only through isOpened, without
            // throwing. Both ways of failing drop the writer and release the button.
            if (video_writer->isOpened()) {
                is_recording = true;
                record_button->setText(QStringLiteral("⏹️ Stop Recording"));
                record_button->setStyleSheet(QStringLiteral("background-color: red;"));
                set_status(QStringLiteral("Status: 🔴 Recording..."));
            } else {
                video_writer.reset();
                spring_back(QStringLiteral("Status: ❌ Failed to start recording"));
            }
        } catch (const std::exception& e) {
            video_writer.reset();
            spring_back(QStringLiteral("Status: ❌ Recording error: %1").arg(what_of(e)));
        }
        return;
    }

    // The flag goes down before the writer is destroyed, so here it is never up with the writer
    // already gone.
    is_recording = false;
    if (video_writer) {
        // Closes the video file, which has to be complete before the merge below reads it.
        video_writer->release();
        video_writer.reset();
    }
    record_button->setText(QStringLiteral("⏺️ Record"));
    record_button->setStyleSheet(QString());

    // Stays the plain video path unless a merge succeeds. Without audio the whole block below is
    // skipped and the message names the video alone.
    QString result_file = recording_filename;
    bool separate = false;
    if (!audio_recording_data.empty()) {
        bool saved = false;
        try {
            media::write_wav(audio_recording_filename, audio_recording_data);
            diag::line(QStringLiteral("✓ Audio saved to %1").arg(audio_recording_filename));
            saved = true;
        } catch (const std::exception& e) {
            diag::line(QStringLiteral("Audio save error: %1").arg(what_of(e)));
        }
        if (saved) {
            const QString merged = media::merged_path(recording_filename);
            const media::MergeResult merge =
                media::merge_recording(recording_filename, audio_recording_filename, merged);
            // Only a successful merge changes result_file. The other outcomes set separate, which
            // selects the message about two files; they differ only in what is logged.
            switch (merge.outcome) {
            case media::MergeOutcome::merged:
                diag::line(QStringLiteral("✓ Merged video+audio to %1").arg(merged));
                result_file = merged;
                break;
            case media::MergeOutcome::failed:
                diag::line(QStringLiteral("⚠ ffmpeg merge failed, kept separate files"));
                separate = true;
                break;
            case media::MergeOutcome::not_found:
                diag::line(QStringLiteral("⚠ ffmpeg not found, kept separate files"));
                separate = true;
                break;
            case media::MergeOutcome::error:
                diag::line(
                    QStringLiteral("⚠ Merge error: %1, kept separate files").arg(merge.error));
                separate = true;
                break;
            }
        }
    }
    audio_recording_data.clear();

    set_status(QStringLiteral("Status: ✅ Recording saved"));
    // An optional without a value means there is nothing to tell, and no box opens.
    const std::optional<QString> message =
        separate ? media::separate_files_message(recording_filename, audio_recording_filename,
                                                 download_directory)
                 : media::single_file_message(result_file, download_directory);
    if (message) {
        show_message_box(this, QMessageBox::Information, QStringLiteral("Recording Saved"),
                         *message);
    }
}
