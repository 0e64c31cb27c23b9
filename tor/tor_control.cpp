#include "tor/tor_control.h"

#include "base/errors.h"
#include "base/net.h"
#include "base/ossl.h"

#include <QFile>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr qsizetype COOKIE_SIZE = 32;
constexpr qsizetype NONCE_SIZE = 32;
constexpr qsizetype SERVICE_ID_LENGTH = 56;
constexpr int EVENT_STATUS = 650;
// Tor's texts end up on a one-line status display.
constexpr qsizetype MAX_SHOWN_TEXT = 300;
constexpr char SERVER_TO_CONTROLLER[] = "Tor safe cookie authentication server-to-controller hash";
constexpr char CONTROLLER_TO_SERVER[] = "Tor safe cookie authentication controller-to-server hash";

using Mac = std::unique_ptr<EVP_MAC, ossl::Deleter<EVP_MAC, EVP_MAC_free>>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, ossl::Deleter<EVP_MAC_CTX, EVP_MAC_CTX_free>>;

[[noreturn]] void fail_with(const QString& text) {
    throw TorControlError(text.toStdString());
}

using errors::socket_error_text;

// Bytes from Tor made safe to show: no control characters, bounded length.
QString printable(QByteArrayView bytes) {
    QString text = QString::fromUtf8(bytes.first(std::min(bytes.size(), MAX_SHOWN_TEXT)));
    for (QChar& c : text) {
        if (c.category() == QChar::Other_Control) {
            c = QChar(0xFFFD);
        }
    }
    if (bytes.size() > MAX_SHOWN_TEXT) {
        text += QStringLiteral("…");
    }
    return text;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Unescapes the quoted string that starts at text[pos] (the opening quote). Tor writes these
// with C escapes (\n, \t, \r, octal \0 to \377); any other escaped character stands for
// itself. Returns the index after the closing quote.
qsizetype unquote(QByteArrayView text, qsizetype pos, QByteArray& out) {
    for (qsizetype i = pos + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            return i + 1;
        }
        if (c != '\\') {
            out.append(c);
            continue;
        }
        if (++i >= text.size()) {
            break;
        }
        const char e = text[i];
        if (e >= '0' && e <= '7') {
            int value = e - '0';
            for (int n = 1; n < 3 && i + 1 < text.size() && text[i + 1] >= '0' &&
                            text[i + 1] <= '7' && value * 8 + (text[i + 1] - '0') <= 0xFF;
                 ++n) {
                value = value * 8 + (text[++i] - '0');
            }
            out.append(static_cast<char>(value));
        } else if (e == 'n') {
            out.append('\n');
        } else if (e == 't') {
            out.append('\t');
        } else if (e == 'r') {
            out.append('\r');
        } else {
            out.append(e);
        }
    }
    fail_with(QStringLiteral("Tor sent an unterminated quoted string"));
}

std::optional<QByteArray> field_value(const QList<TorField>& fields, QByteArrayView key) {
    for (const TorField& f : fields) {
        if (f.key == key) {
            return f.value;
        }
    }
    return std::nullopt;
}

bool is_hex(QByteArrayView text) {
    if (text.isEmpty() || text.size() % 2 != 0) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](char c) {
        return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

QByteArray hmac_sha256(QByteArrayView key, QByteArrayView message) {
    Mac mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac) {
        fail_with(QString::fromStdString(ossl::take_error("HMAC is not available")));
    }
    MacCtx ctx(EVP_MAC_CTX_new(mac.get()));
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t out_size = 0;
    if (!ctx ||
        EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()),
                     static_cast<size_t>(key.size()), params) != 1 ||
        EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(message.data()),
                       static_cast<size_t>(message.size())) != 1 ||
        EVP_MAC_final(ctx.get(), out, &out_size, sizeof out) != 1) {
        fail_with(QString::fromStdString(ossl::take_error("HMAC-SHA256 failed")));
    }
    return QByteArray(reinterpret_cast<const char*>(out), static_cast<qsizetype>(out_size));
}

