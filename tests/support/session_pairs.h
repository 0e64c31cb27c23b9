#pragma once

// Two ends of a session without the window: a pair of crypto handlers that hold one session
// key, and an AnonSocket on one end of a real loopback connection.

#include "session/anon_socket.h"
#include "session/crypto_handler.h"
#include "support/test_support.h"

#include <chrono>
#include <memory>

namespace testing_support {

// Two crypto handlers holding the same session key.
struct KeyedPair {
    CryptoHandler a;
    CryptoHandler b;
    KeyedPair() {
        a.derive_shared_secret(b.get_public_key_bytes());
        b.derive_shared_secret(a.get_public_key_bytes());
    }
};

// An AnonSocket on one end of a loopback connection; the test drives the raw other end.
struct AttachedSocket {
    TcpPair pair;
    std::shared_ptr<AnonSocket> socket;
    int raw;
    explicit AttachedSocket(
        std::chrono::milliseconds timeout = AnonSocket::DEFAULT_OPERATION_TIMEOUT)
        : socket(std::make_shared<AnonSocket>(QStringLiteral("127.0.0.1"), 9150, timeout)) {
        raw = pair.b.get();
        socket->attach(std::move(pair.a));
    }
};

} // namespace testing_support
