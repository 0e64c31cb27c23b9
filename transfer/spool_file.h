#pragma once

#include "base/unique_fd.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace transfer {

// How a finished temporary file gets its final name.
enum class MoveMethod {
    // link(2) to the free name, then unlink the temporary name: atomic, never replaces.
    link,
    // Create the free name with O_EXCL (mode 0600) and copy the bytes into it: for file
    // systems without hard links.
    exclusive_copy,
};

// Gives the file at temp_path the first free name among numbered_name(name, 0, 1, 2, ...)
// in folder and removes temp_path; nothing that exists, even if it appears while the
// search runs, is ever replaced. Returns the name used. Throws std::runtime_error; on a
// failure temp_path is left as it was.
// `name` inside `folder`, joined as text: QDir::filePath would take a name that starts with ':'
// for a Qt resource path and leave the folder out.
QString path_in(const QString& folder, const QString& name);

QString move_to_free_name(const QString& temp_path, const QString& folder, const QString& name,
                          MoveMethod method);

// Room a receive leaves free on the download folder's file system besides the file itself,
// so that a peer's file never takes the last bytes the user's session needs (settings,
// logs, other programs). 16 MiB: far below any disk a user would save files to, far
// above what a desktop session writes in the minutes a file takes to arrive.
inline constexpr qint64 FREE_SPACE_RESERVE = qint64{16} * 1048576;

// One incoming file on its way to disk: its bytes go to a hidden temporary file in the
// download folder as they arrive, and the file takes its real name only once it is
// whole. Until then nothing exists under that name. A spool that is not saved removes
// its temporary file when it goes.
class SpoolFile {
public:
    // Creates ".quorvane-{random}.part" in folder exclusively, with mode 0600 whatever the
    // umask (the saved file keeps it); throws std::runtime_error.
    explicit SpoolFile(QString folder);
    ~SpoolFile();
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;

    // Writes bytes at the end; throws when they cannot all be written or when the
    // temporary file (or its folder) has been removed meanwhile.
    void append(const QByteArray& bytes);

    // Bytes an unprivileged program may still write to the file system the spool is on.
    // Throws std::runtime_error.
    qint64 free_space() const;

    // Throws std::runtime_error, saying how much is needed and how much is free, unless
    // the spool's file system can take size more bytes and still keep FREE_SPACE_RESERVE
    // free.
    void require_room_for(qint64 size) const;

    // Closes the file and gives it the first free name derived from name (see
    // move_to_free_name), by link where the file system allows, else by exclusive copy.
    // Returns the name used. Throws; the temporary file is then still removed when the
    // spool goes.
    QString save_as(const QString& name);

    const QString& folder() const { return folder_; }
    const QString& temp_path() const { return temp_path_; }
    qint64 size() const { return size_; }

    // Names of the temporary files start with this, so they are hidden and recognisable.
    static constexpr char TEMP_PREFIX[] = ".quorvane-";
    static constexpr char TEMP_SUFFIX[] = ".part";

private:
    void check_still_linked() const;

    const QString folder_;
    QString temp_path_;
    UniqueFd fd_;
    qint64 size_ = 0;
    bool temp_exists_ = false;
};

} // namespace transfer
