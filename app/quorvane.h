#pragma once

#include "app/constants.h"
#include "app/settings_keys.h"
#include "base/gui_thread.h"
#include "media/audio_playback.h"
#include "media/call_recording.h"
#include "media/devices.h"
#include "media/hardware_manager.h"
#include "media/media_streamer.h"
#include "session/anon_socket.h"
#include "session/chat_outbox.h"
#include "session/connection_handoff.h"
#include "session/crypto_handler.h"
#include "session/dialer.h"
#include "session/reconnect.h"
#include "session/server_listener.h"
#include "session/socket_listener.h"
#include "tor/service_publisher.h"
#include "tor/tor_hidden_service.h"
#include "tor/tor_supervisor.h"
#include "transfer/file_transfer_manager.h"
#include "transfer/receiver.h"
#include "transfer/send_queue.h"
#include "transfer/spool_file.h"

#include <QMainWindow>
#include <QPointer>
#include <QSettings>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace cv {
class VideoWriter;
}

class QCloseEvent;
class QComboBox;
class QListWidget;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QTableWidget;
class QTabWidget;
class QTextEdit;
class StartupWork;

// Where the window finds the Tor client and where it listens, and how long it waits for the
// onion service to be published. The program always uses the defaults; tests point the
// window at ports of their own, and shorten the wait.
struct NetworkEndpoints {
    QString socks_addr = QString::fromLatin1(TOR_SOCKS_ADDR);
    quint16 socks_port = TOR_SOCKS_PORT;
    QString control_addr = QString::fromLatin1(TOR_SOCKS_ADDR);
    quint16 control_port = TOR_CONTROL_PORT;
    quint16 service_port = SERVICE_PORT;
    std::chrono::seconds publish_limit = TorHiddenService::PUBLISH_LIMIT;
    // How long the splash waits, after the start-up messages, for the program's own Tor to
    // reach the network: then the window opens and the status line goes on with Tor's
    // progress (a Tor that fails without a word would otherwise hold the splash for the
    // whole stall limit).
    std::chrono::seconds own_tor_splash_limit{15};
};

// The one main window. It owns every long-lived object of the program and holds the state
// that the tabs share. The constructor and closeEvent live in app/quorvane.cpp; each tab
// and concern has its own app/quorvane_<concern>.cpp, and the widgets it shows come from
// ui/.
class Quorvane : public QMainWindow {
    Q_OBJECT

public:
    // own_tor: the program's own Tor, started by the caller (main) so that it connects to
    // the network while the splash runs; the window then waits for it before the onion
    // service. Without one (tests) the window uses whatever Tor answers, as it finds it.
    explicit Quorvane(NetworkEndpoints endpoints = {},
                      media::MediaDevices devices = media::system_devices(),
                      std::unique_ptr<TorSupervisor> own_tor = nullptr);
    ~Quorvane() override;

    const NetworkEndpoints endpoints;

    // --- Settings and identity ---
    QSettings settings;
    bool is_dark_mode = false;
    QString local_nickname;
    std::unique_ptr<CryptoHandler> crypto;
    std::unique_ptr<HardwareManager> hw_manager;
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
    // The outgoing files, keyed by their rows of the transfer table: one in flight, the
    // rest waiting. The fields below are its state, read-only.
    transfer::SendQueue _send_queue;
    // Row of the transfer table -> its outgoing transfer. Not owning: failed and cancelled
    // transfers stay listed until the peer's FILE_CANCEL empties the map.
    const std::map<int, FileTransferManager*>& active_file_transfers = _send_queue.state().active;
    // Every outgoing transfer whose thread may still run or start; a thread is released
    // only after it has ended and nothing refers to it.
    const std::vector<std::unique_ptr<FileTransferManager>>& file_transfer_threads =
        _send_queue.state().threads;
    // One file in flight per direction: the transfer sending now, and those waiting.
    FileTransferManager* const& sending_file_transfer = _send_queue.state().sending;
    const int& sending_file_row = _send_queue.state().sending_id;
    const std::deque<std::pair<int, FileTransferManager*>>& queued_file_transfers =
        _send_queue.state().waiting;
    // The receive slot. A spool means a receive is open; its bytes are on disk, not here.
    // The fields below are the receiver's state, read-only.
    transfer::Receiver _receiver;
    const std::unique_ptr<transfer::SpoolFile>& receiving_file_spool = _receiver.state().spool;
    const QString& receiving_file_name = _receiver.state().name;
    const qint64& receiving_file_size = _receiver.state().size;
    const qint64& receiving_file_bytes = _receiver.state().bytes;
    std::optional<int> receiving_file_row;
    // Chunks of the open receive that did not open: the file cannot be whole.
    const int& receiving_file_bad_chunks = _receiver.state().bad_chunks;
    // The peer was told to stop because a receive could not be saved; the FILE_CANCEL it
    // answers with must not hide the reason on the status line.
    bool _receive_failure_sent_cancel = false;
    // The one "File Received" box while it is open, and how many files arrived since it
    // opened.
    QPointer<QMessageBox> file_received_box;
    int file_received_later = 0;
    bool file_received_update_pending = false;
    QString download_directory;

