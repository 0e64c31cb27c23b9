// The control-port client and TorHiddenService against a scripted control port on real
// loopback TCP: each command line is recorded and answered by the next scripted reply.

#include "support/fake_control_port.h"
#include "support/test_support.h"
#include "tor/service_publisher.h"
#include "tor/tor_control.h"
#include "tor/tor_hidden_service.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <cstring>
#include <functional>
#include <mutex>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <thread>

using namespace testing_support;

namespace {

using Answer = std::function<QByteArray(const QByteArray& command)>;

// The bytes are captured by value, so a script step stays valid after the test data or temporary
// string it was built from has gone. The command is ignored, which suits steps whose answer does
// not depend on what the client sent.
Answer reply(QByteArray raw) {
    return [raw](const QByteArray&) {
        return raw;
    };
}

// One control connection. Every received command line is answered by the next step of
// the script; after the last step the fixture hangs up. It also ends when the client
// closes the connection.
class ControlFixture : public FakeControlPort {
public:
    // The script is copied into the responder together with its own position counter, so each
    // fixture starts at step 0. The step count goes to the base as well, because the responder
    // indexes the list without a bounds check and must not be called more often than there are
    // steps.
    explicit ControlFixture(const QList<Answer>& script)
        : FakeControlPort(
              [script, next = qsizetype{0}](const QByteArray& command) mutable {
                  return ControlAnswer{script[next++](command)};
              },
              int(script.size())) {}
};

// Tor's way of quoting a path in PROTOCOLINFO.
QByteArray c_escape(const QByteArray& raw) {
    // Three kinds of byte need escaping, tested in this order: the quote and backslash, the tab
    // with its named escape, and whatever else lies outside printable ASCII as octal. A path with
    // é becomes \303\251, since its UTF-8 bytes are C3 A9.
    QByteArray out;
    for (const char c : raw) {
        // Plain char may be signed. Without the conversion a byte such as 0xC3 would be negative,
        // and its octal form would not be the three digits wanted below.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 32 || u > 126) {
            // Padding to three digits keeps a digit that follows in the path from being read as
            // part of the escape. A newline is 12 in octal and is written as \012.
            out += '\\' + QByteArray::number(u, 8).rightJustified(3, '0');
        } else {
            out += c;
        }
    }
    return out;
}

// The authentication side of a Tor client: PROTOCOLINFO with the given methods, and the
// answers of whichever method the client ought to choose.
struct FakeTor {
    // Instead of a cookie size: no file, a folder or a FIFO in the cookie's place.
    static constexpr int NO_FILE = -1;
    static constexpr int NOT_A_FILE_DIR = -2;
    static constexpr int NOT_A_FILE_FIFO = -3;

    // The folder and the cookie in it are deleted along with this object, and the script's steps
    // capture a pointer to it. Declare the FakeTor before the ControlFixture that uses it, so that
    // it is destroyed last.
    QTemporaryDir dir;
    QString cookie_path;
    QByteArray cookie;
    // Comma-separated, as it appears in the AUTH line. Set it before calling auth_script(), which
    // copies it into the PROTOCOLINFO text and decides from it how many steps follow.
    QByteArray methods = "NULL";
    // Read when the challenge is answered, not when the script is built.
    bool wrong_server_hash = false;
    // A status line without its line end, such as "513 Invalid base16 client nonce". Empty means
    // the challenge is answered normally; auth_refusal works the same way for AUTHENTICATE.
    QByteArray challenge_refusal;
    QByteArray auth_refusal;
    // A fixed nonce leaves the cookie and the client's nonce as the only inputs to the hashes that
    // can vary.
    const QByteArray server_nonce = QByteArray(32, '\x5a');
    QByteArray client_nonce; // as the client sent it, once AUTHCHALLENGE came

    // A size of zero or more writes a cookie file of exactly that many bytes, so 31 and 33 give
    // files just off the valid length. A negative size selects one of the special cases, and
    // cookie then stays empty.
    explicit FakeTor(qsizetype cookie_size = 32, const QString& subdir = QStringLiteral("data")) {
        QDir(dir.path()).mkpath(subdir);
        cookie_path = dir.path() + "/" + subdir + "/control_auth_cookie";
        // The bytes run upwards from 0xA0, for 32 bytes up to 0xBF. They all differ and none is
        // printable ASCII, so a cookie that is cut, reordered or treated as text does not pass for
        // the right one.
        for (qsizetype i = 0; i < cookie_size; ++i) {
            cookie.append(static_cast<char>(0xA0 + i));
        }
        // The file object ends with this block, which flushes and closes it before a client can
        // come to read the cookie.
        if (cookie_size >= 0) {
            QFile f(cookie_path);
            f.open(QIODevice::WriteOnly);
            f.write(cookie);
        } else if (cookie_size == NOT_A_FILE_DIR) {
            // Makes a folder that bears the cookie's own name, so the path exists but cannot be
            // read as a file.
            QDir().mkpath(cookie_path);
        } else if (cookie_size == NOT_A_FILE_FIFO) {
            ::mkfifo(QFile::encodeName(cookie_path).constData(), 0600);
        }
    }

    // Picks the method a client ought to prefer, strongest first, whatever order Tor lists them
    // in: "COOKIE,SAFECOOKIE" gives SAFECOOKIE. An empty result means that none of the three is on
    // offer, as with HASHEDPASSWORD alone.
    QByteArray chosen() const {
        for (const char* m : {"SAFECOOKIE", "COOKIE", "NULL"}) {
            // Whole list entries are compared. A plain text search for COOKIE would also find it
            // inside SAFECOOKIE.
            if (methods.split(',').contains(m)) {
                return m;
            }
        }
        return {};
    }

    // Builds one step for each command expected during login: three for SAFECOOKIE, two for COOKIE
    // or NULL, and only the PROTOCOLINFO answer when no method is usable. A test may append steps
    // for the commands that follow login, or cut the list short to force a hang-up.
    QList<Answer> auth_script() {
        QList<Answer> script;
        // The cookie path is sent for every method, even NULL, where the client has no need of it.
        script << reply("250-PROTOCOLINFO 1\r\n250-AUTH METHODS=" + methods + " COOKIEFILE=\"" +
                        c_escape(QFile::encodeName(cookie_path)) +
                        "\"\r\n250-VERSION Tor=\"0.4.9.1\"\r\n250 OK\r\n");
        const QByteArray method = chosen();
        if (method == "SAFECOOKIE") {
            // Runs only once the command has arrived, because the server's proof covers the nonce
            // the client has just chosen.
            script << [this](const QByteArray& command) -> QByteArray {
                if (!challenge_refusal.isEmpty()) {
                    return challenge_refusal + "\r\n";
                }
                // "AUTHCHALLENGE SAFECOOKIE " is 13 + 1 + 10 + 1 = 25 characters long, so the rest
                // of the line is the nonce in hex.
                client_nonce = QByteArray::fromHex(command.mid(25));
                // Both directions hash the cookie, the client nonce and the server nonce in this
                // order. Only the label differs, so one side's proof cannot serve as the other's.
                QByteArray hash = hmac("Tor safe cookie authentication server-to-controller hash",
                                       cookie + client_nonce + server_nonce);
                if (wrong_server_hash) {
                    // Flipping one bit keeps the hash at its full length and in valid hex, so the
                    // client can reject it only by comparing it with its own value.
                    hash[0] = static_cast<char>(hash[0] ^ 1);
                }
                return "250 AUTHCHALLENGE SERVERHASH=" + hash.toHex().toUpper() +
                       " SERVERNONCE=" + server_nonce.toHex().toUpper() + "\r\n";
            };
        }
        if (!method.isEmpty()) {
            // The expected line is worked out at this point and not while the script is built,
            // since for SAFECOOKIE it depends on the client_nonce stored by the step before.
            script << [this](const QByteArray& command) -> QByteArray {
                if (!auth_refusal.isEmpty()) {
                    return auth_refusal + "\r\n";
                }
                return command == expected_authenticate()
                           ? QByteArray("250 OK\r\n")
                           : QByteArray("515 Authentication failed: wrong response\r\n");
            };
        }
        return script;
    }

