/*
 * Runs one blocking connect_anon on its own thread and turns its return or exception into the
 * finished signal.
 */
#include "session/dialer.h"

#include "base/errors.h"

#include <exception>

Dialer::Dialer(AnonSocketPtr socket, QString address, qint64 port, QObject* parent)
    : WorkerThread(parent), socket_(std::move(socket)), address_(std::move(address)), port_(port) {}

Dialer::~Dialer() {
    if (!done_.load()) {
        cancel();
    }
    wait_finished();
}

void Dialer::cancel() {
    request_stop();
    socket_->close();
}

void Dialer::run_loop() {
    QString error;
    try {
        socket_->connect_anon(address_, port_);
    } catch (const std::exception& e) {
        error = errors::text_of(e);
    }
    // Set before the signal, so a receiver that destroys the Dialer does not close the connection
    // it has just taken.
    done_.store(true);
    emit finished(error);
}
