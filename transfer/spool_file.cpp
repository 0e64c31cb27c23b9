#include "transfer/spool_file.h"

#include "base/errors.h"
#include "base/net.h"
#include "transfer/file_protocol.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace transfer {
namespace {

// Enough for any sane folder; the search stops here rather than run forever.
constexpr int MAX_NUMBERED_NAMES = 100000;
constexpr int TEMP_NAME_ATTEMPTS = 64;
// A received file is the user's alone and never a program, whatever the umask.
constexpr mode_t RECEIVED_FILE_MODE = 0600;

using errors::fail;

// A failed system call, with its errno kept for the caller to tell causes apart.
struct SystemError : std::runtime_error {
    explicit SystemError(int err)
        : std::runtime_error(errors::errno_text(err).toStdString()), code(err) {}
    int code;
};

QByteArray native(const QString& path) {
    return QFile::encodeName(path);
}

int open_retrying(const QByteArray& path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path.constData(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Creates path exclusively with RECEIVED_FILE_MODE. The umask can only take bits away from
// the mode given to open(2); fchmod sets it exactly. A file system without Unix modes may
// refuse fchmod, and the file is then as its mount options make it.
int create_received_file(const QByteArray& path) {
    const int fd = open_retrying(path, O_WRONLY | O_CREAT | O_EXCL, RECEIVED_FILE_MODE);
    if (fd >= 0) {
        (void)::fchmod(fd, RECEIVED_FILE_MODE);
    }
    return fd;
}

using net::write_all;

// Copies the file at source into the new descriptor target; 0 or the errno of the failure.
int copy_into(const QByteArray& source, int target) {
    UniqueFd in(open_retrying(source, O_RDONLY));
    if (!in) {
        return errno;
    }
    std::vector<char> buffer(1048576);
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            return 0;
        }
        if (!write_all(target, buffer.data(), n)) {
            return errno;
        }
    }
}

// Errors of link(2) that mean "this file system has no hard links" rather than a failure.
bool link_unsupported(int err) {
    return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK || err == EXDEV;
}

// One attempt at target: true when the file now has that name, false when the name is
// taken; throws on any other failure.
bool try_link(const QByteArray& temp, const QByteArray& target) {
    if (::link(temp.constData(), target.constData()) == 0) {
        return true;
    }
    if (errno == EEXIST) {
        return false;
    }
    throw SystemError(errno);
}

bool try_exclusive_copy(const QByteArray& temp, const QByteArray& target) {
    UniqueFd out(create_received_file(target));
    if (!out) {
        if (errno == EEXIST) {
            return false;
        }
        throw SystemError(errno);
    }
    int err = copy_into(temp, out.get());
    if (::close(out.release()) != 0 && err == 0) {
        err = errno;
    }
    if (err != 0) {
        ::unlink(target.constData()); // only the file made here, a moment ago
        throw SystemError(err);
    }
    return true;
}

} // namespace

QString path_in(const QString& folder, const QString& name) {
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

QString move_to_free_name(const QString& temp_path, const QString& folder, const QString& name,
                          MoveMethod method) {
    const QByteArray temp = native(temp_path);
    for (int n = 0; n < MAX_NUMBERED_NAMES; ++n) {
        QString candidate = numbered_name(name, n);
        const QByteArray target = native(path_in(folder, candidate));
        const bool taken = method == MoveMethod::link ? !try_link(temp, target)
                                                      : !try_exclusive_copy(temp, target);
        if (!taken) {
            ::unlink(temp.constData());
            return candidate;
        }
    }
    fail(QStringLiteral("No free file name for %1").arg(name));
}

SpoolFile::SpoolFile(QString folder) : folder_(std::move(folder)) {
    // An empty folder would mean the working directory, which the user never chose.
    if (folder_.isEmpty()) {
        fail(QStringLiteral("No download folder set"));
    }
    for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
        const QString name =
            QString::fromLatin1(TEMP_PREFIX) +
            QString::number(QRandomGenerator::system()->generate64(), 16).rightJustified(16, '0') +
            QString::fromLatin1(TEMP_SUFFIX);
        const QString path = path_in(folder_, name);
        const int fd = create_received_file(native(path));
        if (fd >= 0) {
            fd_.reset(fd);
            temp_path_ = path;
            temp_exists_ = true;
            return;
        }
        if (errno != EEXIST) {
            fail(errors::errno_text(errno));
        }
    }
    fail(QStringLiteral("No free temporary file name in %1").arg(folder_));
}

SpoolFile::~SpoolFile() {
    fd_.reset();
    if (temp_exists_) {
        ::unlink(native(temp_path_).constData());
    }
}

void SpoolFile::check_still_linked() const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) {
        fail(errors::errno_text(errno));
    }
    if (st.st_nlink == 0) {
        if (!QDir(folder_).exists()) {
            fail(QStringLiteral("Download folder %1 no longer exists").arg(folder_));
        }
        fail(QStringLiteral("Temporary file %1 was removed").arg(temp_path_));
    }
}

void SpoolFile::append(const QByteArray& bytes) {
    if (!fd_) {
        fail(QStringLiteral("File already closed"));
    }
    if (!write_all(fd_.get(), bytes.constData(), bytes.size())) {
        fail(errors::errno_text(errno));
    }
    size_ += bytes.size();
    check_still_linked();
}

qint64 SpoolFile::free_space() const {
    struct statvfs st {};
    if (::fstatvfs(fd_.get(), &st) != 0) {
        fail(errors::errno_text(errno));
    }
    // f_bavail, not f_bfree: blocks kept for root are not ours to fill.
    const auto bytes = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
    return static_cast<qint64>(
        std::min<unsigned long long>(bytes, std::numeric_limits<qint64>::max()));
}

void SpoolFile::require_room_for(qint64 size) const {
    const qint64 free = free_space();
    // Compared without adding, so that no announced size can overflow.
    if (free >= FREE_SPACE_RESERVE && size <= free - FREE_SPACE_RESERVE) {
        return;
    }
    fail(QStringLiteral("Not enough free space: %1 needed and %2 kept free, %3 available")
             .arg(format_megabytes(size), format_megabytes(FREE_SPACE_RESERVE),
                  format_megabytes(free)));
}

QString SpoolFile::save_as(const QString& name) {
    if (!fd_) {
        fail(QStringLiteral("File already closed"));
    }
    check_still_linked();
    // close() is where some file systems report a write that failed late.
    if (::close(fd_.release()) != 0) {
        fail(errors::errno_text(errno));
    }
    QString saved;
    try {
        saved = move_to_free_name(temp_path_, folder_, name, MoveMethod::link);
    } catch (const SystemError& e) {
        if (!link_unsupported(e.code)) {
            throw;
        }
        saved = move_to_free_name(temp_path_, folder_, name, MoveMethod::exclusive_copy);
    }
    temp_exists_ = false;
    return saved;
}

} // namespace transfer
