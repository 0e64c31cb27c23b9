#pragma once

// A small blocking client for Tor's control protocol over TCP: the connection, and what the
// onion service needs of its replies. The replies themselves are cut out of the stream in
// control_reply.h; authentication is in control_auth.h.

#include "base/unique_fd.h"
#include "tor/control_auth.h"
#include "tor/control_reply.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <chrono>
#include <deque>
#include <optional>

// The service id of an ADD_ONION reply ("250-ServiceID=<56 base32 characters>"), without
// ".onion". Throws TorControlError when it is missing or not a v3 service id.
QByteArray parse_service_id(const TorReply& reply);

// "650 HS_DESC <action> <address> <auth type> <hsdir> [descriptor id] [REASON=...] ...".
struct TorHsDescEvent {
    QByteArray action;
    QByteArray address;
    QByteArray hs_dir;
    QByteArray reason;
};
// nullopt for any other event, or an HS_DESC event too short to name action and address.
std::optional<TorHsDescEvent> parse_hs_desc_event(const TorReply& event);

class TorControlConnection;

// Waits until Tor reports a descriptor of the service (id without ".onion") as uploaded to
// an HSDir: true then, false once the deadline has passed first (the connection stays
// usable). Needs HS_DESC events switched on; other events are dropped. Throws
// TorControlError when the connection is lost meanwhile.
bool wait_for_descriptor_upload(
    TorControlConnection& conn, QByteArrayView service_id,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// A TCP connection to an IPv4 address, made within the time limit. Throws TorControlError
// with the system's text (or "timed out").
UniqueFd tcp_connect(const QString& addr, quint16 port, std::chrono::milliseconds timeout);

// The control connection. Used by one thread at a time.
//
// Replies and events are told apart by their status: 650 lines go to an event queue, so an
// event that arrives while a command waits for its answer is kept for next_event(). After
// a transport or framing error the connection is closed and every later call fails.
//
// A stop descriptor, when given, lets another thread cut every wait short: once it is
// readable, each wait on Tor fails at once with "Stopped waiting for Tor".
class TorControlConnection {
public:
    static constexpr qsizetype MAX_LINE = TorReplyReader::MAX_LINE;
    static constexpr qsizetype MAX_REPLY = TorReplyReader::MAX_REPLY;
    static constexpr qsizetype MAX_QUEUED_EVENTS = 1024;
    static constexpr std::chrono::milliseconds DEFAULT_CONNECT_TIMEOUT{5000};
    static constexpr std::chrono::milliseconds DEFAULT_REPLY_TIMEOUT{30000};

    explicit TorControlConnection(std::chrono::milliseconds reply_timeout = DEFAULT_REPLY_TIMEOUT,
                                  int stop_fd = -1);
    ~TorControlConnection();
    TorControlConnection(const TorControlConnection&) = delete;
    TorControlConnection& operator=(const TorControlConnection&) = delete;

    void connect(const QString& addr, quint16 port,
                 std::chrono::milliseconds timeout = DEFAULT_CONNECT_TIMEOUT);
    // PROTOCOLINFO, then SAFECOOKIE, COOKIE or NULL, in that order of preference
    // (control_auth.cpp).
    void authenticate();

    // Sends one command line (without CRLF) and returns its reply, whatever its status.
    // Throws TorControlError if no reply arrives within the reply time limit, or on any
    // transport or framing error.
    TorReply command(QByteArrayView line);
    // The oldest queued event, or the next one to arrive; waits without a time limit.
    TorReply next_event();
    // The same, or nullopt once the deadline has passed; the connection stays usable.
    std::optional<TorReply> next_event(std::chrono::steady_clock::time_point deadline);

    void close();
    bool is_open() const { return fd_.valid(); }
    bool is_authenticated() const { return fd_.valid() && authenticated_; }
    // The method the last successful authenticate() used: SAFECOOKIE, COOKIE or NULL.
    const QString& auth_method() const { return auth_method_; }

private:
    using Clock = std::chrono::steady_clock;
    // No deadline: wait as long as it takes.
    static constexpr Clock::time_point FOREVER = Clock::time_point::max();

    // Closes the connection (the stream can no longer be trusted) and throws.
    [[noreturn]] void fail(const QString& text);
    void send_line(QByteArrayView line, Clock::time_point deadline);
    // The next reply or event, read as far as it takes; nullopt once the deadline has passed.
    std::optional<TorReply> read_reply(Clock::time_point deadline);
    // False once the deadline has passed; fails on a stop or a failed wait.
    bool wait_for(short events, Clock::time_point deadline);

    const std::chrono::milliseconds reply_timeout_;
    const int stop_fd_;
    UniqueFd fd_;
    bool authenticated_ = false;
    QString auth_method_;
    TorReplyReader reader_;
    std::deque<TorReply> events_;
};
