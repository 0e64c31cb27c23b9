/*
 * Moves whole buffers by looping, because one write, send or recv may take only part of what it is
 * given, and restarts after EINTR. Connecting starts on a non-blocking socket and leaves the
 * waiting to poll_until, which turns a far deadline into a series of bounded polls. New
 * descriptors are held by UniqueFd, so an early return closes what was opened. The count of unread
 * bytes adds two kernel answers: this socket's own send queue and, through a netlink query, the
 * receive queue of the other end.
 */
#include "base/net.h"

#include "base/errors.h"

#include <arpa/inet.h>
#include <cerrno>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

namespace net {
namespace {

// One poll never waits longer than this, so a far deadline cannot overflow its int.
constexpr std::chrono::milliseconds LONGEST_WAIT{60000};

// The loop shared by write_all and send_all; the callable makes one system call and leaves errno
// as it was set. With size 10 and a first call that takes 4, the second gets data + 4 and 6 bytes.
// A size of zero returns true without a call.
template <typename Write> bool write_whole(const char* data, qint64 size, Write write) {
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = write(data + done, static_cast<size_t>(size - done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += n;
    }
    return true;
}

// Closes fd without losing the errno of the call that failed before.
UniqueFd failed(UniqueFd& fd) {
    // reset() closes the descriptor, and that may overwrite the errno that listen_loopback's
    // caller reads.
    const int err = errno;
    fd.reset();
    errno = err;
    return {};
}

} // namespace

bool write_all(int fd, const char* data, qint64 size) {
    return write_whole(data, size,
                       [fd](const char* from, size_t n) { return ::write(fd, from, n); });
}

bool send_all(int fd, const char* data, qint64 size) {
    return write_whole(
        data, size, [fd](const char* from, size_t n) { return ::send(fd, from, n, MSG_NOSIGNAL); });
}

ReadResult read_exact(int fd, char* dest, qint64 size) {
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = ::recv(fd, dest + done, static_cast<size_t>(size - done), 0);
        // Zero from recv is the end of the stream, even when dest is already partly filled.
        if (n == 0) {
            return ReadResult::Closed;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ReadResult::Failed;
        }
        done += n;
    }
    return ReadResult::Done;
}

int poll_until(int fd, short events, Clock::time_point deadline, int wake_fd) {
    for (;;) {
        auto wait = LONGEST_WAIT;
        if (deadline != Clock::time_point::max()) {
            // Rounded up: with 0.4 ms left, rounding down would give 0 and end the wait too early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return 0;
            }
            wait = std::min(left, LONGEST_WAIT);
        }
        pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
        const int rc = ::poll(p, wake_fd >= 0 ? 2 : 1, static_cast<int>(wait.count()));
        // With no wake_fd only the first entry goes to poll, so this revents keeps its 0. Error
        // and hang-up flags count as a wake-up as well.
        if (rc > 0 && p[1].revents != 0) {
            errno = ECANCELED;
            return -1;
        }
        if (rc > 0) {
            return rc;
        }
        // A poll that ran out or was interrupted goes round again; the check at the top decides
        // whether time is up.
        if (rc < 0 && errno != EINTR) {
            return rc;
        }
    }
}

UniqueFd tcp_connect(const QString& addr, quint16 port, std::chrono::milliseconds timeout,
                     QString& error) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    // inet_pton takes dotted decimal only, so a host name fails here and no lookup is made.
    if (::inet_pton(AF_INET, addr.toLatin1().constData(), &sa.sin_addr) != 1) {
        error = QStringLiteral("Invalid IPv4 address %1").arg(addr);
        return {};
    }
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        error = errors::socket_error_text(errno);
        return {};
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
        return fd;
    }
    // Both codes mean that the handshake goes on in the background; its outcome is fetched below.
    if (errno != EINPROGRESS && errno != EINTR) {
        error = errors::socket_error_text(errno);
        return {};
    }
    const int ready = poll_until(fd.get(), POLLOUT, Clock::now() + timeout);
    if (ready <= 0) {
        error = errors::socket_error_text(ready == 0 ? ETIMEDOUT : errno);
        return {};
    }
    int err = 0;
    socklen_t len = sizeof err;
    // Writable only says that the attempt is over; SO_ERROR tells whether it worked, for instance
    // ECONNREFUSED.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        err = errno;
    }
    if (err != 0) {
        error = errors::socket_error_text(err);
        return {};
    }
    return fd;
}

UniqueFd listen_loopback(quint16 port, int backlog) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return {};
    }
    const int one = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // SO_REUSEADDR has to be set before bind to have an effect on it.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
        ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0 ||
        ::listen(fd.get(), backlog) < 0) {
        return failed(fd);
    }
    return fd;
}

} // namespace net

namespace {

// The receive queue of the local socket that is fd's peer, through the kernel's socket
// diagnostics; 0 when there is none on this machine.
qint64 peer_receive_queue(int fd) {
    sockaddr_in ours{};
    sockaddr_in theirs{};
    socklen_t size = sizeof ours;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &size) != 0 ||
        ours.sin_family != AF_INET) {
        return 0;
    }
    size = sizeof theirs;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &size) != 0) {
        return 0;
    }
    const UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag) {
        return 0;
    }
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    ask.request.sdiag_family = AF_INET;
    ask.request.sdiag_protocol = IPPROTO_TCP;
    // All state bits are set, so the peer is found whatever state its connection is in.
    ask.request.idiag_states = ~0U;
    // The socket asked about is the peer's: its local end is our remote one.
    ask.request.id.idiag_sport = theirs.sin_port;
    // Ports and addresses are copied unconverted: both structures hold them in network byte order.
    ask.request.id.idiag_dport = ours.sin_port;
    ask.request.id.idiag_src[0] = theirs.sin_addr.s_addr;
    ask.request.id.idiag_dst[0] = ours.sin_addr.s_addr;
    // The peer's cookie is not known, so the kernel matches by addresses and ports alone.
    ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (::send(diag.get(), &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) {
        return 0;
    }
    alignas(nlmsghdr) char reply[1024];
    const ssize_t n = ::recv(diag.get(), reply, sizeof reply, 0);
    const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
    // The length is checked first, so no field is read from an answer too short to hold it.
    if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg))) ||
        header->nlmsg_type != SOCK_DIAG_BY_FAMILY) {
        return 0; // NLMSG_ERROR: no such socket here
    }
    return static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_rqueue;
}

} // namespace

qint64 net::unread_by_peer(int fd) {
    int queued = 0;
    // SIOCOUTQ also counts bytes sent but not yet acknowledged. With 3000 here and 5000 in a local
    // peer's receive queue, the result is 8000.
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) {
        return -1;
    }
    return queued + peer_receive_queue(fd);
}
