#pragma once

#include "base/constants.h"
#include "base/unique_fd.h"
#include "base/worker_thread.h"
#include "session/connection_handoff.h"

#include <atomic>
#include <chrono>

// Accepts the connections that the Tor client opens to the local port on behalf of the
// onion service, and hands each to its owner as an AnonSocket (queued signal).
class ServerListener : public WorkerThread {
    Q_OBJECT

public:
    explicit ServerListener(quint16 port = SERVICE_PORT, QObject* parent = nullptr);
    ~ServerListener() override;

    // Sets running before the thread runs, so a stop() at any later time ends the loop.
    void start();
    // Clears running and returns once the accept thread has ended (within about 1 s; at
    // once while the loop waits for descriptors to come free).
    void stop();

    const quint16 port;
    std::atomic<bool> running{false};

signals:
    void incoming_connection(ConnectionHandoff connection);

protected:
    void run_loop() override;

private:
    // Waits `span` or until stop(); false once the loop is to end.
    bool pause(std::chrono::milliseconds span);

    UniqueFd server_socket; // made, used and closed by the accept thread alone
};
