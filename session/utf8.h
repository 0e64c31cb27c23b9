#pragma once

#include <QByteArray>
#include <QString>
#include <QStringDecoder>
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
