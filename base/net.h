#pragma once

#include "base/unique_fd.h"

#include <QString>
#include <QtGlobal>

#include <chrono>

// Whole-buffer reads and writes, deadline waits and loopback TCP over plain descriptors. They
// retry interrupted calls and report failures through errno (or a text where the caller
// shows one), so each caller keeps its own wording.
namespace net {

using Clock = std::chrono::steady_clock;

// Writes size bytes to a file with write(2). False with errno set when it cannot.
bool write_all(int fd, const char* data, qint64 size);

// Writes size bytes to a socket with send(2). A peer that has gone is EPIPE, never SIGPIPE.
// False with errno set when it cannot.
bool send_all(int fd, const char* data, qint64 size);

enum class ReadResult { Done, Closed, Failed };
// Reads exactly size bytes from a socket into dest. Closed: the peer ended the stream first;
// Failed: errno is set.
ReadResult read_exact(int fd, char* dest, qint64 size);

// Waits until fd is ready for events or the deadline passes (Clock::time_point::max(): no
// deadline). Above zero: ready; zero: the deadline has passed; below zero: failed, errno set.
// A wake_fd (-1: none) that becomes readable ends the wait too, before anything else: its
// owner's way of cutting the wait short from another thread; that is -1 with ECANCELED.
int poll_until(int fd, short events, Clock::time_point deadline, int wake_fd = -1);

// A TCP connection to an IPv4 address, made within the time limit, left non-blocking. Empty
// on failure, with error saying why.
UniqueFd tcp_connect(const QString& addr, quint16 port, std::chrono::milliseconds timeout,
                     QString& error);

// A socket listening on 127.0.0.1:port (0: any free port) with SO_REUSEADDR. Empty with errno
// set when it cannot be made.
UniqueFd listen_loopback(quint16 port, int backlog);

// Bytes a TCP socket holds that its peer has not read yet: those in its own send queue, and,
// when the peer's end is a socket of this machine (loopback, the local Tor client), those
// waiting in that socket's receive queue, which the kernel may have grown to megabytes.
// Only the first part when the peer is elsewhere or the kernel does not tell; -1 with errno
// set when fd is no connected TCP socket.
qint64 unread_by_peer(int fd);

} // namespace net
