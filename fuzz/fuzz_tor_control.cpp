// What a Tor control port (or something in its place) sends, as the client reads it: the
// reply reader cutting the byte stream into replies and events, then every reply parser on
// what it gave.
//
// Input: one pacing byte, then the stream. The stream is read twice: pushed whole, and in
// pieces of 1 to pacing + 1 bytes from a small generator seeded with the byte. Both readings
// must give the same replies and end the same way.

#include "base/errors.h"
#include "fuzz/fuzz_targets.h"
#include "tor/tor_control.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace {

constexpr std::size_t LARGEST_INPUT = 2 * 1048576;

void parse_all(const TorReply& reply) {
    (void)reply.is_ok();
    FUZZ_CHECK(!reply.summary().isEmpty());
    for (const TorReplyLine& line : reply.lines) {
        try {
            split_reply_fields(line.text);
        } catch (const TorControlError&) {
        }
    }
    try {
        const TorAuthInfo info = parse_protocolinfo(reply);
        for (const QByteArray& m : info.methods) {
            FUZZ_CHECK(!m.isEmpty() && !m.contains(','));
        }
    } catch (const TorControlError&) {
    }
    try {
        const TorAuthChallenge c = parse_authchallenge(reply);
        FUZZ_CHECK(c.server_hash.size() == 32 && !c.server_nonce.isEmpty());
    } catch (const TorControlError&) {
    }
    try {
        FUZZ_CHECK(parse_service_id(reply).size() == 56);
    } catch (const TorControlError&) {
    }
    if (const std::optional<TorHsDescEvent> hs = parse_hs_desc_event(reply)) {
        FUZZ_CHECK(reply.status == TorReplyReader::EVENT_STATUS);
    }
}

// What the reader may give: a status of three digits, lines within the limits, and an end
// line that is no data line.
void check_shape(const TorReply& reply) {
    FUZZ_CHECK(reply.status >= 0 && reply.status <= 999);
    FUZZ_CHECK(!reply.lines.isEmpty() && !reply.lines.last().data);
    qsizetype size = 0;
    for (const TorReplyLine& line : reply.lines) {
        FUZZ_CHECK(line.text.size() <= TorReplyReader::MAX_LINE - 4 && !line.text.contains('\n'));
        size += line.text.size() + (line.data ? line.data->size() : 0);
    }
    FUZZ_CHECK(size <= TorReplyReader::MAX_REPLY);
}

bool same(const TorReply& a, const TorReply& b) {
    if (a.status != b.status || a.lines.size() != b.lines.size()) {
        return false;
    }
    for (qsizetype i = 0; i < a.lines.size(); ++i) {
        if (a.lines[i].text != b.lines[i].text || a.lines[i].data != b.lines[i].data) {
            return false;
        }
    }
    return true;
}

struct Reading {
    std::vector<TorReply> replies;
    QString error; // empty: the stream ended, maybe inside a reply
};

// max_piece 0: the whole stream in one push.
Reading read_stream(const char* s, std::size_t n, std::uint8_t pacing, std::size_t max_piece) {
    std::uint32_t state = 0x9e3779b9u ^ (std::uint32_t{pacing} * 0x01000193u);
    TorReplyReader reader;
    Reading out;
    try {
        std::size_t done = 0;
        while (done < n) {
            std::size_t piece = n - done;
            if (max_piece > 0) {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                piece = std::min<std::size_t>(piece, 1 + state % max_piece);
            }
            reader.push(QByteArrayView(s + done, static_cast<qsizetype>(piece)));
            done += piece;
            while (std::optional<TorReply> reply = reader.pop()) {
                check_shape(*reply);
                out.replies.push_back(std::move(*reply));
            }
        }
    } catch (const TorControlError& e) {
        out.error = errors::text_of(e);
        FUZZ_CHECK(!out.error.isEmpty());
        // A broken stream stays broken.
        bool again = false;
        try {
            reader.pop();
        } catch (const TorControlError& later) {
            again = errors::text_of(later) == out.error;
        }
        FUZZ_CHECK(again);
    }
    return out;
}

} // namespace

int fuzz_tor_control(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > LARGEST_INPUT) {
        return 0;
    }
    const char* stream = reinterpret_cast<const char*>(data + 1);
    const std::size_t length = size - 1;
    const Reading whole = read_stream(stream, length, data[0], 0);
    const Reading paced = read_stream(stream, length, data[0], std::size_t{data[0]} + 1);
    FUZZ_CHECK(whole.error == paced.error);
    FUZZ_CHECK(whole.replies.size() == paced.replies.size());
    for (std::size_t i = 0; i < whole.replies.size(); ++i) {
        FUZZ_CHECK(same(whole.replies[i], paced.replies[i]));
        parse_all(whole.replies[i]);
    }
    return 0;
}
