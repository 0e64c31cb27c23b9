#include "transfer/file_protocol.h"

#include "base/errors.h"
#include "base/utf8.h"

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace transfer {
namespace {

// Room left under the usual 255-byte limit for a "_{n}" that the collision rule may add.
constexpr qsizetype MAX_NAME_BYTES = 200;
// Extensions longer than this are not kept when a long name is shortened.
constexpr qsizetype MAX_KEPT_EXTENSION_BYTES = 32;
// Peer text quoted in an error is cut to this many characters.
constexpr qsizetype MAX_QUOTED = 40;

using errors::fail;

QString quoted(const QString& text) {
    if (text.size() <= MAX_QUOTED) {
        return QStringLiteral("\"%1\"").arg(text);
    }
    return QStringLiteral("\"%1…\"").arg(text.left(MAX_QUOTED));
}

// Characters a saved name must not hold: they hide, break or reorder the name as a file
// manager shows it ("photo\u202Egpj.exe" reads as "photoexe.jpg"). The joiners stay:
// they are part of emoji and of several scripts, and reorder nothing.
bool is_hidden_character(char32_t c) {
    switch (QChar::category(c)) {
    case QChar::Other_Control: // C0, DEL and C1, NUL included
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    case QChar::Other_Format:
        return c != 0x200C && c != 0x200D; // ZWNJ, ZWJ
    default:
        return false;
    }
}

bool has_hidden_character(const QString& name) {
    for (const uint c : name.toUcs4()) {
        if (is_hidden_character(c)) {
            return true;
        }
    }
    return false;
}

// Position of the dot that starts the extension, or -1 when the name has none.
qsizetype extension_start(const QString& name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0) {
        return -1;
    }
    for (qsizetype i = 0; i < dot; ++i) {
        if (name[i] != QLatin1Char('.')) {
            return dot;
        }
    }
    return -1;
}

// The longest prefix of text whose UTF-8 form fits in max_bytes, cut between characters.
QString utf8_prefix(const QString& text, qsizetype max_bytes) {
    qsizetype bytes = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        const qsizetype step = text[i].isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        const qsizetype size = text.mid(i, step).toUtf8().size();
        if (bytes + size > max_bytes) {
            break;
        }
        bytes += size;
        i += step;
    }
    return text.left(i);
}

QString shorten(const QString& name) {
    const qsizetype dot = extension_start(name);
    QString extension = dot >= 0 ? name.mid(dot) : QString();
    if (extension.toUtf8().size() > MAX_KEPT_EXTENSION_BYTES) {
        extension.clear();
    }
    const QString base = dot >= 0 && !extension.isEmpty() ? name.left(dot) : name;
    return utf8_prefix(base, MAX_NAME_BYTES - extension.toUtf8().size()) + extension;
}

} // namespace

QString announced_name(const QString& name) {
    QString out = name;
    out.replace(QLatin1Char('|'), QLatin1Char('_'));
    return out;
}

QByteArray format_file_start(const QString& name, qint64 size) {
    return (announced_name(name) + QLatin1Char('|') + QString::number(size)).toUtf8();
}

FileStart parse_file_start(const QByteArray& plaintext) {
    const std::optional<QString> text = decode_utf8_strict(plaintext);
    if (!text) {
        fail(QStringLiteral("File information is not valid UTF-8"));
    }
    const QStringList fields = text->split(QLatin1Char('|'));
    if (fields.size() != 2) {
        fail(QStringLiteral("Expected one \"|\" between name and size, found %1")
                 .arg(fields.size() - 1));
    }
    const QString& size_text = fields[1];
    if (size_text.isEmpty()) {
        fail(QStringLiteral("Invalid file size %1").arg(quoted(size_text)));
    }
    qint64 size = 0;
    for (const QChar c : size_text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            fail(QStringLiteral("Invalid file size %1").arg(quoted(size_text)));
        }
        const int digit = c.unicode() - '0';
        if (size > (std::numeric_limits<qint64>::max() - digit) / 10) {
            fail(QStringLiteral("File size %1 is too large").arg(quoted(size_text)));
        }
        size = size * 10 + digit;
    }
    return {fields[0], size};
}

QString last_path_component(const QString& name) {
    const qsizetype cut =
        std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    return cut < 0 ? name : name.mid(cut + 1);
}

QString safe_file_name(const QString& received_name) {
    QString name = last_path_component(received_name);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
        has_hidden_character(name)) {
        return QString::fromLatin1(FALLBACK_FILE_NAME);
    }
    if (name.startsWith(QLatin1Char('.'))) {
        name.prepend(QLatin1String(DOT_NAME_PREFIX));
    }
    if (name.toUtf8().size() > MAX_NAME_BYTES) {
        return shorten(name);
    }
    return name;
}

QString numbered_name(const QString& name, int n) {
    if (n == 0) {
        return name;
    }
    const qsizetype dot = extension_start(name);
    if (dot < 0) {
        return name + QLatin1Char('_') + QString::number(n);
    }
    return name.left(dot) + QLatin1Char('_') + QString::number(n) + name.mid(dot);
}

QString format_megabytes(qint64 bytes) {
    return QStringLiteral("%1 MB").arg(
        QString::number(static_cast<double>(bytes) / 1048576.0, 'f', 2));
}

int whole_percent(qint64 done, qint64 total) {
    const double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
    if (!(percent < static_cast<double>(std::numeric_limits<int>::max()))) {
        return std::numeric_limits<int>::max();
    }
    return static_cast<int>(std::floor(percent));
}

} // namespace transfer
