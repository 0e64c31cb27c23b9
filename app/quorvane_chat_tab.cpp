#include "app/quorvane.h"
#include "base/errors.h"
#include "base/utf8.h"
#include "ui/widget_helpers.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {

// The most one chat line carries: a longer message is refused when sent, and a longer
// received one is shown up to here with a note of what was left out (the peer may send up
// to a frame's 100 MB).
constexpr qsizetype CHAT_MESSAGE_BYTES = qsizetype{64} * 1024; // of UTF-8
// The input field holds more than can be sent, so that text pasted over the limit stays
// whole and is reported instead of being cut without a word.
constexpr int CHAT_INPUT_CHARACTERS = 4 * CHAT_MESSAGE_BYTES;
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
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("chat_tab"));
    auto* layout = new QVBoxLayout(page);

    chat_history = new QTextEdit(page);
    chat_history->setReadOnly(true);
    // Shown lines are never taken back, and an undo stack would keep a second copy of each.
    chat_history->setUndoRedoEnabled(false);
    name_widget(chat_history, QStringLiteral("chat_history"), QStringLiteral("Chat history"));
    layout->addWidget(chat_history, 1);

    auto* row = new QHBoxLayout;
    chat_input = new QLineEdit(page);
    name_widget(chat_input, QStringLiteral("chat_input"), QStringLiteral("Message"));
    chat_input->setMaxLength(CHAT_INPUT_CHARACTERS);
    chat_input->setToolTip(
        QStringLiteral("At most %1 bytes (UTF-8) per message").arg(CHAT_MESSAGE_BYTES));
    connect(chat_input, &QLineEdit::textChanged, this, [this](const QString& text) {
        // Cheap test first: fewer characters than a third of the limit always fit.
        if (text.size() > CHAT_MESSAGE_BYTES / 3) {
            const qsizetype bytes = text.toUtf8().size();
            if (bytes > CHAT_MESSAGE_BYTES) {
                set_status(too_long_status(bytes));
            }
        }
    });
    send_button = new QPushButton(QStringLiteral("Send"), page);
    send_button->setObjectName(QStringLiteral("send_button"));
    send_button->setEnabled(false);
    row->addWidget(chat_input);
    row->addWidget(send_button);
    layout->addLayout(row);

    connect(chat_input, &QLineEdit::returnPressed, this, &Quorvane::send_message);
    connect(send_button, &QPushButton::clicked, this, &Quorvane::send_message);

    setup_context_menu(chat_history);
    setup_context_menu(chat_input);
    return page;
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
    try {
        if (!current_peer_socket) {
            throw std::runtime_error("Not connected");
        }
        current_peer_socket->send_data(crypto->encrypt(utf8), DataPacketType::CHAT);
    } catch (const std::exception& e) {
        set_status(QStringLiteral("Status: ❌ Send error: %1").arg(errors::text_of(e)));
        return;
    }
    append_chat_line(QStringLiteral("<span style='color: #4CAF50;'>%1: %2</span>")
                         .arg(html_escape(neutralize_for_display(local_nickname)),
                              html_escape(neutralize_for_display(text))));
    chat_input->clear();
}

void Quorvane::handle_incoming_message(const QByteArray& sealed) {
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
