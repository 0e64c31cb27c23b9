#pragma once

#include <QDateTime>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <vector>

struct sf_private_tag; // libsndfile's SNDFILE

// The files of a call recording: the peer's pictures in an AVI, the peer's sound in a WAV,
// and the two merged into one MP4 by the ffmpeg program when it is there.
namespace media {

inline constexpr double RECORDING_FPS = 15.0;
inline constexpr int RECORDING_SAMPLE_RATE = 16000;
inline constexpr std::chrono::seconds MERGE_TIMEOUT{30};

struct RecordingFiles {
    QString video;  // ".../QVN_Recording_{stamp}.avi"
    QString audio;  // ".../QVN_Recording_{stamp}.wav"
    QString merged; // ".../QVN_Recording_{stamp}_merged.mp4"
};

// The names of a recording started at `start`, in `folder`.
RecordingFiles recording_files(const QString& folder, const QDateTime& start);

// The set that goes with a picture file "{stem}.avi": "{stem}.wav" and "{stem}_merged.mp4".
RecordingFiles recording_set(const QString& video_path);

// The picture file's path with its final ".avi" replaced by "_merged.mp4".
QString merged_path(const QString& video_path);

// A float sample as a 16-bit one: times 32767, the fraction dropped, and values beyond the
// 16-bit range held at its ends rather than wrapped.
qint16 to_pcm16(float sample);

// The sound file of a running recording, written as the sound arrives (mono 16-bit PCM at
// 16000 Hz): a call of any length holds no more than one block in memory. The header gets
// its sizes when the file is finished.
class SoundFileWriter {
public:
    // Creates or empties the file. A failure is kept for error(), not thrown.
    explicit SoundFileWriter(QString path);
    ~SoundFileWriter();
    SoundFileWriter(const SoundFileWriter&) = delete;
    SoundFileWriter& operator=(const SoundFileWriter&) = delete;

    // Appends the samples, each through to_pcm16. After the first failure nothing more is
    // written, but the samples are still counted.
    void write(std::span<const float> samples);
    // Completes the header and closes the file; false when opening, a write or the close
    // failed (see error()). A partly written file stays.
    bool finish();
    // Closes the file and removes it.
    void discard();

    const QString& path() const { return path_; }
    // Every sample given to write(), written or not.
    qint64 samples_received() const { return received_; }
    // The first failure's text; empty while all went well.
    const QString& error() const { return error_; }

private:
    struct Closer {
        void operator()(sf_private_tag* file) const;
    };
    void fail(const QString& what);

    QString path_;
    std::unique_ptr<sf_private_tag, Closer> file_;
    std::vector<short> pcm_; // one block's conversion, reused
    qint64 received_ = 0;
    QString error_;
};

enum class MergeOutcome { merged, failed, not_found, timed_out, error };

struct MergeResult {
    MergeOutcome outcome = MergeOutcome::error;
    int exit_code = 0; // for MergeOutcome::failed
    QString error;     // for MergeOutcome::timed_out and MergeOutcome::error
};

// One merge of picture and sound by ffmpeg, run from the search path (no shell, empty
// standard input, output captured and dropped) without holding the caller's thread: the
// result comes as done(), once, from the event loop. ffmpeg never overwrites the merged
// file, and only when it exits 0 with the merged file there and not empty are both inputs
// deleted. A merge destroyed while ffmpeg runs ends it and removes its partial output.
class RecordingMerge : public QObject {
    Q_OBJECT

public:
    explicit RecordingMerge(RecordingFiles files, std::chrono::milliseconds timeout = MERGE_TIMEOUT,
                            QObject* parent = nullptr);
    ~RecordingMerge() override;

    void start();
    const RecordingFiles& files() const { return files_; }

signals:
    void done(const media::MergeResult& result);

private:
    void ended(int exit_code, QProcess::ExitStatus status);
    void finish(MergeResult result);

    RecordingFiles files_;
    std::chrono::milliseconds timeout_;
    QProcess ffmpeg_;
    QTimer limit_;
    bool timed_out_ = false;
    bool finished_ = false;
};

// The separate-files message's last line: why the two files were not merged.
QString merge_note(const MergeResult& result);

// The "Recording Saved" texts, naming the folder the files are in; nullopt when a file's
// size cannot be read.
std::optional<QString> single_file_message(const QString& path);
std::optional<QString> separate_files_message(const QString& video_path, const QString& audio_path,
                                              const QString& note);

} // namespace media
