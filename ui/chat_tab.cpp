/*
 * Builds the chat page and carries text both ways: a typed line is encrypted, sent and then echoed
 * in the history, while a sealed message is decrypted, decoded and added to the same history. Both
 * paths compose HTML, so nicknames and message bodies pass through neutralize_for_display and
 * html_escape before they go into a line. The methods dereference widget fields that
 * create_chat_tab fills, so these must be set before a message is handled.
 */
#include "app/quorvane.h"
#include "session/utf8.h"
#include "ui/widget_helpers.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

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
}

void Quorvane::send_message() {
    // Return in the input field gets here without touching the button, so its enabled state has to
    // be checked for that route too.
    if (!send_button->isEnabled()) {
        return;
    }
    const QString text = chat_input->text();
    // Trimming serves the test only: "   " is dropped, but " hi " is sent with its spaces.
    if (text.trimmed().isEmpty()) {
        return;
    }
    try {
        if (!current_peer_socket) {
            throw std::runtime_error("Not connected");
        }
        // A missing socket, a failed encryption and a failed send all end in the one handler
        // below. It returns before the echo and the clear, so the typed text stays in the field
        // for another try.
        current_peer_socket->send_data(crypto->encrypt(text.toUtf8()), DataPacketType::CHAT);
    } catch (const std::exception& e) {
        set_status(QStringLiteral("Status: ❌ Send error: %1").arg(QString::fromUtf8(e.what())));
        return;
    }
    append_chat_line(QStringLiteral("<span style='color: #4CAF50;'>%1: %2</span>")
                         .arg(html_escape(neutralize_for_display(local_nickname)),
                              html_escape(neutralize_for_display(text))));
    chat_input->clear();
}

void Quorvane::handle_incoming_message(const QByteArray& sealed) {
    std::optional<QString> text;
    try {
        // A throw from decrypt and a refused decoding both leave text empty, so one branch below
        // reports either case.
        text = decode_utf8_strict(crypto->decrypt(sealed));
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
    // The two-argument arg fills both places in one pass, so a "%1" typed in a message is shown as
    // it stands.
    append_chat_line(
        QStringLiteral("%1: %2").arg(sender, html_escape(neutralize_for_display(*text))));
}
