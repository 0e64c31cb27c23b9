#include "app/quorvane.h"
#include "base/diag.h"
#include "base/errors.h"
#include "media/call_recording.h"
#include "media/media_payload.h"
#include "transfer/file_protocol.h"
#include "ui/widget_helpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QSignalBlocker>
#include <opencv2/videoio.hpp>

namespace {

constexpr int MAX_NUMBERED_RECORDINGS = 10000;

using errors::text_of;

// A dangling link counts too: writing through it would create a file elsewhere.
bool taken(const QString& path) {
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// The first set of a recording's names, numbered as received files are ("_1", "_2" ...),
// none of whose three files exists, so that a recording started in the same second as
// another leaves that one's files alone. The picture and sound files are created here,
// empty and only if absent, so nothing takes the names meanwhile. nullopt when they cannot
// be created.
std::optional<media::RecordingFiles> claim_recording_files(const QString& folder,
                                                           const QDateTime& start) {
    const QFileInfo first(media::recording_files(folder, start).video);
    const QDir dir = first.dir();
    for (int n = 0; n < MAX_NUMBERED_RECORDINGS; ++n) {
        const media::RecordingFiles files =
            media::recording_set(dir.filePath(transfer::numbered_name(first.fileName(), n)));
        if (taken(files.video) || taken(files.audio) || taken(files.merged)) {
            continue;
        }
        QFile video(files.video);
        if (!video.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            if (taken(files.video)) {
                continue; // made by someone else just now
            }
            return std::nullopt;
        }
        QFile audio(files.audio);
        if (!audio.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            video.remove();
            if (taken(files.audio)) {
                continue;
            }
            return std::nullopt;
        }
        return files;
    }
    return std::nullopt;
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
        std::optional<media::RecordingFiles> files;
        // Only the empty files made for this recording go when it cannot start.
        const auto release_names = [this, &files] {
            video_writer.reset();
            if (files) {
                QFile::remove(files->video);
                QFile::remove(files->audio);
            }
        };
        try {
            files = claim_recording_files(download_directory, QDateTime::currentDateTime());
            if (!files) {
                spring_back(QStringLiteral("Status: ❌ Failed to start recording"));
                return;
            }
            recording_filename = files->video;
            audio_recording_filename = files->audio;
            // The FFMPEG back-end writes AVI itself; left to choose, OpenCV tries GStreamer
            // first, which cannot make this file and only complains.
            video_writer = std::make_unique<cv::VideoWriter>(
                QFile::encodeName(recording_filename).toStdString(), cv::CAP_FFMPEG,
                cv::VideoWriter::fourcc('X', 'V', 'I', 'D'), media::RECORDING_FPS,
                cv::Size(media::VIDEO_WIDTH, media::VIDEO_HEIGHT), true);
            if (video_writer->isOpened()) {
                // The sound goes to disk as it arrives; a file that will not open is told
                // at the stop, as a failed write would be.
                audio_recording =
                    std::make_unique<media::SoundFileWriter>(audio_recording_filename);
                is_recording = true;
                record_button->setText(QStringLiteral("⏹️ Stop Recording"));
                record_button->setStyleSheet(QStringLiteral("background-color: red;"));
                set_status(QStringLiteral("Status: 🔴 Recording..."));
            } else {
                release_names();
                spring_back(QStringLiteral("Status: ❌ Failed to start recording"));
            }
        } catch (const std::exception& e) {
            release_names();
            spring_back(QStringLiteral("Status: ❌ Recording error: %1").arg(text_of(e)));
        }
        return;
    }

    is_recording = false;
    if (video_writer) {
        video_writer->release();
        video_writer.reset();
    }
    record_button->setText(QStringLiteral("⏺️ Record"));
    record_button->setStyleSheet(QString());

    const media::RecordingFiles files = media::recording_set(recording_filename);
    const std::unique_ptr<media::SoundFileWriter> sound = std::move(audio_recording);
    if (sound && sound->samples_received() == 0) {
        sound->discard(); // no sound arrived: no sound file
    } else if (sound && !sound->finish()) {
        diag::line(QStringLiteral("Audio save error: %1").arg(sound->error()));
    } else if (sound) {
        diag::line(QStringLiteral("✓ Audio saved to %1").arg(files.audio));
        // ffmpeg may take long on a long call: the window goes on meanwhile, and the box
        // comes when the merge has ended.
        auto* merge = new media::RecordingMerge(files, media::MERGE_TIMEOUT, this);
        connect(merge, &media::RecordingMerge::done, this,
                [this, merge](const media::MergeResult& result) {
                    // Out of the window's children before the box: closing the window from
                    // the box must not delete the merge that is still telling its result.
                    merge->setParent(nullptr);
                    merge->deleteLater();
                    const media::RecordingFiles done_files = merge->files();
                    // A copy: the box may run events that delete the merge behind `result`.
                    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
                    const media::MergeResult outcome = result;
                    report_recording(done_files, outcome);
                });
        set_status(QStringLiteral("Status: ⏳ Saving recording..."));
        merge->start();
        return;
    }
    report_recording(files, std::nullopt);
}

void Quorvane::report_recording(const media::RecordingFiles& files,
                                const std::optional<media::MergeResult>& merge) {
    threads::assert_gui_thread();
    QString result_file = files.video;
    bool kept_apart = false;
    if (merge) {
        switch (merge->outcome) {
        case media::MergeOutcome::merged:
            diag::line(QStringLiteral("✓ Merged video+audio to %1").arg(files.merged));
            result_file = files.merged;
            break;
        case media::MergeOutcome::failed:
            diag::line(QStringLiteral("⚠ ffmpeg merge failed, kept separate files"));
            kept_apart = true;
            break;
        case media::MergeOutcome::not_found:
            diag::line(QStringLiteral("⚠ ffmpeg not found, kept separate files"));
            kept_apart = true;
            break;
        case media::MergeOutcome::timed_out:
        case media::MergeOutcome::error:
            diag::line(QStringLiteral("⚠ Merge error: %1, kept separate files").arg(merge->error));
            kept_apart = true;
            break;
        }
    }
    set_status(QStringLiteral("Status: ✅ Recording saved"));
    const std::optional<QString> message =
        kept_apart
            ? media::separate_files_message(files.video, files.audio, media::merge_note(*merge))
            : media::single_file_message(result_file);
    if (message) {
        show_message_box(this, QMessageBox::Information, QStringLiteral("Recording Saved"),
                         *message);
    }
}

void Quorvane::abandon_recording() {
    if (video_writer) {
        video_writer->release();
        video_writer.reset();
    }
    is_recording = false;
    if (audio_recording) {
        audio_recording->discard();
        audio_recording.reset();
    }
    // A merge still running is ended; its two inputs stay, and no box comes.
    qDeleteAll(findChildren<media::RecordingMerge*>(Qt::FindDirectChildrenOnly));
}
