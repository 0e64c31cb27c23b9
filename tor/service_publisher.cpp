/*
 * Runs the two publishing steps on a worker thread and emits both results together.
 */
#include "tor/service_publisher.h"

ServicePublisher::ServicePublisher(TorHiddenService& service, quint16 port, QObject* parent)
    : WorkerThread(parent), service_(service), port_(port) {
    // A queued signal can carry a TorResult between threads only once its type is registered.
    qRegisterMetaType<TorResult>();
}

ServicePublisher::~ServicePublisher() {
    stop();
}

void ServicePublisher::stop() {
    request_stop();
    // The interrupt is lasting for the service, so it is sent only while the thread runs.
    if (isRunning()) {
        service_.interrupt();
    }
    wait_finished();
}

void ServicePublisher::run_loop() {
    const TorResult connection = service_.connect_to_tor();
    const TorResult service = connection.first
                                  ? service_.create_hidden_service(port_)
                                  : TorResult{false, QStringLiteral("Not connected to Tor")};
    emit outcome(connection, service);
}
