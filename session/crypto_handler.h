#pragma once

#include "base/ossl.h"

#include <QByteArray>
#include <QString>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>

// The program's secret material: a P-384 key pair made at construction, the session key
// derived from the peer's public key (ECDH, then HKDF-SHA256), and the nonce counter.
// Seals and opens payloads with AES-256-GCM: nonce (12) | ciphertext | tag (16).
//
// encrypt may run on several threads at once; the lock is held only to take the key and
// the nonce, never while a payload is sealed.
class CryptoHandler {
public:
    static constexpr int NONCE_SIZE = 12;
    static constexpr int TAG_SIZE = 16;
    static constexpr int SEAL_OVERHEAD = NONCE_SIZE + TAG_SIZE;
    static constexpr int SESSION_KEY_SIZE = 32;
    static constexpr int PUBLIC_KEY_DER_SIZE = 120;
    // HKDF info; every copy of the program must use the same 13 bytes.
    static constexpr char KDF_LABEL[] = "Quorvane-E2EE";

    // derive_shared_secret was given this handler's own public key (in any encoding).
    class OwnPublicKeyError : public std::runtime_error {
    public:
        OwnPublicKeyError()
            : std::runtime_error("That is your own public key: paste your peer's") {}
    };

    CryptoHandler();
    ~CryptoHandler();
    CryptoHandler(const CryptoHandler&) = delete;
    CryptoHandler& operator=(const CryptoHandler&) = delete;

    // PEM SubjectPublicKeyInfo of the public key (215 bytes of ASCII).
    QByteArray get_public_key_bytes() const { return public_key_pem_; }
    // Throws std::runtime_error for text that is no P-384 public key, and OwnPublicKeyError
    // for this handler's own key; then nothing changes. The nonce counter goes on across
    // derivations.
    void derive_shared_secret(const QByteArray& peer_public_key_bytes);
    // Throws std::runtime_error("No session key") before any derivation.
    QByteArray encrypt(const QByteArray& plaintext);
    // Throws "No session key", or an error when the payload is short, altered or foreign,
    // or carries a nonce this side has sealed with (its own frame sent back).
    QByteArray decrypt(const QByteArray& data) const;
    // 16 upper-case hex digits of SHA-256(session key), or empty without a session key.
    QString get_fingerprint() const;

    bool has_session_key() const;
    // A copy of the session key (empty without one); for comparing peers in tests.
    QByteArray session_key() const;

private:
    struct Session;

    ossl::Pkey private_key;
    QByteArray public_key_der_;
    QByteArray public_key_pem_;

    mutable std::mutex lock;
    std::shared_ptr<const Session> session_; // key, cipher and nonce direction together
    // The next nonce's counter, for the whole run: never reset at a derivation, so every
    // nonce this side has sealed with under any key is below it.
    std::uint64_t nonce_counter = 0;
};
