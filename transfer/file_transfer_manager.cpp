#include "transfer/file_transfer_manager.h"

#include "session/diag.h"

#include <QFile>
#include <QFileInfo>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The pacing keeps a transfer from crowding the connection that chat and the call share.
constexpr auto PAUSE_AFTER_START = 100ms;
constexpr auto PAUSE_AFTER_CHUNK = 5ms;
constexpr auto PAUSE_EVERY_100_CHUNKS = 100ms;
constexpr auto PAUSE_BEFORE_END = 100ms;

QString text_of(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

} // namespace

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
}

void FileTransferManager::run_loop() {
    running.store(true);
    _send_file();
}

void FileTransferManager::_send_file() {
    QFile file(file_path);
    try {
        // Opened before anything is announced, so a file that cannot be read never leaves
        // the peer with an open receive.
        if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
            throw std::runtime_error(file.errorString().toStdString());
        }
        const qint64 size = file.size();
        const QString name = QFileInfo(file_path).fileName();
        diag::line(
            QStringLiteral("FILE SEND: Starting %1, %2 bytes").arg(name, QString::number(size)));

        try {
            anon_socket->send_data(crypto.encrypt(transfer::format_file_start(name, size)),
                                   DataPacketType::FILE_START);
        } catch (const std::exception& e) {
            diag::line(QStringLiteral("FILE SEND: Failed to send metadata: %1").arg(text_of(e)));
            throw; // the error path adds its own line
        }
        std::this_thread::sleep_for(PAUSE_AFTER_START);
        Clock::time_point next_slot = Clock::now();

        QByteArray buffer(static_cast<qsizetype>(chunk_size), Qt::Uninitialized);
        qint64 bytes_sent = 0;
        int last_percent = -1;
        qint64 chunk_count = 0;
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
                anon_socket->send_data(crypto.encrypt(chunk), DataPacketType::FILE_CHUNK);
            } catch (const std::exception& e) {
                diag::line(QStringLiteral("FILE SEND: Socket error at %1 bytes: %2")
                               .arg(QString::number(bytes_sent), text_of(e)));
                throw; // the error path adds its own line
            }
            bytes_sent += got;
            ++chunk_count;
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
            // Chunks go out on a fixed schedule, 5 ms apart (0.1 s more after every 100th),
            // so the time spent reading, sealing and writing a chunk, and a late wake-up,
            // come out of the pause instead of adding to it. A send that fell more than one
            // slot behind drops the lag rather than bursting to make it up.
            next_slot += PAUSE_AFTER_CHUNK;
            if (chunk_count % 100 == 0) {
                next_slot += PAUSE_EVERY_100_CHUNKS;
            }
            const Clock::time_point now = Clock::now();
            if (now - next_slot > PAUSE_AFTER_CHUNK) {
                next_slot = now;
            }
            std::this_thread::sleep_until(next_slot);
        }
        file.close();

        if (cancelled.load()) {
            anon_socket->send_data(QByteArray(), DataPacketType::FILE_CANCEL);
            run_ended.store(true);
            emit transfer_cancelled();
            diag::line(QStringLiteral("FILE SEND: Cancelled"));
        } else {
            std::this_thread::sleep_for(PAUSE_BEFORE_END);
            anon_socket->send_data(QByteArray(), DataPacketType::FILE_END);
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
