#pragma once

// Authentication on Tor's control port: what PROTOCOLINFO offers, the SAFECOOKIE challenge,
// and the secrets they handle. TorControlConnection::authenticate() runs the exchange.

#include "tor/control_reply.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <openssl/crypto.h>
#include <optional>
#include <utility>

// The AUTH line of a PROTOCOLINFO reply.
struct TorAuthInfo {
    QList<QByteArray> methods;
    std::optional<QString> cookie_file;
    bool offers(QByteArrayView method) const { return methods.contains(method); }
};
// Throws TorControlError when the reply carries no AUTH line or a malformed one.
TorAuthInfo parse_protocolinfo(const TorReply& reply);

// "250 AUTHCHALLENGE SERVERHASH=<hex> SERVERNONCE=<hex>". Throws TorControlError when either
// value is missing or not hex, or the hash is not 32 bytes.
struct TorAuthChallenge {
    QByteArray server_hash;
    QByteArray server_nonce;
};
TorAuthChallenge parse_authchallenge(const TorReply& reply);

namespace tor_auth {

// Secret bytes (a cookie, a hash made from it, a command line carrying one), wiped when
// they go. Best effort: copies made elsewhere are not reached.
struct Scrubbed {
    QByteArray bytes;
    explicit Scrubbed(QByteArray b) : bytes(std::move(b)) {}
    Scrubbed(Scrubbed&& other) noexcept : bytes(std::exchange(other.bytes, QByteArray())) {}
    Scrubbed(const Scrubbed&) = delete;
    Scrubbed& operator=(const Scrubbed&) = delete;
    Scrubbed& operator=(Scrubbed&&) = delete;
    ~Scrubbed() {
        if (!bytes.isEmpty()) {
            OPENSSL_cleanse(bytes.data(), static_cast<size_t>(bytes.size()));
        }
    }
};

} // namespace tor_auth
