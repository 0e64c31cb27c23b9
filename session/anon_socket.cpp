/*
 * Moves length-prefixed frames over one TCP connection, reached through a SOCKS5 proxy or handed
 * over already connected. Senders put frames into a queue; the writer thread pops them and
 * send_frame writes each one, while receive_data parses the same layout on the reader's side. The
 * descriptor, the closed flag and the user count are guarded by state_mutex_, and code that sends
 * or receives on the attached socket holds a Use guard, so close() can shut the stream down at
 * once while the descriptor lives until its last user leaves. A connection serves once:
 * connect_anon or attach supplies the socket and starts the writer, and after close() neither
 * does.
 */
#include "session/anon_socket.h"

#include "base/diag.h"
#include "base/errors.h"
#include "base/net.h"
#include "session/socks5.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>

namespace {

// Largest slice asked of one recv, and so the most by which read_into extends its buffer ahead of
// the bytes that have arrived.
constexpr qsizetype MAX_READ = 65536;
// Memory reserved ahead for one frame; a larger frame grows as its bytes arrive, so a
// length field alone cannot make the receiver allocate much.
constexpr qsizetype MAX_PREALLOCATION = qsizetype{4} * 1048576;

using errors::fail;
using errors::socket_error_text;

} // namespace

// Marks one thread as inside send_data/receive_data for the lifetime of the guard.
class AnonSocket::Use {
public:
    explicit Use(AnonSocket& s) : s_(s), fd_(s.acquire()) {}
    ~Use() {
        // A guard that got -1 was never counted in users_, so releasing it would unbalance the
        // count and could free the descriptor under another thread.
        if (fd_ >= 0) {
            s_.release();
        }
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    int fd() const { return fd_; }

private:
    AnonSocket& s_;
    int fd_;
};

// Lists the calling thread among the senders for the lifetime of the guard.
class AnonSocket::Sending {
public:
    // The thread is listed before it waits for the send lock, so is_sending also reports a thread
    // that has not written a byte yet.
    explicit Sending(AnonSocket& s) : s_(s) {
        const std::lock_guard lock(s_.senders_mutex_);
        s_.senders_.push_back(std::this_thread::get_id());
    }
    ~Sending() {
        const std::lock_guard lock(s_.senders_mutex_);
        const auto it =
            std::find(s_.senders_.begin(), s_.senders_.end(), std::this_thread::get_id());
        // Removes a single entry, the counterpart of the constructor's push_back; the iterator is
        // valid because that entry stays in the list while the guard lives.
        s_.senders_.erase(it);
    }
    Sending(const Sending&) = delete;
    Sending& operator=(const Sending&) = delete;

private:
    AnonSocket& s_;
};

AnonSocket::AnonSocket(QString socks_addr, quint16 socks_port,
                       std::chrono::milliseconds operation_timeout)
    : socks_addr_(std::move(socks_addr)), socks_port_(socks_port),
      operation_timeout_(operation_timeout) {}

AnonSocket::~AnonSocket() {
    // close() has to come first: it shuts the queue the writer waits on, and waiting for the
    // thread before that could block without end.
    close();
    writer_.wait_finished();
    std::lock_guard lock(state_mutex_);
    sock_.reset();
}

// Each frame gets a fresh deadline, counted from the moment it is popped and not from when it was
// queued. The send lock is waited for, so send_frame either returns true or throws here. After a
// throw the loop ends for good, because the stream may stop in the middle of a frame and nothing
// may follow it.
void AnonSocketWriter::run_loop() {
    while (std::optional<FrameQueue::Item> item = socket_.queue_.pop()) {
        try {
            socket_.send_frame(item->payload, item->type,
                               std::chrono::steady_clock::now() + socket_.operation_timeout_, true);
        } catch (const std::exception& e) {
            const QString error = errors::text_of(e);
            // A connection closed on purpose has shut the queue already, with no reason;
            // a write cut short by that close is no failure to report.
            socket_.queue_.shut(error);
            if (socket_.queue_.shut_reason() == error) {
                diag::line(QStringLiteral("Socket send error: %1").arg(error));
                emit send_failed(error);
            }
            return;
        }
        // Reported only once the kernel has taken the whole frame. That means handed over for
        // sending, not received by the peer.
        socket_.queue_.written(*item);
        if (FrameQueue::lane_of(item->type) == FrameQueue::Lane::Control) {
            emit frame_written(item->seq);
        }
    }
}

// Gives the descriptor and counts the caller as a user in one locked step, so close() cannot free
// it between the check and the count. On -1 nothing is counted and release() must not be called.
int AnonSocket::acquire() {
    std::lock_guard lock(state_mutex_);
    if (!sock_ || closed_) {
        return -1;
    }
    ++users_;
    return sock_.get();
}

void AnonSocket::release() {
    std::lock_guard lock(state_mutex_);
    // The last user out frees a closed connection's descriptor. Freeing it earlier would let the
    // system reuse the number while another thread still passes it to a system call.
    if (--users_ == 0 && closed_) {
        sock_.reset();
    }
}

QString AnonSocket::receive_end_reason() const {
    std::lock_guard lock(state_mutex_);
    return receive_end_reason_;
}

void AnonSocket::note_receive_end(const QString& reason) {
    std::lock_guard lock(state_mutex_);
    if (!closed_) { // a read cut short by close() is no fault of the link
        receive_end_reason_ = reason;
    }
}

bool AnonSocket::is_connected() const {
    std::lock_guard lock(state_mutex_);
    return sock_ && !closed_;
}

void AnonSocket::attach(UniqueFd fd) {
    {
        std::lock_guard lock(state_mutex_);
        if (sock_ || closed_ || !fd) {
            return; // a connection never reconnects; the new descriptor is closed with fd
        }
        sock_ = std::move(fd);
    }
    // Started only after sock_ is set: a writer that popped a frame sooner would get -1 from
    // acquire, fail that frame and shut the queue. Socket options are not set here; connect_anon
    // does that in a separate call.
    writer_.start();
}

void AnonSocket::connect_anon(const QString& onion_address, qint64 port) {
    {
        std::lock_guard lock(state_mutex_);
        if (sock_ || closed_) {
            fail(QStringLiteral("Connection already used"));
        }
    }
    // Checked on the wide type, before the cast to 16 bits below, which would turn 65536 into port
    // 0 without a word.
    if (port < 0 || port > 65535) {
        fail(QStringLiteral("Port %1 is outside the TCP port range 0-65535").arg(port));
    }

    sockaddr_in proxy{};
    proxy.sin_family = AF_INET;
    proxy.sin_port = htons(socks_port_);
    if (::inet_pton(AF_INET, socks_addr_.toLatin1().constData(), &proxy.sin_addr) != 1) {
        fail(QStringLiteral("Invalid SOCKS proxy address %1").arg(socks_addr_));
    }
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        fail(socket_error_text(errno));
    }
    // Until attached the descriptor is the dial's alone; close() may still shut it down,
    // which wakes a connect or a proxy answer that would otherwise be waited for without end.
    {
        // The closed check and the publishing of the descriptor share one lock. A close() that
        // comes earlier is seen here, and one that comes later finds dialling_fd_ and shuts it
        // down.
        std::lock_guard lock(state_mutex_);
        if (closed_) {
            fail(QStringLiteral("Connection closed"));
        }
        dialling_fd_ = fd.get();
    }
    // Withdraws the number on every way out, exceptions included. Being declared after fd, it is
    // destroyed first, so close() never sees a descriptor that has already been released.
    struct DialDone {
        AnonSocket& s;
        ~DialDone() {
            std::lock_guard lock(s.state_mutex_);
            s.dialling_fd_ = -1;
        }
    } dial_done{*this};
    // Replaces the error that a deliberate close() provokes in the dial with the one text callers
    // can expect for it.
    const auto fail_if_closed = [this] {
        std::lock_guard lock(state_mutex_);
        if (closed_) {
            fail(QStringLiteral("Connection closed"));
        }
    };
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&proxy), sizeof proxy);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        // Saved at once, since the locking and string work that follow may overwrite errno.
        const int error = errno;
        fail_if_closed();
        fail(QStringLiteral("Cannot reach the Tor SOCKS proxy at %1:%2: %3")
                 .arg(socks_addr_)
                 .arg(socks_port_)
                 .arg(socket_error_text(error)));
    }
    try {
        socks5_connect(fd.get(), onion_address.toUtf8(), static_cast<std::uint16_t>(port));
    } catch (const std::exception&) {
        fail_if_closed(); // the proxy's end was this side's close, not the proxy's answer
        throw;
    }
    {
        // Cleared before ownership moves on: from here the descriptor is reached through sock_.
        std::lock_guard lock(state_mutex_);
        dialling_fd_ = -1;
    }
    attach(std::move(fd));
    // attach gives up silently when close() got in first; this check turns that into an exception,
    // so a normal return means the socket was attached.
    fail_if_closed();
    _configure_socket_for_large_transfers();
}

