#pragma once

#include "app/constants.h"
#include "session/anon_socket.h"
#include "session/connection_handoff.h"
#include "session/crypto_handler.h"
#include "session/server_listener.h"
#include "session/socket_listener.h"
#include "tor/tor_hidden_service.h"

#include <QMainWindow>
#include <QSettings>
#include <memory>
#include <optional>

class QCloseEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTextEdit;

// Where the window finds the Tor client and where it listens. The program always uses the
// defaults; tests point the window at ports of their own.
struct NetworkEndpoints {
    QString socks_addr = QString::fromLatin1(TOR_SOCKS_ADDR);
    quint16 socks_port = TOR_SOCKS_PORT;
    QString control_addr = QString::fromLatin1(TOR_SOCKS_ADDR);
    quint16 control_port = TOR_CONTROL_PORT;
    quint16 service_port = SERVICE_PORT;
};

// The one main window. It owns every long-lived object of the program and holds the state
// that the tabs share. The constructor and closeEvent live in app/quorvane.cpp; each tab
// and concern has its own file under ui/.
class Quorvane : public QMainWindow {
    Q_OBJECT

public:
    explicit Quorvane(NetworkEndpoints endpoints = {});
    ~Quorvane() override;

    const NetworkEndpoints endpoints;

    // --- Settings and identity ---
    QSettings settings;
    bool is_dark_mode = false;
    QString local_nickname;
    std::unique_ptr<CryptoHandler> crypto;
    std::unique_ptr<TorHiddenService> tor_service;

    // --- Peer session ---
    std::unique_ptr<ServerListener> server_listener;
    AnonSocketPtr current_peer_socket;
    std::unique_ptr<SocketListener> listener_thread;
    QString peer_nickname;
    QString peer_fingerprint;
    bool is_peer_verified = false;

    // --- File transfer ---
    QString selected_file_path;
    QString receiving_file_name;
    qint64 receiving_file_size = 0;
    qint64 receiving_file_bytes = 0;
    std::optional<int> receiving_file_row;
    int _last_chunk_progress = -1;
    QString download_directory;

    // --- Call recording ---
    bool is_recording = false;
    QString recording_filename;
    QString audio_recording_filename;

    // --- Widgets: main area ---
    QLabel* status_label = nullptr;
    QTabWidget* tabs = nullptr;

    // --- Widgets: rendezvous tab ---
    QLineEdit* my_onion_address_display = nullptr;
    QLineEdit* nickname_input = nullptr;
    QLineEdit* onion_address_input = nullptr;
    QLineEdit* port_input = nullptr;
    QPushButton* connect_button = nullptr;
    QTextEdit* pub_key_display = nullptr;
    QTextEdit* peer_pub_key_input = nullptr;
    QPushButton* key_exchange_button = nullptr;
    QLineEdit* local_fp_display = nullptr;
    QLineEdit* peer_fp_display = nullptr;
    QPushButton* verify_button = nullptr;

    // --- Widgets: text chat tab ---
    QTextEdit* chat_history = nullptr;
    QLineEdit* chat_input = nullptr;
    QPushButton* send_button = nullptr;

    void init_ui();

    // Rendezvous and key exchange (ui/rendezvous_tab.cpp).
    QWidget* create_rendezvous_tab();
    void copy_my_onion_address();
    void copy_my_public_key();
    void update_local_nickname();
    void initiate_connection();
    void handle_incoming_connection(ConnectionHandoff connection);
    void perform_key_exchange();
    void handle_incoming_nickname(const QByteArray& sealed);
    void handle_incoming_fingerprint(const QByteArray& sealed);
    void verify_peer_trust();

    // Text chat (ui/chat_tab.cpp).
    QWidget* create_chat_tab();
    void send_message();
    void handle_incoming_message(const QByteArray& sealed);

    // Other tabs.
    QWidget* create_meeting_tab();
    QWidget* create_file_transfer_tab();

    // Tor probe and onion service (ui/tor_access.cpp).
    void check_tor_connection(bool startup = false);
    void setup_tor_hidden_service();

    // Edit context menu (ui/context_menu.cpp).
    void setup_context_menu(QWidget* widget);

    // Replaces the whole status line.
    void set_status(const QString& text);
    // Appends one rich-text line to the chat history.
    void append_chat_line(const QString& html);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // Ends the receive thread and the accept thread and closes the peer connection.
    void stop_session_threads();
};
