#pragma once

#include <QtGlobal>

class QLineEdit;
class QPushButton;
class QTextEdit;
class QWidget;

// The widgets of the Text Chat tab. Field names are the window's.
struct ChatView {
    QWidget* page = nullptr;
    QTextEdit* chat_history = nullptr;
    QLineEdit* chat_input = nullptr;
    QPushButton* send_button = nullptr;
};

// Builds the tab for messages of at most message_bytes of UTF-8; nothing is connected.
ChatView build_chat_view(qsizetype message_bytes);
