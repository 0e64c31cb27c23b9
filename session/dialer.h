#pragma once

#include "base/worker_thread.h"
#include "session/anon_socket.h"

#include <QString>
#include <atomic>

// Dials one peer connection on a thread of its own, so that its owner never waits for the
// proxy. The outcome comes as one queued signal; cancel() (or the destructor) closes the
// connection, which ends a dial still waiting on the proxy at once.
class Dialer : public WorkerThread {
    Q_OBJECT

public:
    Dialer(AnonSocketPtr socket, QString address, qint64 port, QObject* parent = nullptr);
    // Cancels a dial still under way and waits for the thread (which then ends at once); a
    // connection that was dialled already stays open for whoever took it.
    ~Dialer() override;
    Dialer(const Dialer&) = delete;
    Dialer& operator=(const Dialer&) = delete;

    // Ends the dial: its connection is closed and finished() reports the failure, unless
    // the outcome was already on its way. Any thread; returns at once.
    void cancel();

    // The connection being dialled; connected once finished() reported success.
    const AnonSocketPtr& socket() const { return socket_; }
    const QString& address() const { return address_; }
    qint64 port() const { return port_; }

signals:
    // The dial's outcome: error is empty on success, else connect_anon's text.
    void finished(QString error);

protected:
    void run_loop() override;

private:
    const AnonSocketPtr socket_;
    const QString address_;
    const qint64 port_;
    std::atomic<bool> done_{false}; // the outcome is known: the connection is no longer ours
};
