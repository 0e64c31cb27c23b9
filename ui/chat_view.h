#pragma once

#include <QtGlobal>

class QLineEdit;
class QListWidget;
class QPushButton;
class QTextEdit;
class QWidget;

// The widgets of the Text Chat tab. Field names are the window's.
struct ChatView {
    QWidget* page = nullptr;
    QTextEdit* chat_history = nullptr;
    // The lines typed and not yet sent, under the history; hidden while there are none.
    QListWidget* pending_chat_list = nullptr;
    QLineEdit* chat_input = nullptr;
    QPushButton* send_button = nullptr;
};

// Builds the tab for messages of at most message_bytes of UTF-8; nothing is connected.
ChatView build_chat_view(qsizetype message_bytes);
