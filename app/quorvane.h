#pragma once

#include "session/anon_socket.h"
#include "session/crypto_handler.h"
#include "session/server_listener.h"
#include "session/socket_listener.h"

#include <QMainWindow>
#include <QSettings>
#include <memory>
#include <optional>

class QLabel;
class QTabWidget;
class QCloseEvent;

// The one main window. It owns every long-lived object of the program and holds the state
// that the tabs share. The constructor and closeEvent live in app/quorvane.cpp; each tab
// and concern has its own file under ui/.
class Quorvane : public QMainWindow {
    Q_OBJECT

public:
    Quorvane();
    ~Quorvane() override;

    // --- Settings and identity ---
    QSettings settings;
    bool is_dark_mode = false;
    QString local_nickname;
    std::unique_ptr<CryptoHandler> crypto;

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

    // --- Widgets ---
    QLabel* status_label = nullptr;
    QTabWidget* tabs = nullptr;

    void init_ui();

    // Tab builders (ui/<tab>_tab.cpp).
    QWidget* create_rendezvous_tab();
    QWidget* create_meeting_tab();
    QWidget* create_chat_tab();
    QWidget* create_file_transfer_tab();

    // Edit context menu (ui/context_menu.cpp).
    void setup_context_menu(QWidget* widget);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // Ends the receive thread and the accept thread and closes the peer connection.
    void stop_session_threads();
};
