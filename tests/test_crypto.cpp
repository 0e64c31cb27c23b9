// Session crypto: key text, derivation, sealed payloads, fingerprints and nonces.

#include "session/crypto_handler.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QSet>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <thread>

using testing_support::error_of;

namespace {

QByteArray pem_of_new_key(const char* type, const char* param) {
    ossl::Pkey key(param ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, param)
                         : EVP_PKEY_Q_keygen(nullptr, nullptr, type));
    if (!key) {
        return {};
    }
    ossl::Bio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PUBKEY(bio.get(), key.get());
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, n);
}

QByteArray pem_of_rsa() {
    ossl::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    ossl::Bio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PUBKEY(bio.get(), key.get());
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, n);
}

struct Pair {
    CryptoHandler a;
    CryptoHandler b;
    Pair() {
        a.derive_shared_secret(b.get_public_key_bytes());
        b.derive_shared_secret(a.get_public_key_bytes());
    }
};

} // namespace

class TestCrypto : public QObject {
    Q_OBJECT

private slots:
    void public_key_text() {
        CryptoHandler c;
        const QByteArray pem = c.get_public_key_bytes();
        QCOMPARE(pem.size(), qsizetype(215));
        const QList<QByteArray> lines = pem.split('\n');
        QCOMPARE(lines.size(), 6); // five lines, each ending in a line feed
        QCOMPARE(lines[0], QByteArray("-----BEGIN PUBLIC KEY-----"));
        QCOMPARE(lines[1].size(), 64);
        QCOMPARE(lines[2].size(), 64);
        QCOMPARE(lines[3].size(), 32);
        QCOMPARE(lines[4], QByteArray("-----END PUBLIC KEY-----"));
        QVERIFY(lines[5].isEmpty());
        // Parses back to the same P-384 key, uncompressed point.
        ossl::Bio bio(BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())));
        ossl::Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
        QVERIFY(key);
        QVERIFY(EVP_PKEY_is_a(key.get(), "EC"));
        char group[32] = {};
        EVP_PKEY_get_utf8_string_param(key.get(), "group", group, sizeof group, nullptr);
        QCOMPARE(QByteArray(group), QByteArray("secp384r1"));
        const QByteArray der = QByteArray::fromBase64(lines[1] + lines[2] + lines[3]);
        QCOMPARE(der.size(), 120);
        QCOMPARE(static_cast<quint8>(der[120 - 97]), quint8(0x04));
        // Two handlers have two key pairs.
        CryptoHandler other;
        QVERIFY(other.get_public_key_bytes() != pem);
    }

    void without_session_key() {
        CryptoHandler c;
        QVERIFY(!c.has_session_key());
        QCOMPARE(c.get_fingerprint(), QString());
        QCOMPARE(error_of([&] { c.encrypt("x"); }), QStringLiteral("No session key"));
        QCOMPARE(error_of([&] { c.decrypt(QByteArray(40, 'x')); }),
                 QStringLiteral("No session key"));
    }

    void peers_agree() {
        Pair p;
        QCOMPARE(p.a.session_key().size(), 32);
        QCOMPARE(p.a.session_key(), p.b.session_key());
        const QString fp = p.a.get_fingerprint();
        QCOMPARE(fp, p.b.get_fingerprint());
        QCOMPARE(fp.size(), 16);
        QVERIFY(QRegularExpression("^[0-9A-F]{16}$").match(fp).hasMatch());
        // SHA-256 of the key, first 8 bytes, upper-case hex.
        unsigned char digest[32];
        unsigned int len = 0;
        const QByteArray key = p.a.session_key();
        EVP_Digest(key.constData(), 32, digest, &len, EVP_sha256(), nullptr);
        QCOMPARE(fp, QString::fromLatin1(
                         QByteArray(reinterpret_cast<char*>(digest), 8).toHex().toUpper()));
        QCOMPARE(p.b.decrypt(p.a.encrypt("from a")), QByteArray("from a"));
        QCOMPARE(p.a.decrypt(p.b.encrypt("from b")), QByteArray("from b"));
    }

    void sealed_sizes_data() {
        QTest::addColumn<QByteArray>("plaintext");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("5 bytes") << QByteArray("hello");
        QTest::newRow("audio block") << QByteArray(3840, 'a');
        QTest::newRow("file chunk") << QByteArray(262144, 'f');
    }
    void sealed_sizes() {
        QFETCH(QByteArray, plaintext);
        Pair p;
        const QByteArray sealed = p.a.encrypt(plaintext);
        QCOMPARE(sealed.size(), plaintext.size() + 28);
        QCOMPARE(p.b.decrypt(sealed), plaintext);
    }

    void every_bit_flip_is_refused() {
        Pair p;
        const QByteArray sealed = p.a.encrypt("hello");
        for (int bit = 0; bit < sealed.size() * 8; ++bit) {
            QByteArray damaged = sealed;
            damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (1 << (bit % 8)));
            QVERIFY2(!error_of([&] { p.b.decrypt(damaged); }).isEmpty(),
                     qPrintable(QString::number(bit)));
        }
    }

    void damaged_payloads_data() {
        QTest::addColumn<int>("keep");
        QTest::newRow("empty") << 0;
        QTest::newRow("27 bytes") << 27;
        QTest::newRow("28 bytes of a 33-byte seal") << 28;
        QTest::newRow("last byte cut") << 32;
    }
    void damaged_payloads() {
        QFETCH(int, keep);
        Pair p;
        const QByteArray sealed = p.a.encrypt("hello").left(keep);
        QVERIFY(!error_of([&] { p.b.decrypt(sealed); }).isEmpty());
    }

    void foreign_key_is_refused() {
        Pair p;
        Pair q;
        QVERIFY(!error_of([&] { p.b.decrypt(q.a.encrypt("elsewhere")); }).isEmpty());
    }

    void bad_peer_keys_change_nothing_data() {
        QTest::addColumn<QByteArray>("peer");
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QByteArray() << "The peer's public key is not a PEM public key";
        QTest::newRow("garbage") << QByteArray("not a key at all")
                                 << "The peer's public key is not a PEM public key";
        QTest::newRow("truncated PEM") << CryptoHandler().get_public_key_bytes().left(120)
                                       << "The peer's public key is not a PEM public key";
        QTest::newRow("P-256 key") << pem_of_new_key("EC", "P-256")
                                   << "The peer's public key is not on curve P-384 (secp384r1)";
        QTest::newRow("X25519 key") << pem_of_new_key("X25519", nullptr)
                                    << "The peer's public key is not an elliptic-curve key";
        QTest::newRow("RSA key") << pem_of_rsa()
                                 << "The peer's public key is not an elliptic-curve key";
    }
    void bad_peer_keys_change_nothing() {
        QFETCH(QByteArray, peer);
        QFETCH(QString, text);
        CryptoHandler fresh;
        QCOMPARE(error_of([&] { fresh.derive_shared_secret(peer); }), text);
        QVERIFY(!fresh.has_session_key());

        Pair p;
        const QByteArray key = p.a.session_key();
        const QString fp = p.a.get_fingerprint();
        const QByteArray before = p.a.encrypt("one");
        QCOMPARE(error_of([&] { p.a.derive_shared_secret(peer); }), text);
        QCOMPARE(p.a.session_key(), key);
        QCOMPARE(p.a.get_fingerprint(), fp);
        // The counter went on: the next nonce follows the last one.
        const QByteArray after = p.a.encrypt("two");
        QCOMPARE(after.mid(4, 8).toHex().toULongLong(nullptr, 16) -
                     before.mid(4, 8).toHex().toULongLong(nullptr, 16),
                 1ull);
    }

    void repeated_derivation_never_reuses_a_nonce() {
        Pair p;
        QSet<QByteArray> nonces;
        for (int i = 0; i < 5; ++i) {
            nonces.insert(p.a.encrypt("x").left(12));
        }
        p.a.derive_shared_secret(p.b.get_public_key_bytes());
        QCOMPARE(p.a.session_key(), p.b.session_key());
        for (int i = 0; i < 5; ++i) {
            const QByteArray nonce = p.a.encrypt("x").left(12);
            QVERIFY(!nonces.contains(nonce));
            nonces.insert(nonce);
        }
    }

    // Both peers seal from several threads at once: every nonce is distinct within a side,
    // the two sides never share one, and the other side opens everything.
    void nonce_sequences_never_meet() {
        Pair p;
        constexpr int threads = 4;
        constexpr int per_thread = 500;
        std::vector<QByteArray> sealed_by[2][threads];
        std::vector<std::thread> workers;
        CryptoHandler* sides[2] = {&p.a, &p.b};
        for (int side = 0; side < 2; ++side) {
            for (int t = 0; t < threads; ++t) {
                workers.emplace_back([&, side, t] {
                    auto& out = sealed_by[side][t];
                    for (int i = 0; i < per_thread; ++i) {
                        out.push_back(sides[side]->encrypt(QByteArray(16 + i % 64, char('a' + t))));
                    }
                });
            }
        }
        for (auto& w : workers) {
            w.join();
        }
        QSet<QByteArray> seen[2];
        for (int side = 0; side < 2; ++side) {
            for (int t = 0; t < threads; ++t) {
                for (int i = 0; i < per_thread; ++i) {
                    const QByteArray& s = sealed_by[side][t][static_cast<size_t>(i)];
                    seen[side].insert(s.left(12));
                    QCOMPARE(sides[1 - side]->decrypt(s), QByteArray(16 + i % 64, char('a' + t)));
                }
            }
        }
        QCOMPARE(seen[0].size(), threads * per_thread);
        QCOMPARE(seen[1].size(), threads * per_thread);
        QVERIFY(!seen[0].intersects(seen[1]));
    }
};

QUORVANE_TEST_MAIN(TestCrypto, QCoreApplication)
#include "test_crypto.moc"
