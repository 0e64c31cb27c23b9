#pragma once

#include <QByteArray>
#include <QString>
#include <QStringDecoder>
#include <algorithm>
#include <optional>

// The bytes as text, or nullopt when they are not valid UTF-8 (nothing is replaced).
inline std::optional<QString> decode_utf8_strict(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text;
}

// The first at most max_bytes bytes of UTF-8 text as text, cut before a character that
// would not fit whole, and the number of bytes left out. nullopt when the bytes, the left
// out ones included, are not valid UTF-8. The part left out is checked piece by piece, so
// a long text never becomes a long QString.
struct Utf8Head {
    QString text;
    qsizetype omitted_bytes = 0;
};

inline std::optional<Utf8Head> decode_utf8_head(const QByteArray& bytes, qsizetype max_bytes) {
    // The largest cut at or below limit that does not split a character (a continuation
    // byte is 10xxxxxx; a character has at most three of them).
    const auto cut_before = [&bytes](qsizetype limit) {
        qsizetype cut = std::min(bytes.size(), limit);
        for (int back = 0; back < 3 && cut > 0 && cut < bytes.size() &&
                           (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80;
             ++back) {
            --cut;
        }
        return cut;
    };
    const auto valid = [](QByteArrayView piece, QString* out) {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString text = decoder(piece);
        if (out) {
            *out = std::move(text);
        }
        return !decoder.hasError();
    };
    constexpr qsizetype PIECE = qsizetype(1) << 20;
    Utf8Head head;
    const qsizetype shown = cut_before(max_bytes);
    if (!valid(QByteArrayView(bytes).first(shown), &head.text)) {
        return std::nullopt;
    }
    for (qsizetype at = shown; at < bytes.size();) {
        const qsizetype end = std::max(cut_before(at + PIECE), at + 1);
        if (!valid(QByteArrayView(bytes).sliced(at, end - at), nullptr)) {
            return std::nullopt;
        }
        at = end;
    }
    head.omitted_bytes = bytes.size() - shown;
    return head;
}
