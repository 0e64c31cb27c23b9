#pragma once

#include <QDateTime>
#include <QString>

#include <chrono>
#include <optional>
#include <vector>

// The files of a call recording: the peer's pictures in an AVI, the peer's sound in a WAV,
// and the two merged into one MP4 by the ffmpeg program when it is there.
namespace media {

inline constexpr double RECORDING_FPS = 15.0;
inline constexpr int RECORDING_SAMPLE_RATE = 16000;
inline constexpr std::chrono::seconds MERGE_TIMEOUT{30};

struct RecordingFiles {
    QString video; // ".../QVN_Recording_{stamp}.avi"
    QString audio; // ".../QVN_Recording_{stamp}.wav"
};

// Both names of a recording started at `start`, in `folder`.
RecordingFiles recording_files(const QString& folder, const QDateTime& start);

// The picture file's path with its final ".avi" replaced by "_merged.mp4".
QString merged_path(const QString& video_path);

// A float sample as a 16-bit one: times 32767, the fraction dropped, and values beyond the
// 16-bit range held at its ends rather than wrapped.
qint16 to_pcm16(float sample);

// Writes mono 16-bit PCM at 16000 Hz. Throws std::runtime_error with the library's text.
void write_wav(const QString& path, const std::vector<std::vector<float>>& blocks);

enum class MergeOutcome { merged, failed, not_found, error };

struct MergeResult {
    MergeOutcome outcome = MergeOutcome::error;
    QString error; // for MergeOutcome::error
};

// Runs ffmpeg from the search path (no shell, empty standard input, output captured and
// dropped) to merge picture and sound; on success deletes both inputs.
MergeResult merge_recording(const QString& video_path, const QString& audio_path,
                            const QString& merged,
                            std::chrono::milliseconds timeout = MERGE_TIMEOUT);

// The "Recording Saved" texts; nullopt when a file's size cannot be read.
std::optional<QString> single_file_message(const QString& path, const QString& location);
std::optional<QString> separate_files_message(const QString& video_path, const QString& audio_path,
                                              const QString& location);

} // namespace media