    // Widgets: file share tab.
    QLineEdit* download_path_input = nullptr;
    QLineEdit* file_path_input = nullptr;
    QPushButton* send_file_button = nullptr;
    QTableWidget* transfer_table = nullptr;

    // File share tab and sender (app/quorvane_file_share_tab.cpp).
    void browse_file_to_send();
    void browse_download_folder();
    void send_encrypted_file();
    void on_file_complete(int row, const QString& name);
    void on_file_error(int row, const QString& error);
    void on_file_cancelled(int row);
    // The Cancel button of a sending row.
    void cancel_sending_file(int row);
    // Cancels every outgoing transfer and waits for their threads (window closing).
    void _stop_file_transfers();
    // The send queue's reports go to the rows and the status line (once, at construction).
    void _connect_send_queue();

    // File receiver (app/quorvane_file_receive.cpp).
    void handle_file_start(const QByteArray& payload);
    void handle_file_chunk(const QByteArray& payload);
    void handle_file_end();
    void handle_file_cancel();
    void cancel_receiving_file(int row);
    void _cleanup_file_transfer(const QString& status);
    // Ends the open receive because its file cannot be written: the peer is told to stop,
    // the row and the status line show the error.
    void _fail_receiving_file(const QString& error);
    // Tells the peer to abandon what is in flight; a failure is ignored. True when sent.
    bool _send_file_cancel();
    // Shows that a file was saved, in the one "File Received" box: opened without waiting,
    // or, while it is open, told of one more file.
    void _show_file_received(const QString& saved_name, qint64 bytes, const QString& folder);

    // --- Call ---
    std::unique_ptr<MediaStreamer> media_streamer;
    std::unique_ptr<AudioPlayback> audio_playback;
    // Whether the running call uses its camera and microphone, as its start found them (the
    // microphone's stream may still fail once its thread runs). The indicators show this
    // instead of the toggles' state when a device is missing.
    enum class DeviceUse { in_use, none_selected, failed };
    DeviceUse call_camera = DeviceUse::in_use;
    DeviceUse call_microphone = DeviceUse::in_use;

    // Widgets: meeting room tab.
    QLabel* video_display = nullptr;
    QLabel* video_status_label = nullptr;
    QLabel* mic_status_label = nullptr;
    QPushButton* mic_toggle = nullptr;
    QPushButton* cam_toggle = nullptr;
    QPushButton* record_button = nullptr;
    QComboBox* camera_combo = nullptr;
    QComboBox* mic_combo = nullptr;
    QComboBox* speaker_combo = nullptr;
    QPushButton* camera_test_button = nullptr;
    QPushButton* mic_test_button = nullptr;
    QPushButton* speaker_test_button = nullptr;
    QLabel* hardware_status_label = nullptr;
    QListWidget* peer_list = nullptr;

    // Meeting room and call control (app/quorvane_meeting_tab.cpp).
    QWidget* create_meeting_tab();
    void start_media_stream();
    void update_mic_indicator(bool checked);
    void update_video_indicator(bool checked);
    void update_peer_list_display();
    void initialize_hardware();
    void update_camera_selection(int index);
    void update_mic_selection(int index);
    void update_speaker_selection(int index);
    void test_camera();
    void test_microphone();
    void test_speaker();

