#include "ui/chat_view.h"

#include "ui/widget_helpers.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

ChatView build_chat_view(qsizetype message_bytes) {
    ChatView v;
    v.page = new QWidget;
    v.page->setObjectName(QStringLiteral("chat_tab"));
    auto* layout = new QVBoxLayout(v.page);

    v.chat_history = new QTextEdit(v.page);
    v.chat_history->setReadOnly(true);
    // Shown lines are never taken back, and an undo stack would keep a second copy of each.
    v.chat_history->setUndoRedoEnabled(false);
    name_widget(v.chat_history, QStringLiteral("chat_history"), QStringLiteral("Chat history"));
    layout->addWidget(v.chat_history, 1);

    v.pending_chat_list = new QListWidget(v.page);
    name_widget(v.pending_chat_list, QStringLiteral("pending_chat_list"),
                QStringLiteral("Messages not yet sent"));
    v.pending_chat_list->setToolTip(
        QStringLiteral("Typed while the peer was away: sent once the session is back"));
    v.pending_chat_list->setSelectionMode(QAbstractItemView::NoSelection);
    v.pending_chat_list->setFocusPolicy(Qt::NoFocus);
    v.pending_chat_list->setMaximumHeight(80);
    v.pending_chat_list->setStyleSheet(QStringLiteral("color: #888;"));
    v.pending_chat_list->hide();
    layout->addWidget(v.pending_chat_list);

    auto* row = new QHBoxLayout;
    v.chat_input = new QLineEdit(v.page);
    name_widget(v.chat_input, QStringLiteral("chat_input"), QStringLiteral("Message"));
    // The field holds more than can be sent, so that text pasted over the limit stays whole
    // and is reported instead of being cut without a word.
    v.chat_input->setMaxLength(static_cast<int>(4 * message_bytes));
    v.chat_input->setToolTip(
        QStringLiteral("At most %1 bytes (UTF-8) per message").arg(message_bytes));
    v.send_button = new QPushButton(QStringLiteral("Send"), v.page);
    v.send_button->setObjectName(QStringLiteral("send_button"));
    v.send_button->setEnabled(false);
    row->addWidget(v.chat_input);
    row->addWidget(v.send_button);
    layout->addLayout(row);
    return v;
}
