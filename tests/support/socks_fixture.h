#pragma once

// A one-connection SOCKS5 proxy and an echo server on loopback, for dialling tests.

#include "support/test_support.h"

#include <poll.h>
#include <thread>

namespace testing_support {

// Echoes every byte back until the other side closes.
class EchoServer {
public:
    EchoServer() : thread_([this] { run(); }) {}
    ~EchoServer() {
        ::shutdown(listener_.fd.get(), SHUT_RDWR);
        thread_.join();
    }
    quint16 port() const { return listener_.port; }

private:
    void run() {
        UniqueFd c = listener_.accept();
        char buf[65536];
        ssize_t n;
        while (c && (n = ::recv(c.get(), buf, sizeof buf, 0)) > 0) {
            write_all(c.get(), QByteArray::fromRawData(buf, n));
        }
    }
    Listener listener_;
    std::thread thread_;
};

// One-connection SOCKS5 proxy.
class SocksFixture {
public:
    SocksFixture(quint8 method, quint8 reply, quint8 bound_atyp, quint16 relay_port)
        : method_(method), reply_(reply), bound_atyp_(bound_atyp), relay_port_(relay_port),
          thread_([this] { run(); }) {}
    ~SocksFixture() { finish(); }
    // Waits for the proxy's one connection to end; greeting and request are then final.
    void finish() {
        if (thread_.joinable()) {
            ::shutdown(listener_.fd.get(), SHUT_RDWR);
            thread_.join();
        }
    }
    quint16 port() const { return listener_.port; }
    QByteArray greeting;
    QByteArray request;

private:
    void run() {
        UniqueFd c;
        // A probe that connects and closes without a greeting is not the dial: skip it.
        while (greeting.size() < 3) {
            c = listener_.accept();
            if (!c) {
                return;
            }
            greeting = read_exact(c.get(), 3);
        }
        write_all(c.get(), QByteArray("\x05") + static_cast<char>(method_));
        if (method_ != 0x00) {
            return;
        }
        request = read_exact(c.get(), 5);
        if (request.size() < 5) {
            return;
        }
        request += read_exact(c.get(), static_cast<quint8>(request[4]) + 2);
        QByteArray answer =
            QByteArray("\x05") + static_cast<char>(reply_) + '\0' + static_cast<char>(bound_atyp_);
        if (bound_atyp_ == 0x01) {
            answer += QByteArray(4 + 2, '\0');
        } else if (bound_atyp_ == 0x03) {
            answer += QByteArray("\x09") + "localhost" + QByteArray(2, '\0');
        } else {
            answer += QByteArray(16 + 2, '\0');
        }
        write_all(c.get(), answer);
        if (reply_ != 0x00) {
            return;
        }
        UniqueFd upstream = connect_to(relay_port_);
        relay(c.get(), upstream.get());
    }
    static void relay(int a, int b) {
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        char buf[65536];
        while (::poll(fds, 2, 5000) > 0) {
            for (int i = 0; i < 2; ++i) {
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                    if (n <= 0 || !write_all(fds[1 - i].fd, QByteArray::fromRawData(buf, n))) {
                        return;
                    }
                }
            }
        }
    }
    Listener listener_;
    quint8 method_;
    quint8 reply_;
    quint8 bound_atyp_;
    quint16 relay_port_;
    std::thread thread_;
};

} // namespace testing_support
