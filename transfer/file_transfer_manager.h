#pragma once

#include "base/worker_thread.h"
#include "session/anon_socket.h"
#include "session/crypto_handler.h"
#include "transfer/file_protocol.h"

#include <QString>
#include <atomic>
#include <cstdint>

namespace transfer {

// A file chosen for sending, as the file system describes it now.
struct SendableFile {
    QString error; // empty when the file can be sent
    qint64 size = 0;
};

// Only regular files (or links to one) can be sent: reading a named pipe blocks until
// something writes to it, and a device may never end. The error is the system's text
// ("No such file or directory", "Is a directory") or "Not a regular file ({kind})".
SendableFile check_sendable(const QString& path);

} // namespace transfer

// Sends one file to the peer on a thread of its own: FILE_START, the file in sealed
// FILE_CHUNK frames of CHUNK_SIZE bytes, then FILE_END, or FILE_CANCEL once cancelled.
// Reads one chunk at a time and queues it on the connection, waiting while the file lane is
// full; it is complete once FILE_END has been written. Every run ends with exactly one of
// transfer_complete, transfer_error or transfer_cancelled.
class FileTransferManager : public WorkerThread {
    Q_OBJECT

public:
    // Nothing is sent before start().
    FileTransferManager(QString file_path, AnonSocketPtr anon_socket, CryptoHandler& crypto,
                        QObject* parent = nullptr);
    // Cancels a run still under way and waits for its thread.
    ~FileTransferManager() override;

    // From any thread, any number of times. Takes effect before the next chunk is read,
    // or once after the last one; on a run that has ended it does nothing.
    void cancel();

    const QString file_path;
    const AnonSocketPtr anon_socket;
    CryptoHandler& crypto;
    std::atomic<bool> running{false};
    std::atomic<bool> cancelled{false};
    // Set just before the run's end signal; after it the thread only emits that signal,
    // logs a line and returns, so whoever saw the signal may wait_finished() at once.
    std::atomic<bool> run_ended{false};
    const qint64 chunk_size = transfer::CHUNK_SIZE;

signals:
    void progress_updated(int percent);
    void transfer_complete();
    void transfer_error(QString error);
    void transfer_cancelled();

protected:
    void run_loop() override;

private:
    void _send_file();

    std::atomic<std::uint64_t> file_id_{0}; // its number on the connection, once it has one
};
