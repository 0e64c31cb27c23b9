#include "session/crypto_handler.h"

#include "base/errors.h"

#include <climits>
#include <cstring>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdexcept>

static_assert(sizeof(CryptoHandler::KDF_LABEL) - 1 == 13, "the key-derivation label is 13 bytes");

namespace {

using errors::fail;

const EVP_CIPHER* aes_256_gcm() {
    static const ossl::Cipher cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
    if (!cipher) {
        fail(ossl::take_error("AES-256-GCM is not available"));
    }
    return cipher.get();
}

// One cipher context per thread, re-keyed per call: concurrent seals never share state.
EVP_CIPHER_CTX* thread_cipher_ctx() {
    thread_local ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        fail(ossl::take_error("Cannot create a cipher context"));
    }
    return ctx.get();
}

// The one DER form of a P-384 public key, whatever form it came in: named curve and
// uncompressed point, as this program shows its own key. Both peers order their keys by
// this form, so a key pasted with a compressed point or explicit curve parameters still
// gives the two sides different nonce directions.
QByteArray canonical_public_key_der(EVP_PKEY* key) {
    ossl::Pkey copy(EVP_PKEY_dup(key));
    if (!copy ||
        EVP_PKEY_set_utf8_string_param(copy.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                       OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED) != 1 ||
        EVP_PKEY_set_utf8_string_param(copy.get(), OSSL_PKEY_PARAM_EC_ENCODING,
                                       OSSL_PKEY_EC_ENCODING_GROUP) != 1) {
        fail(ossl::take_error("Cannot encode the public key"));
    }
    const int size = i2d_PUBKEY(copy.get(), nullptr);
    if (size != CryptoHandler::PUBLIC_KEY_DER_SIZE) {
        fail(ossl::take_error("Cannot encode the public key"));
    }
    QByteArray der(size, '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_PUBKEY(copy.get(), &out);
    return der;
}

// 96-bit big-endian nonce: the direction in the top byte, the counter in the low 64 bits.
void write_nonce(unsigned char* nonce, unsigned char direction, std::uint64_t counter) {
    std::memset(nonce, 0, CryptoHandler::NONCE_SIZE);
    nonce[0] = direction;
    for (int i = 0; i < 8; ++i) {
        nonce[CryptoHandler::NONCE_SIZE - 1 - i] = static_cast<unsigned char>(counter >> (8 * i));
    }
}

// Whether the nonce is one this side made with the given direction and a counter below
// next: the only nonces it can have sealed with under the key in force.
bool is_own_nonce(const unsigned char* nonce, unsigned char direction, std::uint64_t next) {
    if (nonce[0] != direction || nonce[1] != 0 || nonce[2] != 0 || nonce[3] != 0) {
        return false;
    }
    std::uint64_t counter = 0;
    for (int i = 4; i < CryptoHandler::NONCE_SIZE; ++i) {
        counter = (counter << 8) | nonce[i];
    }
    return counter < next;
}

} // namespace

struct CryptoHandler::Session {
    std::array<unsigned char, SESSION_KEY_SIZE> key{};
    // Top byte of every nonce this side makes. The two peers pick different values from
    // the order of their public keys, so their nonce sequences under the shared key never
    // meet.
    unsigned char direction = 0;
    ~Session() { OPENSSL_cleanse(key.data(), key.size()); }
};

CryptoHandler::CryptoHandler() {
    private_key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
    if (!private_key) {
        fail(ossl::take_error("P-384 key generation failed"));
    }
    public_key_der_ = canonical_public_key_der(private_key.get());
    ossl::Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), private_key.get()) != 1) {
        fail(ossl::take_error("Cannot write the public key as PEM"));
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    public_key_pem_ = QByteArray(data, static_cast<qsizetype>(size));
}

CryptoHandler::~CryptoHandler() = default;

void CryptoHandler::derive_shared_secret(const QByteArray& peer_public_key_bytes) {
    ERR_clear_error();
    ossl::Bio bio(BIO_new_mem_buf(
        peer_public_key_bytes.constData(),
        static_cast<int>(std::min<qsizetype>(peer_public_key_bytes.size(), INT_MAX))));
    if (!bio) {
        fail(ossl::take_error("Cannot read the peer's public key"));
    }
    ossl::Pkey peer(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!peer) {
        ERR_clear_error();
        fail("The peer's public key is not a PEM public key");
    }
    if (!EVP_PKEY_is_a(peer.get(), "EC")) {
        fail("The peer's public key is not an elliptic-curve key");
    }
    char group[64] = {};
    size_t group_len = 0;
    if (EVP_PKEY_get_utf8_string_param(peer.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       &group_len) != 1 ||
        std::strcmp(group, "secp384r1") != 0) {
        ERR_clear_error();
        fail("The peer's public key is not on curve P-384 (secp384r1)");
    }
    const QByteArray peer_der = canonical_public_key_der(peer.get());
    // Our own key would give a key that only this side holds, and both "peers" the same
    // nonce direction.
    if (peer_der == public_key_der_) {
        throw OwnPublicKeyError();
    }

    // ECDH: the 48-byte x-coordinate of the shared point.
    ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, private_key.get(), nullptr));
    size_t secret_len = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 1) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &secret_len) != 1) {
        fail(ossl::take_error("Key agreement with the peer's key failed"));
    }
    std::array<unsigned char, 66> secret{};
    if (secret_len > secret.size() || EVP_PKEY_derive(ctx.get(), secret.data(), &secret_len) != 1) {
        OPENSSL_cleanse(secret.data(), secret.size());
        fail(ossl::take_error("Key agreement with the peer's key failed"));
    }

    // HKDF-SHA256, no salt, the fixed label as info, 32 bytes out.
    auto session = std::make_shared<Session>();
    ossl::Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    ossl::KdfCtx kctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret.data(), secret_len),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(KDF_LABEL),
                                          sizeof(KDF_LABEL) - 1),
        OSSL_PARAM_construct_end(),
    };
    const bool derived =
        kctx && EVP_KDF_derive(kctx.get(), session->key.data(), session->key.size(), params) == 1;
    OPENSSL_cleanse(secret.data(), secret.size());
    if (!derived) {
        fail(ossl::take_error("Session key derivation failed"));
    }

    session->direction = public_key_der_ < peer_der ? 0x00 : 0x80;

    // The counter is not reset: a key derived again later (peer A, then B, then A) goes on
    // from where the run is, so no (key, nonce) pair is ever used twice.
    std::lock_guard guard(lock);
    session_ = std::move(session);
}

