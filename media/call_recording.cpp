/*
 * Names the files of a call recording, writes its sound, merges sound and pictures with ffmpeg and
 * words the messages about the result. SoundFileWriter converts float samples and writes them
 * block by block, keeping its first error for finish() to report. RecordingMerge is driven by
 * QProcess and timer signals: start() launches ffmpeg, ended() judges the exit, and finish() turns
 * the first outcome into one queued done(). The message functions at the end read file sizes from
 * disk, so they describe the files as they are when called.
 */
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

// The stamp has a resolution of one second, so two recordings started in the same folder within
// the same second get the same names.
RecordingFiles recording_files(const QString& folder, const QDateTime& start) {
    const QString stem =
        QStringLiteral("QVN_Recording_") + start.toString(QStringLiteral("yyyyMMdd_HHmmss"));
    return recording_set(QDir(folder).filePath(stem + QStringLiteral(".avi")));
}

// A path without the ending is used whole as the stem: "call" gives "call.wav" and
// "call_merged.mp4".
RecordingFiles recording_set(const QString& video_path) {
    QString stem = video_path;
    if (stem.endsWith(QStringLiteral(".avi"))) {
        stem.chop(4);
    }
    return {video_path, stem + QStringLiteral(".wav"), merged_path(video_path)};
}

QString merged_path(const QString& video_path) {
    // Only the file's own ending changes: a folder named "x.avi" stays as it is.
    QString path = video_path;
    // The comparison is case-sensitive: "call.avi" becomes "call_merged.mp4", but "call.AVI"
    // becomes "call.AVI_merged.mp4".
    if (path.endsWith(QStringLiteral(".avi"))) {
        path.chop(4);
    }
    return path + QStringLiteral("_merged.mp4");
}

