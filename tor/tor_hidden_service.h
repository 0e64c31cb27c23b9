#pragma once

#include "base/constants.h"

#include <QString>
#include <chrono>
#include <memory>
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
// through it. Used on one thread (the GUI thread) only.
class TorHiddenService {
public:
    explicit TorHiddenService(QString control_addr = QString::fromLatin1(TOR_SOCKS_ADDR),
                              quint16 control_port = TOR_CONTROL_PORT);
    ~TorHiddenService();
    TorHiddenService(const TorHiddenService&) = delete;
    TorHiddenService& operator=(const TorHiddenService&) = delete;

    // Opens the control connection and authenticates without a password.
    // (true, "Connected to Tor") or (false, error text).
    TorResult connect_to_tor();
    // ADD_ONION NEW:BEST Port=port,port; waits, without a time limit, until the service's
    // descriptor is uploaded. (true, "<id>.onion"), (false, "Not connected to Tor") without
    // a control connection, or (false, error text).
    TorResult create_hidden_service(quint16 port = SERVICE_PORT);
    // DEL_ONION of the published service; errors ignored.
    void remove_hidden_service();
    // The published address, or nullopt.
    std::optional<QString> get_onion_address() const { return onion_address; }
    // Closes the control connection; errors ignored.
    void disconnect();

    bool is_connected() const;
    // How the control connection authenticated (empty before it did).
    QString auth_method() const;

private:
    const QString control_addr_;
    const quint16 control_port_;
    std::unique_ptr<TorControlConnection> controller;
    std::optional<QString> onion_address;
};
