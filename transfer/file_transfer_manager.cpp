#include "transfer/file_transfer_manager.h"

#include "base/diag.h"
#include "base/errors.h"
#include "base/unique_fd.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;

// A moment in which a cancel right after the start still ends the file before any of its
// bytes go. Nothing else paces the chunks: the connection's writer takes them as fast as
// the link below has room, behind chat, the call and cancels.
constexpr auto PAUSE_AFTER_START = 100ms;

using errors::text_of;

// Why a file of this type cannot be sent, or empty for a regular file.
QString type_problem(mode_t mode) {
    if (S_ISREG(mode)) {
        return {};
    }
    if (S_ISDIR(mode)) {
        return errors::errno_text(EISDIR);
    }
    const char* kind = S_ISFIFO(mode)                   ? "named pipe"
                       : S_ISCHR(mode) || S_ISBLK(mode) ? "device"
                       : S_ISSOCK(mode)                 ? "socket"
                                                        : "special file";
    return QStringLiteral("Not a regular file (%1)").arg(QLatin1String(kind));
}

// Opens the file to send without ever blocking: a named pipe put in the file's place after
// it was chosen is refused here instead of holding the thread until someone writes to it.
void open_for_sending(QFile& file, const QString& path) {
    UniqueFd fd;
    do {
        fd.reset(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    } while (!fd && errno == EINTR);
    if (!fd) {
        throw std::runtime_error(errors::errno_text(errno).toStdString());
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        throw std::runtime_error(errors::errno_text(errno).toStdString());
    }
    const QString problem = type_problem(st.st_mode);
    if (!problem.isEmpty()) {
        throw std::runtime_error(problem.toStdString());
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        throw std::runtime_error(errors::errno_text(errno).toStdString());
    }
    if (!file.open(fd.get(), QIODevice::ReadOnly | QIODevice::Unbuffered,
                   QFileDevice::AutoCloseHandle)) {
        throw std::runtime_error(file.errorString().toStdString());
    }
    fd.release(); // the QFile closes it now
}

} // namespace

namespace transfer {

SendableFile check_sendable(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        return {errors::errno_text(errno), 0};
    }
    return {type_problem(st.st_mode), static_cast<qint64>(st.st_size)};
}

} // namespace transfer

FileTransferManager::FileTransferManager(QString file_path_, AnonSocketPtr anon_socket_,
                                         CryptoHandler& crypto_, QObject* parent)
    : WorkerThread(parent), file_path(std::move(file_path_)), anon_socket(std::move(anon_socket_)),
      crypto(crypto_) {}

FileTransferManager::~FileTransferManager() {
    cancel();
    wait_finished();
}

void FileTransferManager::cancel() {
    cancelled.store(true);
    running.store(false);
    request_stop(); // cuts short the pause after FILE_START
    // The file's queued chunks go, a waiting send wakes, and the peer hears of it at once.
    if (const std::uint64_t file = file_id_.load(); file != 0) {
        anon_socket->cancel_file(file);
    }
}

void FileTransferManager::run_loop() {
    running.store(true);
    _send_file();
}

void FileTransferManager::_send_file() {
    QFile file;
    try {
        // Opened before anything is announced, so a file that cannot be read never leaves
        // the peer with an open receive.
        open_for_sending(file, file_path);
        const qint64 size = file.size();
        const QString name = QFileInfo(file_path).fileName();
        const QString announced = transfer::announced_name(name);
        if (announced != name) {
            diag::line(QStringLiteral("FILE SEND: %1 is announced as %2").arg(name, announced));
        }
        diag::line(QStringLiteral("FILE SEND: Starting %1, %2 bytes")
                       .arg(announced, QString::number(size)));

        const std::uint64_t file_id = anon_socket->new_file();
        try {
            anon_socket->send_file_frame(file_id,
                                         crypto.encrypt(transfer::format_file_start(name, size)),
                                         DataPacketType::FILE_START);
        } catch (const std::exception& e) {
            diag::line(QStringLiteral("FILE SEND: Failed to send metadata: %1").arg(text_of(e)));
            throw; // the error path adds its own line
        }
        // Known to cancel() only now that FILE_START is queued, so that a cancel always
        // follows the start the peer sees; one that came earlier is passed on here.
        file_id_.store(file_id);
        if (cancelled.load()) {
            anon_socket->cancel_file(file_id);
        }
        sleep_until_stopped(PAUSE_AFTER_START);

        QByteArray buffer(static_cast<qsizetype>(chunk_size), Qt::Uninitialized);
        qint64 bytes_sent = 0;
        int last_percent = -1;
        while (running.load() && !cancelled.load()) {
            const qint64 got = file.read(buffer.data(), chunk_size);
            if (got < 0) {
                throw std::runtime_error(file.errorString().toStdString());
            }
            if (got == 0) {
                break;
            }
            const QByteArray chunk =
                got == chunk_size ? buffer : QByteArray::fromRawData(buffer.constData(), got);
            try {
                // Waits while the file lane is full: the connection's pace is the file's.
                if (!anon_socket->send_file_frame(file_id, crypto.encrypt(chunk),
                                                  DataPacketType::FILE_CHUNK)) {
                    break; // cancelled
                }
            } catch (const std::exception& e) {
                diag::line(QStringLiteral("FILE SEND: Socket error at %1 bytes: %2")
                               .arg(QString::number(bytes_sent), text_of(e)));
                throw; // the error path adds its own line
            }
            bytes_sent += got;
            // A file that grew after its size was announced would pass 100 %; the bar
            // stops there, and an empty announcement has no percent at all.
            if (size > 0) {
                const int percent = std::min(transfer::whole_percent(bytes_sent, size), 100);
                if (percent != last_percent) {
                    emit progress_updated(percent);
                    last_percent = percent;
                    if (percent % 5 == 0) {
                        diag::line(QStringLiteral("FILE SEND: %1/%2 (%3%)")
                                       .arg(QString::number(bytes_sent), QString::number(size),
                                            QString::number(percent)));
                    }
                }
            }
        }
        file.close();

        // Complete only once FILE_END is written; a cancel until then still ends the run
        // as cancelled.
        bool complete = false;
        if (!cancelled.load()) {
            complete =
                anon_socket->send_file_frame(file_id, QByteArray(), DataPacketType::FILE_END) &&
                anon_socket->wait_file_written(file_id);
        }
        if (!complete) {
            // The run ends once the peer has been told, so that whoever closes the
            // connection after the run's end does not cut the cancel off.
            anon_socket->cancel_file(file_id);
            anon_socket->wait_cancel_written(file_id);
            run_ended.store(true);
            emit transfer_cancelled();
            diag::line(QStringLiteral("FILE SEND: Cancelled"));
        } else {
            run_ended.store(true);
            emit transfer_complete();
            diag::line(QStringLiteral("FILE SEND: Complete - %1 bytes sent")
                           .arg(QString::number(bytes_sent)));
        }
    } catch (const std::exception& e) {
        file.close();
        diag::line(QStringLiteral("FILE SEND ERROR: %1").arg(text_of(e)));
        run_ended.store(true);
        emit transfer_error(text_of(e));
    }
}
