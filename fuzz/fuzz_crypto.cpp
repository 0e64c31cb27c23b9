// CryptoHandler on peer input: public-key text, and sealed payloads.
//
// Input: one mode byte, then the rest.
//   mode % 3 == 0: the rest is the peer's public key text for derive_shared_secret.
//   mode % 3 == 1: the rest is a sealed payload, opened under this process's session key.
//   mode % 3 == 2: the rest is a plaintext; sealed by the peer it must open to itself, and
//                  with one bit flipped, or cut short, it must not open.

#include "fuzz/fuzz_targets.h"
#include "session/crypto_handler.h"

#include <stdexcept>

namespace {

// Two sides holding one session key, fixed for the life of the process, and a third whose
// key the inputs try to change.
struct Sides {
    CryptoHandler mine;
    CryptoHandler peer;
    CryptoHandler scratch;
    Sides() {
        mine.derive_shared_secret(peer.get_public_key_bytes());
        peer.derive_shared_secret(mine.get_public_key_bytes());
    }
};

Sides& sides() {
    static Sides s;
    return s;
}

bool opens(const CryptoHandler& h, const QByteArray& sealed) {
    try {
        h.decrypt(sealed);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

void derive(const QByteArray& text) {
    CryptoHandler& h = sides().scratch;
    const QByteArray before = h.session_key();
    try {
        h.derive_shared_secret(text);
    } catch (const std::runtime_error&) {
        FUZZ_CHECK(h.session_key() == before); // a refused key changes nothing
        return;
    }
    FUZZ_CHECK(h.has_session_key());
    FUZZ_CHECK(h.session_key().size() == CryptoHandler::SESSION_KEY_SIZE);
    FUZZ_CHECK(h.get_fingerprint().size() == 16);
    const QByteArray sealed = h.encrypt(text);
    FUZZ_CHECK(sealed.size() == text.size() + CryptoHandler::SEAL_OVERHEAD);
    FUZZ_CHECK(!opens(h, sealed)); // its own frame sent back is refused
}

void open_sealed(const QByteArray& sealed) {
    try {
        const QByteArray plain = sides().mine.decrypt(sealed);
        FUZZ_CHECK(plain.size() == sealed.size() - CryptoHandler::SEAL_OVERHEAD);
    } catch (const std::runtime_error&) {
    }
}

void round_trip(const QByteArray& plain) {
    Sides& s = sides();
    QByteArray sealed = s.peer.encrypt(plain);
    FUZZ_CHECK(sealed.size() == plain.size() + CryptoHandler::SEAL_OVERHEAD);
    FUZZ_CHECK(s.mine.decrypt(sealed) == plain);
    FUZZ_CHECK(!opens(s.mine, sealed.first(sealed.size() - 1)));
    std::uint32_t h = 2166136261u;
    for (const char c : plain) {
        h = (h ^ static_cast<std::uint8_t>(c)) * 16777619u;
    }
    const auto bit = static_cast<qsizetype>(h % (static_cast<std::uint32_t>(sealed.size()) * 8u));
    sealed[bit / 8] = static_cast<char>(sealed[bit / 8] ^ (1 << (bit % 8)));
    FUZZ_CHECK(!opens(s.mine, sealed));
}

} // namespace

int fuzz_crypto(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const QByteArray rest(reinterpret_cast<const char*>(data + 1),
                          static_cast<qsizetype>(size - 1));
    switch (data[0] % 3) {
    case 0:
        derive(rest);
        break;
    case 1:
        open_sealed(rest);
        break;
    default:
        round_trip(rest);
        break;
    }
    return 0;
}
