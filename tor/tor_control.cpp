/*
 * Sends commands to Tor's control port and collects the answers against deadlines. command() and
 * next_event() both draw on read_reply(), which waits for the socket, receives bytes and feeds
 * them to reader_. Events that arrive while a command waits are queued in events_, where
 * next_event() looks first. The free functions build on this to check a service id, read HS_DESC
 * events and wait for an upload. connect() has to succeed before a command can be sent, and the
 * member fail() closes the connection before it throws.
 */
#include "tor/tor_control.h"

#include "base/errors.h"
#include "base/net.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <utility>

namespace {

// A v3 address encodes 35 bytes in base32: 35 * 8 / 5 = 56 characters.
constexpr qsizetype SERVICE_ID_LENGTH = 56;
constexpr int EVENT_STATUS = TorReplyReader::EVENT_STATUS;

using errors::socket_error_text;
using tor_reply::field_value;
using tor_reply::printable;

} // namespace

QByteArray parse_service_id(const TorReply& reply) {
    for (const TorReplyLine& line : reply.lines) {
        if (!line.text.startsWith("ServiceID=")) {
            continue;
        }
        // 10 is the length of "ServiceID=".
        QByteArray id = line.text.sliced(10);
        const bool base32 = std::all_of(id.begin(), id.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7');
        });
        // all_of() is true for an empty id, so the length test is what refuses it. The first
        // ServiceID line decides: a bad one throws, and no later line is tried.
        if (id.size() != SERVICE_ID_LENGTH || !base32) {
            tor_reply::fail(
                QStringLiteral("Tor sent an invalid onion service id: %1").arg(printable(id)));
        }
        return id;
    }
    tor_reply::fail(QStringLiteral("Tor's ADD_ONION reply has no ServiceID"));
}

std::optional<TorHsDescEvent> parse_hs_desc_event(const TorReply& event) {
    if (event.status != EVENT_STATUS || event.lines.isEmpty()) {
        return std::nullopt;
    }
    const std::optional<QList<TorField>> parsed = tor_reply::event_fields(event.lines.first().text);
    if (!parsed) {
        return std::nullopt;
    }
    const QList<TorField>& fields = *parsed;
    const QList<QByteArray> positional = tor_reply::positional_values(fields);
    // The size test guards the indexing here and just below.
    if (positional.size() < 3 || positional[0] != "HS_DESC") {
        return std::nullopt;
    }
    TorHsDescEvent hs;
    hs.action = positional[1];
    hs.address = positional[2];
    // In "HS_DESC UPLOADED abc UNKNOWN dir" index 4 is "dir". A shorter event is still accepted,
    // with hs_dir left empty.
    if (positional.size() > 4) {
        hs.hs_dir = positional[4];
    }
    hs.reason = field_value(fields, "REASON").value_or(QByteArray());
    return hs;
}

bool wait_for_descriptor_upload(TorControlConnection& conn, QByteArrayView service_id,
                                std::chrono::steady_clock::time_point deadline) {
    // Tor uploads to several HSDirs and retries failed uploads; the first one that succeeds
    // makes the service reachable. A FAILED report therefore does not end the wait.
    for (;;) {
        // Checked here too: a Tor that keeps sending other events never lets a read wait.
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // Queued events come out first, so an upload reported while an earlier command was waiting
        // still counts.
        const std::optional<TorReply> event = conn.next_event(deadline);
        if (!event) {
            return false;
        }
        const std::optional<TorHsDescEvent> hs = parse_hs_desc_event(*event);
        // The address is compared because the same Tor may report uploads for other services.
        if (hs && hs->action == "UPLOADED" && hs->address == service_id) {
            return true;
        }
    }
}

UniqueFd tcp_connect(const QString& addr, quint16 port, std::chrono::milliseconds timeout) {
    QString error;
    // Turns the error text that net::tcp_connect() hands back into an exception, so callers have
    // one way to see failure.
    UniqueFd fd = net::tcp_connect(addr, port, timeout, error);
    if (!fd) {
        tor_reply::fail(error);
    }
    return fd;
}

TorControlConnection::TorControlConnection(std::chrono::milliseconds reply_timeout, int stop_fd)
    : reply_timeout_(reply_timeout), stop_fd_(stop_fd) {}

TorControlConnection::~TorControlConnection() = default;

// The caller's text is complete before close() runs, so a message built from errno is not affected
// by the closing.
void TorControlConnection::fail(const QString& text) {
    close();
    tor_reply::fail(text);
}

void TorControlConnection::close() {
    fd_.reset();
    authenticated_ = false;
    // Leftover bytes, a half-gathered reply or a remembered error would otherwise spoil the next
    // connection.
    reader_.clear();
    events_.clear();
}

void TorControlConnection::connect(const QString& addr, quint16 port,
                                   std::chrono::milliseconds timeout) {
    close();
    try {
        fd_ = tcp_connect(addr, port, timeout);
    } catch (const TorControlError& e) {
        // The free fail() is enough here, as close() has already run and fd_ was not assigned. The
        // system's text gains the address and port.
        tor_reply::fail(QStringLiteral("Cannot reach the Tor control port at %1:%2: %3")
                            .arg(addr)
                            .arg(port)
                            .arg(errors::text_of(e)));
    }
}

