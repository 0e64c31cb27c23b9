#include "app/quorvane.h"

#include "app/constants.h"
#include "ui/main_view.h"
#include "ui/themes.h"

#include <QCloseEvent>
#include <QDir>
#include <QLabel>
#include <QTabWidget>
#include <QVBoxLayout>
#include <functional>
#include <opencv2/videoio.hpp>

namespace {

// How long closing may spend telling the peer that an open receive is abandoned.
constexpr std::chrono::milliseconds CLOSE_CANCEL_LIMIT{1000};

// A stored device name counts only while it is still one of the detected entries.
void restore_selection(const QVariant& stored, const QStringList& entries,
                       const std::function<bool(const QString&)>& select) {
    const QString name = stored.toString();
    if (!name.isEmpty() && entries.contains(name)) {
        select(name);
    }
}

} // namespace

Quorvane::Quorvane(NetworkEndpoints endpoints_, media::MediaDevices devices,
                   std::unique_ptr<TorSupervisor> own_tor)
    : QMainWindow(nullptr), endpoints(std::move(endpoints_)),
      settings(QString::fromLatin1(ORG_NAME), QString::fromLatin1(APP_NAME)),
      _own_tor(std::move(own_tor)) {
    setWindowTitle(QString::fromLatin1(WINDOW_TITLE));

    const QVariant stored_camera = settings.value(KEY_SELECTED_CAMERA);
    const QVariant stored_mic = settings.value(KEY_SELECTED_MIC);
    const QVariant stored_speaker = settings.value(KEY_SELECTED_SPEAKER);
    const QVariant stored_geometry = settings.value(KEY_GEOMETRY);
    const QByteArray geometry = stored_geometry.toByteArray();
    if (!geometry.isEmpty()) {
        restoreGeometry(geometry); // unreadable data leaves the toolkit's default
    } else {
        setGeometry(100, 100, 1000, 700);
    }
    setMinimumSize(800, 600);

    is_dark_mode = settings.value(KEY_DARK_MODE, false).toBool();
    local_nickname = settings.value(KEY_LOCAL_NICKNAME, QStringLiteral("Anonymous")).toString();

    crypto = std::make_unique<CryptoHandler>();
    hw_manager = std::make_unique<HardwareManager>(std::move(devices));
    HardwareManager& hw = *hw_manager;
    restore_selection(stored_camera, hw.cameras,
                      [&hw](const QString& name) { return hw.select_camera(name); });
    restore_selection(stored_mic, hw.mics,
                      [&hw](const QString& name) { return hw.select_mic(name); });
    restore_selection(stored_speaker, hw.speakers,
                      [&hw](const QString& name) { return hw.select_speaker(name); });
    tor_service = std::make_unique<TorHiddenService>(endpoints.control_addr, endpoints.control_port,
                                                     endpoints.publish_limit);

    peer_nickname = QStringLiteral("Peer (Anonymous)");
    download_directory = settings.value(KEY_DOWNLOAD_DIRECTORY, QDir::homePath()).toString();
    _connect_send_queue();
    connect(&_reconnector, &Reconnector::waiting, this, &Quorvane::_reconnect_waiting);
    connect(&_reconnector, &Reconnector::dial_now, this, &Quorvane::_reconnect_now);
    connect(&_reconnector, &Reconnector::gave_up, this, &Quorvane::_reconnect_gave_up);

    create_menu_bar();

    status_label = build_status_label();

    init_ui();
    toggle_dark_mode(is_dark_mode);

    if (_own_tor) {
        _follow_own_tor();
    } else {
        check_tor_connection(true);
    }
}

Quorvane::~Quorvane() {
    _stop_publication();
    stop_session_threads();
}

void Quorvane::init_ui() {
    const MainView view = build_main_view(this);
    tabs = view.tabs;

    // "&&" shows a literal ampersand; a single one would mark a mnemonic.
    tabs->addTab(create_rendezvous_tab(), QStringLiteral("Rendezvous && Key Exchange"));
    tabs->addTab(create_meeting_tab(), QStringLiteral("Meeting Room (Video/Voice)"));
    tabs->addTab(create_chat_tab(), QStringLiteral("Text Chat"));
    tabs->addTab(create_file_transfer_tab(), QStringLiteral("File Share (Encrypted)"));

    view.layout->addWidget(status_label);
}

void Quorvane::closeEvent(QCloseEvent* event) {
    settings.setValue(KEY_GEOMETRY, saveGeometry());
    settings.setValue(KEY_DARK_MODE, is_dark_mode);
    settings.setValue(KEY_LOCAL_NICKNAME, local_nickname);
    settings.setValue(KEY_SELECTED_CAMERA, hw_manager->selected_camera);
    settings.setValue(KEY_SELECTED_MIC, hw_manager->selected_mic);
    settings.setValue(KEY_SELECTED_SPEAKER, hw_manager->selected_speaker);
    settings.sync();

    abandon_recording();

    _stop_publication();
    stop_session_threads();
    tor_service->remove_hidden_service();
    tor_service->disconnect();
    event->accept();
}

void Quorvane::set_status(const QString& text) {
    status_label->setText(text);
    emit status_changed(text);
}

void Quorvane::stop_session_threads() {
    _reconnector.finish();
    _dialer.reset(); // a dial still waiting on the proxy is cut short
    // The media sender may be blocked writing to a peer that reads nothing: it is told to
    // stop now, and waited for once the connection is closed below.
    if (media_streamer) {
        media_streamer->request_stop();
    }
    if (audio_playback) {
        audio_playback->stop();
    }
    // Outgoing transfers stop and tell the peer while the connection is still open; an
    // open receive is abandoned the same way and its temporary file removed.
    _stop_file_transfers();
    if (receiving_file_spool) {
        // Only briefly: with a peer that stopped reading, another thread's send holds the
        // connection until it is closed below, and waiting for it would hang the close.
        if (current_peer_socket && crypto->has_session_key()) {
            current_peer_socket->try_send_data(QByteArray(), DataPacketType::FILE_CANCEL,
                                               CLOSE_CANCEL_LIMIT);
        }
        _cleanup_file_transfer(QStringLiteral("🚫 Cancelled"));
    }
    if (listener_thread) {
        listener_thread->stop();
    }
    if (server_listener) {
        server_listener->stop();
    }
    if (current_peer_socket) {
        current_peer_socket->close();
    }
    // The receive thread's pending read has now returned; the connection it reads may be
    // released only after the thread has ended.
    if (listener_thread) {
        listener_thread->wait_finished();
    }
    // A send blocked on the connection has failed by now, so every transfer thread ends.
    for (const auto& transfer : file_transfer_threads) {
        transfer->wait_finished();
    }
    // Its loop has ended now; the camera is released after it.
    if (media_streamer) {
        media_streamer->stop_stream();
    }
}

void Quorvane::toggle_dark_mode(bool enable) {
    is_dark_mode = enable;
    // Replacing the whole sheet leaves no rule of the other look behind; sheets that single
    // widgets carry are theirs and stay.
    setStyleSheet(enable ? dark_style_sheet() : light_style_sheet());
}
