#pragma once

// What Tor's control port sends, without the port: the replies and events of the byte
// stream, and the fields of one reply line.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <optional>
#include <stdexcept>

// Any failure on the control connection: unreachable port, lost connection, a reply that
// breaks the protocol, a refused authentication. The text is meant for the user as is.
class TorControlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One line of a reply: the text after "NNN-", "NNN+" or "NNN ", and for a "NNN+" line the
// data block that followed it, dot-unstuffed, its lines joined by "\n".
struct TorReplyLine {
    QByteArray text;
    std::optional<QByteArray> data;
};

// A reply to one command, or one asynchronous event (status 650).
struct TorReply {
    int status = 0;
    QList<TorReplyLine> lines; // the last one is the end line

    bool is_ok() const { return status >= 200 && status < 300; }
    // "<status> <text of the end line>", made printable and short enough for a status line.
    QString summary() const;
};

// One space-separated field of a reply line: KEY=VALUE, or a positional value with an
// empty key. Quoted values are unescaped.
struct TorField {
    QByteArray key;
    QByteArray value;
};

// Splits a reply line into fields. Throws TorControlError on an unterminated quoted string.
QList<TorField> split_reply_fields(QByteArrayView text);

// Cuts the bytes of a control connection into replies and events, as they arrive: push()
// what was received, then pop() until it has nothing more. Lines end in CRLF or a bare LF.
// Lines of a reply and of an event may interleave, so each is gathered on its own and comes
// out when its end line has arrived.
class TorReplyReader {
public:
    // One line, without its line end.
    static constexpr qsizetype MAX_LINE = 65536;
    // The texts and data of all lines of one reply or event.
    static constexpr qsizetype MAX_REPLY = 1048576;
    static constexpr int EVENT_STATUS = 650;

    void push(QByteArrayView bytes);
    // The next complete reply or event, or nullopt until more bytes come. Throws
    // TorControlError on bytes that break the protocol, and again on every later call: the
    // rest of such a stream means nothing. clear() starts over.
    std::optional<TorReply> pop();
    // Drops every byte and partial reply kept.
    void clear();

private:
    struct Pending {
        TorReply reply;
        qsizetype size = 0;
    };
    // The "NNN+" line whose data block is being read.
    struct DataBlock {
        TorReplyLine line;
        bool is_event = false;
        bool first = true;
    };

    // The next whole line without its line end, or nullopt.
    std::optional<QByteArray> next_line();
    std::optional<TorReply> take_reply_line(const QByteArray& raw);
    void take_data_line(QByteArray line);
    Pending& pending(bool is_event) { return is_event ? event_ : reply_; }
    void check_size(const Pending& gathered);
    [[noreturn]] void fail(const QString& text);

    QByteArray in_;
    qsizetype in_pos_ = 0;
    // No line end in in_ from in_pos_ up to here: a line that comes in small pieces is
    // searched once, not once per piece.
    qsizetype scanned_ = 0;
    Pending reply_;
    Pending event_;
    std::optional<DataBlock> data_;
    std::optional<QString> broken_;
};

// Helpers the control client's parts share.
namespace tor_reply {

// Throws TorControlError with the text.
[[noreturn]] void fail(const QString& text);
// Bytes from Tor made safe to show: no control characters, bounded length.
QString printable(QByteArrayView bytes);
// The value of the first field with this key.
std::optional<QByteArray> field_value(const QList<TorField>& fields, QByteArrayView key);
// An event line's fields, or nullopt when it does not split (an unterminated quote): an
// event that cannot be read is one that is not understood, not a broken connection.
std::optional<QList<TorField>> event_fields(QByteArrayView text);
// The values of the fields without a key, in order.
QList<QByteArray> positional_values(const QList<TorField>& fields);

} // namespace tor_reply
