#pragma once

class QDialog;
class QDialogButtonBox;
class QLabel;
class QPlainTextEdit;
class QRadioButton;
class QWidget;

// The "Tor Network" dialog's widgets: how the program's own Tor reaches the network. The
// window fills it from its settings and checks what the user chose before it closes.
struct TorNetworkView {
    QDialog* dialog = nullptr;
    QRadioButton* direct = nullptr;
    QRadioButton* obfs4 = nullptr;
    // One obfs4 bridge line a row, as the user pastes them; enabled with its choice.
    QPlainTextEdit* bridge_lines = nullptr;
    QRadioButton* snowflake = nullptr;
    QRadioButton* existing = nullptr;
    // Why the choice cannot be taken (bad bridge lines); hidden while empty.
    QLabel* error = nullptr;
    QDialogButtonBox* buttons = nullptr;
};

// The dialog, window-modal over parent, deleted when closed; not yet shown.
TorNetworkView build_tor_network_view(QWidget* parent);
