/*
 * Turns the bytes of a control connection into replies and events, and splits a reply line into
 * fields. TorReplyReader::push() stores bytes; pop() takes whole lines from them and passes each
 * to take_reply_line(), or, while data_ is set, treats it as part of a data block. Replies and
 * events grow in separate Pending slots, and a slot is emptied when its end line arrives. Broken
 * input leaves as a TorControlError thrown through tor_reply::fail().
 */
#include "tor/control_reply.h"

#include <algorithm>
#include <utility>

namespace {

// Tor's texts end up on a one-line status display.
constexpr qsizetype MAX_SHOWN_TEXT = 300;

// Plain comparisons: no locale takes part, and bytes above 0x7F are not digits whether char is
// signed or not.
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
        // A backslash as the last byte escapes nothing, so it counts as an unterminated string.
        if (++i >= text.size()) {
            break;
        }
        const char e = text[i];
        if (e >= '0' && e <= '7') {
            int value = e - '0';
            // Takes up to three octal digits while the value still fits a byte. \101 goes 1, 8, 65
            // and gives "A"; \777 stops at 63, because 63 * 8 + 7 is 511, and the last 7 is then
            // read as an ordinary character.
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
            // Escaped quotes and backslashes end up here, so \" does not close the string.
            out.append(e);
        }
    }
    tor_reply::fail(QStringLiteral("Tor sent an unterminated quoted string"));
}

} // namespace

