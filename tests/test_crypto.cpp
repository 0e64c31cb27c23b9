// Session crypto: key text, derivation, sealed payloads, fingerprints and nonces.

#include "session/crypto_handler.h"
#include "support/pem.h"
#include "support/session_pairs.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QSet>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <thread>

using testing_support::error_of;
using testing_support::KeyedPair;
using testing_support::pem_of;
using testing_support::pem_of_new_key;

namespace {

// A valid public key of a kind that is not elliptic-curve, for the refusal tests.
QByteArray pem_of_rsa() {
    // The key size goes through a variable argument list, where OpenSSL reads a size_t; a plain
    // int would have the wrong width.
    ossl::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    return pem_of(key.get());
}

// Gives a null key if the text is not a PEM public key. The memory BIO reads straight from pem
// without copying it, so pem has to outlive the BIO, as it does here.
ossl::Pkey key_of(const QByteArray& pem) {
    ossl::Bio bio(BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())));
    return ossl::Pkey(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

// The key's binary form, which peer_key_encodings compares to find out whose key sorts first.
QByteArray der_of(const QByteArray& pem) {
    ossl::Pkey key = key_of(pem);
    // Called without a buffer, i2d_PUBKEY only returns the length needed.
    QByteArray der(i2d_PUBKEY(key.get(), nullptr), '\0');
    // The second call moves the pointer it is given past the bytes written, so it gets a variable
    // of its own.
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_PUBKEY(key.get(), &out);
    return der;
}

// The same public key written in another of its encodings: one EC key parameter (for
// example "point-format" = "compressed") set before the PEM is written again.
QByteArray reencoded(const QByteArray& pem, const char* param, const char* value) {
    ossl::Pkey key = key_of(pem);
    // An empty result says that the key did not parse or that OpenSSL refused the parameter; the
    // tests check for it before they use the text.
    if (!key || EVP_PKEY_set_utf8_string_param(key.get(), param, value) != 1) {
        return {};
    }
    return pem_of(key.get());
}

// A payload sealed with a nonce of the test's choosing, as a peer of another make might.
QByteArray seal_with_nonce(const QByteArray& key, const QByteArray& nonce,
                           const QByteArray& plain) {
    ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    // The layout is 12 bytes of nonce, the ciphertext, then a 16-byte tag. For a 5-byte text that
    // makes 33 bytes, with the ciphertext at 12 and the tag at 17.
    QByteArray out = nonce + QByteArray(plain.size() + 16, '\0');
    auto* body = reinterpret_cast<unsigned char*>(out.data()) + 12;
    int len = 0;
    // GCM takes a 12-byte nonce unless told otherwise, so no length is set; the key must be 32
    // bytes long.
    EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(),
                        reinterpret_cast<const unsigned char*>(key.constData()),
                        reinterpret_cast<const unsigned char*>(nonce.constData()), nullptr);
    EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    // Adds no bytes in GCM but completes the tag, which can be fetched only after this call.
    EVP_EncryptFinal_ex(ctx.get(), body + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, body + plain.size());
    return out;
}

// The nonce with this top byte and counter, as CryptoHandler writes it.
QByteArray nonce_of(quint8 direction, quint64 counter) {
    // Byte 0 is the direction, bytes 1 to 3 stay zero, and bytes 4 to 11 hold the counter with its
    // highest byte first.
    QByteArray nonce(12, '\0');
    nonce[0] = static_cast<char>(direction);
    for (int i = 0; i < 8; ++i) {
        // Fills from the end, lowest byte first: counter 1000 is 0x3E8, so byte 11 becomes 0xE8
        // and byte 10 becomes 0x03.
        nonce[11 - i] = static_cast<char>(counter >> (8 * i));
    }
    return nonce;
}

} // namespace