void AnonSocket::_configure_socket_for_large_transfers() {
    Use use(*this);
    const int fd = use.fd();
    if (fd < 0) {
        return;
    }
    // Counted in microseconds and then split for timeval: a timeout of 1500 ms is 1500000, giving
    // 1 second and 500000 microseconds.
    const auto seconds = std::chrono::duration_cast<std::chrono::microseconds>(operation_timeout_);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(seconds.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(seconds.count() % 1000000);
    const int one = 1;
    const int buffer = 4194304;
    const int keep_idle = 60;
    const int keep_interval = 10;
    const int keep_count = 6;

    struct Step {
        int level;
        int name;
        const void* value;
        socklen_t size;
    };
    // The receive timeout ends a silent read with an error, which the read methods report as the
    // end of the stream. Where the keep-alive options exist, a dead link is noticed after about 60
    // + 6 * 10 = 120 seconds of silence, long before the default one-hour timeout.
    const Step steps[] = {
        {SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv},
        {SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv},
        {IPPROTO_TCP, TCP_NODELAY, &one, sizeof one},
        {SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer},
        {SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer},
        {SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one},
#ifdef TCP_KEEPIDLE
        {IPPROTO_TCP, TCP_KEEPIDLE, &keep_idle, sizeof keep_idle},
#endif
#ifdef TCP_KEEPINTVL
        {IPPROTO_TCP, TCP_KEEPINTVL, &keep_interval, sizeof keep_interval},
#endif
#ifdef TCP_KEEPCNT
        {IPPROTO_TCP, TCP_KEEPCNT, &keep_count, sizeof keep_count},
#endif
    };
    // A refused option is logged and the remaining ones are skipped, but the connection stays
    // usable.
    for (const Step& step : steps) {
        if (::setsockopt(fd, step.level, step.name, step.value, step.size) < 0) {
            diag::line(
                QStringLiteral("⚠ Socket configuration warning: %1").arg(socket_error_text(errno)));
            return;
        }
    }
    // Without it the 4 MiB send buffer would hold seconds of a file's bytes over Tor, and
    // chat queued behind them would wait as long.
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &NOTSENT_LOWAT, sizeof NOTSENT_LOWAT) <
        0) {
        diag::line(
            QStringLiteral("⚠ Socket configuration warning: %1").arg(socket_error_text(errno)));
    }
    diag::line(QStringLiteral(
        "✓ Socket configured for large file transfers (keepalive enabled, 1hr timeout)"));
}

