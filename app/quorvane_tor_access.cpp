#include "app/quorvane.h"
#include "ui/splash.h"
#include "ui/widget_helpers.h"

#include <QLineEdit>
#include <QTextEdit>

void Quorvane::check_tor_connection(bool startup) {
    const bool ready = probe_socks_port(endpoints.socks_addr, endpoints.socks_port);
    const QString message =
        ready ? QStringLiteral("Status: ✅ Tor SOCKS Proxy ready")
              : QStringLiteral("Status: ❌ Tor not running on port %1").arg(endpoints.socks_port);
    if (startup) {
        set_status(message);
        if (ready) {
            setup_tor_hidden_service();
        }
        return;
    }
    // Our own Tor answers long before it has reached the network: say how far it is.
    if (const std::optional<QString> pending = _own_tor_pending_text()) {
        show_message_box(this, QMessageBox::Information, QStringLiteral("Tor Status"), *pending);
        return;
    }
    // A Tor that was missing or stuck at start, and answers now, gets its service now.
    if (ready && !tor_service->get_onion_address()) {
        setup_tor_hidden_service();
    }
    show_message_box(this, QMessageBox::Information, QStringLiteral("Tor Status"),
                     message.mid(QStringLiteral("Status: ").size()));
}

void Quorvane::setup_tor_hidden_service() {
    threads::assert_gui_thread();
    if (_publisher) {
        return;
    }
    set_status(QStringLiteral("Status: ⏳ Publishing hidden service..."));
    my_onion_address_display->setText(QStringLiteral("Initializing..."));
    // The waits on Tor run on the publication's thread; the outcome comes back queued.
    _publisher = std::make_unique<ServicePublisher>(*tor_service, endpoints.service_port);
    connect(_publisher.get(), &ServicePublisher::outcome, this, &Quorvane::_handle_publication,
            Qt::QueuedConnection);
    _startup_work = new StartupWork(
        QStringLiteral("Waiting for Tor to publish the hidden service (.onion address)..."), this);
    _publisher->start();
}

void Quorvane::_stop_publication() {
    if (_publisher) {
        _publisher->stop();
        _publisher.reset();
    }
    if (_startup_work) {
        _startup_work->finish();
    }
}

void Quorvane::_handle_publication(const TorResult& connection, const TorResult& service) {
    threads::assert_gui_thread();
    // The report of a publication stopped since (window closing) changes nothing.
    if (!_publisher) {
        return;
    }
    // The outcome was the thread's last act; what it wrote is ours from here.
    _publisher->wait_finished();
    _publisher.reset();
    if (_startup_work) {
        _startup_work->finish();
    }

    const auto& [connected, connect_result] = connection;
    if (!connected) {
        set_status(QStringLiteral("Status: ❌ Tor connection failed: %1").arg(connect_result));
        my_onion_address_display->setText(QStringLiteral("❌ Tor not available"));
        return;
    }
    const auto& [published, result] = service;
    if (!published) {
        set_status(QStringLiteral("Status: ❌ Hidden service failed: %1").arg(result));
        my_onion_address_display->setText(QStringLiteral("❌ Hidden service failed"));
        return;
    }
    my_onion_address_display->setText(result);
    set_status(QStringLiteral("Status: ✅ Hidden service: %1").arg(result));
    pub_key_display->setPlainText(QString::fromUtf8(crypto->get_public_key_bytes()));

    // A service published again (our Tor restarted) maps to the listener that runs.
    if (server_listener) {
        return;
    }
    server_listener = std::make_unique<ServerListener>(endpoints.service_port);
    connect(server_listener.get(), &ServerListener::incoming_connection, this,
            &Quorvane::handle_incoming_connection, Qt::QueuedConnection);
    server_listener->start();
}
