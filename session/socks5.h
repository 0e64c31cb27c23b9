#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>

// SOCKS5 client handshake (RFC 1928) on an already connected, blocking TCP socket to the
// proxy: the no-authentication method, then CONNECT to a destination given as a domain
// name, so that the proxy (Tor) and not this host resolves it. No time limit is applied.
// Throws std::runtime_error with a readable text on any failure.
void socks5_connect(int fd, const QByteArray& host, std::uint16_t port);

// Readable text of a SOCKS5 reply code (the REP field), Tor's extended codes included.
QString socks5_reply_text(std::uint8_t code);
