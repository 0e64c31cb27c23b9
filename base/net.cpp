#include "base/net.h"

#include "base/errors.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

namespace net {
namespace {

// One poll never waits longer than this, so a far deadline cannot overflow its int.
constexpr std::chrono::milliseconds LONGEST_WAIT{60000};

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
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return 0;
            }
            wait = std::min(left, LONGEST_WAIT);
        }
        pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
        const int rc = ::poll(p, wake_fd >= 0 ? 2 : 1, static_cast<int>(wait.count()));
        if (rc > 0 && p[1].revents != 0) {
            errno = ECANCELED;
            return -1;
        }
        if (rc > 0) {
            return rc;
        }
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
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
        ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0 ||
        ::listen(fd.get(), backlog) < 0) {
        return failed(fd);
    }
    return fd;
}

} // namespace net