namespace tor_reply {

void fail(const QString& text) {
    throw TorControlError(text.toStdString());
}

QString printable(QByteArrayView bytes) {
    // The limit counts bytes, not characters, so the cut can split a UTF-8 sequence; fromUtf8()
    // then puts a replacement character there.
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

std::optional<QByteArray> field_value(const QList<TorField>& fields, QByteArrayView key) {
    for (const TorField& f : fields) {
        if (f.key == key) {
            // The first match wins. "KEY=" gives an empty value, which differs from the nullopt of
            // a missing key.
            return f.value;
        }
    }
    return std::nullopt;
}

std::optional<QList<TorField>> event_fields(QByteArrayView text) {
    try {
        // Fields split before the bad quote are lost with the exception; there is no partial list.
        return split_reply_fields(text);
    } catch (const TorControlError&) {
        return std::nullopt;
    }
}

QList<QByteArray> positional_values(const QList<TorField>& fields) {
    QList<QByteArray> positional;
    for (const TorField& f : fields) {
        if (f.key.isEmpty()) {
            positional.append(f.value);
        }
    }
    return positional;
}

} // namespace tor_reply

using tor_reply::printable;

QString TorReply::summary() const {
    if (lines.isEmpty()) {
        return QString::number(status);
    }
    // The text is inserted last, so a "%1" inside it is not taken for a placeholder.
    return QStringLiteral("%1 %2").arg(status).arg(printable(lines.last().text));
}

// For example, HS_DESC REASON="a b" gives an empty key with HS_DESC, then the key REASON with the
// value a b.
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
        // Stopping at a quote keeps an equals sign inside a quoted positional value from being
        // taken for the end of a key.
        while (j < n && text[j] != ' ' && text[j] != '=' && text[j] != '"') {
            ++j;
        }
        // A key needs at least one character: "=x" becomes a positional value "=x".
        if (j < n && j > i && text[j] == '=') {
            field.key = text.sliced(i, j - i).toByteArray();
            i = j + 1;
        }
        if (i < n && text[i] == '"') {
            i = unquote(text, i, field.value);
            if (i < n && text[i] != ' ') {
                tor_reply::fail(QStringLiteral("Tor sent a quoted string followed by other text"));
            }
        } else {
            // An unquoted value runs to the next space, so A=b=c has the value b=c. After a
            // trailing "KEY=" it is empty.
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

void TorReplyReader::push(QByteArrayView bytes) {
    // Keep the buffer to the unread part, so it never grows beyond one long line and what
    // came with it.
    if (in_pos_ > 0) {
        // in_pos_ and scanned_ are offsets into in_, so both must move back with the bytes
        // removed.
        in_.remove(0, in_pos_);
        scanned_ -= in_pos_;
        in_pos_ = 0;
    }
    in_.append(bytes);
}

// Replacing the whole reader also forgets an open data block and the remembered error, so pop()
// works again.
void TorReplyReader::clear() {
    *this = TorReplyReader();
}

void TorReplyReader::fail(const QString& text) {
    // Must be set before the throw, since pop() looks at it before touching the buffer again.
    broken_ = text;
    tor_reply::fail(text);
}

std::optional<TorReply> TorReplyReader::pop() {
    if (broken_) {
        tor_reply::fail(*broken_);
    }
    while (std::optional<QByteArray> raw = next_line()) {
        // While a block is open, a line such as "250 OK" is data and must not be read as a status
        // line.
        if (!data_) {
            if (std::optional<TorReply> done = take_reply_line(*raw)) {
                return done;
            }
        } else if (*raw != ".") {
            take_data_line(std::move(*raw));
        } else {
            // A data block never ends its reply: an end line follows it.
            Pending& into = pending(data_->is_event);
            // take_reply_line() does not check the size of a "+" line, and a block without data
            // lines has not been checked since.
            check_size(into);
            into.reply.lines.append(std::move(data_->line));
            data_.reset();
        }
    }
    return std::nullopt;
}

void TorReplyReader::check_size(const Pending& gathered) {
    if (gathered.size > MAX_REPLY) {
        fail(QStringLiteral("Tor sent a reply larger than %1 bytes").arg(MAX_REPLY));
    }
}

std::optional<QByteArray> TorReplyReader::next_line() {
    const qsizetype end = in_.indexOf('\n', scanned_);
    if (end < 0) {
        scanned_ = in_.size();
        // One byte more than a line may hold: its CR, while the LF is still on the way.
        if (in_.size() - in_pos_ > MAX_LINE + 1) {
            fail(QStringLiteral("Tor sent a control line longer than %1 bytes").arg(MAX_LINE));
        }
        return std::nullopt;
    }
    qsizetype stop = end;
    // The first test keeps an empty line from looking at a byte of the line before it.
    if (stop > in_pos_ && in_[stop - 1] == '\r') {
        --stop;
    }
    // A line that arrived whole never met the check for unfinished lines above.
    if (stop - in_pos_ > MAX_LINE) {
        fail(QStringLiteral("Tor sent a control line longer than %1 bytes").arg(MAX_LINE));
    }
    QByteArray line = in_.sliced(in_pos_, stop - in_pos_);
    in_pos_ = end + 1;
    scanned_ = in_pos_;
    return line;
}

std::optional<TorReply> TorReplyReader::take_reply_line(const QByteArray& raw) {
    // The size test comes first because the others index the line. "250 " with no text is the
    // shortest valid line.
    if (raw.size() < 4 || !is_digit(raw[0]) || !is_digit(raw[1]) || !is_digit(raw[2]) ||
        (raw[3] != ' ' && raw[3] != '-' && raw[3] != '+')) {
        fail(QStringLiteral("Tor sent a malformed control line: %1").arg(printable(raw)));
    }
    const int status = (raw[0] - '0') * 100 + (raw[1] - '0') * 10 + (raw[2] - '0');
    const char separator = raw[3];
    const bool is_event = status == EVENT_STATUS;
    Pending& into = pending(is_event);

    // All lines of one reply share its status code.
    if (!into.reply.lines.isEmpty() && into.reply.status != status) {
        fail(QStringLiteral("Tor mixed status codes %1 and %2 in one reply")
                 .arg(into.reply.status)
                 .arg(status));
    }
    into.reply.status = status;
    TorReplyLine line{raw.sliced(4), std::nullopt};
    into.size += line.text.size();
    if (separator == '+') {
        // Engages the optional, which take_data_line() dereferences, and tells an empty block from
        // a line without one.
        line.data = QByteArray();
        // The line waits in data_ and joins the reply only after its block, so the order of lines
        // is kept.
        data_ = DataBlock{std::move(line), is_event};
        return std::nullopt;
    }
    check_size(into);
    into.reply.lines.append(std::move(line));
    if (separator != ' ') {
        return std::nullopt;
    }
    // The size must restart together with the reply, or the next one in this slot would inherit
    // the count.
    into.size = 0;
    return std::exchange(into.reply, TorReply{});
}

void TorReplyReader::take_data_line(QByteArray line) {
    // A data line "..a" stands for ".a". The lone "." that ends a block is handled in pop().
    if (line.startsWith('.')) {
        line.remove(0, 1);
    }
    Pending& into = pending(data_->is_event);
    // The extra byte stands for the line break, so empty lines count towards the limit too.
    into.size += line.size() + 1;
    check_size(into);
    QByteArray& data = *data_->line.data;
    // An empty data cannot stand in for this flag: the lines "" and "a" must give "\na".
    if (!data_->first) {
        data.append('\n');
    }
    data.append(line);
    data_->first = false;
}