// Wipes secret bytes when they go (best effort: copies made elsewhere are not reached).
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

Scrubbed read_cookie(const QString& path) {
    // The path comes from the control port. Opening without blocking and reading only a
    // regular file keeps a FIFO or a device there from stalling or flooding us.
    UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        fail_with(QStringLiteral("Cannot read the Tor authentication cookie %1: %2")
                      .arg(path, socket_error_text(errno)));
    }
    if (!S_ISREG(st.st_mode)) {
        fail_with(
            QStringLiteral("The Tor authentication cookie %1 is not a regular file").arg(path));
    }
    // One byte more than needed tells a longer file from a good one.
    Scrubbed cookie{QByteArray(COOKIE_SIZE + 1, '\0')};
    qsizetype got = 0;
    while (got < cookie.bytes.size()) {
        const ssize_t n = ::read(fd.get(), cookie.bytes.data() + got,
                                 static_cast<size_t>(cookie.bytes.size() - got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            fail_with(QStringLiteral("Cannot read the Tor authentication cookie %1: %2")
                          .arg(path, socket_error_text(errno)));
        }
        if (n == 0) {
            break;
        }
        got += n;
    }
    if (got != COOKIE_SIZE) {
        fail_with(QStringLiteral("The Tor authentication cookie %1 is not %2 bytes long")
                      .arg(path)
                      .arg(COOKIE_SIZE));
    }
    cookie.bytes.truncate(COOKIE_SIZE);
    return cookie;
}

} // namespace

QString TorReply::summary() const {
    if (lines.isEmpty()) {
        return QString::number(status);
    }
    return QStringLiteral("%1 %2").arg(status).arg(printable(lines.last().text));
}

QList<TorField> split_reply_fields(QByteArrayView text) {
    QList<TorField> fields;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        TorField field;
        qsizetype j = i;
        while (j < n && text[j] != ' ' && text[j] != '=' && text[j] != '"') {
            ++j;
        }
        if (j < n && j > i && text[j] == '=') {
            field.key = text.sliced(i, j - i).toByteArray();
            i = j + 1;
        }
        if (i < n && text[i] == '"') {
            i = unquote(text, i, field.value);
            if (i < n && text[i] != ' ') {
                fail_with(QStringLiteral("Tor sent a quoted string followed by other text"));
            }
        } else {
            j = i;
            while (j < n && text[j] != ' ') {
                ++j;
            }
            field.value = text.sliced(i, j - i).toByteArray();
            i = j;
        }
        fields.append(std::move(field));
    }
    return fields;
}

TorAuthInfo parse_protocolinfo(const TorReply& reply) {
    for (const TorReplyLine& line : reply.lines) {
        if (line.text != "AUTH" && !line.text.startsWith("AUTH ")) {
            continue;
        }
        const QList<TorField> fields = split_reply_fields(QByteArrayView(line.text).sliced(4));
        const std::optional<QByteArray> methods = field_value(fields, "METHODS");
        if (!methods) {
            fail_with(QStringLiteral("Tor's PROTOCOLINFO reply names no authentication methods"));
        }
        TorAuthInfo info;
        for (const QByteArray& m : methods->split(',')) {
            if (!m.isEmpty()) {
                info.methods.append(m);
            }
        }
        if (const std::optional<QByteArray> file = field_value(fields, "COOKIEFILE")) {
            info.cookie_file = QFile::decodeName(*file);
        }
        return info;
    }
    fail_with(QStringLiteral("Tor's PROTOCOLINFO reply has no AUTH line"));
}

TorAuthChallenge parse_authchallenge(const TorReply& reply) {
    for (const TorReplyLine& line : reply.lines) {
        if (!line.text.startsWith("AUTHCHALLENGE ")) {
            continue;
        }
        const QList<TorField> fields = split_reply_fields(line.text);
        const QByteArray hash = field_value(fields, "SERVERHASH").value_or(QByteArray());
        const QByteArray nonce = field_value(fields, "SERVERNONCE").value_or(QByteArray());
        if (hash.size() != qsizetype{2} * 32 || !is_hex(hash) || !is_hex(nonce)) {
            break;
        }
        return {QByteArray::fromHex(hash), QByteArray::fromHex(nonce)};
    }
    fail_with(QStringLiteral("Tor sent a malformed AUTHCHALLENGE reply"));
}