    // Meaningful for SAFECOOKIE only after AUTHCHALLENGE has been answered, because client_nonce
    // is empty until then. COOKIE sends the cookie itself in hex, and NULL sends the bare command.
    QByteArray expected_authenticate() const {
        const QByteArray method = chosen();
        if (method == "SAFECOOKIE") {
            return "AUTHENTICATE " +
                   hmac("Tor safe cookie authentication controller-to-server hash",
                        cookie + client_nonce + server_nonce)
                       .toHex()
                       .toUpper();
        }
        if (method == "COOKIE") {
            return "AUTHENTICATE " + cookie.toHex().toUpper();
        }
        return "AUTHENTICATE";
    }
};

// Both ids have the 56 base32 characters of a v3 onion address. The first is the service under
// test, while the second supplies events about somebody else's service, which must be ignored.
const QByteArray SERVICE_ID = "zkyv6lggb3ijuwrqk3ucnbuqb5x5ebnb7nxh6lfjjpc3zhhwt6p5noqd";
const QByteArray OTHER_ID = "xbr4qyrehszb2dv5usjdwgtkrdcfkx4fsl3rhgbpkemrcfg3uloiylqd";

// "<status> <line>|<line>[<data>]|...", one reply as the reader gave it.
QString shown(const TorReply& reply) {
    // Latin-1 maps each byte to one character, so no byte is lost or merged in the comparison. The
    // brackets appear only when a data block exists, which keeps "nothing=[]", an empty block,
    // apart from "empty=", which has none.
    QStringList lines;
    for (const TorReplyLine& l : reply.lines) {
        lines << QString::fromLatin1(l.text + (l.data ? "[" + *l.data + "]" : QByteArray()));
    }
    return QString::number(reply.status) + " " + lines.join('|');
}

// Status 650 marks a message Tor sends unasked, as opposed to the answer to a command.
TorReply event_of(const QByteArray& line) {
    return TorReply{650, {TorReplyLine{line, std::nullopt}}};
}

} // namespace

// Qt Test runs each private slot as a test. Where a slot of the same name ending in _data exists,
// it fills a table first and the test then runs once per row. The cases build on each other from
// parsers to reader, live connection, login, onion service and worker thread, so the earliest
// failing group is usually the best place to start looking.
class TestTorControl : public QObject {
    Q_OBJECT

    QList<TorResult> reported_;

    // The publisher's two outcomes as they reach this thread, by a queued call as the
    // window gets them.
    QList<TorResult>& report_of(ServicePublisher& publisher) {
        // Empties the list left by an earlier row and hands back a reference that fills later.
        // Call it before start(), or an outcome could be emitted with nobody connected, and keep
        // to one publisher at a time because the list is shared.
        reported_.clear();
        // The queued connection runs the slot in this object's thread, and only while its event
        // loop is running. The list is therefore never touched by two threads and needs no lock,
        // but a test has to spin the loop to see anything arrive.
        connect(
            &publisher, &ServicePublisher::outcome, this,
            [this](const TorResult& connection, const TorResult& service) {
                // One outcome adds two entries: index 0 is the connection and index 1 the service.
                // The tests wait for size 2 for this reason.
                reported_ << connection << service;
            },
            Qt::QueuedConnection);
        return reported_;
    }

private slots:
    // --- Parsing of single reply lines ---

    void splits_reply_fields_data() {
        // Expected fields are written as key=value. A positional word has an empty key and so
        // shows up as "=UPLOADED".
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QStringList>("fields");
        QTest::newRow("positional and named")
            << QByteArray("HS_DESC UPLOADED abc REASON=UPLOAD_REJECTED")
            << QStringList{"=HS_DESC", "=UPLOADED", "=abc", "REASON=UPLOAD_REJECTED"};
        QTest::newRow("quoted with spaces") << QByteArray("METHODS=COOKIE COOKIEFILE=\"/a b/c\"")
                                            << QStringList{"METHODS=COOKIE", "COOKIEFILE=/a b/c"};
        // Covers each kind of escape in one value: \101 is octal 65, the letter A, \0 is a NUL
        // byte, and the unknown escape \x yields just the x.
        QTest::newRow("escapes") << QByteArray("X=\"q\\\"b\\\\n\\n\\t\\r\\101\\0z\\x\"")
                                 << QStringList{QStringLiteral("X=q\"b\\n\n\t\rA") + QChar(0) +
                                                "zx"};
        // An octal escape takes at most three digits: \377 is the byte 255, and the 7 behind it is
        // ordinary text.
        QTest::newRow("octal stops at 255")
            << QByteArray("X=\"\\3777\"") << QStringList{QString::fromLatin1("X=\xff") + "7"};
        // A bare "A=" and a quoted "B=\"\"" both give an empty value, and runs of spaces produce
        // no empty fields.
        QTest::newRow("empty value and extra spaces")
            << QByteArray("  A=  B=\"\"  ") << QStringList{"A=", "B="};
    }
    void splits_reply_fields() {
        QFETCH(QByteArray, text);
        QFETCH(QStringList, fields);
        QStringList got;
        for (const TorField& f : split_reply_fields(text)) {
            got << QString::fromLatin1(f.key + "=" + f.value);
        }
        QCOMPARE(got, fields);
    }