    // Incoming media (app/quorvane_incoming_media.cpp).
    void handle_incoming_media(const QByteArray& encrypted_data);

    // --- Call recording (app/quorvane_recording.cpp) ---
    void toggle_recording(bool checked);
    // The status line and the "Recording Saved" box once a recording's files are final.
    void report_recording(const media::RecordingFiles& files,
                          const std::optional<media::MergeResult>& merge);
    // At close: a running recording keeps its picture file and drops its sound; a merge
    // still running is ended and keeps its inputs.
    void abandon_recording();
    bool is_recording = false;
    std::unique_ptr<cv::VideoWriter> video_writer;
    QString recording_filename;
    // The sound file, written as the sound arrives; null when no recording runs.
    std::unique_ptr<media::SoundFileWriter> audio_recording;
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

    // Rendezvous and key exchange (app/quorvane_rendezvous_tab.cpp).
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
    // The peer key text (trimmed) of the last exchange that went through. Once the session
    // runs, a peer key field that differs from it offers "2. Exchange Keys" again.
    QString _exchanged_peer_key;
    // A FINGERPRINT of the peer's was dropped here: the two sides held different keys, so
    // ours may have been dropped there too. The next one that opens is answered with ours.
    bool _peer_missed_fingerprint = false;
    void _peer_key_edited();
    // "2. Exchange Keys" while the session runs: the new peer key replaces the old one on
    // the same connection, receive loop and call.
    void _redo_key_exchange(const QString& peer_key);
    // Seals and sends the NICKNAME and FINGERPRINT frames of a key exchange.
    void _send_nickname_and_fingerprint();

    // --- Keeping the session (app/quorvane_link.cpp) ---
    // The dial under way ("1. Connect" or a reconnect attempt), or null.
    std::unique_ptr<Dialer> _dialer;
    bool _dial_is_reconnect = false;
    std::uint64_t _dial_generation = 0;     // of the dial whose outcome counts
    std::uint64_t _listener_generation = 0; // of the receive loop whose end counts
    // Where this side dialled the session's connection; empty when it took the peer's.
    // Only the side that dialled dials again after a drop.
    QString _dialled_address;
    qint64 _dialled_port = 0;
    // The session's link: none before the first key exchange; up; down after a drop;
    // checking while a new connection, taken on with the session key, has not yet brought
    // a frame that opens under it.
    enum class Link { none, up, down, checking };
    Link _link = Link::none;
    // The current connection brought a frame that opened under the session key.
    bool _link_proven = false;
    // While checking: the connection is the peer's incoming one (a newer incoming one
    // replaces it), not one this side dialled.
    bool _checking_incoming = false;
    // The current connection continues the session by itself (no key exchange by the user).
    bool _resumed = false;
    Reconnector _reconnector;
    // Starts a dial on its worker; its outcome comes to _dial_finished.
    void _start_dial(const QString& address, qint64 port, bool reconnect);
    void _dial_finished(Dialer* dialer, const QString& error);
    // Creates the receive loop for the current connection, connects it and starts it.
    void _start_listener();
    // Ends the receive loop and closes the current connection; waits only for the loop's
    // thread, which the close has woken.
    void _drop_connection();
    // The current session's connection is dead (its receive loop ended, or a write
    // failed): the call and the transfers end, and the reconnect begins.
    void _link_lost(const QString& error);
    // A new connection continues the session with the key already held.
    void _resume_on(AnonSocketPtr socket, bool incoming);
    // A frame of the current connection opened under the session key.
    void _frame_opened();
    // Both sides pressed "1. Connect": true when the incoming connection was settled here
    // (closed, or taken in place of ours).
    bool _settle_crossing(const AnonSocketPtr& incoming);
    // The address this side's service was published under, or empty.
    QString _own_onion_address() const;
    // The call ends: media threads stopped, the peer's picture cleared.
    void _stop_call();
    // Every open transfer ends "⚠️ Interrupted"; a receive's temporary file goes.
    void _interrupt_transfers();
    void _reconnect_waiting(int attempt, qint64 delay_ms);
    void _reconnect_now(int attempt);
    void _reconnect_gave_up(const QString& error);

