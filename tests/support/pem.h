#pragma once

// Public keys as PEM text, for the key-text tests and the fuzz seeds.

#include "base/ossl.h"

#include <QByteArray>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace testing_support {

// The public key as PEM text; empty without a key.
inline QByteArray pem_of(EVP_PKEY* key) {
    ossl::Bio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PUBKEY(bio.get(), key);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, static_cast<qsizetype>(size));
}

// The public half of a new key of a type ("EC" with a curve name as param, "X25519", ...) as
// PEM text; empty when OpenSSL cannot make one.
inline QByteArray pem_of_new_key(const char* type, const char* param) {
    ossl::Pkey key(param ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, param)
                         : EVP_PKEY_Q_keygen(nullptr, nullptr, type));
    if (!key) {
        return {};
    }
    return pem_of(key.get());
}

} // namespace testing_support
