#include "tor/tor_hidden_service.h"

#include "base/errors.h"
#include "tor/tor_control.h"

#include <cstdint>
#include <exception>
#include <sys/eventfd.h>
#include <unistd.h>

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

TorHiddenService::TorHiddenService(QString control_addr, quint16 control_port,
                                   std::chrono::seconds publish_limit)
    : control_addr_(std::move(control_addr)), control_port_(control_port),
      publish_limit_(publish_limit), stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TorHiddenService::~TorHiddenService() = default;

std::optional<QString> TorHiddenService::get_onion_address() const {
    const std::lock_guard lock(address_mutex_);
    return onion_address;
}

void TorHiddenService::set_onion_address(std::optional<QString> address) {
    const std::lock_guard lock(address_mutex_);
    onion_address = std::move(address);
}

void TorHiddenService::interrupt() {
    // Never read back: the descriptor stays readable, so every later wait ends too.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(stop_fd_.get(), &one, sizeof one);
}

bool TorHiddenService::is_connected() const {
    return controller && controller->is_authenticated();
}

QString TorHiddenService::auth_method() const {
    return is_connected() ? controller->auth_method() : QString();
}

TorResult TorHiddenService::connect_to_tor() {
    if (is_connected()) {
        return {true, QStringLiteral("Connected to Tor")};
    }
    // Kept even if authentication fails, so that disconnect() closes what was opened.
    controller = std::make_unique<TorControlConnection>(TorControlConnection::DEFAULT_REPLY_TIMEOUT,
                                                        stop_fd_.get());
    try {
        controller->connect(control_addr_, control_port_);
        controller->authenticate();
    } catch (const std::exception& e) {
        return {false, text_of(e)};
    }
    return {true, QStringLiteral("Connected to Tor")};
}

TorResult TorHiddenService::create_hidden_service(quint16 port) {
    if (!is_connected()) {
        return {false, QStringLiteral("Not connected to Tor")};
    }
    // One service per run: a second call reports the one that exists.
    if (const std::optional<QString> existing = get_onion_address()) {
        return {true, *existing};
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
        if (!wait_for_descriptor_upload(*controller, service_id,
                                        std::chrono::steady_clock::now() + publish_limit_)) {
            // Closing ends the service too, so that no address nobody was shown goes live
            // later; a new attempt starts from a new connection.
            disconnect();
            return {false, QStringLiteral("Tor did not publish the service within %1 s")
                               .arg(publish_limit_.count())};
        }

        // Events are no longer needed; a refusal here changes nothing for the service.
        controller->command("SETEVENTS");
        const QString address = QString::fromLatin1(service_id) + ONION_SUFFIX;
        set_onion_address(address);
        return {true, address};
    } catch (const std::exception& e) {
        return {false, text_of(e)};
    }
}

void TorHiddenService::remove_hidden_service() {
    const std::optional<QString> address = get_onion_address();
    if (!is_connected() || !address) {
        return;
    }
    QString id = *address;
    id.chop(ONION_SUFFIX.size());
    set_onion_address(std::nullopt);
    try {
        controller->command("DEL_ONION " + id.toLatin1());
    } catch (const std::exception&) {
        // Removal at close is best effort; closing the connection ends the service anyway.
    }
}

void TorHiddenService::disconnect() {
    if (controller) {
        controller->close();
        controller.reset();
    }
    // The service was tied to the connection and ends with it.
    set_onion_address(std::nullopt);
}
