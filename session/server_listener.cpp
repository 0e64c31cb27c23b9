#include "session/server_listener.h"

#include "session/diag.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace {

QString errno_text(int err) {
    return QString::fromLocal8Bit(std::strerror(err));
}

constexpr int ACCEPT_WAIT_MS = 1000;
constexpr int BACKLOG = 5;

} // namespace

ServerListener::ServerListener(quint16 port, QObject* parent) : WorkerThread(parent), port(port) {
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
    wait_finished();
}

void ServerListener::run_loop() {
    server_socket.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!server_socket ||
        ::setsockopt(server_socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
        ::bind(server_socket.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0 ||
        ::listen(server_socket.get(), BACKLOG) < 0) {
        diag::line(QStringLiteral("Server listener error: %1").arg(errno_text(errno)));
        server_socket.reset();
        return;
    }
    diag::line(QStringLiteral("✓ Server listening on localhost:%1").arg(port));

    while (running.load()) {
        pollfd p{server_socket.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, ACCEPT_WAIT_MS);
        if (ready == 0 || (ready < 0 && errno == EINTR)) {
            continue; // accept time-out: look at running again
        }
        sockaddr_in peer{};
        socklen_t peer_len = sizeof peer;
        UniqueFd client;
        if (ready > 0) {
            client.reset(::accept4(server_socket.get(), reinterpret_cast<sockaddr*>(&peer),
                                   &peer_len, SOCK_CLOEXEC));
            if (!client && (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED)) {
                continue;
            }
        }
        if (!client) {
            if (running.load()) {
                diag::line(QStringLiteral("Accept error: %1").arg(errno_text(errno)));
            }
            break;
        }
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
