// Writes the seed corpora: real frames, sealed payloads, public keys, FILE_START texts and
// media payloads made by the program's own code, and control-port replies in the form
// Tor 0.4.9 sends them. Usage: make_seeds <corpus folder>; files go to <folder>/<target>/.

#include "base/ossl.h"
#include "media/media_payload.h"
#include "session/anon_socket.h"
#include "session/crypto_handler.h"
#include "support/pem.h"
#include "support/session_pairs.h"
#include "transfer/file_protocol.h"

#include <QDir>
#include <QFile>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <opencv2/imgproc.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/socket.h>

namespace {

using testing_support::pem_of;
using testing_support::pem_of_new_key;

// Set once by main before the first write_seed call, which builds its paths from it.
QString corpus_root;

// Writes <corpus_root>/<target>/<name>, replacing a file left by an earlier run. Any failure ends
// the program with status 1, so a run that finishes has written its whole corpus.
void write_seed(const char* target, const QString& name, const QByteArray& bytes) {
    const QString dir = corpus_root + QLatin1Char('/') + QLatin1String(target);
    QDir().mkpath(dir);
    QFile file(dir + QLatin1Char('/') + name);
    // A short write counts as a failure too, so a cut-off seed is not passed over in silence.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file.fileName()));
        std::exit(1);
    }
}

// Prepends the single control byte that some targets read first: the mode for fuzz_crypto, the
// pacing byte for fuzz_frame_reader and fuzz_tor_control.
QByteArray with_mode(char mode, const QByteArray& rest) {
    return QByteArray(1, mode) + rest;
}

// The bytes AnonSocket::send_data puts on the wire for these frames.
QByteArray wire_bytes(const std::vector<std::pair<DataPacketType, QByteArray>>& frames) {
    // A connected pair lets the real sending code run without a network: the AnonSocket owns
    // fds[0], and the bytes are collected from fds[1].
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        std::perror("socketpair");
        std::exit(1);
    }
    UniqueFd reader(fds[1]);
    AnonSocket socket;
    socket.attach(UniqueFd(fds[0]));
    // Nothing drains the other end while this loop runs, so the bytes wait in the socket pair's
    // buffer. Keep the frame lists small.
    for (const auto& [type, payload] : frames) {
        socket.send_data(payload, type);
    }
    // Closing the sending end before reading is what lets recv return 0 after the last byte. With
    // it still open, the loop below would block for ever.
    socket.close();
    QByteArray out;
    char buf[65536];
    for (;;) {
        // A stream socket keeps no frame borders, so one recv may return part of a frame or
        // several. The pieces are simply joined until the end.
        const ssize_t n = ::recv(reader.get(), buf, sizeof buf, 0);
        if (n <= 0) {
            break;
        }
        out.append(buf, n);
    }
    return out;
}

// A colour gradient with a white disc, the same on every run. For 32 by 24 the first channel runs
// from 0 to 31 * 255 / 32 = 247, and the disc has radius 24 / 4 = 6. Mat and at() take the row
// first, while cv::Point takes x first.
cv::Mat test_picture(int width, int height) {
    cv::Mat m(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            m.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(x * 255 / width),
                                              static_cast<uchar>(y * 255 / height), 96);
        }
    }
    cv::circle(m, cv::Point(width / 2, height / 2), std::min(width, height) / 4,
               cv::Scalar(255, 255, 255), cv::FILLED);
    return m;
}

// One full block of a 440 Hz sine at 16000 samples a second and half amplitude. A period is about
// 36.4 samples, so sample 9 is close to the peak of 0.5.
QByteArray tone_block() {
    QByteArray block(media::AUDIO_BLOCK_BYTES, '\0');
    // The floats are written straight into the byte array, which relies on AUDIO_BLOCK_BYTES
    // having room for AUDIO_BLOCK_FRAMES of them.
    auto* samples = reinterpret_cast<float*>(block.data());
    for (int i = 0; i < media::AUDIO_BLOCK_FRAMES; ++i) {
        samples[i] =
            0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * i / 16000.0));
    }
    return block;
}

