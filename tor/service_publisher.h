#pragma once

#include "base/worker_thread.h"
#include "tor/tor_hidden_service.h"

// Publishes the onion service on a thread of its own, so that the waits on Tor (the control
// connection, ADD_ONION, the descriptor's upload) never hold up the owner's thread:
// connect_to_tor, then create_hidden_service, and both outcomes in one queued signal. The
// service is the owner's; the owner leaves it alone until `outcome` arrives or stop() has
// returned.
class ServicePublisher : public WorkerThread {
    Q_OBJECT

public:
    ServicePublisher(TorHiddenService& service, quint16 port, QObject* parent = nullptr);
    // stop().
    ~ServicePublisher() override;

    // Cuts the publication short (it then fails) and returns once the thread has ended.
    // The service cannot be used to wait on Tor again.
    void stop();

signals:
    // The outcome of connect_to_tor, then that of create_hidden_service (not tried, and
    // (false, "Not connected to Tor"), when the connection failed). The last thing the
    // thread does.
    void outcome(const TorResult& connection, const TorResult& service);

protected:
    void run_loop() override;

private:
    TorHiddenService& service_;
    const quint16 port_;
};
