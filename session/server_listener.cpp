#include "session/server_listener.h"

#include "base/diag.h"
#include "base/errors.h"
#include "base/net.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace {

using errors::errno_text;

constexpr int ACCEPT_WAIT_MS = 1000;
constexpr int BACKLOG = 5;
constexpr std::chrono::milliseconds FIRST_BACK_OFF{10};
constexpr std::chrono::milliseconds LONGEST_BACK_OFF{1000};

// The listening socket is still good after these: the connection that failed is gone (or
// the call was interrupted), and the next one can be taken at once. Linux also reports a
// pending connection's network error through accept.
bool retry_at_once(int err) {
    switch (err) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENETUNREACH:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
        return true;
    default:
        return false;
    }
}

// Out of descriptors or memory: the connection stays queued and goes through once this
// process (or the system) frees some, so the loop waits and tries again.
bool out_of_resources(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

} // namespace

ServerListener::ServerListener(quint16 listen_port, QObject* parent)
    : WorkerThread(parent), port(listen_port) {
    qRegisterMetaType<ConnectionHandoff>();
}

ServerListener::~ServerListener() {
    stop();
}

void ServerListener::start() {
    running.store(true);
    QThread::start();
}

void ServerListener::stop() {
    running.store(false);
    request_stop();
    wait_finished();
}

bool ServerListener::pause(std::chrono::milliseconds span) {
    return !sleep_until_stopped(span) && running.load();
}

void ServerListener::run_loop() {
    server_socket = net::listen_loopback(port, BACKLOG);
    if (!server_socket) {
        diag::line(QStringLiteral("Server listener error: %1").arg(errno_text(errno)));
        return;
    }
    diag::line(QStringLiteral("✓ Server listening on localhost:%1").arg(port));

    std::chrono::milliseconds back_off = FIRST_BACK_OFF;
    bool short_of_resources = false; // logged once until a connection is taken again
    while (running.load()) {
        pollfd p{server_socket.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, ACCEPT_WAIT_MS);
        if (ready == 0) {
            continue; // accept time-out: look at running again
        }
        sockaddr_in peer{};
        socklen_t peer_len = sizeof peer;
        UniqueFd client;
        if (ready > 0) {
            client.reset(::accept4(server_socket.get(), reinterpret_cast<sockaddr*>(&peer),
                                   &peer_len, SOCK_CLOEXEC));
        }
        if (!client) {
            const int err = errno;
            if (retry_at_once(err)) {
                continue;
            }
            if (out_of_resources(err)) {
                if (!short_of_resources) {
                    short_of_resources = true;
                    diag::line(
                        QStringLiteral("⚠ Accept waiting for resources: %1").arg(errno_text(err)));
                }
                if (pause(back_off)) {
                    back_off = std::min(back_off * 2, LONGEST_BACK_OFF);
                }
                continue;
            }
            if (running.load()) {
                diag::line(QStringLiteral("Accept error: %1").arg(errno_text(err)));
            }
            break;
        }
        short_of_resources = false;
        back_off = FIRST_BACK_OFF;
        char host[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
        diag::line(QStringLiteral("✓ Incoming connection from ('%1', %2)")
                       .arg(QString::fromLatin1(host))
                       .arg(ntohs(peer.sin_port)));
        auto connection = std::make_shared<AnonSocket>();
        connection->attach(std::move(client));
        connection->_configure_socket_for_large_transfers();
        emit incoming_connection(ConnectionHandoff(std::move(connection)));
    }
    server_socket.reset();
}