// Picks the most specific cause. The connection's own state goes first because close() shuts the
// queue without a reason, which would otherwise read as a full queue.
void AnonSocket::fail_send() const {
    {
        std::lock_guard lock(state_mutex_);
        if (closed_) {
            fail(QStringLiteral("Connection closed"));
        }
        if (!sock_) {
            fail(QStringLiteral("Not connected"));
        }
    }
    const QString reason = queue_.shut_reason();
    fail(reason.isEmpty() ? QStringLiteral("Send queue full: the peer is not reading") : reason);
}

void AnonSocket::send_data(const QByteArray& data, DataPacketType packet_type) {
    // The result is dropped because these frames belong to no file that a caller could cancel.
    // new_file counts up from 1, so its numbers stay clear of the shared one.
    if (FrameQueue::lane_of(packet_type) == FrameQueue::Lane::File) {
        // Frames of a file nobody named share one number, so they keep their order.
        constexpr std::uint64_t LOOSE_FILE = UINT64_MAX;
        (void)send_file_frame(LOOSE_FILE, data, packet_type);
        return;
    }
    (void)enqueue_data(data, packet_type);
}

std::uint64_t AnonSocket::enqueue_data(const QByteArray& data, DataPacketType packet_type) {
    // The length field also counts the type byte, so size + 1 must fit in 32 bits: 4294967294
    // bytes is the largest payload accepted, giving a length of 4294967295.
    if (data.size() >= static_cast<qsizetype>(UINT32_MAX)) {
        fail(QStringLiteral("Payload too large for one frame"));
    }
    if (!is_connected()) {
        fail_send();
    }
    const std::uint64_t seq = queue_.push(packet_type, data);
    // Zero is the queue's refusal, never a frame's number; fail_send does not return.
    if (seq == 0) {
        fail_send();
    }
    return seq;
}

// The limit covers the wait for writing. A false result does not take the frame back: nothing here
// removes it from the queue, so it may still go out later.
bool AnonSocket::try_send_data(const QByteArray& data, DataPacketType packet_type,
                               std::chrono::milliseconds limit) {
    try {
        const std::uint64_t seq = enqueue_data(data, packet_type);
        return queue_.wait_written(seq, std::chrono::steady_clock::now() + limit);
    } catch (const std::exception&) {
        return false;
    }
}

