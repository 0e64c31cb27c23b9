// The control-port client reading what a Tor (or something in its place) sends: reply and
// event framing, then every reply parser on what was read.
//
// Input: one mode byte, then the bytes the port sends before it closes. A loopback listener
// in this process plays the port.
//   mode % 3 == 0: commands, one reply each, until the stream ends.
//   mode % 3 == 1: events, one at a time, until the stream ends.
//   mode % 3 == 2: the wait for a descriptor upload of a fixed service.

#include "fuzz/fuzz_targets.h"
#include "tor/tor_control.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

namespace {

constexpr char SERVICE_ID[] = "pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd";

struct Port {
    UniqueFd listener;
    quint16 port = 0;
    Port() {
        listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        FUZZ_CHECK(listener.valid());
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        FUZZ_CHECK(::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0);
        FUZZ_CHECK(::listen(listener.get(), 4) == 0);
        FUZZ_CHECK(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&sa), &len) == 0);
        port = ntohs(sa.sin_port);
    }
};

Port& control_port() {
    static Port p;
    return p;
}

void parse_all(const TorReply& reply) {
    (void)reply.is_ok();
    FUZZ_CHECK(!reply.summary().isEmpty());
    for (const TorReplyLine& line : reply.lines) {
        try {
            split_reply_fields(line.text);
        } catch (const TorControlError&) {
        }
    }
    try {
        const TorAuthInfo info = parse_protocolinfo(reply);
        for (const QByteArray& m : info.methods) {
            FUZZ_CHECK(!m.isEmpty() && !m.contains(','));
        }
    } catch (const TorControlError&) {
    }
    try {
        const TorAuthChallenge c = parse_authchallenge(reply);
        FUZZ_CHECK(c.server_hash.size() == 32 && !c.server_nonce.isEmpty());
    } catch (const TorControlError&) {
    }
    try {
        FUZZ_CHECK(parse_service_id(reply).size() == 56);
    } catch (const TorControlError&) {
    }
    if (const std::optional<TorHsDescEvent> hs = parse_hs_desc_event(reply)) {
        FUZZ_CHECK(reply.status == 650);
    }
}

// Closing with unread data and no lingering keeps millions of runs from filling the table
// of closed connections.
void abort_close(UniqueFd& fd) {
    const linger off{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &off, sizeof off);
    fd.reset();
}

} // namespace

int fuzz_tor_control(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 2 * 1048576) {
        return 0;
    }
    Port& port = control_port();
    TorControlConnection conn(std::chrono::milliseconds(10000));
    conn.connect(QStringLiteral("127.0.0.1"), port.port);
    UniqueFd server(::accept4(port.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    FUZZ_CHECK(server.valid());
    // What the socket buffers take goes ahead at once; a longer stream is finished from a
    // second thread while the client reads.
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const std::size_t length = size - 1;
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n =
            ::send(server.get(), bytes + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    std::thread talker;
    if (done == length) {
        ::shutdown(server.get(), SHUT_WR);
    } else {
        talker = std::thread([&server, bytes, length, done]() mutable {
            while (done < length) {
                const ssize_t n = ::send(server.get(), bytes + done, length - done, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    break; // the client closed: it stopped reading
                }
                done += static_cast<std::size_t>(n);
            }
            ::shutdown(server.get(), SHUT_WR);
        });
    }

    try {
        switch (data[0] % 3) {
        case 0:
            for (;;) {
                parse_all(conn.command("GETINFO version"));
            }
        case 1:
            for (;;) {
                const TorReply event = conn.next_event();
                FUZZ_CHECK(event.status == 650 && !event.lines.isEmpty());
                parse_all(event);
            }
        default:
            wait_for_descriptor_upload(conn, SERVICE_ID);
            break;
        }
    } catch (const TorControlError&) {
        // The stream ended, or broke the protocol: the connection is closed either way.
        FUZZ_CHECK(!conn.is_open());
    }
    conn.close();
    if (talker.joinable()) {
        talker.join();
    }
    abort_close(server);
    return 0;
}
