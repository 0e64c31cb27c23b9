#include "app/quorvane.h"
#include "base/errors.h"
#include "base/utf8.h"
#include "ui/chat_view.h"
#include "ui/widget_helpers.h"

#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>

namespace {

// The most one chat line carries: a longer message is refused when sent, and a longer
// received one is shown up to here with a note of what was left out (the peer may send up
// to a frame's 100 MB).
constexpr qsizetype CHAT_MESSAGE_BYTES = qsizetype{64} * 1024; // of UTF-8
// The history keeps the newest lines only; the character bound holds when the lines are
// long.
constexpr int CHAT_HISTORY_LINES = 5000;
constexpr int CHAT_HISTORY_CHARACTERS = 4 * 1024 * 1024;

QString too_long_status(qsizetype bytes) {
    return QStringLiteral("Status: ❌ Message too long: %1 bytes, at most %2 bytes (UTF-8) can be "
                          "sent")
        .arg(bytes)
        .arg(CHAT_MESSAGE_BYTES);
}

} // namespace

QWidget* Quorvane::create_chat_tab() {
    const ChatView view = build_chat_view(CHAT_MESSAGE_BYTES);
    chat_history = view.chat_history;
    pending_chat_list = view.pending_chat_list;
    chat_input = view.chat_input;
    send_button = view.send_button;

    connect(chat_input, &QLineEdit::textChanged, this, [this](const QString& text) {
        // Cheap test first: fewer characters than a third of the limit always fit.
        if (text.size() > CHAT_MESSAGE_BYTES / 3) {
            const qsizetype bytes = text.toUtf8().size();
            if (bytes > CHAT_MESSAGE_BYTES) {
                set_status(too_long_status(bytes));
            }
        }
    });
    connect(chat_input, &QLineEdit::returnPressed, this, &Quorvane::send_message);
    connect(send_button, &QPushButton::clicked, this, &Quorvane::send_message);

    setup_context_menu(chat_history);
    setup_context_menu(chat_input);
    return view.page;
}