std::uint64_t AnonSocket::new_file() {
    return next_file_.fetch_add(1);
}

bool AnonSocket::send_file_frame(std::uint64_t file, const QByteArray& data,
                                 DataPacketType packet_type) {
    if (data.size() >= static_cast<qsizetype>(UINT32_MAX)) {
        fail(QStringLiteral("Payload too large for one frame"));
    }
    if (!is_connected()) {
        fail_send();
    }
    // Zero stands for both a cancelled file and a shut queue. Asking is_shut afterwards tells them
    // apart: a shut queue throws, a cancelled file gives false.
    if (queue_.push_file(file, packet_type, data) != 0) {
        return true;
    }
    if (queue_.is_shut()) {
        fail_send();
    }
    return false;
}

bool AnonSocket::cancel_file(std::uint64_t file) {
    return queue_.cancel_file(file, DataPacketType::FILE_CANCEL);
}

bool AnonSocket::wait_cancel_written(std::uint64_t file) {
    return queue_.wait_cancel_written(file);
}

bool AnonSocket::wait_file_written(std::uint64_t file) {
    if (queue_.wait_file_written(file)) {
        return true;
    }
    if (queue_.is_shut()) {
        fail_send();
    }
    return false;
}

// Writes the header and payload as one unbroken run under send_lock_. False is returned only
// before the first byte, so the stream is still intact then; an exception can leave a partial
// frame behind, after which the connection must not carry another.
bool AnonSocket::send_frame(const QByteArray& data, DataPacketType packet_type,
                            std::chrono::steady_clock::time_point deadline, bool wait_for_lock) {
    const Sending sending(*this);
    Use use(*this);
    const int fd = use.fd();
    if (fd < 0) {
        std::lock_guard lock(state_mutex_);
        fail(closed_ ? QStringLiteral("Connection closed") : QStringLiteral("Not connected"));
    }
    if (data.size() >= static_cast<qsizetype>(UINT32_MAX)) {
        fail(QStringLiteral("Payload too large for one frame"));
    }
    // Length is type byte plus payload, most significant byte first. A payload of 300 bytes gives
    // 301, sent as 0, 0, 1, 45 and followed by the type.
    const auto length = static_cast<std::uint32_t>(data.size() + 1);
    unsigned char header[5] = {
        static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
        static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length),
        static_cast<unsigned char>(packet_type)};
    // Header and payload leave in one gather write, so a frame is never split into a tiny
    // header packet and the rest.
    iovec iov[2] = {{header, sizeof header},
                    {const_cast<char*>(data.constData()), static_cast<size_t>(data.size())}};
    int iov_first = 0;

    std::unique_lock send_lock(send_lock_, std::defer_lock);
    if (wait_for_lock) {
        send_lock.lock();
    } else {
        // std::mutex has no timed lock, so it is tried every millisecond until the deadline.
        while (!send_lock.try_lock()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    while (iov_first < 2) {
        msghdr msg{};
        msg.msg_iov = iov + iov_first;
        msg.msg_iovlen = static_cast<size_t>(2 - iov_first);
        // MSG_NOSIGNAL turns a broken connection into an error instead of a SIGPIPE that could end
        // the process. MSG_DONTWAIT makes a full buffer return at once, so that the deadline
        // governs the wait and not the socket's send timeout.
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                fail(socket_error_text(errno));
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // The deadline is for the whole frame and partial progress does not extend it. The
            // time left is cut to whole milliseconds, so less than one counts as expired.
            if (left.count() <= 0) {
                fail(socket_error_text(ETIMEDOUT));
            }
            if (net::poll_until(fd, POLLOUT, deadline) < 0) {
                fail(socket_error_text(errno));
            }
            continue;
        }
        auto written = static_cast<size_t>(n);
        // Skips the parts that went out whole and trims the one cut short. With a 1000-byte
        // payload and 205 bytes written, the header takes 5 and the payload moves on by 200,
        // leaving 800. An empty payload has length 0 and is passed over as soon as the header is
        // out.
        while (iov_first < 2 && written >= iov[iov_first].iov_len) {
            written -= iov[iov_first].iov_len;
            ++iov_first;
        }
        if (iov_first < 2) {
            iov[iov_first].iov_base = static_cast<char*>(iov[iov_first].iov_base) + written;
            iov[iov_first].iov_len -= written;
        }
    }
    return true;
}

bool AnonSocket::is_sending(std::thread::id thread) const {
    const std::lock_guard lock(senders_mutex_);
    return std::find(senders_.begin(), senders_.end(), thread) != senders_.end();
}

