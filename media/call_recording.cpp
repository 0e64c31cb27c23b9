#include "media/call_recording.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <sndfile.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

namespace media {

RecordingFiles recording_files(const QString& folder, const QDateTime& start) {
    const QString stem =
        QStringLiteral("QVN_Recording_") + start.toString(QStringLiteral("yyyyMMdd_HHmmss"));
    const QDir dir(folder);
    return {dir.filePath(stem + QStringLiteral(".avi")),
            dir.filePath(stem + QStringLiteral(".wav"))};
}

QString merged_path(const QString& video_path) {
    // Only the file's own ending changes: a folder named "x.avi" stays as it is.
    QString path = video_path;
    if (path.endsWith(QStringLiteral(".avi"))) {
        path.chop(4);
    }
    return path + QStringLiteral("_merged.mp4");
}

qint16 to_pcm16(float sample) {
    const double scaled = std::trunc(static_cast<double>(sample) * 32767.0);
    if (std::isnan(scaled)) {
        return 0;
    }
    if (scaled >= std::numeric_limits<qint16>::max()) {
        return std::numeric_limits<qint16>::max();
    }
    if (scaled <= std::numeric_limits<qint16>::min()) {
        return std::numeric_limits<qint16>::min();
    }
    return static_cast<qint16>(scaled);
}

namespace {

struct SndfileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};

} // namespace

void write_wav(const QString& path, const std::vector<std::vector<float>>& blocks) {
    SF_INFO info{};
    info.samplerate = RECORDING_SAMPLE_RATE;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    std::unique_ptr<SNDFILE, SndfileCloser> file(
        sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info));
    if (!file) {
        throw std::runtime_error(sf_strerror(nullptr));
    }
    std::vector<short> pcm;
    for (const std::vector<float>& block : blocks) {
        pcm.resize(block.size());
        for (std::size_t i = 0; i < block.size(); ++i) {
            pcm[i] = to_pcm16(block[i]);
        }
        const auto count = static_cast<sf_count_t>(pcm.size());
        if (count > 0 && sf_write_short(file.get(), pcm.data(), count) != count) {
            throw std::runtime_error(sf_strerror(file.get()));
        }
    }
    SNDFILE* raw = file.release();
    if (sf_close(raw) != 0) {
        throw std::runtime_error("could not finish the sound file");
    }
}

MergeResult merge_recording(const QString& video_path, const QString& audio_path,
                            const QString& merged, std::chrono::milliseconds timeout) {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (program.isEmpty()) {
        return {MergeOutcome::not_found, {}};
    }
    QProcess ffmpeg;
    ffmpeg.setProcessChannelMode(QProcess::MergedChannels);
    // Nothing for ffmpeg to wait on or to eat: its questions would otherwise read our input.
    ffmpeg.setStandardInputFile(QProcess::nullDevice());
    ffmpeg.start(program, {QStringLiteral("-y"), QStringLiteral("-i"), video_path,
                           QStringLiteral("-i"), audio_path, QStringLiteral("-c:v"),
                           QStringLiteral("copy"), QStringLiteral("-c:a"), QStringLiteral("aac"),
                           QStringLiteral("-strict"), QStringLiteral("experimental"), merged});
    if (!ffmpeg.waitForStarted()) {
        if (ffmpeg.error() == QProcess::FailedToStart && !QFileInfo(program).isExecutable()) {
            return {MergeOutcome::not_found, {}};
        }
        return {MergeOutcome::error, ffmpeg.errorString()};
    }
    // A merge that did not succeed leaves no half-written MP4 beside the two good files.
    const auto discard_output = [&merged] { QFile::remove(merged); };
    if (!ffmpeg.waitForFinished(static_cast<int>(timeout.count()))) {
        ffmpeg.kill();
        ffmpeg.waitForFinished();
        discard_output();
        return {MergeOutcome::error,
                QStringLiteral("ffmpeg did not finish within %1 s").arg(timeout.count() / 1000.0)};
    }
    ffmpeg.readAll(); // captured, not shown
    if (ffmpeg.exitStatus() != QProcess::NormalExit) {
        discard_output();
        return {MergeOutcome::error, QStringLiteral("ffmpeg crashed")};
    }
    if (ffmpeg.exitCode() != 0) {
        discard_output();
        return {MergeOutcome::failed, {}};
    }
    for (const QString& input : {video_path, audio_path}) {
        QFile file(input);
        if (!file.remove()) {
            return {MergeOutcome::error,
                    QStringLiteral("cannot delete %1: %2").arg(input, file.errorString())};
        }
    }
    return {MergeOutcome::merged, {}};
}

namespace {

std::optional<double> size_in_mb(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists()) {
        return std::nullopt;
    }
    return static_cast<double>(info.size()) / 1048576.0;
}

QString mb(double size) {
    return QString::number(size, 'f', 1);
}

} // namespace

std::optional<QString> single_file_message(const QString& path, const QString& location) {
    const auto size = size_in_mb(path);
    if (!size) {
        return std::nullopt;
    }
    return QStringLiteral("Recording saved:\n\n%1\n\nSize: %2 MB\nLocation: %3")
        .arg(QFileInfo(path).fileName(), mb(*size), location);
}

std::optional<QString> separate_files_message(const QString& video_path, const QString& audio_path,
                                              const QString& location) {
    const auto video = size_in_mb(video_path);
    const auto audio = size_in_mb(audio_path);
    if (!video || !audio) {
        return std::nullopt;
    }
    return QStringLiteral("Recording saved:\n\nVideo: %1 (%2 MB)\nAudio: %3 (%4 MB)\n\n"
                          "Total: %5 MB\n\nLocation: %6\n\n"
                          "Note: ffmpeg not available for merging. Use a video editor to combine "
                          "files.")
        .arg(QFileInfo(video_path).fileName(), mb(*video), QFileInfo(audio_path).fileName(),
             mb(*audio), mb(*video + *audio), location);
}

} // namespace media
