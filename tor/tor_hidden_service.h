#pragma once

#include "base/constants.h"
#include "base/unique_fd.h"

#include <QString>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

class TorControlConnection;

// The outcome of a Tor operation: success flag and text.
using TorResult = std::pair<bool, QString>;

// Quick probe: can a TCP connection to addr:port be made within the time-out? Nothing is
// sent on it.
bool probe_socks_port(const QString& addr = QString::fromLatin1(TOR_SOCKS_ADDR),
                      quint16 port = TOR_SOCKS_PORT,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(500));

// The control connection to the local Tor client and the ephemeral onion service published
// through it. Its calls block on Tor. Used by one thread at a time (the window's publication
// runs on a worker, ServicePublisher); get_onion_address and interrupt from any thread.
class TorHiddenService {
public:
    // How long create_hidden_service waits for Tor to upload the service's descriptor.
    static constexpr std::chrono::seconds PUBLISH_LIMIT{120};

    explicit TorHiddenService(QString control_addr = QString::fromLatin1(TOR_SOCKS_ADDR),
                              quint16 control_port = TOR_CONTROL_PORT,
                              std::chrono::seconds publish_limit = PUBLISH_LIMIT);
    ~TorHiddenService();
    TorHiddenService(const TorHiddenService&) = delete;
    TorHiddenService& operator=(const TorHiddenService&) = delete;

    // Opens the control connection and authenticates without a password.
    // (true, "Connected to Tor") or (false, error text).
    TorResult connect_to_tor();
    // ADD_ONION NEW:BEST Port=port,port; waits until the service's descriptor is uploaded,
    // for at most the publish limit. (true, "<id>.onion"), (false, "Not connected to Tor")
    // without a control connection, or (false, error text). When the limit passes the
    // control connection is closed, which ends the service, and the text is "Tor did not
    // publish the service within <limit> s"; connect_to_tor and this may then be tried again.
    TorResult create_hidden_service(quint16 port = SERVICE_PORT);
    // DEL_ONION of the published service; errors ignored.
    void remove_hidden_service();
    // The published address, or nullopt. Any thread.
    std::optional<QString> get_onion_address() const;
    // Closes the control connection; errors ignored.
    void disconnect();
    // Any thread: a connect_to_tor or create_hidden_service that runs now or later fails
    // soon instead of waiting on Tor (a connection being made ends by its own time limit).
    // For the end of the object's use: it cannot be taken back.
    void interrupt();

    bool is_connected() const;
    // How the control connection authenticated (empty before it did).
    QString auth_method() const;

    std::chrono::seconds publish_limit() const { return publish_limit_; }

private:
    void set_onion_address(std::optional<QString> address);

    const QString control_addr_;
    const quint16 control_port_;
    const std::chrono::seconds publish_limit_;
    // Readable once interrupt() was called; every control connection waits on it too.
    UniqueFd stop_fd_;
    std::unique_ptr<TorControlConnection> controller;
    mutable std::mutex address_mutex_; // guards onion_address
    std::optional<QString> onion_address;
};