    // Text chat (app/quorvane_chat_tab.cpp).
    QWidget* create_chat_tab();
    void send_message();
    void handle_incoming_message(const QByteArray& sealed);
    // The chat lines not yet written to a live connection: queued on the current one, or
    // held while the session is down. A line is shown in the history once written; until
    // then it is listed, greyed, in pending_chat_list.
    ChatOutbox _chat_outbox;
    // The lines queued on the connection and not yet written, by the frame's number.
    const std::map<std::uint64_t, ChatOutbox::Line>& _pending_chat = _chat_outbox.queued();
    QListWidget* pending_chat_list = nullptr;
    // Shows the outbox's lines in pending_chat_list (hidden while empty).
    void _show_pending_chat();
    // The lines held for a session that does not come back: each is shown as not sent, and
    // the first goes back into an empty input field.
    void _drop_pending_chat();
    // The connection whose writer the window follows (see _follow_sends).
    std::weak_ptr<AnonSocket> _followed_socket;
    // Connects the current connection's writer to the window, once per connection.
    void _follow_sends();
    void _on_frame_written(const AnonSocket* socket, std::uint64_t seq);
    void _on_send_failed(const AnonSocket* socket, const QString& error);

    // File share tab.
    QWidget* create_file_transfer_tab();

    // Tor probe and onion service (app/quorvane_tor_access.cpp).
    void check_tor_connection(bool startup = false);
    // Starts the publication on its worker, unless one runs; its outcome arrives in
    // _handle_publication. The menu's check starts it again while no service exists.
    void setup_tor_hidden_service();
    // The publication's outcome: the status line, the address and public-key fields, and
    // the accept loop once published.
    void _handle_publication(const TorResult& connection, const TorResult& service);
    // True while a publication runs.
    bool _publishing() const { return _publisher != nullptr; }
    // Ends a running publication (window closing) and waits for its thread.
    void _stop_publication();
    std::unique_ptr<ServicePublisher> _publisher;
    // While the publication runs: what the splash shows over the unshown window.
    QPointer<StartupWork> _startup_work;

    // The program's own Tor (app/quorvane_own_tor.cpp): its bootstrap on the splash and the
    // status line, the onion service once it is ready, and the "Tor Network" dialog.
    std::unique_ptr<TorSupervisor> _own_tor;
    // While our Tor connects, before the window is first shown.
    QPointer<StartupWork> _tor_startup_work;
    void _follow_own_tor();
    void _own_tor_progress(const BootstrapStatus& status);
    void _own_tor_stuck(const BootstrapStatus& status, const QString& reason);
    void _own_tor_failed(const QString& error);
    // A Tor answers (ours at 100 %, or one that already ran): probe, publish, listen.
    void _own_tor_usable();
    void _end_tor_startup_work();
    // The menu's check while our Tor is still connecting: its state, or nullopt.
    std::optional<QString> _own_tor_pending_text() const;
    // The onion service of a Tor about to be replaced is dropped; a new one follows.
    void _forget_hidden_service();

public:
    // File menu: how our Tor reaches the network. A changed choice is stored and restarts
    // our Tor.
    void show_tor_network_dialog();
    // Stores the choice and, when it changed, restarts our Tor with it. False, with the
    // text on the dialog, for bridge lines that are not valid.
    bool apply_tor_network(const TorNetworkSettings& network, QString* error = nullptr);
    TorSupervisor* own_tor() const { return _own_tor.get(); }

signals:
    // Every text the status line shows, in order.
    void status_changed(const QString& text);

public:
    // Edit context menu (app/quorvane_context_menu.cpp).
    void setup_context_menu(QWidget* widget);

    // Menu bar, edit actions and dialogs (app/quorvane_menus.cpp).
    void create_menu_bar();
    void edit_undo();
    void edit_redo();
    void edit_cut();
    void edit_copy();
    void edit_paste();
    void edit_select_all();
    void show_about();
    void test_hardware();
    // One line of the hardware test: which device, and what its test answered.
    struct DeviceTestResult {
        QString label;
        bool ok = false;
        QString message;
    };
    // Runs the camera, microphone and speaker tests in that order.
    std::vector<DeviceTestResult> hardware_test_results();

    // Themes (app/quorvane.cpp; the sheets are ui/themes.cpp): the dark or the light
    // window-wide style sheet.
    void toggle_dark_mode(bool enable);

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