QByteArray parse_service_id(const TorReply& reply) {
    for (const TorReplyLine& line : reply.lines) {
        if (!line.text.startsWith("ServiceID=")) {
            continue;
        }
        QByteArray id = line.text.sliced(10);
        const bool base32 = std::all_of(id.begin(), id.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7');
        });
        if (id.size() != SERVICE_ID_LENGTH || !base32) {
            fail_with(
                QStringLiteral("Tor sent an invalid onion service id: %1").arg(printable(id)));
        }
        return id;
    }
    fail_with(QStringLiteral("Tor's ADD_ONION reply has no ServiceID"));
}

std::optional<TorHsDescEvent> parse_hs_desc_event(const TorReply& event) {
    if (event.status != EVENT_STATUS || event.lines.isEmpty()) {
        return std::nullopt;
    }
    QList<TorField> fields;
    try {
        fields = split_reply_fields(event.lines.first().text);
    } catch (const TorControlError&) {
        return std::nullopt;
    }
    QList<QByteArray> positional;
    for (const TorField& f : fields) {
        if (f.key.isEmpty()) {
            positional.append(f.value);
        }
    }
    if (positional.size() < 3 || positional[0] != "HS_DESC") {
        return std::nullopt;
    }
    TorHsDescEvent hs;
    hs.action = positional[1];
    hs.address = positional[2];
    if (positional.size() > 4) {
        hs.hs_dir = positional[4];
    }
    hs.reason = field_value(fields, "REASON").value_or(QByteArray());
    return hs;
}

void wait_for_descriptor_upload(TorControlConnection& conn, QByteArrayView service_id) {
    // Tor uploads to several HSDirs and retries failed uploads; the first one that succeeds
    // makes the service reachable. A FAILED report therefore does not end the wait.
    for (;;) {
        const std::optional<TorHsDescEvent> hs = parse_hs_desc_event(conn.next_event());
        if (hs && hs->action == "UPLOADED" && hs->address == service_id) {
            return;
        }
    }
}

UniqueFd tcp_connect(const QString& addr, quint16 port, std::chrono::milliseconds timeout) {
    QString error;
    UniqueFd fd = net::tcp_connect(addr, port, timeout, error);
    if (!fd) {
        fail_with(error);
    }
    return fd;
}

TorControlConnection::TorControlConnection(std::chrono::milliseconds reply_timeout)
    : reply_timeout_(reply_timeout) {}

TorControlConnection::~TorControlConnection() = default;

void TorControlConnection::fail(const QString& text) {
    close();
    fail_with(text);
}

void TorControlConnection::close() {
    fd_.reset();
    authenticated_ = false;
    in_.clear();
    in_pos_ = 0;
    pending_reply_ = {};
    pending_reply_size_ = 0;
    pending_event_ = {};
    pending_event_size_ = 0;
    events_.clear();
}

void TorControlConnection::connect(const QString& addr, quint16 port,
                                   std::chrono::milliseconds timeout) {
    close();
    try {
        fd_ = tcp_connect(addr, port, timeout);
    } catch (const TorControlError& e) {
        fail_with(QStringLiteral("Cannot reach the Tor control port at %1:%2: %3")
                      .arg(addr)
                      .arg(port)
                      .arg(errors::text_of(e)));
    }
}

