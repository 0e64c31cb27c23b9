#pragma once

#include "base/constants.h"
#include "base/unique_fd.h"
#include "session/packet_type.h"

#include <QByteArray>
#include <QString>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// One peer connection: a TCP byte stream that carries frames and nothing else.
//
// Any number of threads may send; each frame goes out whole under the send lock. One
// thread receives. close() may come from yet another thread: it shuts the stream down at
// once (waking a blocked receive) and the descriptor is released only when no thread is
// inside send_data or receive_data any more.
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
    void connect_anon(const QString& onion_address, qint64 port);
    // Gives this connection an already connected socket (the accept loop's).
    void attach(UniqueFd fd);
    // Timeouts, buffers, keep-alive; logs, never throws.
    void _configure_socket_for_large_transfers();

    // Writes one frame; throws std::runtime_error on failure.
    void send_data(const QByteArray& data, DataPacketType packet_type);
    // Writes one frame if that takes no longer than limit, waiting for other senders
    // included; false otherwise. For a last frame before close(): a peer that stopped
    // reading must not hold up the caller. A frame cut short by the limit may be left
    // half written, so the connection is not to be used after a false.
    bool try_send_data(const QByteArray& data, DataPacketType packet_type,
                       std::chrono::milliseconds limit);
    // The next frame, or nullopt at end of stream, on a read failure or time-out, or on a
    // length field out of range. Throws std::runtime_error for a type byte outside 1..8;
    // the frame is consumed whole, so the next call reads the next frame.
    std::optional<Frame> receive_data();
    // Exactly n bytes, or an empty array.
    QByteArray _recv_all(qsizetype n);

    void close();

    // True while a socket is held and close() has not been called.
    bool is_connected() const;

    // True while the given thread is inside send_data or try_send_data, waiting for the
    // send lock included.
    bool is_sending(std::thread::id thread) const;

private:
    class Use;
    class Sending;
    // One frame under the send lock, by deadline; false only when wait_for_lock is false
    // and the lock was not free in time. Throws on failure.
    bool send_frame(const QByteArray& data, DataPacketType packet_type,
                    std::chrono::steady_clock::time_point deadline, bool wait_for_lock);
    int acquire();
    void release();
    // Appends exactly n bytes to buf; false (and a log line on a read error) otherwise.
    bool read_into(int fd, QByteArray& buf, qsizetype n);
    bool read_exact(int fd, char* dest, qsizetype n);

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
};

using AnonSocketPtr = std::shared_ptr<AnonSocket>;
