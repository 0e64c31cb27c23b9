#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// The file-transfer payloads and the rules both ends apply to them: the FILE_START text,
// the chunk size, how a received name is made safe, and how a free name is found.
namespace transfer {

// Bytes of the file in one FILE_CHUNK (before sealing).
inline constexpr qint64 CHUNK_SIZE = 262144;

// What a FILE_START announces.
struct FileStart {
    QString name;
    qint64 size = 0;
};

// The name a file is announced under: the receiver splits FILE_START at every "|", so
// each "|" of the name is sent as "_".
QString announced_name(const QString& name);

// The plaintext of FILE_START: "{announced_name(name)}|{size}" as UTF-8.
QByteArray format_file_start(const QString& name, qint64 size);

// Reads the plaintext of FILE_START. Throws std::runtime_error with the reason when it is
// not UTF-8, does not hold exactly one "|", or the size is not a decimal 0..2^63-1.
FileStart parse_file_start(const QByteArray& plaintext);

// The text after the last "/" or "\".
QString last_path_component(const QString& name);

// The name given to a received file whose own name cannot be used.
inline constexpr char FALLBACK_FILE_NAME[] = "received_file";

// Put before a received name that starts with ".", so that no peer can plant a hidden
// file such as .bashrc or .profile that the user's shell would run.
inline constexpr char DOT_NAME_PREFIX[] = "_";

// A received name as it may be written inside the download folder: reduced to its last
// component; empty, ".", ".." or a name with a control character (C0, DEL, C1), a format
// character (bidi marks, embeddings, overrides and isolates, and the rest of Unicode's
// category Cf but the two joiners that emoji and scripts need) or a line or paragraph
// separator becomes FALLBACK_FILE_NAME; a name that starts with "." gets DOT_NAME_PREFIX
// before it; a name too long for the file system is shortened, keeping its extension.
QString safe_file_name(const QString& received_name);

// The n-th candidate for a name: the name itself for n = 0, otherwise base + "_" + n +
// extension. The extension runs from the last dot when something other than dots comes
// before that dot; otherwise the number goes at the end.
QString numbered_name(const QString& name, int n);

// "{bytes / 1048576 with two decimals} MB".
QString format_megabytes(qint64 bytes);

// Integer part of done / total * 100 (total > 0), held inside int range.
int whole_percent(qint64 done, qint64 total);

} // namespace transfer
