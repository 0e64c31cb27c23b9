/*
 * Runs the client side of a SOCKS5 handshake as a strict sequence of blocking writes and
 * exact-length reads on the caller's descriptor. The greeting and the proxy's choice of method
 * come first, then the CONNECT request and its reply. Every step that goes wrong leaves through
 * fail(), so a normal return means the proxy reported success and its whole reply has been
 * consumed. The descriptor is never closed here, not even on failure.
 */
#include "session/socks5.h"

#include "base/errors.h"
#include "base/net.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <sys/socket.h>

namespace {

constexpr std::uint8_t SOCKS_VERSION = 0x05;
constexpr std::uint8_t METHOD_NO_AUTH = 0x00;
constexpr std::uint8_t METHOD_NONE_ACCEPTABLE = 0xFF;
constexpr std::uint8_t CMD_CONNECT = 0x01;
constexpr std::uint8_t ATYP_IPV4 = 0x01;
constexpr std::uint8_t ATYP_DOMAIN = 0x03;
constexpr std::uint8_t ATYP_IPV6 = 0x04;

using errors::fail;

void write_all(int fd, const QByteArray& data) {
    if (!net::send_all(fd, data.constData(), data.size())) {
        fail(QStringLiteral("SOCKS5 proxy write failed: %1").arg(errors::errno_text(errno)));
    }
}

QByteArray read_exact(int fd, qsizetype count) {
    QByteArray out(count, '\0');
    // fail() throws, so the cases without a break don't run on into the next one. A short read
    // never reaches the caller: it gets exactly count bytes or an exception.
    switch (net::read_exact(fd, out.data(), count)) {
    case net::ReadResult::Done:
        break;
    case net::ReadResult::Closed:
        fail(QStringLiteral("SOCKS5 proxy closed the connection"));
    case net::ReadResult::Failed:
        fail(QStringLiteral("SOCKS5 proxy read failed: %1").arg(errors::errno_text(errno)));
    }
    return out;
}

} // namespace

// An unlisted code still gets a text; socks5_connect adds the number, so 0x09 reads "unknown error
// (reply 0x09)".
QString socks5_reply_text(std::uint8_t code) {
    switch (code) {
    case 0x00:
        return QStringLiteral("succeeded");
    case 0x01:
        return QStringLiteral("general SOCKS server failure");
    case 0x02:
        return QStringLiteral("connection not allowed by ruleset");
    case 0x03:
        return QStringLiteral("network unreachable");
    case 0x04:
        return QStringLiteral("host unreachable");
    case 0x05:
        return QStringLiteral("connection refused");
    case 0x06:
        return QStringLiteral("TTL expired");
    case 0x07:
        return QStringLiteral("command not supported");
    case 0x08:
        return QStringLiteral("address type not supported");
    // Tor's extended onion-service errors (SocksPort ExtendedErrors).
    case 0xF0:
        return QStringLiteral("onion service descriptor can not be found");
    case 0xF1:
        return QStringLiteral("onion service descriptor is invalid");
    case 0xF2:
        return QStringLiteral("onion service introduction failed");
    case 0xF3:
        return QStringLiteral("onion service rendezvous failed");
    case 0xF4:
        return QStringLiteral("onion service missing client authorization");
    case 0xF5:
        return QStringLiteral("onion service wrong client authorization");
    case 0xF6:
        return QStringLiteral("onion service invalid address");
    case 0xF7:
        return QStringLiteral("onion service introduction timed out");
    default:
        return QStringLiteral("unknown error");
    }
}

void socks5_connect(int fd, const QByteArray& host, std::uint16_t port) {
    if (host.isEmpty()) {
        fail(QStringLiteral("SOCKS5: empty destination host name"));
    }
    // The length travels in a single byte: 256 would be sent as 0 and the proxy would misread the
    // rest of the request.
    if (host.size() > 255) {
        fail(QStringLiteral("SOCKS5: destination host name longer than 255 bytes"));
    }

    // Greeting: one method offered, no authentication.
    write_all(fd, QByteArray::fromRawData("\x05\x01\x00", 3));
    const QByteArray choice = read_exact(fd, 2);
    if (static_cast<std::uint8_t>(choice[0]) != SOCKS_VERSION) {
        fail(QStringLiteral("SOCKS5 proxy answered with version %1, not 5")
                 .arg(static_cast<std::uint8_t>(choice[0])));
    }
    const auto method = static_cast<std::uint8_t>(choice[1]);
    // Tested ahead of the general mismatch below only to give a clearer message; either way the
    // handshake ends here.
    if (method == METHOD_NONE_ACCEPTABLE) {
        fail(QStringLiteral("SOCKS5 proxy requires authentication"));
    }
    if (method != METHOD_NO_AUTH) {
        fail(QStringLiteral("SOCKS5 proxy chose unsupported method 0x%1")
                 .arg(method, 2, 16, QLatin1Char('0')));
    }

    // CONNECT with the destination as a domain name.
    QByteArray request;
    // Seven fixed bytes surround the name: version, command, reserved zero, address type, name
    // length and two for the port.
    request.reserve(7 + host.size());
    request.append(static_cast<char>(SOCKS_VERSION));
    request.append(static_cast<char>(CMD_CONNECT));
    request.append('\0');
    request.append(static_cast<char>(ATYP_DOMAIN));
    request.append(static_cast<char>(host.size()));
    request.append(host);
    // The port goes high byte first, whatever the host's byte order: 8080 (0x1F90) is sent as 1F
    // 90.
    request.append(static_cast<char>(port >> 8));
    request.append(static_cast<char>(port & 0xFF));
    write_all(fd, request);

    // These four bytes come before an address of variable size, and the last of them tells how to
    // measure it. After a refusal the remainder stays unread, so the connection can't be used for
    // another request.
    const QByteArray head = read_exact(fd, 4);
    if (static_cast<std::uint8_t>(head[0]) != SOCKS_VERSION) {
        fail(QStringLiteral("SOCKS5 proxy answered with version %1, not 5")
                 .arg(static_cast<std::uint8_t>(head[0])));
    }
    const auto reply = static_cast<std::uint8_t>(head[1]);
    if (reply != 0x00) {
        fail(QStringLiteral("SOCKS5 proxy: %1 (reply 0x%2)")
                 .arg(socks5_reply_text(reply))
                 .arg(reply, 2, 16, QLatin1Char('0')));
    }
    // The bound address follows; read it so the stream starts with the peer's bytes.
    qsizetype address_length = 0;
    switch (static_cast<std::uint8_t>(head[3])) {
    case ATYP_IPV4:
        address_length = 4;
        break;
    case ATYP_IPV6:
        address_length = 16;
        break;
    case ATYP_DOMAIN:
        // A domain name carries its own length byte first. The cast keeps a length of 200 from
        // turning into -56 where char is signed.
        address_length = static_cast<std::uint8_t>(read_exact(fd, 1)[0]);
        break;
    default:
        fail(QStringLiteral("SOCKS5 proxy sent an unknown address type 0x%1")
                 .arg(static_cast<std::uint8_t>(head[3]), 2, 16, QLatin1Char('0')));
    }
    // The extra 2 is the bound port. An IPv4 reply thus has 6 bytes left after the head, 10 in
    // all; reading one more would swallow the peer's first byte, one fewer would leave a stray
    // byte in front of it.
    read_exact(fd, address_length + 2);
}