TorReply TorControlConnection::command(QByteArrayView line) {
    if (!fd_) {
        fail(QStringLiteral("Not connected to the Tor control port"));
    }
    if (line.contains('\r') || line.contains('\n')) {
        // Nothing has been sent yet, so the connection stays open. A line break would make Tor see
        // two commands, and the second answer would be taken for that of a later command.
        tor_reply::fail(QStringLiteral("A control command must be a single line"));
    }
    // One deadline covers the sending and every read, so a stream of events cannot extend the
    // wait.
    const Clock::time_point deadline = Clock::now() + reply_timeout_;
    send_line(line, deadline);
    for (;;) {
        std::optional<TorReply> reply = read_reply(deadline);
        if (!reply) {
            fail(QStringLiteral("Tor did not answer on the control port in time"));
        }
        if (reply->status != EVENT_STATUS) {
            return std::move(*reply);
        }
        events_.push_back(std::move(*reply));
        // Checked after the push and counting events queued earlier: 1024 may wait, the next one
        // closes the connection.
        if (static_cast<qsizetype>(events_.size()) > MAX_QUEUED_EVENTS) {
            fail(QStringLiteral("Tor sent more than %1 events without answering")
                     .arg(MAX_QUEUED_EVENTS));
        }
    }
}

TorReply TorControlConnection::next_event() {
    // Dereferencing relies on FOREVER never passing: nullopt stands for a missed deadline, while
    // other failures throw.
    return *next_event(FOREVER);
}

std::optional<TorReply> TorControlConnection::next_event(Clock::time_point deadline) {
    if (!fd_ && events_.empty()) {
        fail(QStringLiteral("Not connected to the Tor control port"));
    }
    while (events_.empty()) {
        std::optional<TorReply> reply = read_reply(deadline);
        if (!reply) {
            // Bytes of an unfinished event stay in reader_, so a later call carries on where this
            // one stopped.
            return std::nullopt;
        }
        // Nothing asked for a reply out of turn: it has no one to go to.
        if (reply->status == EVENT_STATUS) {
            events_.push_back(std::move(*reply));
        }
    }
    TorReply event = std::move(events_.front());
    events_.pop_front();
    return event;
}

void TorControlConnection::send_line(QByteArrayView line, Clock::time_point deadline) {
    tor_auth::Scrubbed out{line.toByteArray() + "\r\n"};
    qsizetype done = 0;
    while (done < out.bytes.size()) {
        // send() may take only part of the line, hence the loop and the offset. MSG_NOSIGNAL turns
        // a closed peer into EPIPE instead of a SIGPIPE that could end the process.
        const ssize_t n = ::send(fd_.get(), out.bytes.constData() + done,
                                 static_cast<size_t>(out.bytes.size() - done), MSG_NOSIGNAL);
        if (n >= 0) {
            done += n;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait_for(POLLOUT, deadline)) {
                // Closes the connection, since part of the command may already be out and another
                // could not follow it sensibly.
                fail(QStringLiteral("Tor did not answer on the control port in time"));
            }
        } else if (errno == EPIPE || errno == ECONNRESET) {
            fail(QStringLiteral("Tor closed the control connection"));
        } else if (errno != EINTR) {
            fail(QStringLiteral("Writing to the Tor control port failed: %1")
                     .arg(socket_error_text(errno)));
        }
    }
}

bool TorControlConnection::wait_for(short events, Clock::time_point deadline) {
    const int ready = net::poll_until(fd_.get(), events, deadline, stop_fd_);
    // A stop arrives as ECANCELED and is tested before the general error so that it gets its own
    // message.
    if (ready < 0 && errno == ECANCELED) {
        fail(QStringLiteral("Stopped waiting for Tor"));
    }
    if (ready < 0) {
        fail(QStringLiteral("Waiting on the Tor control port failed: %1")
                 .arg(socket_error_text(errno)));
    }
    return ready > 0;
}

std::optional<TorReply> TorControlConnection::read_reply(Clock::time_point deadline) {
    for (;;) {
        try {
            // Asked before waiting, because one receive can bring several replies; polling first
            // could wait for bytes while a whole reply lies in the buffer.
            if (std::optional<TorReply> reply = reader_.pop()) {
                return reply;
            }
        } catch (const TorControlError&) {
            // The reader cannot find its place again after a framing error, so the connection goes
            // too. The exception keeps its text although close() clears the reader.
            close();
            throw;
        }
        // Waited for before every read, so that a stop or the deadline is seen even while
        // Tor keeps the descriptor readable.
        if (!wait_for(POLLIN, deadline)) {
            return std::nullopt;
        }
        char chunk[16384];
        const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
        if (n > 0) {
            reader_.push(QByteArrayView(chunk, n));
        } else if (n == 0 || errno == ECONNRESET || errno == EPIPE) {
            fail(QStringLiteral("Tor closed the control connection"));
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            fail(QStringLiteral("Reading from the Tor control port failed: %1")
                     .arg(socket_error_text(errno)));
        }
    }
}
