#include "tor/tor_hidden_service.h"

#include "base/errors.h"
#include "base/gui_thread.h"
#include "tor/tor_control.h"

#include <exception>

namespace {

const QString ONION_SUFFIX = QStringLiteral(".onion");

using errors::text_of;

} // namespace

bool probe_socks_port(const QString& addr, quint16 port, std::chrono::milliseconds timeout) {
    try {
        UniqueFd fd = tcp_connect(addr, port, timeout);
        return true; // fd closes here; nothing was sent
    } catch (const std::exception&) {
        return false;
    }
}

TorHiddenService::TorHiddenService(QString control_addr, quint16 control_port)
    : control_addr_(std::move(control_addr)), control_port_(control_port) {
    threads::assert_gui_thread();
}

TorHiddenService::~TorHiddenService() = default;

bool TorHiddenService::is_connected() const {
    return controller && controller->is_authenticated();
}

QString TorHiddenService::auth_method() const {
    return is_connected() ? controller->auth_method() : QString();
}

TorResult TorHiddenService::connect_to_tor() {
    threads::assert_gui_thread();
    if (is_connected()) {
        return {true, QStringLiteral("Connected to Tor")};
    }
    // Kept even if authentication fails, so that disconnect() closes what was opened.
    controller = std::make_unique<TorControlConnection>();
    try {
        controller->connect(control_addr_, control_port_);
        controller->authenticate();
    } catch (const std::exception& e) {
        return {false, text_of(e)};
    }
    return {true, QStringLiteral("Connected to Tor")};
}

TorResult TorHiddenService::create_hidden_service(quint16 port) {
    threads::assert_gui_thread();
    if (!is_connected()) {
        return {false, QStringLiteral("Not connected to Tor")};
    }
    // One service per run: a second call reports the one that exists.
    if (onion_address) {
        return {true, *onion_address};
    }
    try {
        // Events first, so that no upload report can slip by before we listen.
        const TorReply events = controller->command("SETEVENTS HS_DESC");
        if (!events.is_ok()) {
            return {false,
                    QStringLiteral("Tor refused SETEVENTS HS_DESC: %1").arg(events.summary())};
        }
        const QByteArray request =
            QStringLiteral("ADD_ONION NEW:BEST Port=%1,%1").arg(port).toLatin1();
        QByteArray service_id;
        {
            // The reply also carries the service's private key; it goes out of scope here.
            const TorReply added = controller->command(request);
            if (!added.is_ok()) {
                return {false, QStringLiteral("Tor refused ADD_ONION: %1").arg(added.summary())};
            }
            service_id = parse_service_id(added);
        }

        // A lost connection ends the wait, and the service with it.
        wait_for_descriptor_upload(*controller, service_id);

        // Events are no longer needed; a refusal here changes nothing for the service.
        controller->command("SETEVENTS");
        onion_address = QString::fromLatin1(service_id) + ONION_SUFFIX;
        return {true, *onion_address};
    } catch (const std::exception& e) {
        return {false, text_of(e)};
    }
}

void TorHiddenService::remove_hidden_service() {
    threads::assert_gui_thread();
    if (!is_connected() || !onion_address) {
        return;
    }
    QString id = *onion_address;
    id.chop(ONION_SUFFIX.size());
    onion_address.reset();
    try {
        controller->command("DEL_ONION " + id.toLatin1());
    } catch (const std::exception&) {
        // Removal at close is best effort; closing the connection ends the service anyway.
    }
}

void TorHiddenService::disconnect() {
    threads::assert_gui_thread();
    if (controller) {
        controller->close();
        controller.reset();
    }
    // The service was tied to the connection and ends with it.
    onion_address.reset();
}