    void malformed_quoting_is_an_error_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("error");
        QTest::newRow("unterminated")
            << QByteArray("COOKIEFILE=\"/tmp/x") << "Tor sent an unterminated quoted string";
        // The text ends in a lone backslash with nothing left to escape, so reading past the end
        // is the mistake this row would expose.
        QTest::newRow("escape at end")
            << QByteArray("COOKIEFILE=\"/tmp/x\\") << "Tor sent an unterminated quoted string";
        QTest::newRow("text after quote")
            << QByteArray("A=\"x\"y") << "Tor sent a quoted string followed by other text";
    }
    void malformed_quoting_is_an_error() {
        QFETCH(QByteArray, text);
        QFETCH(QString, error);
        // error_of gives the message of the exception that was thrown, or an empty string if there
        // was none. Tables with an empty error column use that to expect success.
        QCOMPARE(error_of([&] { split_reply_fields(text); }), error);
    }

    void parses_protocolinfo_data() {
        QTest::addColumn<QByteArray>("auth");
        QTest::addColumn<QByteArray>("methods");
        QTest::addColumn<QString>("cookie_file");
        QTest::addColumn<QString>("error");
        QTest::newRow("cookie and safecookie")
            << QByteArray(
                   "AUTH METHODS=COOKIE,SAFECOOKIE COOKIEFILE=\"/var/lib/tor/control_auth_cookie\"")
            << QByteArray("COOKIE,SAFECOOKIE") << "/var/lib/tor/control_auth_cookie"
            << "";
        // The octal escapes are single bytes and have to be put together before decoding: \303\251
        // becomes C3 A9, which as UTF-8 is the one character é.
        QTest::newRow("escaped path")
            << QByteArray("AUTH METHODS=COOKIE COOKIEFILE=\"/a\\\"b\\\\c\\303\\251\"")
            << QByteArray("COOKIE") << QStringLiteral("/a\"b\\c\u00e9") << "";
        QTest::newRow("null") << QByteArray("AUTH METHODS=NULL") << QByteArray("NULL") << ""
                              << "";
        QTest::newRow("password") << QByteArray("AUTH METHODS=HASHEDPASSWORD")
                                  << QByteArray("HASHEDPASSWORD") << ""
                                  << "";
        QTest::newRow("no methods") << QByteArray("AUTH COOKIEFILE=\"/x\"") << QByteArray() << ""
                                    << "Tor's PROTOCOLINFO reply names no authentication methods";
        // The keyword has to match as a whole word, so a line starting with AUTHX does not count
        // as the AUTH line even though it names methods.
        QTest::newRow("no auth line") << QByteArray("AUTHX METHODS=NULL") << QByteArray() << ""
                                      << "Tor's PROTOCOLINFO reply has no AUTH line";
    }
    void parses_protocolinfo() {
        QFETCH(QByteArray, auth);
        QFETCH(QByteArray, methods);
        QFETCH(QString, cookie_file);
        QFETCH(QString, error);
        // The AUTH line sits between the opening line and the final OK, as in a real reply, so the
        // parser has to search for it.
        const TorReply r{250, {{"PROTOCOLINFO 1", {}}, {auth, {}}, {"OK", {}}}};
        TorAuthInfo info;
        QCOMPARE(error_of([&] { info = parse_protocolinfo(r); }), error);
        if (error.isEmpty()) {
            QCOMPARE(info.methods, methods.split(','));
            // A missing path and an empty one look alike here. The rows without COOKIEFILE
            // therefore expect an empty string.
            QCOMPARE(info.cookie_file.value_or(QString()), cookie_file);
        }
    }

    void parses_service_id_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("error");
        QTest::newRow("v3 id") << "ServiceID=" + SERVICE_ID << "";
        QTest::newRow("missing") << QByteArray("PrivateKey=ED25519-V3:abc")
                                 << "Tor's ADD_ONION reply has no ServiceID";
        // Sixteen characters, all from the base32 alphabet, so only the length can be the reason
        // for refusal.
        QTest::newRow("too short") << QByteArray("ServiceID=abcdefghijklmnop")
                                   << "Tor sent an invalid onion service id: abcdefghijklmnop";
        // Here the length is the correct 56 and only the last character is outside the alphabet.
        QTest::newRow("not base32")
            << "ServiceID=" + SERVICE_ID.left(55) + "/"
            << QString::fromLatin1("Tor sent an invalid onion service id: " + SERVICE_ID.left(55) +
                                   "/");
    }
    void parses_service_id() {
        QFETCH(QByteArray, line);
        QFETCH(QString, error);
        const TorReply r{250, {{line, {}}, {"OK", {}}}};
        QByteArray id;
        QCOMPARE(error_of([&] { id = parse_service_id(r); }), error);
        if (error.isEmpty()) {
            QCOMPARE(id, SERVICE_ID);
        }
    }

    void parses_hs_desc_events_data() {
        // When is_hs_desc is false the four columns after it are not compared and merely fill the
        // row.
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("is_hs_desc");
        QTest::addColumn<QByteArray>("action");
        QTest::addColumn<QByteArray>("address");
        QTest::addColumn<QByteArray>("hs_dir");
        QTest::addColumn<QByteArray>("reason");
        QTest::newRow("uploaded") << "HS_DESC UPLOADED " + SERVICE_ID + " UNKNOWN $AB12~relay1"
                                  << true << QByteArray("UPLOADED") << SERVICE_ID
                                  << QByteArray("$AB12~relay1") << QByteArray();
        // The words after the directory, a descriptor id and an index, must not end up in the
        // fields or disturb them.
        QTest::newRow("upload with index")
            << "HS_DESC UPLOAD " + SERVICE_ID + " UNKNOWN $AB12 Zm9vYmFy HSDIR_INDEX=00FF" << true
            << QByteArray("UPLOAD") << SERVICE_ID << QByteArray("$AB12") << QByteArray();
        QTest::newRow("failed") << "HS_DESC FAILED " + SERVICE_ID +
                                       " UNKNOWN $CD34 REASON=UPLOAD_REJECTED"
                                << true << QByteArray("FAILED") << SERVICE_ID << QByteArray("$CD34")
                                << QByteArray("UPLOAD_REJECTED");
        QTest::newRow("other event")
            << QByteArray("STATUS_CLIENT NOTICE CIRCUIT_ESTABLISHED") << false << QByteArray()
            << QByteArray() << QByteArray() << QByteArray();
        QTest::newRow("too short") << QByteArray("HS_DESC UPLOADED") << false << QByteArray()
                                   << QByteArray() << QByteArray() << QByteArray();
        // Broken quoting in an event counts as "not an HS_DESC event" and must not throw, unlike
        // in split_reply_fields, which reports it as an error.
        QTest::newRow("bad quoting") << QByteArray("HS_DESC UPLOADED \"x") << false << QByteArray()
                                     << QByteArray() << QByteArray() << QByteArray();
    }
    void parses_hs_desc_events() {
        QFETCH(QByteArray, line);
        QFETCH(bool, is_hs_desc);
        const std::optional<TorHsDescEvent> hs = parse_hs_desc_event(event_of(line));
        QCOMPARE(hs.has_value(), is_hs_desc);
        if (hs) {
            // QTEST looks up the expected value in the named column by itself, so these columns
            // need no QFETCH.
            QTEST(hs->action, "action");
            QTEST(hs->address, "address");
            QTEST(hs->hs_dir, "hs_dir");
            QTEST(hs->reason, "reason");
        }
        // The same text as a command reply is no event.
        QVERIFY(!parse_hs_desc_event(TorReply{250, {{line, {}}}}));
    }

    // --- The reply reader, fed bytes ---

    void reader_cuts_replies_data() {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QStringList>("replies"); // in the order their end lines came
        QTest::addColumn<QString>("error");
        // The limit counts the status code and separator but not the line end. "250 " takes 4
        // bytes, leaving 65532 for the text, and the line is exactly 65536 bytes long.
        const QByteArray longest = "250 " + QByteArray(TorReplyReader::MAX_LINE - 4, 'A');
        QTest::newRow("one line") << QByteArray("250 OK\r\n") << QStringList{"250 OK"} << "";
        // CRLF and a bare LF may both end a line, even within one reply.
        QTest::newRow("several lines, bare LF")
            << QByteArray("250-version=0.4.9.1\r\n250-a=b\n250 OK\r\n")
            << QStringList{"250 version=0.4.9.1|a=b|OK"} << "";
        // Inside a block a line holding only a dot ends it, and a leading dot that belongs to the
        // text is sent doubled. Hence "..starts" comes out as ".starts". The lines are joined by
        // LF with none after the last, and an empty line in the middle survives.
        QTest::newRow("data blocks")
            << QByteArray("250+config-text=\r\nSocksPort 9150\r\n..starts with a dot\r\n\r\n"
                          "last\r\n.\r\n250-empty=\r\n250+nothing=\r\n.\r\n250 OK\r\n")
            << QStringList{"250 config-text=[SocksPort 9150\n.starts with a dot\n\nlast]|empty=|"
                           "nothing=[]|OK"}
            << "";
        // An event and a reply may be under construction at the same time, so the reader has to
        // keep their lines apart. The event comes out first because its end line, "650 OK",
        // arrives before "250 OK".
        QTest::newRow("event around reply lines")
            << QByteArray("650+NS\r\nr relay1\r\n.\r\n250-x\r\n650 OK\r\n250 OK\r\n650 CIRC 1\r\n")
            << QStringList{"650 NS[r relay1]|OK", "250 x|OK", "650 CIRC 1"} << "";
        // Only the finished 551 reply comes out. "250-a" announces more lines and "250 O" has no
        // line end yet, so neither is an error or a result.
        QTest::newRow("partial reply waits")
            << QByteArray("551 Failed\r\n250-a\r\n250 O") << QStringList{"551 Failed"} << "";
        QTest::newRow("longest line") << longest + "\r\n"
                                      << QStringList{"250 " + QString(65532, 'A')} << "";
        // With the CR there are 65537 bytes waiting, one over the limit. The CR may still turn out
        // to be part of the line end, so it must not be counted as text yet.
        QTest::newRow("longest line, end still to come") << longest + "\r" << QStringList{} << "";
        QTest::newRow("overlong line")
            << longest + "A\n"
            << QStringList{} << "Tor sent a control line longer than 65536 bytes";
        // The limit has to work without a line end in sight, or a peer that never sends one could
        // make the buffer grow without bound.
        QTest::newRow("overlong line without end")
            << longest + "AA" << QStringList{} << "Tor sent a control line longer than 65536 bytes";
        // Replies completed ahead of the broken line are still handed out, even when all the bytes
        // came in a single push. The error follows once they have been taken.
        QTest::newRow("replies before the error")
            << QByteArray("250 OK\r\n2x0 OK\r\n") << QStringList{"250 OK"}
            << "Tor sent a malformed control line: 2x0 OK";
        QTest::newRow("too short")
            << QByteArray("25\r\n") << QStringList{} << "Tor sent a malformed control line: 25";
        QTest::newRow("bad separator") << QByteArray("250*OK\r\n") << QStringList{}
                                       << "Tor sent a malformed control line: 250*OK";
        // The escape character is replaced so that the message cannot steer a terminal, and the
        // quoted line is cut at 300 characters: 1 replacement, 3 for "[2J" and 296 of the x's,
        // then the ellipsis.
        QTest::newRow("bad line shown safely and short")
            << "\x1b[2J" + QByteArray(400, 'x') + "\r\n"
            << QStringList{}
            << QStringLiteral("Tor sent a malformed control line: \ufffd[2J") + QString(296, 'x') +
                   QStringLiteral("…");
        QTest::newRow("mixed codes") << QByteArray("250-a\r\n251 b\r\n") << QStringList{}
                                     << "Tor mixed status codes 250 and 251 in one reply";
        // Twenty lines of 60000 bytes make about 1.2 million, over the limit of 1048576 for a
        // whole reply. Each line is below 65536, so the line limit cannot be what fires.
        QByteArray big;
        for (int i = 0; i < 20; ++i) {
            big += "250-" + QByteArray(60000, 'x') + "\r\n";
        }
        QTest::newRow("reply too large")
            << big << QStringList{} << "Tor sent a reply larger than 1048576 bytes";
        // The same amount inside one data block, which has to count towards the size of the reply
        // although it belongs to a single line.
        QByteArray big_data = "650+x=\r\n";
        for (int i = 0; i < 20; ++i) {
            big_data += QByteArray(60000, 'x') + "\r\n";
        }
        QTest::newRow("data block too large")
            << big_data << QStringList{} << "Tor sent a reply larger than 1048576 bytes";
    }
    void reader_cuts_replies() {
        QFETCH(QByteArray, raw);
        QFETCH(QStringList, replies);
        QFETCH(QString, error);
        // However the bytes are cut, the same replies and the same error come out.
        for (const qsizetype piece : {qsizetype(1), qsizetype(7), raw.size()}) {
            TorReplyReader reader;
            QStringList got;
            // The first exception leaves both loops, so got holds exactly the replies that came
            // out ahead of the error.
            const QString failure = error_of([&] {
                for (qsizetype at = 0; at < raw.size(); at += piece) {
                    reader.push(QByteArrayView(raw).sliced(at, std::min(piece, raw.size() - at)));
                    // A single push can complete several replies, so the reader is emptied before
                    // more bytes go in.
                    while (const std::optional<TorReply> r = reader.pop()) {
                        got << shown(*r);
                    }
                }
            });
            QCOMPARE(got, replies);
            QCOMPARE(failure, error);
            if (!error.isEmpty()) {
                // The rest of a broken stream means nothing.
                reader.push("250 OK\r\n");
                // The error sticks: good bytes pushed afterwards do not revive the reader, and
                // pop() repeats the same message.
                QCOMPARE(error_of([&] { reader.pop(); }), error);
                // clear() drops the error along with the leftover bytes, which makes the reader
                // fit for a new connection.
                reader.clear();
                reader.push("250 OK\r\n");
                QCOMPARE(shown(reader.pop().value_or(TorReply{})), QStringLiteral("250 OK"));
            }
        }
    }

    // --- Reply framing on a live connection ---

    void reads_replies_and_events_data() {
        // The lines of one event are joined by a bar in the events column, so each entry in the
        // list stands for one event.
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QStringList>("events");
        QTest::newRow("one line") << QByteArray("250 OK\r\n") << 250 << QStringList{"OK"}
                                  << QStringList{};
        QTest::newRow("error") << QByteArray("552 Unrecognized key \"x\"\r\n") << 552
                               << QStringList{"Unrecognized key \"x\""} << QStringList{};
        QTest::newRow("several lines")
            << QByteArray("250-version=0.4.9.1\r\n250-a=b\r\n250 OK\r\n") << 250
            << QStringList{"version=0.4.9.1", "a=b", "OK"} << QStringList{};
        QTest::newRow("bare LF") << QByteArray("250-x\n250 OK\n") << 250 << QStringList{"x", "OK"}
                                 << QStringList{};
        QTest::newRow("events before and between reply lines")
            << QByteArray("650 CIRC 1 LAUNCHED\r\n250-x\r\n650 CIRC 2 LAUNCHED\r\n250 OK\r\n")
            << 250 << QStringList{"x", "OK"} << QStringList{"CIRC 1 LAUNCHED", "CIRC 2 LAUNCHED"};
        QTest::newRow("multi-line event around reply lines")
            << QByteArray("650-NETWORK_LIVENESS UP\r\n250-x\r\n650 MORE\r\n250 OK\r\n") << 250
            << QStringList{"x", "OK"} << QStringList{"NETWORK_LIVENESS UP|MORE"};
        QTest::newRow("event after the reply")
            << QByteArray("250 OK\r\n650 HS_DESC UPLOADED x UNKNOWN $A\r\n") << 250
            << QStringList{"OK"} << QStringList{"HS_DESC UPLOADED x UNKNOWN $A"};
    }
    void reads_replies_and_events() {
        QFETCH(QByteArray, raw);
        QFETCH(QStringList, events);
        // The second step answers the follow-up command below. It also keeps the fixture from
        // hanging up while the events are being read.
        ControlFixture tor({reply(raw), reply("250 OK\r\n")});
        TorControlConnection conn;
        conn.connect(QStringLiteral("127.0.0.1"), tor.port());
        // Events that arrive ahead of the reply or between its lines must not be returned here.
        // They are kept, in order, for next_event().
        const TorReply r = conn.command("GETINFO version");
        QTEST(r.status, "status");
        QStringList lines;
        for (const TorReplyLine& l : r.lines) {
            lines << QString::fromLatin1(l.text);
            QVERIFY(!l.data);
        }
        QTEST(lines, "lines");
        for (const QString& expected : events) {
            const TorReply e = conn.next_event();
            QCOMPARE(e.status, 650);
            QStringList texts;
            for (const TorReplyLine& l : e.lines) {
                texts << QString::fromLatin1(l.text);
            }
            QCOMPARE(texts.join('|'), expected);
        }
        // Replies stay in step with their commands.
        QCOMPARE(conn.command("GETINFO next").summary(), QStringLiteral("250 OK"));
        conn.close();
        QCOMPARE(tor.commands(), (QList<QByteArray>{"GETINFO version", "GETINFO next"}));
    }

    void reads_data_blocks() {
        // The event in front has a data block of its own, so the connection must sort whole blocks
        // as well as single lines between the event and the reply.
        ControlFixture tor(
            {reply("650+NS\r\nr relay1 AAAA\r\n.\r\n650 OK\r\n"
                   "250+config-text=\r\nSocksPort 9150\r\n..starts with a dot\r\n"
                   "\r\nlast\r\n.\r\n250-empty=\r\n250+nothing=\r\n.\r\n250 OK\r\n")});
        TorControlConnection conn;
        conn.connect(QStringLiteral("127.0.0.1"), tor.port());
        const TorReply r = conn.command("GETINFO config-text");
        QCOMPARE(r.status, 250);
        QCOMPARE(r.lines.size(), 4);
        QCOMPARE(r.lines[0].text, QByteArray("config-text="));
        QCOMPARE(r.lines[0].data.value_or("-"),
                 QByteArray("SocksPort 9150\n.starts with a dot\n\nlast"));
        QCOMPARE(r.lines[1].text, QByteArray("empty="));
        QVERIFY(!r.lines[1].data);
        QCOMPARE(r.lines[2].data.value_or("-"), QByteArray());
        QCOMPARE(r.lines[3].text, QByteArray("OK"));
        const TorReply e = conn.next_event();
        QCOMPARE(e.lines.size(), 2);
        QCOMPARE(e.lines[0].text, QByteArray("NS"));
        QCOMPARE(e.lines[0].data.value_or("-"), QByteArray("r relay1 AAAA"));
    }

    void waits_for_own_upload() {
        // Only the upload of this service ends the wait: not its other reports, not a
        // failed attempt, not another service's upload, not a reply out of turn.
        const QList<QByteArray> before{
            "HS_DESC CREATED " + SERVICE_ID + " UNKNOWN UNKNOWN descid",
            "HS_DESC UPLOAD " + SERVICE_ID + " UNKNOWN $AA~relay1 descid HSDIR_INDEX=01",
            "HS_DESC FAILED " + SERVICE_ID + " UNKNOWN $AA~relay1 REASON=UPLOAD_REJECTED",
            "HS_DESC UPLOADED " + OTHER_ID + " UNKNOWN $BB~relay2",
            "HS_DESC UPLOADED UNKNOWN UNKNOWN $BB~relay2",
            "HS_DESC_CONTENT " + SERVICE_ID + " descid $BB~relay2",
            "STATUS_CLIENT NOTICE CIRCUIT_ESTABLISHED",
        };
        // Everything is sent in answer to the one command, with the wanted upload behind all the
        // lines that must not end the wait.
        QByteArray raw = "250 OK\r\n";
        for (const QByteArray& e : before) {
            raw += "650 " + e + "\r\n";
        }
        // The second "250 OK" answers no command. The wait has to step over it and go on to the
        // upload that follows.
        raw += "250 OK\r\n650 HS_DESC UPLOADED " + SERVICE_ID + " UNKNOWN $CC~relay3\r\n";
        // A marker behind the upload: if the wait read too far, this event would be missing
        // afterwards.
        raw += "650 CIRC 99 BUILT\r\n";
        ControlFixture tor({reply(raw)});
        TorControlConnection conn;
        conn.connect(QStringLiteral("127.0.0.1"), tor.port());
        QVERIFY(conn.command("SETEVENTS HS_DESC").is_ok());
        wait_for_descriptor_upload(conn, SERVICE_ID);
        // The wait took the events up to the upload and no further.
        QCOMPARE(conn.next_event().lines.first().text, QByteArray("CIRC 99 BUILT"));
        // Once Tor has hung up, the wait ends with an error instead of lasting forever.
        QCOMPARE(error_of([&] { wait_for_descriptor_upload(conn, SERVICE_ID); }),
                 QStringLiteral("Tor closed the control connection"));
    }

    void upload_wait_ends_at_the_deadline() {
        // Events, but never the upload; the connection stays in step afterwards.
        const QByteArray raw = "250 OK\r\n650 HS_DESC UPLOAD " + SERVICE_ID +
                               " UNKNOWN $AA~relay1 descid HSDIR_INDEX=01\r\n650 CIRC 1 BUILT\r\n";
        // The unused second step matters during the wait. With a single step the fixture would
        // hang up, and the wait would end with an error and not at its deadline.
        ControlFixture tor({reply(raw), reply("250 OK\r\n")});
        TorControlConnection conn;
        conn.connect(QStringLiteral("127.0.0.1"), tor.port());
        QVERIFY(conn.command("SETEVENTS HS_DESC").is_ok());
        // With a deadline, running out of time is reported as false and not as an exception, and
        // the connection stays open.
        QVERIFY(!wait_for_descriptor_upload(
            conn, SERVICE_ID, std::chrono::steady_clock::now() + std::chrono::milliseconds(300)));
        QVERIFY(conn.is_open());
        // A deadline of now asks for an event without waiting. Getting none shows that the wait
        // consumed the CIRC event as well as the upload attempt.
        QVERIFY(!conn.next_event(std::chrono::steady_clock::now()));
        QCOMPARE(conn.command("GETINFO x").summary(), QStringLiteral("250 OK"));
    }

    void broken_replies_are_errors_data() {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QString>("error");
        QTest::newRow("overlong line") << "250 " + QByteArray(70000, 'A') + "\r\n"
                                       << "Tor sent a control line longer than 65536 bytes";
        QTest::newRow("overlong line without end")
            << QByteArray(200000, 'A') << "Tor sent a control line longer than 65536 bytes";
        QTest::newRow("too short")
            << QByteArray("25\r\n") << "Tor sent a malformed control line: 25";
        QTest::newRow("bad separator")
            << QByteArray("250*OK\r\n") << "Tor sent a malformed control line: 250*OK";
        QTest::newRow("no code") << QByteArray("2x0 OK\r\n")
                                 << "Tor sent a malformed control line: 2x0 OK";
        QTest::newRow("control characters shown safely")
            << QByteArray("\x1b[2J\r\n")
            << QStringLiteral("Tor sent a malformed control line: \ufffd[2J");
        QTest::newRow("mixed codes") << QByteArray("250-a\r\n251 b\r\n")
                                     << "Tor mixed status codes 250 and 251 in one reply";
        // As in the reader's table, about 1.2 million bytes in lines that are each short enough,
        // so that only the limit on the whole reply is crossed.
        QByteArray big;
        for (int i = 0; i < 20; ++i) {
            big += "250-" + QByteArray(60000, 'x') + "\r\n";
        }
        QTest::newRow("reply too large") << big << "Tor sent a reply larger than 1048576 bytes";
        QByteArray big_data = "250+x=\r\n";
        for (int i = 0; i < 20; ++i) {
            big_data += QByteArray(60000, 'x') + "\r\n";
        }
        QTest::newRow("data block too large")
            << big_data << "Tor sent a reply larger than 1048576 bytes";
        // 1100 events exceed the 1024 that may pile up while a command waits for its answer.
        // Without that cap, a stream of events would keep the command waiting and the memory
        // growing.
        QByteArray flood;
        for (int i = 0; i < 1100; ++i) {
            flood += "650 CIRC " + QByteArray::number(i) + " LAUNCHED\r\n";
        }
        QTest::newRow("events without end")
            << flood << "Tor sent more than 1024 events without answering";
        // The fixture hangs up after its only step, so this row and the two below leave the client
        // with an unfinished reply, data block or line.
        QTest::newRow("hang-up mid-reply")
            << QByteArray("250-a\r\n") << "Tor closed the control connection";
        QTest::newRow("hang-up in data block")
            << QByteArray("250+a=\r\nline\r\n") << "Tor closed the control connection";
        QTest::newRow("hang-up mid-line")
            << QByteArray("250 O") << "Tor closed the control connection";
    }
    void broken_replies_are_errors() {
        QFETCH(QByteArray, raw);
        QFETCH(QString, error);
        ControlFixture tor({reply(raw)});
        TorControlConnection conn;
        conn.connect(QStringLiteral("127.0.0.1"), tor.port());
        QCOMPARE(error_of([&] { conn.command("GETINFO version"); }), error);
        // After a broken reply there is no telling where the next one starts, so the connection is
        // closed instead of being used further.
        QVERIFY(!conn.is_open());
        QCOMPARE(error_of([&] { conn.command("GETINFO version"); }),
                 QStringLiteral("Not connected to the Tor control port"));
        QCOMPARE(error_of([&] { conn.next_event(); }),
                 QStringLiteral("Not connected to the Tor control port"));
        // The second command failed before anything was sent, so the fixture has seen just the
        // first.
        QCOMPARE(tor.commands(), QList<QByteArray>{"GETINFO version"});
    }

    void reply_time_limit() {
        // The second step is never reached: the fixture keeps the connection open, silent.
        ControlFixture tor({reply(""), reply("")});
        // The short limit applies to the wait for a reply and keeps this test from lasting as long
        // as the default would.
        TorControlConnection conn(std::chrono::milliseconds(200));
        conn.connect(QStringLiteral("127.0.0.1"), tor.port());
        QCOMPARE(error_of([&] { conn.command("GETINFO version"); }),
                 QStringLiteral("Tor did not answer on the control port in time"));
        // A late answer would be taken for the reply to the next command, so running out of time
        // also closes the connection.
        QVERIFY(!conn.is_open());
        QCOMPARE(tor.commands(), QList<QByteArray>{"GETINFO version"});
    }

    void command_is_one_line() {
        ControlFixture tor({reply("250 OK\r\n")});
        TorControlConnection conn;
        conn.connect(QStringLiteral("127.0.0.1"), tor.port());
        // The text behind a line break would reach Tor as a command of its own, and its extra
        // reply would put later answers out of step. Both CRLF and a bare LF are refused.
        for (const char* bad : {"GETINFO a\r\nSIGNAL SHUTDOWN", "GETINFO a\nSIGNAL HALT"}) {
            QCOMPARE(error_of([&] { conn.command(bad); }),
                     QStringLiteral("A control command must be a single line"));
        }
        // The refusal comes before anything is sent, so the connection is still usable and the
        // single scripted reply is still there for this command.
        QCOMPARE(conn.command("GETINFO a").summary(), QStringLiteral("250 OK"));
        QCOMPARE(tor.commands(), QList<QByteArray>{"GETINFO a"});
    }

    // --- Authentication ---

    void authenticates_data() {
        QTest::addColumn<QByteArray>("methods");
        QTest::addColumn<QString>("cookie_dir");
        // The weaker method is listed first, so a client that simply took the first entry would
        // fail this row.
        QTest::newRow("safecookie preferred") << QByteArray("COOKIE,SAFECOOKIE") << "data";
        QTest::newRow("safecookie only") << QByteArray("SAFECOOKIE") << "data";
        // The folder name contains a quote, a backslash, a tab and a non-ASCII letter, which takes
        // the path through each branch of c_escape and back through the client's decoding.
        QTest::newRow("cookie, escaped path")
            << QByteArray("COOKIE") << QStringLiteral("qu\"ote\\back\tslash \u00e9");
        QTest::newRow("cookie or password") << QByteArray("HASHEDPASSWORD,COOKIE") << "data";
        QTest::newRow("null") << QByteArray("NULL") << "data";
    }
    void authenticates() {
        QFETCH(QByteArray, methods);
        QFETCH(QString, cookie_dir);
        // The order counts here: the methods are set before auth_script() reads them, and fake is
        // declared before the fixture whose steps point back to it.
        FakeTor fake(32, cookie_dir);
        fake.methods = methods;
        ControlFixture tor(fake.auth_script());
        TorHiddenService service(QStringLiteral("127.0.0.1"), tor.port());
        QCOMPARE(service.connect_to_tor(), TorResult(true, QStringLiteral("Connected to Tor")));
        QVERIFY(service.is_connected());
        service.disconnect();
        QVERIFY(!service.is_connected());

        const QList<QByteArray> commands = tor.commands();
        QList<QByteArray> expected{"PROTOCOLINFO 1"};
        // The nonce is different in each run, so the challenge line is checked for its form, 64
        // hex digits for 32 bytes, and then taken over into the expected list.
        if (fake.chosen() == "SAFECOOKIE") {
            QCOMPARE(commands.size(), 3);
            QVERIFY(QRegularExpression("^AUTHCHALLENGE SAFECOOKIE [0-9A-F]{64}$")
                        .match(QString::fromLatin1(commands[1]))
                        .hasMatch());
            expected << commands[1];
        }
        // Built from the nonce the fake has recorded, so for SAFECOOKIE the hash is computed again
        // independently of the client.
        expected << fake.expected_authenticate();
        QCOMPARE(commands, expected);
    }

    void client_nonces_differ() {
        QByteArray nonces[2];
        for (QByteArray& nonce : nonces) {
            FakeTor fake;
            fake.methods = "SAFECOOKIE";
            ControlFixture tor(fake.auth_script());
            TorHiddenService service(QStringLiteral("127.0.0.1"), tor.port());
            QVERIFY(service.connect_to_tor().first);
            service.disconnect();
            tor.commands();
            // Copied out because the fake ends with this pass of the loop.
            nonce = fake.client_nonce;
        }
        // Checking the length first rules out that an empty or shortened nonce goes unnoticed
        // behind the inequality below.
        QCOMPARE(nonces[0].size(), 32);
        QVERIFY(nonces[0] != nonces[1]);
    }

    void authentication_failures_data() {
        QTest::addColumn<QByteArray>("methods");
        QTest::addColumn<int>("cookie_size");
        QTest::addColumn<bool>("wrong_server_hash");
        QTest::addColumn<QByteArray>("challenge_refusal");
        QTest::addColumn<QByteArray>("auth_refusal");
        QTest::addColumn<int>("steps");     // scripted answers before the hang-up; -1 all
        QTest::addColumn<QString>("error"); // %1: the cookie file
        // The number of commands shows how far the client went before giving up: 1 means it
        // stopped after PROTOCOLINFO, 2 after the next command, and 3 is the full SAFECOOKIE
        // exchange.
        QTest::addColumn<int>("commands");
        QTest::newRow("password only")
            << QByteArray("HASHEDPASSWORD") << 32 << false << QByteArray() << QByteArray() << -1
            << "Tor control port requires a password" << 1;
        QTest::newRow("unknown methods")
            << QByteArray("FUTURE") << 32 << false << QByteArray() << QByteArray() << -1
            << "Tor control port offers no supported authentication method" << 1;
        // Two commands mean that AUTHENTICATE was never sent. The client must not answer a server
        // that could not prove it knows the cookie.
        QTest::newRow("wrong server hash")
            << QByteArray("COOKIE,SAFECOOKIE") << 32 << true << QByteArray() << QByteArray() << -1
            << "Tor control port failed the SAFECOOKIE check: its server hash does not match "
               "the cookie"
            << 2;
        QTest::newRow("challenge refused")
            << QByteArray("SAFECOOKIE") << 32 << false
            << QByteArray("513 Invalid base16 client nonce") << QByteArray() << -1
            << "Tor refused AUTHCHALLENGE: 513 Invalid base16 client nonce" << 2;
        // The values are valid hex but decode to one byte each where 32 are needed, so the length
        // must be checked as well as the syntax.
        QTest::newRow("malformed challenge")
            << QByteArray("SAFECOOKIE") << 32 << false
            << QByteArray("250 AUTHCHALLENGE SERVERHASH=00 SERVERNONCE=00") << QByteArray() << -1
            << "Tor sent a malformed AUTHCHALLENGE reply" << 2;
        QTest::newRow("514 at authenticate")
            << QByteArray("NULL") << 32 << false << QByteArray()
            << QByteArray("514 Authentication required.") << -1
            << "Tor refused authentication: 514 Authentication required." << 2;
        QTest::newRow("515 at authenticate")
            << QByteArray("COOKIE") << 32 << false << QByteArray()
            << QByteArray("515 Authentication failed: Authentication cookie did not match "
                          "expected value.")
            << -1
            << "Tor refused authentication: 515 Authentication failed: Authentication cookie "
               "did not match expected value."
            << 2;
        QTest::newRow("515 after safecookie")
            << QByteArray("SAFECOOKIE") << 32 << false << QByteArray()
            << QByteArray("515 Authentication failed: Safe cookie response did not match "
                          "expected value.")
            << -1
            << "Tor refused authentication: 515 Authentication failed: Safe cookie response did "
               "not match expected value."
            << 3;
        QTest::newRow("cookie file missing")
            << QByteArray("COOKIE,SAFECOOKIE") << FakeTor::NO_FILE << false << QByteArray()
            << QByteArray() << -1
            << "Cannot read the Tor authentication cookie %1: No such file or directory" << 1;
        QTest::newRow("cookie is a folder")
            << QByteArray("COOKIE,SAFECOOKIE") << FakeTor::NOT_A_FILE_DIR << false << QByteArray()
            << QByteArray() << -1 << "The Tor authentication cookie %1 is not a regular file" << 1;
        // Opening a FIFO for reading normally blocks until somebody writes to it. This row would
        // hang, not fail, if the client opened the path in the ordinary way before finding out
        // what it is.
        QTest::newRow("cookie is a FIFO")
            << QByteArray("COOKIE") << FakeTor::NOT_A_FILE_FIFO << false << QByteArray()
            << QByteArray() << -1 << "The Tor authentication cookie %1 is not a regular file" << 1;
        // One byte short here and one byte over in the next row, to pin the length at exactly 32
        // from both sides.
        QTest::newRow("cookie too short")
            << QByteArray("COOKIE") << 31 << false << QByteArray() << QByteArray() << -1
            << "The Tor authentication cookie %1 is not 32 bytes long" << 1;
        QTest::newRow("cookie too long")
            << QByteArray("SAFECOOKIE") << 33 << false << QByteArray() << QByteArray() << -1
            << "The Tor authentication cookie %1 is not 32 bytes long" << 1;
        QTest::newRow("hang-up after protocolinfo")
            << QByteArray("NULL") << 32 << false << QByteArray() << QByteArray() << 1
            << "Tor closed the control connection" << 1;
        // With an empty script the fixture hangs up without reading a command, which is why none
        // is recorded.
        QTest::newRow("no answer at all")
            << QByteArray("NULL") << 32 << false << QByteArray() << QByteArray() << 0
            << "Tor closed the control connection" << 0;
    }
    void authentication_failures() {
        QFETCH(QByteArray, methods);
        QFETCH(int, cookie_size);
        QFETCH(int, steps);
        QFETCH(QString, error);
        FakeTor fake(cookie_size);
        fake.methods = methods;
        QFETCH(bool, wrong_server_hash);
        QFETCH(QByteArray, challenge_refusal);
        QFETCH(QByteArray, auth_refusal);
        fake.wrong_server_hash = wrong_server_hash;
        fake.challenge_refusal = challenge_refusal;
        fake.auth_refusal = auth_refusal;
        QList<Answer> script = fake.auth_script();
        // Cutting the script makes the fixture hang up early: with 1 only PROTOCOLINFO is
        // answered, with 0 nothing is.
        if (steps >= 0) {
            script = script.first(steps);
        }
        ControlFixture tor(script);
        TorHiddenService service(QStringLiteral("127.0.0.1"), tor.port());
        // The path lies in a temporary folder and is known only at run time, so the table holds a
        // %1 in its place. Rows without one are left alone, because arg() would warn about the
        // missing marker.
        if (error.contains("%1")) {
            error = error.arg(fake.cookie_path);
        }
        QCOMPARE(service.connect_to_tor(), TorResult(false, error));
        QVERIFY(!service.is_connected());
        // After a failed login these calls must be harmless. The command count checked below also
        // proves that none of them sent anything.
        QCOMPARE(service.create_hidden_service(8000),
                 TorResult(false, QStringLiteral("Not connected to Tor")));
        service.remove_hidden_service();
        service.disconnect();
        QTEST(int(tor.commands().size()), "commands");
    }

    void control_port_closed() {
        // Nothing listens on this port, so the attempt is refused at once and no fixture is
        // needed.
        const quint16 port = free_port();
        TorHiddenService service(QStringLiteral("127.0.0.1"), port);
        QCOMPARE(service.connect_to_tor(),
                 TorResult(false, QStringLiteral("Cannot reach the Tor control port at "
                                                 "127.0.0.1:%1: Connection refused")
                                      .arg(port)));
        QVERIFY(!service.is_connected());
        service.disconnect();
    }

    // --- The onion service ---

    void not_connected() {
        // None of these calls is preceded by connect_to_tor(), so each has to cope with a service
        // that never had a connection, including removal and a second look at the address.
        TorHiddenService service(QStringLiteral("127.0.0.1"), free_port());
        QVERIFY(!service.is_connected());
        QCOMPARE(service.create_hidden_service(8000),
                 TorResult(false, QStringLiteral("Not connected to Tor")));
        QCOMPARE(service.get_onion_address(), std::nullopt);
        service.remove_hidden_service();
        service.disconnect();
        QCOMPARE(service.get_onion_address(), std::nullopt);
    }

    void publishes_and_removes_data() {
        // Whether Tor accepts the removal, refuses it or has gone away, the address must be
        // forgotten locally in all three cases.
        QTest::addColumn<QByteArray>("del_reply"); // empty: the fixture hangs up instead
        QTest::newRow("removal accepted") << QByteArray("250 OK\r\n");
        QTest::newRow("removal refused") << QByteArray("552 Unknown Onion Service id\r\n");
        QTest::newRow("connection gone at removal") << QByteArray();
    }
    void publishes_and_removes() {
        QFETCH(QByteArray, del_reply);
        FakeTor fake;
        QList<Answer> script = fake.auth_script();
        script << reply("650 STATUS_CLIENT NOTICE CIRCUIT_ESTABLISHED\r\n250 OK\r\n")
               // Events interleave with the reply, and the wanted upload comes only after
               // reports for another service, other actions and a failed attempt.
               << reply("250-ServiceID=" + SERVICE_ID + "\r\n650 HS_DESC CREATED " + SERVICE_ID +
                        " UNKNOWN UNKNOWN descid\r\n250-PrivateKey=ED25519-V3:c2VjcmV0\r\n"
                        "250 OK\r\n650 HS_DESC UPLOAD " +
                        SERVICE_ID + " UNKNOWN $AA~relay1 descid HSDIR_INDEX=01\r\n" +
                        "650 HS_DESC UPLOADED " + OTHER_ID + " UNKNOWN $BB~relay2\r\n" +
                        "650 HS_DESC FAILED " + SERVICE_ID +
                        " UNKNOWN $CC~relay3 REASON=UPLOAD_REJECTED\r\n"
                        "650-STATUS_GENERAL NOTICE X\r\n650 Y\r\n"
                        "650 CIRC 7 BUILT\r\n"
                        "650 HS_DESC UPLOADED " +
                        SERVICE_ID + " UNKNOWN $DD~relay4\r\n")
               << reply("250 OK\r\n");
        // Without this step the fixture hangs up after answering the bare SETEVENTS, so the
        // removal finds the connection gone.
        if (!del_reply.isEmpty()) {
            script << reply(del_reply);
        }
        ControlFixture tor(script);
        TorHiddenService service(QStringLiteral("127.0.0.1"), tor.port());
        QVERIFY(service.connect_to_tor().first);
        const QString address = QString::fromLatin1(SERVICE_ID) + ".onion";
        // Success is reported only once the descriptor upload has been seen, and the message is
        // then the full address: the id plus ".onion".
        QCOMPARE(service.create_hidden_service(8000), TorResult(true, address));
        QCOMPARE(service.get_onion_address(), std::optional<QString>(address));
        QVERIFY(service.is_connected());
        service.remove_hidden_service();
        QCOMPARE(service.get_onion_address(), std::nullopt);
        service.disconnect();
        QVERIFY(!service.is_connected());

        // The subscription has to come before ADD_ONION, or an upload could be over before its
        // event was asked for. The bare SETEVENTS afterwards cancels the subscription, since no
        // one reads events once the service is up.
        QList<QByteArray> expected{"PROTOCOLINFO 1", "AUTHENTICATE", "SETEVENTS HS_DESC",
                                   "ADD_ONION NEW:BEST Port=8000,8000", "SETEVENTS"};
        // When the fixture has hung up, DEL_ONION never reaches it and is not in its record.
        if (!del_reply.isEmpty()) {
            expected << "DEL_ONION " + SERVICE_ID;
        }
        QCOMPARE(tor.commands(), expected);
    }

    void publication_failures_data() {
        QTest::addColumn<QByteArray>("setevents");
        QTest::addColumn<QByteArray>("add_onion"); // empty: the fixture hangs up instead
        QTest::addColumn<QString>("error");
        const QByteArray ok = "250 OK\r\n";
        // A complete successful answer to ADD_ONION, for the row in which the trouble starts only
        // afterwards.
        const QByteArray added = "250-ServiceID=" + SERVICE_ID + "\r\n250-PrivateKey=x\r\n" + ok;
        // The add_onion column is empty because the client has to stop at the refused
        // subscription. Without events it could not tell when the service was published.
        QTest::newRow("events refused")
            << QByteArray("552 Unrecognized event \"HS_DESC\"\r\n") << QByteArray()
            << "Tor refused SETEVENTS HS_DESC: 552 Unrecognized "
               "event \"HS_DESC\"";
        QTest::newRow("512")
            << ok << QByteArray("512 Bad arguments to ADD_ONION: Cannot parse port\r\n")
            << "Tor refused ADD_ONION: 512 Bad arguments to ADD_ONION: Cannot parse port";
        QTest::newRow("513") << ok << QByteArray("513 Invalid key type\r\n")
                             << "Tor refused ADD_ONION: 513 Invalid key type";
        QTest::newRow("551") << ok << QByteArray("551 Failed to add Onion Service\r\n")
                             << "Tor refused ADD_ONION: 551 Failed to add Onion Service";
        // A status of 250 alone is not enough: without an id there would be no address to show and
        // nothing to remove later.
        QTest::newRow("no service id") << ok << ok << "Tor's ADD_ONION reply has no ServiceID";
        // The failed upload does not end the wait, as Tor may still succeed with another
        // directory. The hang-up after the last step does.
        QTest::newRow("lost while waiting")
            << ok
            << added + "650 HS_DESC UPLOAD " + SERVICE_ID + " UNKNOWN $AA\r\n650 HS_DESC FAILED " +
                   SERVICE_ID + " UNKNOWN $AA REASON=UPLOAD_REJECTED\r\n"
            << "Tor closed the control connection";
        QTest::newRow("lost mid-reply") << ok << "250-ServiceID=" + SERVICE_ID + "\r\n"
                                        << "Tor closed the control connection";
        QTest::newRow("lost before the answer")
            << ok << QByteArray() << "Tor closed the control connection";
    }
    void publication_failures() {
        QFETCH(QByteArray, setevents);
        QFETCH(QByteArray, add_onion);
        QFETCH(QString, error);
        FakeTor fake;
        QList<Answer> script = fake.auth_script();
        script << reply(setevents);
        if (!add_onion.isEmpty()) {
            script << reply(add_onion);
        }
        ControlFixture tor(script);
        TorHiddenService service(QStringLiteral("127.0.0.1"), tor.port());
        QVERIFY(service.connect_to_tor().first);
        QCOMPARE(service.create_hidden_service(8000), TorResult(false, error));
        // No address may remain from a failed attempt, even where Tor had already answered with an
        // id.
        QCOMPARE(service.get_onion_address(), std::nullopt);
        service.remove_hidden_service();
        service.disconnect();
        // Nothing after the failure: no DEL_ONION for a service that never was.
        const QList<QByteArray> commands = tor.commands();
        // Four at the most: PROTOCOLINFO, AUTHENTICATE, SETEVENTS HS_DESC and ADD_ONION.
        QVERIFY(commands.size() <= 4);
        QVERIFY(!commands.join('\n').contains("DEL_ONION"));
    }

    void publication_has_a_limit() {
        StalledUpload stalled;
        FakeControlPort tor(stalled.responder(), -1, 2);
        // The one second is the limit for publication, and it also appears in the error message
        // expected below.
        TorHiddenService service(QStringLiteral("127.0.0.1"), tor.port(), std::chrono::seconds(1));
        QVERIFY(service.connect_to_tor().first);
        QCOMPARE(service.create_hidden_service(8000),
                 TorResult(false, QStringLiteral("Tor did not publish the service within 1 s")));
        QCOMPARE(service.get_onion_address(), std::nullopt);
        // The connection, and the service with it, is gone; a new attempt starts afresh.
        QVERIFY(!service.is_connected());
        // From here on the fake reports the upload, so the second attempt differs from the first
        // only in Tor's behaviour.
        stalled.uploading = true;
        QVERIFY(service.connect_to_tor().first);
        const QString address = QString::fromLatin1(PUBLISHED_SERVICE_ID) + ".onion";
        QCOMPARE(service.create_hidden_service(8000), TorResult(true, address));
        service.remove_hidden_service();
        service.disconnect();
        const QList<QByteArray> once{"PROTOCOLINFO 1", "AUTHENTICATE", "SETEVENTS HS_DESC",
                                     "ADD_ONION NEW:BEST Port=8000,8000"};
        const QList<QByteArray> removal{"SETEVENTS", "DEL_ONION " + PUBLISHED_SERVICE_ID};
        // The login and publication commands appear twice because the second attempt needs a new
        // connection. The cleanup appears once: after the timeout the client closes the connection
        // without sending SETEVENTS or DEL_ONION, and Tor drops a service of this kind when its
        // control connection ends.
        QCOMPARE(tor.commands(), once + once + removal);
    }

    // --- Publication on a worker thread ---

    void publisher_reports_data() {
        QTest::addColumn<bool>("control_port");
        QTest::addColumn<bool>("uploads");
        QTest::addColumn<TorResult>("connection");
        QTest::addColumn<TorResult>("service");
        const TorResult connected{true, QStringLiteral("Connected to Tor")};
        QTest::newRow("published")
            << true << true << connected
            << TorResult(true, QString::fromLatin1(PUBLISHED_SERVICE_ID) + ".onion");
        QTest::newRow("never uploaded")
            << true << false << connected
            << TorResult(false, QStringLiteral("Tor did not publish the service within 1 s"));
        // The service result is filled in even though the connection already failed, so whoever
        // listens gets both results in each case.
        QTest::newRow("no control port")
            << false << false
            << TorResult(false, QStringLiteral("Cannot reach the Tor control port at "
                                               "127.0.0.1:%1: Connection refused"))
            << TorResult(false, QStringLiteral("Not connected to Tor"));
    }
    void publisher_reports() {
        QFETCH(bool, control_port);
        QFETCH(bool, uploads);
        QFETCH(TorResult, connection);
        StalledUpload stalled;
        stalled.uploading = uploads;
        FakeControlPort tor(stalled.responder());
        // The fake port exists in every row, but the row without a control port directs the client
        // to one where nobody listens.
        const quint16 port = control_port ? tor.port() : free_port();
        if (!control_port) {
            // The port number is part of the expected message and is not known until the test
            // runs.
            connection.second = connection.second.arg(port);
        }
        TorHiddenService service(QStringLiteral("127.0.0.1"), port, std::chrono::seconds(1));
        // The publisher works on the service from another thread and so must not outlive it.
        // Declaring it second has it destroyed first.
        ServicePublisher publisher(service, 8000);
        const QList<TorResult>& outcome = report_of(publisher);
        publisher.start();
        // The macro keeps processing events while it waits, which is what lets the queued outcome
        // arrive. A plain sleep would never see it.
        QTRY_COMPARE_WITH_TIMEOUT(outcome.size(), 2, 30000);
        QCOMPARE(outcome[0], connection);
        QTEST(outcome[1], "service");
        // The worker has to be finished before this thread uses the service again, or both could
        // be talking on the one connection.
        publisher.wait_finished();
        service.remove_hidden_service();
        service.disconnect();
    }

    // Closing the window must not wait for Tor: stop() cuts the upload wait short.
    void publisher_stops_while_waiting() {
        StalledUpload stalled;
        FakeControlPort tor(stalled.responder());
        TorHiddenService service(QStringLiteral("127.0.0.1"), tor.port()); // the 120 s limit
        ServicePublisher publisher(service, 8000);
        const QList<TorResult>& outcome = report_of(publisher);
        publisher.start();
        // Waits until the fake has counted a service, so that stop() meets the publisher waiting
        // for the upload and not still logging in. The counter is read atomically because it is
        // changed while this thread polls it.
        QTRY_COMPARE(stalled.services.load(), 1);
        publisher.stop();
        // stop() returns only when the thread has ended, so there is no need to wait separately
        // before the service is used again.
        QVERIFY(!publisher.isRunning());
        // The outcome was queued and is delivered only now that the event loop runs, so a stopped
        // publisher still reports its two results.
        QTRY_COMPARE(outcome.size(), 2);
        // Stopping has a message of its own and is not confused with the time limit or a lost
        // connection.
        QCOMPARE(outcome[1], TorResult(false, QStringLiteral("Stopped waiting for Tor")));
        QCOMPARE(service.get_onion_address(), std::nullopt);
        service.disconnect();
    }

    // --- SOCKS port probe ---

    void probes_socks_port() {
        {
            Listener listening;
            QVERIFY(probe_socks_port(QStringLiteral("127.0.0.1"), listening.port));
            // Nothing is sent, and the probe's connection is closed again.
            UniqueFd probe = listening.accept();
            // The listener got a connection, so the probe really did connect and did not merely
            // judge the address.
            QVERIFY(probe);
            char byte;
            // recv() gives 0 only when the other side has closed without sending anything. A stray
            // byte would give 1, and a probe left open would block here.
            QCOMPARE(::recv(probe.get(), &byte, 1, 0), ssize_t(0));
        }
        QVERIFY(!probe_socks_port(QStringLiteral("127.0.0.1"), free_port()));
        // Text that is no address counts as "nothing there": the probe answers false and does not
        // throw.
        QVERIFY(!probe_socks_port(QStringLiteral("not an address"), 9150));
    }
};

// An application object without a user interface is enough: the publisher tests need an event loop
// for their queued calls, and nothing here opens a window.
QUORVANE_TEST_MAIN(TestTorControl, QCoreApplication)
#include "test_tor_control.moc"
