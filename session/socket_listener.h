#pragma once

#include "session/anon_socket.h"
#include "session/worker_thread.h"

#include <atomic>

// Reads frames from the peer connection and turns each into a signal by packet type.
// Payloads stay sealed; the receiver opens them on its own thread.
class SocketListener : public WorkerThread {
    Q_OBJECT

public:
    explicit SocketListener(AnonSocketPtr anon_socket, QObject* parent = nullptr);
    // Ends the thread if its owner has not: stop, close the connection, wait.
    ~SocketListener() override;

    // Clears running and returns at once; a receive under way still delivers its frame.
    // The owner then closes the connection to end a waiting receive.
    void stop();

    const AnonSocketPtr anon_socket;
    std::atomic<bool> running{true};

signals:
    void new_message(QByteArray payload);
    void new_media_chunk(QByteArray payload);
    void peer_nickname_received(QByteArray payload);
    void peer_fingerprint_received(QByteArray payload);
    void file_start_received(QByteArray payload);
    void file_chunk_received(QByteArray payload);
    void file_end_received();
    void file_cancel_received();

protected:
    void run_loop() override;
};
