#pragma once

#include "base/worker_thread.h"
#include "session/anon_socket.h"

#include <QtGlobal>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

// Reads frames from the peer connection and turns each into a signal by packet type.
// Payloads stay sealed; the receiver opens them on its own thread.
//
// Frames handed over but not yet handled on the owner's thread are bounded: once their
// bytes reach the budget, the loop stops reading until the owner catches up, so a peer
// that sends faster than the window can handle is held back by TCP instead of filling
// memory. The owner's thread is the one that creates this object (and where it lives).
// While that thread is itself blocked sending on this connection the loop reads on
// regardless: the peer may be waiting for the same on its side, and holding back here
// would leave both ends waiting for each other.
class SocketListener : public WorkerThread {
    Q_OBJECT

public:
    static constexpr qint64 DEFAULT_BUDGET = qint64{32} * 1024 * 1024;

    explicit SocketListener(AnonSocketPtr anon_socket, QObject* parent = nullptr,
                            qint64 budget = DEFAULT_BUDGET);
    // Ends the thread if its owner has not: stop, close the connection, wait.
    ~SocketListener() override;

    // Clears running and returns at once; a receive under way still delivers its frame.
    // The owner then closes the connection to end a waiting receive.
    void stop();

    // Bytes handed over and not yet handled (each frame counted with its bookkeeping).
    qint64 pending_bytes() const;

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
    // Follows each of the above; counts the frame off once the owner's thread reaches it.
    void frame_handed_over();
    // The loop ended by itself, not by stop(): the peer closed, a read failed or timed out,
    // or a length was out of range. error: why (AnonSocket::receive_end_reason), empty
    // after a clean close. Emitted after every frame signal, once.
    void connection_ended(QString error);

protected:
    void run_loop() override;

private:
    // Waits until the handed-over bytes are under the budget; false once stopped.
    bool wait_for_room();
    // Counts a frame as handed over; it is counted off once the owner's thread has
    // handled what was queued before it.
    void hand_over(qint64 cost);
    void handled();

    const qint64 budget_;
    const std::thread::id owner_;
    mutable std::mutex room_mutex_;
    std::condition_variable room_;
    qint64 pending_ = 0;
    std::deque<qint64> costs_; // of the frames handed over, oldest first
};