// The tests make their own handlers, so no key or counter passes from one to the next. KeyedPair
// supplies two sides, a and b, that already share a session key. Refusals are read through
// error_of, whose text is empty if the call went through. Nonces are read from the front of the
// sealed payloads, and a few tests seal by hand to get a nonce that encrypt() would not choose.
class TestCrypto : public QObject {
    Q_OBJECT

private slots:
    void public_key_text() {
        CryptoHandler c;
        const QByteArray pem = c.get_public_key_bytes();
        // With line feeds counted: 27 for the first line, 65 + 65 + 33 for the base64 and 25 for
        // the last line make 215.
        QCOMPARE(pem.size(), qsizetype(215));
        const QList<QByteArray> lines = pem.split('\n');
        // The text ends in a line feed, so split gives a sixth, empty piece.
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
        // 64 + 64 + 32 = 160 base64 characters without padding decode to 160 / 4 * 3 = 120 bytes.
        const QByteArray der = QByteArray::fromBase64(lines[1] + lines[2] + lines[3]);
        QCOMPARE(der.size(), 120);
        // The point is the last 97 bytes: one format byte and two coordinates of 48 bytes each.
        // The format byte is therefore at 23, and 0x04 marks an uncompressed point.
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
        // 40 bytes are more than the 28 a sealed payload needs at least, so the refusal is due to
        // the missing key and not to the length.
        QCOMPARE(error_of([&] { c.decrypt(QByteArray(40, 'x')); }),
                 QStringLiteral("No session key"));
    }

    void peers_agree() {
        KeyedPair p;
        // The key length AES-256 takes.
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
        // Worked out here with OpenSSL directly, so that the fingerprint is checked against its
        // definition and not only against the other side's.
        EVP_Digest(key.constData(), 32, digest, &len, EVP_sha256(), nullptr);
        QCOMPARE(fp, QString::fromLatin1(
                         QByteArray(reinterpret_cast<char*>(digest), 8).toHex().toUpper()));
        // Each direction is tried, since the two sides seal with different direction bytes.
        QCOMPARE(p.b.decrypt(p.a.encrypt("from a")), QByteArray("from a"));
        QCOMPARE(p.a.decrypt(p.b.encrypt("from b")), QByteArray("from b"));
    }

    void sealed_sizes_data() {
        QTest::addColumn<QByteArray>("plaintext");
        // An empty text still seals to 28 bytes, nonce and tag, and has to open again as empty.
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("5 bytes") << QByteArray("hello");
        QTest::newRow("audio block") << QByteArray(3840, 'a');
        QTest::newRow("file chunk") << QByteArray(262144, 'f');
    }
    void sealed_sizes() {
        QFETCH(QByteArray, plaintext);
        KeyedPair p;
        const QByteArray sealed = p.a.encrypt(plaintext);
        // 12 bytes of nonce and 16 of tag: "hello" becomes 33 bytes.
        QCOMPARE(sealed.size(), plaintext.size() + 28);
        QCOMPARE(p.b.decrypt(sealed), plaintext);
    }

