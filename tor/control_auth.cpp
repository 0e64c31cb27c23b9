/*
 * Logs in on Tor's control port with the strongest method that both sides can use. The connection
 * asks which methods are offered, reads the cookie file if the chosen method needs it, and sends
 * one AUTHENTICATE command. With SAFECOOKIE a challenge comes first, in which Tor has to prove
 * that it knows the cookie before the answer made from it is sent. The parsing and file helpers
 * report bad input by throwing, and cookie bytes are held in wrappers that wipe them on
 * destruction.
 */
#include "tor/control_auth.h"

#include "base/errors.h"
#include "base/ossl.h"
#include "base/unique_fd.h"
#include "tor/tor_control.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr qsizetype COOKIE_SIZE = 32;
constexpr qsizetype NONCE_SIZE = 32;
// These two strings are the HMAC keys, one for each direction. When converted to a byte view they
// end before the terminating zero, so that zero is not part of the key.
constexpr char SERVER_TO_CONTROLLER[] = "Tor safe cookie authentication server-to-controller hash";
constexpr char CONTROLLER_TO_SERVER[] = "Tor safe cookie authentication controller-to-server hash";

using Mac = std::unique_ptr<EVP_MAC, ossl::Deleter<EVP_MAC, EVP_MAC_free>>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, ossl::Deleter<EVP_MAC_CTX, EVP_MAC_CTX_free>>;

using errors::socket_error_text;
using tor_auth::Scrubbed;
using tor_reply::field_value;

// QByteArray::fromHex skips characters that are not hex digits, so text has to be checked before
// it is decoded. Empty text and an odd number of digits are refused too.
bool is_hex(QByteArrayView text) {
    if (text.isEmpty() || text.size() % 2 != 0) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

QByteArray hmac_sha256(QByteArrayView key, QByteArrayView message) {
    Mac mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac) {
        tor_reply::fail(QString::fromStdString(ossl::take_error("HMAC is not available")));
    }
    MacCtx ctx(EVP_MAC_CTX_new(mac.get()));
    // A writable array, because the OpenSSL parameter constructor takes a non-const pointer. The
    // length 0 passed with it makes OpenSSL measure the string itself.
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    // The buffer fits the largest digest OpenSSL supports; out_size then cuts the result to the 32
    // bytes of SHA-256.
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t out_size = 0;
    if (!ctx ||
        EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()),
                     static_cast<size_t>(key.size()), params) != 1 ||
        EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(message.data()),
                       static_cast<size_t>(message.size())) != 1 ||
        EVP_MAC_final(ctx.get(), out, &out_size, sizeof out) != 1) {
        tor_reply::fail(QString::fromStdString(ossl::take_error("HMAC-SHA256 failed")));
    }
    return QByteArray(reinterpret_cast<const char*>(out), static_cast<qsizetype>(out_size));
}

// Returns exactly 32 bytes or throws, so callers need no length check of their own.
Scrubbed read_cookie(const QString& path) {
    // The path comes from the control port. Opening without blocking and reading only a
    // regular file keeps a FIFO or a device there from stalling or flooding us.
    UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    // If open failed, fstat is not called, so errno still holds the reason from open.
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        tor_reply::fail(QStringLiteral("Cannot read the Tor authentication cookie %1: %2")
                            .arg(path, socket_error_text(errno)));
    }
    if (!S_ISREG(st.st_mode)) {
        tor_reply::fail(
            QStringLiteral("The Tor authentication cookie %1 is not a regular file").arg(path));
    }
    // One byte more than needed tells a longer file from a good one.
    Scrubbed cookie{QByteArray(COOKIE_SIZE + 1, '\0')};
    qsizetype got = 0;
    // A read may return less than was asked for, so the loop runs until end of file or a full
    // buffer. Reads of 20, 12 and 0 bytes give 32, which is accepted; a 40-byte file stops at 33
    // and is refused.
    while (got < cookie.bytes.size()) {
        const ssize_t n = ::read(fd.get(), cookie.bytes.data() + got,
                                 static_cast<size_t>(cookie.bytes.size() - got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            tor_reply::fail(QStringLiteral("Cannot read the Tor authentication cookie %1: %2")
                                .arg(path, socket_error_text(errno)));
        }
        if (n == 0) {
            break;
        }
        got += n;
    }
    if (got != COOKIE_SIZE) {
        tor_reply::fail(QStringLiteral("The Tor authentication cookie %1 is not %2 bytes long")
                            .arg(path)
                            .arg(COOKIE_SIZE));
    }
    // Drops the spare byte, which must not become part of the HMAC input or the COOKIE command.
    cookie.bytes.truncate(COOKIE_SIZE);
    return cookie;
}

} // namespace

TorAuthInfo parse_protocolinfo(const TorReply& reply) {
    for (const TorReplyLine& line : reply.lines) {
        // Matching the bare word or the word with a space keeps longer keywords such as
        // AUTHCHALLENGE from being taken for the AUTH line.
        if (line.text != "AUTH" && !line.text.startsWith("AUTH ")) {
            continue;
        }
        const QList<TorField> fields = split_reply_fields(QByteArrayView(line.text).sliced(4));
        const std::optional<QByteArray> methods = field_value(fields, "METHODS");
        if (!methods) {
            tor_reply::fail(
                QStringLiteral("Tor's PROTOCOLINFO reply names no authentication methods"));
        }
        TorAuthInfo info;
        // "METHODS=COOKIE,SAFECOOKIE" gives two entries; empty pieces between commas are dropped.
        for (const QByteArray& m : methods->split(',')) {
            if (!m.isEmpty()) {
                info.methods.append(m);
            }
        }
        // The path is optional here. authenticate() skips the cookie methods when it is absent.
        if (const std::optional<QByteArray> file = field_value(fields, "COOKIEFILE")) {
            info.cookie_file = QFile::decodeName(*file);
        }
        return info;
    }
    tor_reply::fail(QStringLiteral("Tor's PROTOCOLINFO reply has no AUTH line"));
}