void TorControlConnection::authenticate() {
    const TorReply info_reply = command("PROTOCOLINFO 1");
    if (!info_reply.is_ok()) {
        fail(QStringLiteral("Tor refused PROTOCOLINFO: %1").arg(info_reply.summary()));
    }
    const TorAuthInfo info = parse_protocolinfo(info_reply);

    QByteArray request;
    QString method;
    if (info.offers("SAFECOOKIE") && info.cookie_file) {
        method = QStringLiteral("SAFECOOKIE");
        const Scrubbed cookie = read_cookie(*info.cookie_file);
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
        const Scrubbed message{cookie.bytes + client_nonce + challenge.server_nonce};
        // Only a process that can read the cookie can make this hash: it proves that the
        // port belongs to the Tor client and not to something that took its place.
        const Scrubbed expected{hmac_sha256(SERVER_TO_CONTROLLER, message.bytes)};
        if (CRYPTO_memcmp(expected.bytes.constData(), challenge.server_hash.constData(),
                          static_cast<size_t>(expected.bytes.size())) != 0) {
            fail(QStringLiteral("Tor control port failed the SAFECOOKIE check: its server hash "
                                "does not match the cookie"));
        }
        request =
            "AUTHENTICATE " + hmac_sha256(CONTROLLER_TO_SERVER, message.bytes).toHex().toUpper();
    } else if (info.offers("COOKIE") && info.cookie_file) {
        method = QStringLiteral("COOKIE");
        const Scrubbed cookie = read_cookie(*info.cookie_file);
        request = "AUTHENTICATE " + cookie.bytes.toHex().toUpper();
    } else if (info.offers("NULL")) {
        method = QStringLiteral("NULL");
        request = "AUTHENTICATE";
    } else if (info.offers("HASHEDPASSWORD")) {
        fail(QStringLiteral("Tor control port requires a password"));
    } else {
        fail(QStringLiteral("Tor control port offers no supported authentication method"));
    }

    const Scrubbed line{std::move(request)};
    const TorReply auth_reply = command(line.bytes);
    if (!auth_reply.is_ok()) {
        fail(QStringLiteral("Tor refused authentication: %1").arg(auth_reply.summary()));
    }
    authenticated_ = true;
    auth_method_ = method;
}

TorReply TorControlConnection::command(QByteArrayView line) {
    if (!fd_) {
        fail(QStringLiteral("Not connected to the Tor control port"));
    }
    if (line.contains('\r') || line.contains('\n')) {
        fail_with(QStringLiteral("A control command must be a single line"));
    }
    const Clock::time_point deadline = Clock::now() + reply_timeout_;
    send_line(line, deadline);
    for (;;) {
        switch (read_reply_line(deadline)) {
        case Completed::Reply:
            pending_reply_size_ = 0;
            return std::exchange(pending_reply_, TorReply{});
        case Completed::Event:
            if (static_cast<qsizetype>(events_.size()) > MAX_QUEUED_EVENTS) {
                fail(QStringLiteral("Tor sent more than %1 events without answering")
                         .arg(MAX_QUEUED_EVENTS));
            }
            break;
        case Completed::Nothing:
            break;
        }
    }
}

TorReply TorControlConnection::next_event() {
    if (!fd_ && events_.empty()) {
        fail(QStringLiteral("Not connected to the Tor control port"));
    }
    while (events_.empty()) {
        if (read_reply_line(FOREVER) == Completed::Reply) {
            // Nothing asked for it: a reply out of turn has no one to go to.
            pending_reply_ = {};
            pending_reply_size_ = 0;
        }
    }
    TorReply event = std::move(events_.front());
    events_.pop_front();
    return event;
}

void TorControlConnection::send_line(QByteArrayView line, Clock::time_point deadline) {
    Scrubbed out{line.toByteArray() + "\r\n"};
    qsizetype done = 0;
    while (done < out.bytes.size()) {
        const ssize_t n = ::send(fd_.get(), out.bytes.constData() + done,
                                 static_cast<size_t>(out.bytes.size() - done), MSG_NOSIGNAL);
        if (n >= 0) {
            done += n;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_for(POLLOUT, deadline);
        } else if (errno == EPIPE || errno == ECONNRESET) {
            fail(QStringLiteral("Tor closed the control connection"));
        } else if (errno != EINTR) {
            fail(QStringLiteral("Writing to the Tor control port failed: %1")
                     .arg(socket_error_text(errno)));
        }
    }
}