// 0.5 gives 16383.5 and so 16383, and -0.5 gives -16383. Full scale is symmetric: 1.0 gives 32767
// and -1.0 gives -32767, so -32768 is reached only by samples slightly below -1.0.
qint16 to_pcm16(float sample) {
    const double scaled = std::trunc(static_cast<double>(sample) * 32767.0);
    // NaN fails both range tests below, and converting it to an integer is undefined, so it
    // becomes silence here. Infinities are caught by the range tests.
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

void SoundFileWriter::Closer::operator()(sf_private_tag* file) const {
    sf_close(file);
}

SoundFileWriter::SoundFileWriter(QString path) : path_(std::move(path)) {
    SF_INFO info{};
    info.samplerate = RECORDING_SAMPLE_RATE;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    file_.reset(sf_open(QFile::encodeName(path_).constData(), SFM_WRITE, &info));
    if (!file_) {
        // With no handle to ask, libsndfile reports the last failed open through a null one.
        fail(QString::fromLocal8Bit(sf_strerror(nullptr)));
    }
}

SoundFileWriter::~SoundFileWriter() = default;

// Keeps the first error and closes the file. The empty file_ is what makes later writes do nothing
// but count.
void SoundFileWriter::fail(const QString& what) {
    if (error_.isEmpty()) {
        error_ = what;
    }
    file_.reset();
}

void SoundFileWriter::write(std::span<const float> samples) {
    // Counted before the check for an open file, so the total follows the sound received even
    // after a failure.
    received_ += static_cast<qint64>(samples.size());
    if (!file_ || samples.empty()) {
        return;
    }
    pcm_.resize(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        pcm_[i] = to_pcm16(samples[i]);
    }
    const auto count = static_cast<sf_count_t>(pcm_.size());
    // A short count means that not all samples reached the file. The error text is fetched before
    // fail() closes the handle it belongs to.
    if (sf_write_short(file_.get(), pcm_.data(), count) != count) {
        fail(QString::fromLocal8Bit(sf_strerror(file_.get())));
    }
}

bool SoundFileWriter::finish() {
    // release() hands the handle over, so the deleter does not close it a second time. The close
    // is done by hand because its result matters: the deleter would drop it. A repeated call finds
    // no file and returns the same answer.
    if (file_ && sf_close(file_.release()) != 0) {
        fail(QStringLiteral("could not finish the sound file"));
    }
    return error_.isEmpty();
}

void SoundFileWriter::discard() {
    // Closed first, so that nothing is written to the file after its removal.
    file_.reset();
    QFile::remove(path_);
}

RecordingMerge::RecordingMerge(RecordingFiles files, std::chrono::milliseconds timeout,
                               QObject* parent)
    : QObject(parent), files_(std::move(files)), timeout_(timeout) {
    limit_.setSingleShot(true);
}

RecordingMerge::~RecordingMerge() {
    if (ffmpeg_.state() != QProcess::NotRunning) {
        // Disconnected before the kill: waitForFinished() can emit finished, which would run
        // ended() on an object being destroyed.
        ffmpeg_.disconnect(this);
        ffmpeg_.kill();
        ffmpeg_.waitForFinished(); // a killed child is reaped at once
        QFile::remove(files_.merged);
    }
}

// A missing program is reported through done() like any other outcome, so the caller has one path
// to handle. The signals are connected before the launch, so an early failure is not missed.
void RecordingMerge::start() {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (program.isEmpty()) {
        finish({MergeOutcome::not_found, 0, {}});
        return;
    }
    ffmpeg_.setProcessChannelMode(QProcess::MergedChannels);
    // Nothing for ffmpeg to wait on or to eat: its questions would otherwise read our input.
    ffmpeg_.setStandardInputFile(QProcess::nullDevice());
    // Reading the output away keeps it from piling up in QProcess's buffer during a long merge.
    connect(&ffmpeg_, &QProcess::readyRead, this, [this] { ffmpeg_.readAll(); });
    connect(&ffmpeg_, &QProcess::errorOccurred, this, [this, program](QProcess::ProcessError e) {
        // A process that failed to start emits no finished signal, so this handler has to deliver
        // that result itself.
        if (e != QProcess::FailedToStart) {
            return; // a crash or a kill is seen when the process has finished
        }
        limit_.stop();
        if (!QFileInfo(program).isExecutable()) {
            finish({MergeOutcome::not_found, 0, {}});
        } else {
            finish({MergeOutcome::error, 0, ffmpeg_.errorString()});
        }
    });
    connect(&ffmpeg_, &QProcess::finished, this, &RecordingMerge::ended);
    // The handler only marks the timeout and kills. The result follows from ended() once the
    // process is gone.
    connect(&limit_, &QTimer::timeout, this, [this] {
        timed_out_ = true;
        ffmpeg_.kill();
    });
    // "-n": a file that is already there under the merged name is never replaced; ffmpeg
    // then fails and the two inputs stay.
    ffmpeg_.start(program,
                  {QStringLiteral("-n"), QStringLiteral("-i"), files_.video, QStringLiteral("-i"),
                   files_.audio, QStringLiteral("-c:v"), QStringLiteral("copy"),
                   QStringLiteral("-c:a"), QStringLiteral("aac"), QStringLiteral("-strict"),
                   QStringLiteral("experimental"), files_.merged});
    limit_.start(timeout_);
}

void RecordingMerge::ended(int exit_code, QProcess::ExitStatus status) {
    limit_.stop();
    ffmpeg_.readAll(); // captured, not shown
    // A merge that did not succeed leaves no half-written MP4 beside the two good files.
    const auto discard_output = [this] {
        QFile::remove(files_.merged);
    };
    // Tested before the exit status: a killed process counts as crashed, and the timeout would be
    // reported as a crash.
    if (timed_out_) {
        discard_output();
        finish({MergeOutcome::timed_out, 0,
                QStringLiteral("ffmpeg did not finish within %1 s")
                    .arg(static_cast<double>(timeout_.count()) / 1000.0)});
        return;
    }
    if (status != QProcess::NormalExit) {
        discard_output();
        finish({MergeOutcome::error, 0, QStringLiteral("ffmpeg crashed")});
        return;
    }
    if (exit_code != 0) {
        discard_output();
        finish({MergeOutcome::failed, exit_code, {}});
        return;
    }
    // Exit code 0 is not proof: the inputs are the only copy of the recording until the
    // merged file is there with something in it.
    const QFileInfo output(files_.merged);
    if (!output.isFile()) {
        finish({MergeOutcome::error, 0,
                QStringLiteral("ffmpeg exited with code 0 but wrote no merged file")});
        return;
    }
    if (output.size() == 0) {
        discard_output();
        finish({MergeOutcome::error, 0,
                QStringLiteral("ffmpeg exited with code 0 but the merged file is empty")});
        return;
    }
    // Reached only with a non-empty merged file in place. The first input that cannot be removed
    // ends the loop with an error, and the merged file stays.
    for (const QString& input : {files_.video, files_.audio}) {
        QFile file(input);
        if (!file.remove()) {
            finish({MergeOutcome::error, 0,
                    QStringLiteral("cannot delete %1: %2").arg(input, file.errorString())});
            return;
        }
    }
    finish({MergeOutcome::merged, 0, {}});
}

// The first result wins and later ones are dropped. The queued call is bound to this object, so it
// is discarded if the merge is destroyed before the event loop gets to it.
void RecordingMerge::finish(MergeResult result) {
    if (finished_) {
        return;
    }
    finished_ = true;
    // Always from the event loop, never from inside start() or a QProcess signal, so the
    // receiver may show a box or delete this merge.
    QMetaObject::invokeMethod(
        this, [this, result = std::move(result)] { emit done(result); }, Qt::QueuedConnection);
}

QString merge_note(const MergeResult& result) {
    const QString advice = QStringLiteral(" Use a video editor to combine files.");
    switch (result.outcome) {
    case MergeOutcome::not_found:
        return QStringLiteral("Note: ffmpeg not available for merging.") + advice;
    case MergeOutcome::failed:
        return QStringLiteral("Note: ffmpeg failed with code %1.").arg(result.exit_code) + advice;
    case MergeOutcome::timed_out:
        return QStringLiteral("Note: ffmpeg ran out of time.") + advice;
    case MergeOutcome::merged:
    case MergeOutcome::error:
        break;
    }
    return QStringLiteral("Note: merging failed: %1.").arg(result.error) + advice;
}

namespace {

// A missing file gives nullopt, while an empty one gives 0.0, which still counts as a size for the
// callers. One MB is 1024 * 1024 bytes here, so 1572864 bytes are 1.5.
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

// Where the files went, whatever the download folder is by now.
QString location_of(const QString& path) {
    return QFileInfo(path).absolutePath();
}

} // namespace

std::optional<QString> single_file_message(const QString& path) {
    const auto size = size_in_mb(path);
    if (!size) {
        return std::nullopt;
    }
    // All values go into one arg() call, which replaces the markers in a single pass, so a "%1"
    // inside a file name is left alone.
    return QStringLiteral("Recording saved:\n\n%1\n\nSize: %2 MB\nLocation: %3")
        .arg(QFileInfo(path).fileName(), mb(*size), location_of(path));
}

// Both files must exist, otherwise there is no message at all, not one about the remaining file.
std::optional<QString> separate_files_message(const QString& video_path, const QString& audio_path,
                                              const QString& note) {
    const auto video = size_in_mb(video_path);
    const auto audio = size_in_mb(audio_path);
    if (!video || !audio) {
        return std::nullopt;
    }
    // The total is summed before rounding, so it can differ from the sum of the sizes shown: 1.04
    // and 1.04 appear as 1.0 each, but their total as 2.1.
    return QStringLiteral("Recording saved:\n\nVideo: %1 (%2 MB)\nAudio: %3 (%4 MB)\n\n"
                          "Total: %5 MB\n\nLocation: %6\n\n%7")
        .arg(QFileInfo(video_path).fileName(), mb(*video), QFileInfo(audio_path).fileName(),
             mb(*audio), mb(*video + *audio), location_of(video_path), note);
}

} // namespace media