TorAuthChallenge parse_authchallenge(const TorReply& reply) {
    for (const TorReplyLine& line : reply.lines) {
        if (!line.text.startsWith("AUTHCHALLENGE ")) {
            continue;
        }
        const QList<TorField> fields = split_reply_fields(line.text);
        const QByteArray hash = field_value(fields, "SERVERHASH").value_or(QByteArray());
        const QByteArray nonce = field_value(fields, "SERVERNONCE").value_or(QByteArray());
        // 32 bytes are 64 hex digits. The server nonce may have another length, as long as it is
        // valid hex and not empty. A bad line leaves the loop and ends in the error below.
        if (hash.size() != qsizetype{2} * 32 || !is_hex(hash) || !is_hex(nonce)) {
            break;
        }
        return {QByteArray::fromHex(hash), QByteArray::fromHex(nonce)};
    }
    tor_reply::fail(QStringLiteral("Tor sent a malformed AUTHCHALLENGE reply"));
}

void TorControlConnection::authenticate() {
    const TorReply info_reply = command("PROTOCOLINFO 1");
    if (!info_reply.is_ok()) {
        fail(QStringLiteral("Tor refused PROTOCOLINFO: %1").arg(info_reply.summary()));
    }
    const TorAuthInfo info = parse_protocolinfo(info_reply);

    QByteArray request;
    QString method;
    // The order of these branches is the order of preference. A cookie method without a cookie
    // file is passed over, so an offer of SAFECOOKIE and NULL with no file ends up using NULL.
    if (info.offers("SAFECOOKIE") && info.cookie_file) {
        method = QStringLiteral("SAFECOOKIE");
        const Scrubbed cookie = read_cookie(*info.cookie_file);
        // A new random nonce for each login means that a server hash from an earlier exchange will
        // not match this one.
        QByteArray client_nonce(NONCE_SIZE, '\0');
        if (RAND_bytes(reinterpret_cast<unsigned char*>(client_nonce.data()), NONCE_SIZE) != 1) {
            fail(QString::fromStdString(ossl::take_error("Cannot make a random nonce")));
        }
        const TorReply challenge_reply =
            command("AUTHCHALLENGE SAFECOOKIE " + client_nonce.toHex().toUpper());
        if (!challenge_reply.is_ok()) {
            fail(QStringLiteral("Tor refused AUTHCHALLENGE: %1").arg(challenge_reply.summary()));
        }
        const TorAuthChallenge challenge = parse_authchallenge(challenge_reply);
        // Both hashes cover the same bytes in this fixed order: cookie, client nonce, server
        // nonce. Another order would give hashes that Tor does not share.
        const Scrubbed message{cookie.bytes + client_nonce + challenge.server_nonce};
        // Only a process that can read the cookie can make this hash: it proves that the
        // port belongs to the Tor client and not to something that took its place.
        const Scrubbed expected{hmac_sha256(SERVER_TO_CONTROLLER, message.bytes)};
        // The comparison takes the same time wherever the bytes differ. It reads 32 bytes from
        // both sides, which relies on parse_authchallenge having checked the length of the server
        // hash.
        if (CRYPTO_memcmp(expected.bytes.constData(), challenge.server_hash.constData(),
                          static_cast<size_t>(expected.bytes.size())) != 0) {
            fail(QStringLiteral("Tor control port failed the SAFECOOKIE check: its server hash "
                                "does not match the cookie"));
        }
        // Built only after the server's hash matched. The other key makes it differ from that hash
        // although the message is the same.
        request =
            "AUTHENTICATE " + hmac_sha256(CONTROLLER_TO_SERVER, message.bytes).toHex().toUpper();
    } else if (info.offers("COOKIE") && info.cookie_file) {
        method = QStringLiteral("COOKIE");
        const Scrubbed cookie = read_cookie(*info.cookie_file);
        // Here the cookie itself is sent, as 64 hex digits, with no challenge before it.
        request = "AUTHENTICATE " + cookie.bytes.toHex().toUpper();
    } else if (info.offers("NULL")) {
        method = QStringLiteral("NULL");
        request = "AUTHENTICATE";
    } else if (info.offers("HASHEDPASSWORD")) {
        fail(QStringLiteral("Tor control port requires a password"));
    } else {
        fail(QStringLiteral("Tor control port offers no supported authentication method"));
    }

    // The command line can carry the cookie or a hash made from it, so it is moved into a wrapper
    // that wipes it when the function ends.
    const Scrubbed line{std::move(request)};
    const TorReply auth_reply = command(line.bytes);
    if (!auth_reply.is_ok()) {
        fail(QStringLiteral("Tor refused authentication: %1").arg(auth_reply.summary()));
    }
    // Set only after Tor has accepted the login, so a refused attempt leaves both fields as they
    // were.
    authenticated_ = true;
    auth_method_ = method;
}