// The bit count is spelled size_t because EVP_PKEY_Q_keygen is variadic and reads that type for
// RSA; a plain int would not be converted.
QByteArray pem_of_rsa() {
    ossl::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
    return pem_of(key.get());
}

// Lets the replies below be written with plain newlines: "250 OK\n" grows from 7 to 8 bytes. The
// text must not contain "\r\n" already, and it ends at the first NUL.
QByteArray crlf(const char* text) {
    QByteArray out(text);
    out.replace("\n", "\r\n");
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    corpus_root = QFile::decodeName(argv[1]);

    // me and peer are references into keys, so the pair must live as long as seeds are being
    // sealed. peer seals the fuzz_crypto payloads, me the frames.
    testing_support::KeyedPair keys;
    CryptoHandler& me = keys.a;
    CryptoHandler& peer = keys.b;

    const QByteArray jpeg =
        media::encode_picture(test_picture(media::VIDEO_WIDTH, media::VIDEO_HEIGHT));
    const QByteArray small_jpeg = media::encode_picture(test_picture(32, 24));
    const QByteArray tone = tone_block();
    const QByteArray media_both = media::build_media_payload(tone, jpeg);
    const QByteArray media_small = media::build_media_payload(tone, small_jpeg);
    const QByteArray file_start = transfer::format_file_start(QStringLiteral("report.pdf"), 123456);
    const QByteArray chunk(4096, 'q');

    // fuzz_media_payload: plaintexts of MEDIA frames.
    write_seed("fuzz_media_payload", "audio_and_video", media_both);
    write_seed("fuzz_media_payload", "audio_and_small_video", media_small);
    write_seed("fuzz_media_payload", "audio_only", media::build_media_payload(tone, {}));
    write_seed("fuzz_media_payload", "video_only", media::build_media_payload({}, small_jpeg));
    // Joined by hand to get the video section in front, the order for which fuzz_media_payload
    // skips its rebuild check. 400 bytes of tone are 100 whole samples.
    write_seed("fuzz_media_payload", "video_first",
               "VIDEO:" + small_jpeg + "AUDIO:" + tone.first(400));
    // Both tags with nothing after them: the sections are present but empty, so neither playback
    // nor decoding is tried.
    write_seed("fuzz_media_payload", "empty_sections", "AUDIO:VIDEO:");
    // 3842 = 4 * 960 + 2, so the audio ends in half a sample and play_audio must see both calls
    // refuse it.
    write_seed("fuzz_media_payload", "odd_audio", "AUDIO:" + tone.first(3842));

    // fuzz_file_start: FILE_START plaintexts as senders write them, and ones a hostile
    // sender might.
    const std::vector<std::pair<const char*, QString>> names = {
        {"plain", QStringLiteral("report.pdf")},
        {"unicode", QStringLiteral("Ünïcödé – résumé 📄.tar.gz")},
        {"traversal", QStringLiteral("../../etc/passwd")},
        {"windows_path", QStringLiteral("C:\\Users\\me\\notes.txt")},
        {"dotfile", QStringLiteral(".bashrc")},
        {"dots", QStringLiteral("...")},
        {"dotdot", QStringLiteral("..")},
        {"long", QString(300, QLatin1Char('n')) + QStringLiteral(".txt")},
        {"long_extension", QStringLiteral("x.") + QString(250, QLatin1Char('e'))},
        {"control", QStringLiteral("bad\nname.txt")},
        {"bidi_override", QString::fromUtf16(u"photo\u202Egpj.exe")},
        {"bar_in_name", QStringLiteral("a|b.txt")},
        {"empty_name", QString()},
    };
    // The tag becomes the seed's file name and the awkward name goes only into its contents, so a
    // name such as "../../etc/passwd" never forms part of a path here.
    for (const auto& [tag, name] : names) {
        write_seed("fuzz_file_start", QString::fromLatin1(tag),
                   transfer::format_file_start(name, 1048576));
    }
    // The largest signed 64-bit value; the next seed is one above it and no longer fits. These
    // texts are written by hand as name, bar, size.
    write_seed("fuzz_file_start", "max_size", "big.iso|9223372036854775807");
    write_seed("fuzz_file_start", "overflow", "big.iso|9223372036854775808");
    write_seed("fuzz_file_start", "two_bars", "a|b|3");
    // 0xC3 opens a two-byte UTF-8 sequence, but the bar that follows is no continuation byte.
    write_seed("fuzz_file_start", "bad_utf8", "caf\xc3|12");

    // fuzz_crypto: public keys (mode 0), sealed payloads (mode 1), plaintexts (mode 2).
    write_seed("fuzz_crypto", "key_p384", with_mode(0, peer.get_public_key_bytes()));
    // This and the next three are well-formed public keys of another curve or algorithm than the
    // P-384 one above. X25519 and Ed25519 take no curve name, hence the nullptr.
    write_seed("fuzz_crypto", "key_p256", with_mode(0, pem_of_new_key("EC", "P-256")));
    write_seed("fuzz_crypto", "key_x25519", with_mode(0, pem_of_new_key("X25519", nullptr)));
    write_seed("fuzz_crypto", "key_ed25519", with_mode(0, pem_of_new_key("ED25519", nullptr)));
    write_seed("fuzz_crypto", "key_rsa", with_mode(0, pem_of_rsa()));
    write_seed("fuzz_crypto", "sealed_chat", with_mode(1, peer.encrypt("hello there")));
    write_seed("fuzz_crypto", "sealed_empty", with_mode(1, peer.encrypt({})));
    write_seed("fuzz_crypto", "sealed_file_start", with_mode(1, peer.encrypt(file_start)));
    write_seed("fuzz_crypto", "sealed_media", with_mode(1, peer.encrypt(media_small)));
    write_seed("fuzz_crypto", "plain_chat", with_mode(2, "hello there"));
    write_seed("fuzz_crypto", "plain_nickname", with_mode(2, "Alice"));
    write_seed("fuzz_crypto", "plain_fingerprint", with_mode(2, me.get_fingerprint().toLatin1()));

    // fuzz_frame_reader: pacing byte, then real frames of every type.
    const std::vector<std::pair<DataPacketType, QByteArray>> session = {
        {DataPacketType::NICKNAME, me.encrypt("Alice")},
        {DataPacketType::FINGERPRINT, me.encrypt(me.get_fingerprint().toUtf8())},
        {DataPacketType::CHAT, me.encrypt("hello there")},
        {DataPacketType::MEDIA, me.encrypt(media_small)},
        {DataPacketType::FILE_START, me.encrypt(file_start)},
        {DataPacketType::FILE_CHUNK, me.encrypt(chunk)},
        {DataPacketType::FILE_END, {}},
        {DataPacketType::FILE_CANCEL, {}},
    };
    // Indexed by the numeric value of DataPacketType, not by the order of session, so the names
    // must stay in step with the enum. Index 0 is an unused placeholder.
    const char* type_names[] = {"",           "chat",       "media",    "nickname",   "fingerprint",
                                "file_start", "file_chunk", "file_end", "file_cancel"};
    for (const auto& frame : session) {
        const char* name = type_names[static_cast<int>(frame.first)];
        // Each frame type gets a seed of its own, sent through a fresh socket.
        write_seed("fuzz_frame_reader", QString::fromLatin1(name),
                   with_mode(0, wire_bytes({frame})));
    }
    // This seed and the next carry the same sealed payloads and differ in the pacing byte. The
    // cast is there because 242 does not fit a signed char; the target reads the byte back as
    // unsigned.
    write_seed("fuzz_frame_reader", "session_in_pieces",
               with_mode(static_cast<char>(242), wire_bytes(session)));
    write_seed("fuzz_frame_reader", "session_bytewise",
               with_mode(static_cast<char>(240), wire_bytes(session)));
    write_seed("fuzz_frame_reader", "media_full_picture",
               with_mode(static_cast<char>(250),
                         wire_bytes({{DataPacketType::MEDIA, me.encrypt(media_both)}})));
    // A frame made by hand: a four-byte length of 3, then type 9 and "xy". Type 9 is one past the
    // last entry of type_names. The explicit size 7 is needed because the literal starts with
    // NULs, and a valid chat frame follows the bad one.
    write_seed("fuzz_frame_reader", "bad_type_then_chat",
               with_mode(2, QByteArray("\0\0\0\x03\x09xy", 7) +
                                wire_bytes({{DataPacketType::CHAT, me.encrypt("after")}})));
    // A length field of zero with nothing behind it, not even a type byte.
    write_seed("fuzz_frame_reader", "zero_length", with_mode(0, QByteArray(4, '\0')));
    // The last 3 bytes are cut off, so the stream ends inside a frame.
    write_seed("fuzz_frame_reader", "truncated",
               with_mode(static_cast<char>(245),
                         wire_bytes({{DataPacketType::CHAT, me.encrypt("cut")}}).chopped(3)));

    // fuzz_tor_control: pacing byte (the reader gets pieces of 1 to pacing + 1 bytes, and the
    // whole stream), then what the control port sends: replies, events, or both interleaved.
    const char* id = "pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd";
    // The events end in a bare newline, as crlf() is applied once to the finished stream. Starting
    // from a QByteArray makes + join text; two char pointers cannot be added.
    const QByteArray hs_upload =
        QByteArray("650 HS_DESC UPLOAD ") + id +
        " UNKNOWN $0D6A3E4F9E26B3B4E9F3F0C6C5D7F11A2B3C4D5E~relay1 "
        "hL3jvS4k2m2c9pdv+yYhZ0YqFq6Yz0YvGmLqsm3Q0cU "
        "HSDIR_INDEX=4F2D6E1A0B9C8D7E6F5A4B3C2D1E0F9A8B7C6D5E4F3A2B1C0D9E8F7A6B5C4D3E\n";
    const QByteArray hs_uploaded = QByteArray("650 HS_DESC UPLOADED ") + id +
                                   " UNKNOWN $0D6A3E4F9E26B3B4E9F3F0C6C5D7F11A2B3C4D5E~relay1\n";
    // Names relay2, whereas the upload and its success name relay1, so a stream with all of them
    // reports different outcomes for two relays.
    const QByteArray hs_failed = QByteArray("650 HS_DESC FAILED ") + id +
                                 " UNKNOWN $7A1B2C3D4E5F60718293A4B5C6D7E8F901234567~relay2 "
                                 "REASON=UPLOAD_REJECTED\n";
    const QByteArray hs_created = QByteArray("650 HS_DESC CREATED ") + id +
                                  " UNKNOWN UNKNOWN hL3jvS4k2m2c9pdv+yYhZ0YqFq6Yz0YvGmLqsm3Q0cU\n";
    // "250-" marks a line with more to come and "250 " the last one, so these four lines form one
    // reply.
    write_seed("fuzz_tor_control", "protocolinfo_cookie",
               with_mode(0, crlf("250-PROTOCOLINFO 1\n"
                                 "250-AUTH METHODS=COOKIE,SAFECOOKIE "
                                 "COOKIEFILE=\"/var/lib/tor/control_auth_cookie\"\n"
                                 "250-VERSION Tor=\"0.4.9.1-alpha\"\n"
                                 "250 OK\n")));
    // Pacing 7 means pieces of 1 to 8 bytes, which cuts most lines several times.
    write_seed("fuzz_tor_control", "protocolinfo_null",
               with_mode(7, crlf("250-PROTOCOLINFO 1\n250-AUTH METHODS=NULL\n"
                                 "250-VERSION Tor=\"0.4.9.1-alpha\"\n250 OK\n")));
    // In the stream the path holds the sequences \", \\, \101 (octal for A) and \n. That last one
    // is a backslash and a letter, so crlf() leaves it alone and the line is not split.
    write_seed("fuzz_tor_control", "protocolinfo_escaped",
               with_mode(0, crlf("250-PROTOCOLINFO 1\n"
                                 "250-AUTH METHODS=HASHEDPASSWORD,COOKIE "
                                 "COOKIEFILE=\"/tmp/a \\\"dir\\\"\\\\\\101\\n/cookie\"\n"
                                 "250 OK\n")));
    // SERVERHASH has 64 hex digits, the 32 bytes that parse_all checks for. The space after the
    // first 250 already ends that reply, so "250 OK" is a second one.
    write_seed(
        "fuzz_tor_control", "authchallenge",
        with_mode(
            0, crlf("250 AUTHCHALLENGE "
                    "SERVERHASH=8B1C5E0E9D4B6F2A1C3E5D7F9B0A2C4E6F8A1B3C5D7E9F0A2B4C6D8E0F1A3B5C "
                    "SERVERNONCE=2E4F6A8C0B1D3F5A7C9E1B3D5F7A9C0E2B4D6F8A1C3E5F7B9D0A2C4E6F8B1D3F\n"
                    "250 OK\n")));
    // Pieces are at most 32 bytes, so the 56-character service id is always spread over several
    // pushes. The joined temporary lives until the whole call is done, which keeps constData()
    // valid.
    write_seed(
        "fuzz_tor_control", "add_onion",
        with_mode(31, crlf((QByteArray("250-ServiceID=") + id +
                            "\n250-PrivateKey=ED25519-V3:"
                            "oGp6LXDNpV2YbUy8ZmqnhDEi6bg8ChGEa1SdkOvN6lWp2FMf0ysYwwyFBxr1mW6Dh"
                            "qR7gJ5xpVUkt9iFZCKzxQ==\n250 OK\n")
                               .constData())));
    // Each line has a space after its status, so this is four one-line replies in a row.
    write_seed("fuzz_tor_control", "errors",
               with_mode(0, crlf("514 Authentication required.\n"
                                 "552 Unknown onion service id\n"
                                 "510 Unrecognized command \"FOO\"\n"
                                 "551 Failed to generate onion address\n")));
    // "250+" opens a data block that runs to the line with a lone dot. A data line starting with a
    // dot is sent with a second one, so "..dotted" stands for ".dotted".
    write_seed("fuzz_tor_control", "data_block",
               with_mode(0, crlf("250+config-text=\nControlPort 9151\n..dotted\n.\n250 OK\n")));
    // The 650 event arrives between the two lines of one 250 reply, and the reader has to keep
    // them apart.
    write_seed(
        "fuzz_tor_control", "event_between_reply",
        with_mode(
            15,
            crlf((QByteArray("250-ServiceID=") + id + "\n" + hs_upload + "250 OK\n").constData())));
    // Four descriptor events, then a one-line event of another kind, then one with a data block
    // closed by "650 OK".
    write_seed("fuzz_tor_control", "events",
               with_mode(63, crlf((hs_created + hs_upload + hs_failed + hs_uploaded +
                                   "650 STATUS_CLIENT NOTICE BOOTSTRAP PROGRESS=100 TAG=done "
                                   "SUMMARY=\"Done\"\n"
                                   "650+NS\nr relay1 DWo+T54ms7Tp8/DGxdfxGis8TV4 2038-01-01 "
                                   "00:00:00 10.0.0.1 5000 0\n.\n650 OK\n")
                                      .constData())));
    // 255 is the largest pacing byte, giving pieces of up to 256 bytes. The failure at one relay
    // comes before the success at the other.
    write_seed("fuzz_tor_control", "upload_wait",
               with_mode(static_cast<char>(255),
                         crlf((hs_created + hs_upload + hs_failed + hs_uploaded).constData())));
    // A reply begun with status 250 but ended with 251, so its lines disagree on the status.
    write_seed("fuzz_tor_control", "mixed_status", with_mode(0, crlf("250-a\n251 b\n")));
    std::printf("seeds written to %s\n", argv[1]);
    return 0;
}
