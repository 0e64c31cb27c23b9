#include "app/quorvane.h"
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
    show_message_box(this, QMessageBox::Information, QStringLiteral("Tor Status"),
                     message.mid(QStringLiteral("Status: ").size()));
}

void Quorvane::setup_tor_hidden_service() {
    const auto [connected, connect_result] = tor_service->connect_to_tor();
    if (!connected) {
        set_status(QStringLiteral("Status: ❌ Tor connection failed: %1").arg(connect_result));
        my_onion_address_display->setText(QStringLiteral("❌ Tor not available"));
        return;
    }
    const auto [published, result] = tor_service->create_hidden_service(endpoints.service_port);
    if (!published) {
        set_status(QStringLiteral("Status: ❌ Hidden service failed: %1").arg(result));
        my_onion_address_display->setText(QStringLiteral("❌ Hidden service failed"));
        return;
    }
    my_onion_address_display->setText(result);
    set_status(QStringLiteral("Status: ✅ Hidden service: %1").arg(result));
    pub_key_display->setPlainText(QString::fromUtf8(crypto->get_public_key_bytes()));

    server_listener = std::make_unique<ServerListener>(endpoints.service_port);
    connect(server_listener.get(), &ServerListener::incoming_connection, this,
            &Quorvane::handle_incoming_connection, Qt::QueuedConnection);
    server_listener->start();
}