QByteArray CryptoHandler::encrypt(const QByteArray& plaintext) {
    std::shared_ptr<const Session> session;
    std::uint64_t counter = 0;
    {
        std::lock_guard guard(lock);
        if (!session_) {
            fail("No session key");
        }
        if (nonce_counter == UINT64_MAX) {
            fail("Nonce space exhausted");
        }
        session = session_;
        counter = nonce_counter++;
    }
    if (plaintext.size() > INT_MAX - SEAL_OVERHEAD) {
        fail("Payload too large to seal");
    }

    QByteArray out(plaintext.size() + SEAL_OVERHEAD, Qt::Uninitialized);
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    write_nonce(nonce, session->direction, counter);

    EVP_CIPHER_CTX* ctx = thread_cipher_ctx();
    auto* body = nonce + NONCE_SIZE;
    int len = 0;
    int tail = 0;
    if (EVP_EncryptInit_ex2(ctx, aes_256_gcm(), session->key.data(), nonce, nullptr) != 1 ||
        EVP_EncryptUpdate(ctx, body, &len,
                          reinterpret_cast<const unsigned char*>(plaintext.constData()),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx, body + len, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, TAG_SIZE, body + plaintext.size()) != 1) {
        fail(ossl::take_error("Encryption failed"));
    }
    return out;
}

QByteArray CryptoHandler::decrypt(const QByteArray& data) const {
    std::shared_ptr<const Session> session;
    std::uint64_t next = 0;
    {
        std::lock_guard guard(lock);
        if (!session_) {
            fail("No session key");
        }
        session = session_;
        next = nonce_counter;
    }
    if (data.size() < SEAL_OVERHEAD) {
        fail("Sealed payload too short");
    }
    if (data.size() > INT_MAX) {
        fail("Sealed payload too large");
    }
    const auto* nonce = reinterpret_cast<const unsigned char*>(data.constData());
    // One key serves both directions, so our own sealed frames sent back to us would open:
    // a nonce this side has sealed with is never the peer's.
    if (is_own_nonce(nonce, session->direction, next)) {
        fail("Refused: the sealed payload carries a nonce this side sealed with");
    }
    const auto* body = nonce + NONCE_SIZE;
    const int body_len = static_cast<int>(data.size()) - SEAL_OVERHEAD;
    const auto* tag = body + body_len;

    QByteArray plain(body_len, Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    EVP_CIPHER_CTX* ctx = thread_cipher_ctx();
    int len = 0;
    int tail = 0;
    if (EVP_DecryptInit_ex2(ctx, aes_256_gcm(), session->key.data(), nonce, nullptr) != 1 ||
        EVP_DecryptUpdate(ctx, out, &len, body, body_len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, TAG_SIZE,
                            const_cast<unsigned char*>(tag)) != 1 ||
        EVP_DecryptFinal_ex(ctx, out + len, &tail) != 1) {
        ERR_clear_error();
        OPENSSL_cleanse(plain.data(), static_cast<size_t>(plain.size()));
        fail("Decryption failed: the sealed payload is damaged or sealed under another key");
    }
    return plain;
}

bool CryptoHandler::has_session_key() const {
    std::lock_guard guard(lock);
    return session_ != nullptr;
}

QByteArray CryptoHandler::session_key() const {
    std::lock_guard guard(lock);
    if (!session_) {
        return {};
    }
    return QByteArray(reinterpret_cast<const char*>(session_->key.data()), SESSION_KEY_SIZE);
}

QString CryptoHandler::get_fingerprint() const {
    std::shared_ptr<const Session> session;
    {
        std::lock_guard guard(lock);
        session = session_;
    }
    if (!session) {
        return {};
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    if (EVP_Digest(session->key.data(), session->key.size(), digest, &digest_len, EVP_sha256(),
                   nullptr) != 1) {
        ERR_clear_error();
        return {};
    }
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(digest), 8).toHex().toUpper());
}
