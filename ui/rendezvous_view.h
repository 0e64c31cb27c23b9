#pragma once

#include <QString>

class QLineEdit;
class QPushButton;
class QTextEdit;
class QWidget;

// The widgets of the Rendezvous & Key Exchange tab. Field names are the window's.
struct RendezvousView {
    QWidget* page = nullptr; // what the tab shows: a scroll area around the groups
    QLineEdit* my_onion_address_display = nullptr;
    QPushButton* copy_address_button = nullptr;
    QLineEdit* nickname_input = nullptr;
    QLineEdit* onion_address_input = nullptr;
    QLineEdit* port_input = nullptr;
    QPushButton* connect_button = nullptr;
    QTextEdit* pub_key_display = nullptr;
    QPushButton* copy_public_key_button = nullptr;
    QTextEdit* peer_pub_key_input = nullptr;
    QPushButton* key_exchange_button = nullptr;
    QLineEdit* local_fp_display = nullptr;
    QLineEdit* peer_fp_display = nullptr;
    QPushButton* verify_button = nullptr;
};

// Builds the tab with the nickname and the own public key already shown; nothing is
// connected.
RendezvousView build_rendezvous_view(const QString& nickname, const QString& public_key);