void TorControlConnection::wait_for(short events, Clock::time_point deadline) {
    const int ready = net::poll_until(fd_.get(), events, deadline);
    if (ready == 0) {
        fail(QStringLiteral("Tor did not answer on the control port in time"));
    }
    if (ready < 0) {
        fail(QStringLiteral("Waiting on the Tor control port failed: %1")
                 .arg(socket_error_text(errno)));
    }
}

QByteArray TorControlConnection::read_line(Clock::time_point deadline) {
    for (;;) {
        const qsizetype end = in_.indexOf('\n', in_pos_);
        if (end >= 0) {
            qsizetype stop = end;
            if (stop > in_pos_ && in_[stop - 1] == '\r') {
                --stop;
            }
            if (stop - in_pos_ > MAX_LINE) {
                break;
            }
            QByteArray line = in_.sliced(in_pos_, stop - in_pos_);
            in_pos_ = end + 1;
            return line;
        }
        if (in_.size() - in_pos_ > MAX_LINE + 1) {
            break;
        }
        // Keep the buffer to the unread part, so it never grows beyond one long line.
        if (in_pos_ > 0) {
            in_.remove(0, in_pos_);
            in_pos_ = 0;
        }
        char chunk[16384];
        const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
        if (n > 0) {
            in_.append(chunk, n);
        } else if (n == 0 || errno == ECONNRESET || errno == EPIPE) {
            fail(QStringLiteral("Tor closed the control connection"));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_for(POLLIN, deadline);
        } else if (errno != EINTR) {
            fail(QStringLiteral("Reading from the Tor control port failed: %1")
                     .arg(socket_error_text(errno)));
        }
    }
    fail(QStringLiteral("Tor sent a control line longer than %1 bytes").arg(MAX_LINE));
}

TorControlConnection::Completed TorControlConnection::read_reply_line(Clock::time_point deadline) {
    const QByteArray raw = read_line(deadline);
    if (raw.size() < 4 || !is_digit(raw[0]) || !is_digit(raw[1]) || !is_digit(raw[2]) ||
        (raw[3] != ' ' && raw[3] != '-' && raw[3] != '+')) {
        fail(QStringLiteral("Tor sent a malformed control line: %1").arg(printable(raw)));
    }
    const int status = (raw[0] - '0') * 100 + (raw[1] - '0') * 10 + (raw[2] - '0');
    const char separator = raw[3];
    const bool is_event = status == EVENT_STATUS;
    TorReply& into = is_event ? pending_event_ : pending_reply_;
    qsizetype& size = is_event ? pending_event_size_ : pending_reply_size_;

    // All lines of one reply share its status code.
    if (!into.lines.isEmpty() && into.status != status) {
        fail(QStringLiteral("Tor mixed status codes %1 and %2 in one reply")
                 .arg(into.status)
                 .arg(status));
    }
    into.status = status;
    TorReplyLine line{raw.sliced(4), std::nullopt};
    size += line.text.size();
    if (separator == '+') {
        QByteArray data;
        for (bool first = true;; first = false) {
            QByteArray d = read_line(deadline);
            if (d == ".") {
                break;
            }
            if (d.startsWith('.')) {
                d.remove(0, 1);
            }
            size += d.size() + 1;
            if (size > MAX_REPLY) {
                break;
            }
            if (!first) {
                data.append('\n');
            }
            data.append(d);
        }
        line.data = std::move(data);
    }
    if (size > MAX_REPLY) {
        fail(QStringLiteral("Tor sent a reply larger than %1 bytes").arg(MAX_REPLY));
    }
    into.lines.append(std::move(line));
    if (separator != ' ') {
        return Completed::Nothing;
    }
    if (is_event) {
        events_.push_back(std::exchange(pending_event_, TorReply{}));
        pending_event_size_ = 0;
        return Completed::Event;
    }
    return Completed::Reply;
}
