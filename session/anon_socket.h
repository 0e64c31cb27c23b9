#pragma once

#include "base/constants.h"
#include "base/unique_fd.h"
#include "base/worker_thread.h"
#include "session/frame_queue.h"
#include "session/packet_type.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

class AnonSocket;

// The connection's own writing thread: it takes frames from the queue by lane and writes
// each whole. It ends when the connection closes or a write fails; a failure shuts the
// queue, so every later send fails with the same text.
class AnonSocketWriter : public WorkerThread {
    Q_OBJECT

public:
    explicit AnonSocketWriter(AnonSocket& socket) : socket_(socket) {}

signals:
    // A write failed while the connection was open, with the system's text. Once.
    void send_failed(QString error);
    // A control or chat frame (sequence number from AnonSocket::enqueue_data) is written.
    void frame_written(quint64 seq);

protected:
    void run_loop() override;

private:
    AnonSocket& socket_;
};

// One peer connection: a TCP byte stream that carries frames and nothing else.
//
// Any number of threads may send: send_data only queues the frame (see FrameQueue for the
// order) and the connection's writer thread writes it, so no sender waits on the network,
// except a file's thread, which waits for room in the file lane. One thread receives.
// close() may come from yet another thread: it shuts the stream down at once (waking a
// blocked receive and the writer) and the descriptor is released only when no thread is
// inside a write or receive_data any more.
class AnonSocket {
public:
    static constexpr std::chrono::seconds DEFAULT_OPERATION_TIMEOUT{3600};

    explicit AnonSocket(QString socks_addr = QString::fromLatin1(TOR_SOCKS_ADDR),
                        quint16 socks_port = TOR_SOCKS_PORT,
                        std::chrono::milliseconds operation_timeout = DEFAULT_OPERATION_TIMEOUT);
    ~AnonSocket();
    AnonSocket(const AnonSocket&) = delete;
    AnonSocket& operator=(const AnonSocket&) = delete;

    // Dials host:port through the SOCKS5 proxy; throws std::runtime_error on failure.
    // close() from another thread cuts a dial short: it then fails with "Connection closed".
    void connect_anon(const QString& onion_address, qint64 port);
    // Gives this connection an already connected socket (the accept loop's).
    void attach(UniqueFd fd);
    // Timeouts, buffers, keep-alive; logs, never throws.
    void _configure_socket_for_large_transfers();

    // How many bytes not yet sent may wait in the kernel: little, so that the writer, not
    // the kernel's buffer, decides what goes next, yet a whole file chunk's worth so that
    // the link never runs dry between two writes.
    static constexpr int NOTSENT_LOWAT = 262144;

    // Queues one frame for the writer and returns; throws std::runtime_error when the
    // connection is not open, a write has failed (its text) or the control lane is full.
    // A file frame sent this way waits for room like one of send_file_frame.
    void send_data(const QByteArray& data, DataPacketType packet_type);
    // As send_data, for a control, chat or media frame; returns the frame's sequence
    // number, which the writer's frame_written reports once the frame is written.
    std::uint64_t enqueue_data(const QByteArray& data, DataPacketType packet_type);
    // Queues one frame and waits until it is written or limit has passed; false then, or
    // on any failure. For a last frame before close(): a peer that stopped reading must
    // not hold up the caller.
    bool try_send_data(const QByteArray& data, DataPacketType packet_type,
                       std::chrono::milliseconds limit);

    // A new file's number for the calls below.
    std::uint64_t new_file();
    // Queues one frame of the file, waiting on the caller's thread while the file lane is
    // full. False when the file was cancelled; throws as send_data when the connection
    // has failed or closed.
    bool send_file_frame(std::uint64_t file, const QByteArray& data, DataPacketType packet_type);
    // The file's unsent frames are dropped and, when the peer has seen its FILE_START, a
    // FILE_CANCEL overtakes everything else queued. Never waits; true when one was queued.
    bool cancel_file(std::uint64_t file);
    // Waits until that FILE_CANCEL has been written; false when none was queued or the
    // connection closed or failed first.
    bool wait_cancel_written(std::uint64_t file);
    // Waits until every frame of the file has been written. False when it was cancelled;
    // throws as send_data when the connection failed or closed first.
    bool wait_file_written(std::uint64_t file);

    // The thread that writes; its signals say what became of the frames.
    AnonSocketWriter* writer() { return &writer_; }
    // The next frame, or nullopt at end of stream, on a read failure or time-out, or on a
    // length field out of range. Throws std::runtime_error for a type byte outside 1..8;
    // the frame is consumed whole, so the next call reads the next frame.
    std::optional<Frame> receive_data();
    // Exactly n bytes, or an empty array.
    QByteArray _recv_all(qsizetype n);

    void close();

    // True while a socket is held and close() has not been called.
    bool is_connected() const;
    // Why the last receive_data gave no frame: a read error's or a bad length's text;
    // empty after the peer's clean close or this side's close().
    QString receive_end_reason() const;

    // True while the given thread is writing a frame, waiting for the send lock included.
    // Only the writer thread writes now, so a sender that merely queues is never listed.
    bool is_sending(std::thread::id thread) const;

private:
    friend class AnonSocketWriter;
    class Use;
    class Sending;
    // Why a send cannot be queued now: the connection's state or the writer's failure.
    [[noreturn]] void fail_send() const;
    // One frame under the send lock, by deadline; false only when wait_for_lock is false
    // and the lock was not free in time. Throws on failure.
    bool send_frame(const QByteArray& data, DataPacketType packet_type,
                    std::chrono::steady_clock::time_point deadline, bool wait_for_lock);
    int acquire();
    void release();
    // Appends exactly n bytes to buf; false (and a log line on a read error) otherwise.
    bool read_into(int fd, QByteArray& buf, qsizetype n);
    bool read_exact(int fd, char* dest, qsizetype n);
    void note_receive_end(const QString& reason);

    const QString socks_addr_;
    const quint16 socks_port_;
    const std::chrono::milliseconds operation_timeout_;

    std::mutex send_lock_;

    mutable std::mutex senders_mutex_;
    std::vector<std::thread::id> senders_; // threads inside send_frame

    mutable std::mutex state_mutex_; // guards the three below
    UniqueFd sock_;
    bool closed_ = false;
    int users_ = 0;
    int dialling_fd_ = -1; // the proxy connection of a dial under way, for close()
    QString receive_end_reason_;

    std::atomic<std::uint64_t> next_file_{1};
    FrameQueue queue_;
    AnonSocketWriter writer_{*this}; // last: it ends before the members above go
};

using AnonSocketPtr = std::shared_ptr<AnonSocket>;