void Quorvane::append_chat_line(const QString& html) {
    chat_history->append(html);
    // Drop the oldest lines (never the newest) until the history is within its bounds.
    QTextDocument* doc = chat_history->document();
    int lines = doc->blockCount();
    int characters = doc->characterCount();
    QTextBlock keep = doc->begin();
    while (keep != doc->lastBlock() &&
           (lines > CHAT_HISTORY_LINES || characters > CHAT_HISTORY_CHARACTERS)) {
        characters -= keep.length();
        --lines;
        keep = keep.next();
    }
    if (keep != doc->begin()) {
        QTextCursor cursor(doc);
        cursor.setPosition(keep.position(), QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    }
}

void Quorvane::send_message() {
    if (!send_button->isEnabled()) {
        return;
    }
    const QString text = chat_input->text();
    if (text.trimmed().isEmpty()) {
        return;
    }
    const QByteArray utf8 = text.toUtf8();
    if (utf8.size() > CHAT_MESSAGE_BYTES) {
        set_status(too_long_status(utf8.size())); // the field keeps the text to shorten
        return;
    }
    ChatOutbox::Line line{QStringLiteral("<span style='color: #4CAF50;'>%1: %2</span>")
                              .arg(html_escape(neutralize_for_display(local_nickname)),
                                   html_escape(neutralize_for_display(text))),
                          text};
    if (_link == Link::down || _link == Link::checking) {
        // The session is away: the line waits for it, listed as not yet sent.
        _chat_outbox.hold(std::move(line));
        chat_input->clear();
        _show_pending_chat();
        return;
    }
    std::uint64_t seq = 0;
    try {
        if (!current_peer_socket) {
            throw std::runtime_error("Not connected");
        }
        _follow_sends();
        seq = current_peer_socket->enqueue_data(crypto->encrypt(utf8), DataPacketType::CHAT);
    } catch (const std::exception& e) {
        set_status(QStringLiteral("Status: ❌ Send error: %1").arg(errors::text_of(e)));
        return;
    }
    // The line appears once the writer has written it: a peer that reads nothing must not
    // make it look sent.
    _chat_outbox.add_queued(seq, std::move(line));
    chat_input->clear();
    _show_pending_chat();
}

void Quorvane::_show_pending_chat() {
    pending_chat_list->clear();
    for (const ChatOutbox::Line& line : _chat_outbox.unsent()) {
        pending_chat_list->addItem(
            QStringLiteral("⏳ %1: %2")
                .arg(neutralize_for_display(local_nickname), neutralize_for_display(line.text)));
    }
    pending_chat_list->setVisible(pending_chat_list->count() > 0);
}

void Quorvane::_drop_pending_chat() {
    const std::vector<ChatOutbox::Line> lines = _chat_outbox.take_all();
    for (const ChatOutbox::Line& line : lines) {
        append_chat_line(QStringLiteral("<span style='color: red;'>⚠️ Not sent: %1</span>")
                             .arg(html_escape(neutralize_for_display(line.text))));
    }
    if (!lines.empty() && chat_input->text().isEmpty()) {
        chat_input->setText(lines.front().text);
    }
    _show_pending_chat();
}

void Quorvane::_follow_sends() {
    if (!current_peer_socket || _followed_socket.lock() == current_peer_socket) {
        return;
    }
    _followed_socket = current_peer_socket;
    _chat_outbox.connection_lost(); // lines of an earlier connection never went out
    const AnonSocket* socket = current_peer_socket.get();
    AnonSocketWriter* writer = current_peer_socket->writer();
    connect(
        writer, &AnonSocketWriter::frame_written, this,
        [this, socket](quint64 seq) { _on_frame_written(socket, seq); }, Qt::QueuedConnection);
    connect(
        writer, &AnonSocketWriter::send_failed, this,
        [this, socket](const QString& error) { _on_send_failed(socket, error); },
        Qt::QueuedConnection);
}

void Quorvane::_on_frame_written(const AnonSocket* socket, std::uint64_t seq) {
    threads::assert_gui_thread();
    if (socket != current_peer_socket.get()) {
        return;
    }
    ChatOutbox::Line sent;
    if (_chat_outbox.written(seq, sent)) {
        append_chat_line(sent.html);
        _show_pending_chat();
    }
}

void Quorvane::_on_send_failed(const AnonSocket* socket, const QString& error) {
    threads::assert_gui_thread();
    if (socket != current_peer_socket.get()) {
        return;
    }
    if (_link != Link::none) {
        _link_lost(error); // the lines not written wait for the session to come back
        return;
    }
    set_status(QStringLiteral("Status: ❌ Send error: %1").arg(error));
    // The first line that did not go out comes back for another try, unless the user is
    // typing a new one.
    _drop_pending_chat();
}

void Quorvane::handle_incoming_message(const QByteArray& sealed) {
    threads::assert_gui_thread();
    std::optional<Utf8Head> text;
    try {
        text = decode_utf8_head(crypto->decrypt(sealed), CHAT_MESSAGE_BYTES);
    } catch (const std::exception&) {
    }
    if (!text) {
        append_chat_line(
            QStringLiteral("<span style='color: red;'>--- Decryption error ---</span><br>"));
        return;
    }
    _frame_opened();
    QString sender = QStringLiteral("<span style='color: #2196F3;'>%1</span>")
                         .arg(html_escape(neutralize_for_display(peer_nickname)));
    if (is_peer_verified) {
        sender += QStringLiteral(" <span style='color: green;'>[✓]</span>");
    }
    QString line =
        QStringLiteral("%1: %2").arg(sender, html_escape(neutralize_for_display(text->text)));
    if (text->omitted_bytes > 0) {
        line += QStringLiteral(" [… %1 more bytes not shown]").arg(text->omitted_bytes);
    }
    append_chat_line(line);
}