// The peer closing its side gives false without a noted reason, even in the middle of a frame;
// only a failed read leaves a text.
bool AnonSocket::read_exact(int fd, char* dest, qsizetype n) {
    const net::ReadResult result = net::read_exact(fd, dest, n);
    if (result == net::ReadResult::Failed) {
        const QString error = socket_error_text(errno);
        diag::line(QStringLiteral("Socket receive error: %1").arg(error));
        note_receive_end(error);
    }
    return result == net::ReadResult::Done; // Closed: the peer closed its side
}

// Grows buf slice by slice and trims it to what arrived. For n = 100000 the first request is
// 65536; if 40000 come, the next asks for 60000. On failure buf returns to its earlier size, so
// callers never see a partial payload.
bool AnonSocket::read_into(int fd, QByteArray& buf, qsizetype n) {
    const qsizetype start = buf.size();
    buf.reserve(start + std::min(n, MAX_PREALLOCATION));
    qsizetype done = 0;
    while (done < n) {
        const qsizetype ask = std::min(MAX_READ, n - done);
        buf.resize(start + done + ask);
        // The address is taken anew on each round because the resize above may have moved the
        // buffer.
        const ssize_t got = ::recv(fd, buf.data() + start + done, static_cast<size_t>(ask), 0);
        if (got == 0) {
            buf.resize(start);
            return false;
        }
        if (got < 0) {
            if (errno == EINTR) {
                buf.resize(start + done);
                continue;
            }
            const QString error = socket_error_text(errno);
            diag::line(QStringLiteral("Socket receive error: %1").arg(error));
            note_receive_end(error);
            buf.resize(start);
            return false;
        }
        done += got;
        buf.resize(start + done);
    }
    return true;
}

QByteArray AnonSocket::_recv_all(qsizetype n) {
    Use use(*this);
    QByteArray buf;
    if (use.fd() < 0 || n <= 0 || !read_into(use.fd(), buf, n)) {
        return {};
    }
    return buf;
}

// One Use spans the whole frame, so a close() midway wakes the read but leaves the descriptor
// number valid until this returns.
std::optional<Frame> AnonSocket::receive_data() {
    Use use(*this);
    const int fd = use.fd();
    if (fd < 0) {
        return std::nullopt;
    }
    unsigned char header[4];
    if (!read_exact(fd, reinterpret_cast<char*>(header), 4)) {
        return std::nullopt;
    }
    const std::uint32_t length = (std::uint32_t{header[0]} << 24) |
                                 (std::uint32_t{header[1]} << 16) |
                                 (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    // A valid length is at least 1, for the type byte. After a bad one the bytes that follow are
    // not skipped, so the start of the next frame is unknown and reading cannot go on.
    if (length == 0 || length > MAX_FRAME_LENGTH) {
        note_receive_end(QStringLiteral("Frame length %1 out of range").arg(length));
        return std::nullopt;
    }
    // The frame's first byte is its type; the payload goes straight into its own buffer.
    char type = 0;
    if (!read_exact(fd, &type, 1)) {
        return std::nullopt;
    }
    QByteArray payload;
    // A length of 1 is a frame with a type and no payload, and payload stays empty.
    if (length > 1 && !read_into(fd, payload, static_cast<qsizetype>(length) - 1)) {
        return std::nullopt;
    }
    const auto type_value = static_cast<std::uint8_t>(type);
    // Checked only after the payload is consumed; throwing sooner would leave those bytes to be
    // read as the next frame's header.
    if (!is_valid_packet_type(type_value)) {
        fail(QStringLiteral("Invalid packet type: %1").arg(type_value));
    }
    return Frame{static_cast<DataPacketType>(type_value), std::move(payload)};
}

void AnonSocket::close() {
    // Frames still queued are dropped; the writer and every waiting sender wake.
    queue_.shut();
    std::lock_guard lock(state_mutex_);
    // With no socket yet, setting the flag is what makes a later attach or dial refuse. A repeated
    // close() also ends here, without touching sock_.
    if (!sock_ || closed_) {
        closed_ = true;
        if (dialling_fd_ >= 0) {
            ::shutdown(dialling_fd_, SHUT_RDWR);
        }
        return;
    }
    closed_ = true;
    if (dialling_fd_ >= 0) {
        ::shutdown(dialling_fd_, SHUT_RDWR);
    }
    // Wakes a receive blocked on the descriptor; the descriptor itself goes with its last user.
    ::shutdown(sock_.get(), SHUT_RDWR);
    // With users still inside, the descriptor is left to release(), which frees it once the count
    // reaches zero.
    if (users_ == 0) {
        sock_.reset();
    }
}