    void every_bit_flip_is_refused() {
        KeyedPair p;
        const QByteArray sealed = p.a.encrypt("hello");
        // The 33 bytes give 264 flips, which fall in the nonce, the ciphertext and the tag alike.
        for (int bit = 0; bit < sealed.size() * 8; ++bit) {
            QByteArray damaged = sealed;
            // Flips one bit of a fresh copy: bit 100 is in byte 100 / 8 = 12, the first of the
            // ciphertext, with mask 1 << 4.
            damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (1 << (bit % 8)));
            // The bit's number is the failure message, so a failing run shows which part of the
            // payload went unchecked.
            QVERIFY2(!error_of([&] { p.b.decrypt(damaged); }).isEmpty(),
                     qPrintable(QString::number(bit)));
        }
    }

    void damaged_payloads_data() {
        QTest::addColumn<int>("keep");
        QTest::newRow("empty") << 0;
        // One byte less than nonce and tag take together.
        QTest::newRow("27 bytes") << 27;
        // Long enough to hold a nonce and a tag, so length alone cannot refuse it: the last 16
        // bytes have to fail as a tag.
        QTest::newRow("28 bytes of a 33-byte seal") << 28;
        QTest::newRow("last byte cut") << 32;
    }
    void damaged_payloads() {
        QFETCH(int, keep);
        KeyedPair p;
        const QByteArray sealed = p.a.encrypt("hello").left(keep);
        QVERIFY(!error_of([&] { p.b.decrypt(sealed); }).isEmpty());
    }

    void foreign_key_is_refused() {
        KeyedPair p;
        KeyedPair q;
        // Both pairs are sound in themselves; only the session key differs, so the tag cannot
        // match.
        QVERIFY(!error_of([&] { p.b.decrypt(q.a.encrypt("elsewhere")); }).isEmpty());
    }

    void bad_peer_keys_change_nothing_data() {
        QTest::addColumn<QByteArray>("peer");
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QByteArray() << "The peer's public key is not a PEM public key";
        QTest::newRow("garbage") << QByteArray("not a key at all")
                                 << "The peer's public key is not a PEM public key";
        // The cut falls inside the second base64 line, so the closing line is missing as well.
        QTest::newRow("truncated PEM") << CryptoHandler().get_public_key_bytes().left(120)
                                       << "The peer's public key is not a PEM public key";
        // A proper elliptic-curve key, so only the check of the curve can turn it down.
        QTest::newRow("P-256 key") << pem_of_new_key("EC", "P-256")
                                   << "The peer's public key is not on curve P-384 (secp384r1)";
        // OpenSSL treats X25519 as a key type of its own and not as "EC", which is why the text
        // differs from the P-256 row's. It has no curve to choose, hence the null.
        QTest::newRow("X25519 key") << pem_of_new_key("X25519", nullptr)
                                    << "The peer's public key is not an elliptic-curve key";
        QTest::newRow("RSA key") << pem_of_rsa()
                                 << "The peer's public key is not an elliptic-curve key";
    }
    void bad_peer_keys_change_nothing() {
        QFETCH(QByteArray, peer);
        QFETCH(QString, text);
        CryptoHandler fresh;
        // First on a handler without a session key: a refused peer key must not leave it with one.
        QCOMPARE(error_of([&] { fresh.derive_shared_secret(peer); }), text);
        QVERIFY(!fresh.has_session_key());

        KeyedPair p;
        const QByteArray key = p.a.session_key();
        const QString fp = p.a.get_fingerprint();
        // Then on a paired handler. This payload's nonce fixes where the counter stood before the
        // refusal.
        const QByteArray before = p.a.encrypt("one");
        QCOMPARE(error_of([&] { p.a.derive_shared_secret(peer); }), text);
        QCOMPARE(p.a.session_key(), key);
        QCOMPARE(p.a.get_fingerprint(), fp);
        // The counter went on: the next nonce follows the last one.
        const QByteArray after = p.a.encrypt("two");
        // Bytes 4 to 11 are the counter, read as 16 hex digits. A difference of 1 shows that the
        // refused key neither reset the counter nor skipped a value.
        QCOMPARE(after.mid(4, 8).toHex().toULongLong(nullptr, 16) -
                     before.mid(4, 8).toHex().toULongLong(nullptr, 16),
                 1ull);
    }

    void own_key_is_refused_data() {
        QTest::addColumn<QByteArray>("param"); // how the own key is written; empty: as shown
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("as shown") << QByteArray() << QByteArray();
        // This row and the next write the same point in different bytes, so comparing the pasted
        // text with the own text would miss them.
        QTest::newRow("compressed point") << QByteArray("point-format") << QByteArray("compressed");
        QTest::newRow("explicit curve parameters")
            << QByteArray("encoding") << QByteArray("explicit");
    }
    void own_key_is_refused() {
        QFETCH(QByteArray, param);
        QFETCH(QByteArray, value);
        const QString text = QStringLiteral("That is your own public key: paste your peer's");
        // Gives a handler's own public key in the form the row asks for.
        const auto own = [&](const CryptoHandler& h) {
            const QByteArray pem = h.get_public_key_bytes();
            return param.isEmpty() ? pem : reencoded(pem, param.constData(), value.constData());
        };
        CryptoHandler fresh;
        // Makes sure the re-encoding worked before the refusals are judged.
        QVERIFY(!own(fresh).isEmpty());
        QCOMPARE(error_of([&] { fresh.derive_shared_secret(own(fresh)); }), text);
        QVERIFY(!fresh.has_session_key());
        bool typed = false; // the window tells this refusal from the others by its type
        try {
            // error_of keeps only the text, so the exception's type is checked by a direct call.
            fresh.derive_shared_secret(own(fresh));
        } catch (const CryptoHandler::OwnPublicKeyError&) {
            typed = true;
        }
        QVERIFY(typed);

        // On a paired handler the refusal has to leave the session as it was: same key, and the
        // peer still opens what is sealed.
        KeyedPair p;
        const QByteArray key = p.a.session_key();
        QCOMPARE(error_of([&] { p.a.derive_shared_secret(own(p.a)); }), text);
        QCOMPARE(p.a.session_key(), key);
        QCOMPARE(p.b.decrypt(p.a.encrypt("still paired")), QByteArray("still paired"));
    }

    // However the peer's key was written, both sides order the same two keys, so they
    // take different nonce directions: the side whose key sorts first pastes the other's
    // key in another encoding, or the other side does.
    void peer_key_encodings_data() {
        QTest::addColumn<QByteArray>("param");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("first_pastes"); // the side whose key sorts first
        // Both encodings with both pasting sides make four rows.
        for (const bool first : {true, false}) {
            const char* who = first ? ", first side pastes it" : ", second side pastes it";
            QTest::newRow(QByteArray("compressed point").append(who).constData())
                << QByteArray("point-format") << QByteArray("compressed") << first;
            QTest::newRow(QByteArray("explicit curve parameters").append(who).constData())
                << QByteArray("encoding") << QByteArray("explicit") << first;
        }
    }
    void peer_key_encodings() {
        QFETCH(QByteArray, param);
        QFETCH(QByteArray, value);
        QFETCH(bool, first_pastes);
        CryptoHandler one;
        CryptoHandler two;
        // Key pairs are random, so which handler sorts first changes from run to run; comparing
        // the DER forms settles it, and the row can then name its pasting side.
        const bool one_first =
            der_of(one.get_public_key_bytes()) < der_of(two.get_public_key_bytes());
        CryptoHandler& first = one_first ? one : two;
        CryptoHandler& second = one_first ? two : one;
        CryptoHandler& paster = first_pastes ? first : second;
        CryptoHandler& other = first_pastes ? second : first;
        const QByteArray pasted =
            reencoded(other.get_public_key_bytes(), param.constData(), value.constData());
        // If the re-encoded text were the ordinary one, the row would test nothing new.
        QVERIFY(!pasted.isEmpty() && pasted != other.get_public_key_bytes());
        // Only one side sees the unusual encoding; the other gets its peer's key as shown. The
        // session key and the order of the two keys still have to come out alike on both.
        paster.derive_shared_secret(pasted);
        other.derive_shared_secret(paster.get_public_key_bytes());
        QCOMPARE(paster.session_key(), other.session_key());
        const QByteArray from_paster = paster.encrypt("p");
        const QByteArray from_other = other.encrypt("o");
        // Byte 0 of the nonce. If both sides picked the same direction, their equal counters would
        // give the same nonce under the same key.
        QVERIFY(from_paster.at(0) != from_other.at(0)); // the direction bytes
        QCOMPARE(other.decrypt(from_paster), QByteArray("p"));
        QCOMPARE(paster.decrypt(from_other), QByteArray("o"));
    }

    // A frame this side sealed, sent back by the peer, does not open here; the peer's own
    // frames do, also those whose counters equal ours, and so would a frame with our
    // direction byte but a counter this side has not used.
    void reflected_frames_are_refused() {
        KeyedPair p;
        QList<QByteArray> mine;
        for (int i = 0; i < 3; ++i) {
            mine << p.a.encrypt(QByteArray("mine ") + char('0' + i));
        }
        const QByteArray theirs = p.b.encrypt("theirs");
        const QString refused =
            QStringLiteral("Refused: the sealed payload carries a nonce this side sealed with");
        for (const QByteArray& sealed : mine) {
            QCOMPARE(error_of([&] { p.a.decrypt(sealed); }), refused);
            // The peer opens the very same frame, so the refusal above is not caused by a damaged
            // payload.
            QVERIFY(error_of([&] { p.b.decrypt(sealed); }).isEmpty());
        }
        QCOMPARE(p.a.decrypt(theirs), QByteArray("theirs"));
        // Still refused after the same key is derived again.
        p.a.derive_shared_secret(p.b.get_public_key_bytes());
        QCOMPARE(error_of([&] { p.a.decrypt(mine.first()); }), refused);

        // Taken from a real frame, since the direction depends on how the two random keys sort.
        const auto direction = static_cast<quint8>(mine.first().at(0));
        const QByteArray unused =
            seal_with_nonce(p.a.session_key(), nonce_of(direction, 1000), "unused counter");
        // Counter 1000 is far beyond what this side has sealed. That it opens shows the refusal
        // goes by the counters used and not by the direction byte alone.
        QCOMPARE(p.a.decrypt(unused), QByteArray("unused counter"));
        // Three frames were sealed, so 2 is among their counters whether the count starts at 0 or
        // at 1. The contents are new, which shows that the nonce decides and not a stored copy of
        // the frame.
        const QByteArray used = seal_with_nonce(p.a.session_key(), nonce_of(direction, 2), "x");
        QCOMPARE(error_of([&] { p.a.decrypt(used); }), refused);
    }

    // Deriving again, with the same peer key or after another one, never seals under a
    // key with a nonce already used under it.
    void rederivation_never_reuses_a_nonce_data() {
        QTest::addColumn<bool>("other_key_between");
        QTest::newRow("same peer key again") << false;
        QTest::newRow("another peer key between") << true;
    }
    void rederivation_never_reuses_a_nonce() {
        QFETCH(bool, other_key_between);
        KeyedPair p;
        CryptoHandler c;
        QSet<QByteArray> nonces;
        // The nonces used under the key shared with b, before anything is derived again.
        for (int i = 0; i < 5; ++i) {
            nonces.insert(p.a.encrypt("x").left(12));
        }
        if (other_key_between) {
            // Moves a to another session key and seals five frames under it. Their nonces are not
            // put in the set, because a nonce must be unique only under one key.
            p.a.derive_shared_secret(c.get_public_key_bytes());
            c.derive_shared_secret(p.a.get_public_key_bytes());
            for (int i = 0; i < 5; ++i) {
                QCOMPARE(c.decrypt(p.a.encrypt("to c")), QByteArray("to c"));
            }
        }
        // Back to b's key. The key pairs have not changed, so the same session key comes out
        // again, and with it the duty to avoid the five nonces used before.
        p.a.derive_shared_secret(p.b.get_public_key_bytes());
        QCOMPARE(p.a.session_key(), p.b.session_key());
        for (int i = 0; i < 10; ++i) {
            const QByteArray nonce = p.a.encrypt("x").left(12);
            QVERIFY(!nonces.contains(nonce));
            // Inserted as well, so that a repeat among the ten new nonces is also found.
            nonces.insert(nonce);
        }
    }

    // Both peers seal from several threads at once: every nonce is distinct within a side,
    // the two sides never share one, and the other side opens everything.
    void nonce_sequences_never_meet() {
        KeyedPair p;
        constexpr int threads = 4;
        constexpr int per_thread = 500;
        std::vector<QByteArray> sealed_by[2][threads];
        std::vector<std::thread> workers;
        CryptoHandler* sides[2] = {&p.a, &p.b};
        for (int side = 0; side < 2; ++side) {
            for (int t = 0; t < threads; ++t) {
                // side and t are copied because the loops go on changing them; the rest is taken
                // by reference and outlives the threads, which are joined below.
                workers.emplace_back([&, side, t] {
                    // Each thread fills a vector of its own, so the handler is the only thing the
                    // threads of a side share.
                    auto& out = sealed_by[side][t];
                    for (int i = 0; i < per_thread; ++i) {
                        // Lengths run from 16 to 79 and the letter tells the thread, so a payload
                        // mixed up between threads would not match when opened.
                        out.push_back(sides[side]->encrypt(QByteArray(16 + i % 64, char('a' + t))));
                    }
                });
            }
        }
        // The vectors may be read only once every writer has ended.
        for (auto& w : workers) {
            w.join();
        }
        QSet<QByteArray> seen[2];
        for (int side = 0; side < 2; ++side) {
            for (int t = 0; t < threads; ++t) {
                for (int i = 0; i < per_thread; ++i) {
                    const QByteArray& s = sealed_by[side][t][static_cast<size_t>(i)];
                    seen[side].insert(s.left(12));
                    // Frames are opened thread by thread and not in the order they were sealed, so
                    // decrypt has to accept counters that jump back and forth.
                    QCOMPARE(sides[1 - side]->decrypt(s), QByteArray(16 + i % 64, char('a' + t)));
                }
            }
        }
        // 4 * 500 = 2000 nonces on a side; a repeated one would make the set smaller.
        QCOMPARE(seen[0].size(), threads * per_thread);
        QCOMPARE(seen[1].size(), threads * per_thread);
        // Both sides seal under one session key, so a nonce found in both sets would have been
        // used twice with that key.
        QVERIFY(!seen[0].intersects(seen[1]));
    }
};

QUORVANE_TEST_MAIN(TestCrypto, QCoreApplication)
#include "test_crypto.moc"
