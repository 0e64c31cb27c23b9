#pragma once

// A one-connection SOCKS5 proxy and an echo server on loopback, for dialling tests; and a
// SOCKS5 relay that stands in for Tor between windows that dial each other's onion names.

#include "support/test_support.h"

#include <QMap>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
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

// A SOCKS5 proxy for any number of dials: each onion name given to route() leads to a
// loopback port (a window's service port), as Tor would lead it to the onion service. The
// test can hold dials unanswered, refuse them, and cut every relayed connection at once (a
// circuit that drops).
class SocksRelay {
public:
    SocksRelay() : accept_thread_([this] { accept_loop(); }) {}
    ~SocksRelay() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        held_.notify_all();
        ::shutdown(listener_.fd.get(), SHUT_RDWR);
        accept_thread_.join();
        cut();
        for (std::thread& t : threads_) {
            t.join();
        }
    }
    SocksRelay(const SocksRelay&) = delete;
    SocksRelay& operator=(const SocksRelay&) = delete;

    quint16 port() const { return listener_.port; }

    void route(const QByteArray& host, quint16 service_port) {
        const std::lock_guard lock(mutex_);
        routes_[host] = service_port;
    }
    // Dials from now on wait for an answer until release(), as to a service Tor cannot
    // reach yet; release() answers those waiting (and later ones) as usual.
    void hold() {
        const std::lock_guard lock(mutex_);
        holding_ = true;
    }
    void release() {
        {
            const std::lock_guard lock(mutex_);
            holding_ = false;
        }
        held_.notify_all();
    }
    bool holds_a_dial() const {
        const std::lock_guard lock(mutex_);
        return waiting_ > 0;
    }
    // Dials from now on are answered "host unreachable" (or go through again).
    void refuse(bool on) {
        const std::lock_guard lock(mutex_);
        refusing_ = on;
    }
    // Every connection relayed now is shut down at both ends.
    void cut() {
        const std::lock_guard lock(mutex_);
        for (const int fd : open_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    // Dials answered with success so far.
    int connected() const { return connected_.load(); }

private:
    void accept_loop() {
        for (;;) {
            UniqueFd c = listener_.accept();
            const std::lock_guard lock(mutex_);
            if (!c || stopping_) {
                return;
            }
            threads_.emplace_back(
                [this, fd = std::make_shared<UniqueFd>(std::move(c))] { serve(fd->get()); });
        }
    }
    void track(int fd, bool on) {
        const std::lock_guard lock(mutex_);
        if (on) {
            open_.push_back(fd);
        } else {
            open_.remove(fd);
        }
    }
    void serve(int client) {
        track(client, true);
        serve_tracked(client);
        track(client, false);
    }
    void serve_tracked(int client) {
        const QByteArray greeting = read_exact(client, 3);
        if (greeting.size() < 3 || !write_all(client, QByteArray("\x05\x00", 2))) {
            return;
        }
        QByteArray request = read_exact(client, 5);
        if (request.size() < 5) {
            return;
        }
        request += read_exact(client, static_cast<quint8>(request[4]) + 2);
        const QByteArray host = request.mid(5, static_cast<quint8>(request[4]));
        quint16 target = 0;
        {
            std::unique_lock lock(mutex_);
            ++waiting_;
            held_.wait(lock, [this] { return !holding_ || stopping_; });
            --waiting_;
            if (stopping_) {
                return;
            }
            target = refusing_ ? 0 : routes_.value(host, 0);
        }
        UniqueFd upstream = target != 0 ? connect_to(target) : UniqueFd();
        QByteArray answer("\x05\x00\x00\x01", 4);
        if (!upstream) {
            answer[1] = '\x04'; // host unreachable
        }
        answer += QByteArray(6, '\0');
        if (!write_all(client, answer) || !upstream) {
            return;
        }
        connected_.fetch_add(1);
        track(upstream.get(), true);
        relay(client, upstream.get());
        track(upstream.get(), false);
    }
    static void relay(int a, int b) {
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        char buf[65536];
        while (::poll(fds, 2, -1) > 0) {
            for (int i = 0; i < 2; ++i) {
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                    if (n <= 0 || !write_all(fds[1 - i].fd, QByteArray::fromRawData(buf, n))) {
                        // One end is gone: the other learns it at once.
                        ::shutdown(a, SHUT_RDWR);
                        ::shutdown(b, SHUT_RDWR);
                        return;
                    }
                }
            }
        }
    }

    Listener listener_;
    mutable std::mutex mutex_;
    std::condition_variable held_;
    QMap<QByteArray, quint16> routes_;
    std::list<int> open_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
    bool holding_ = false;
    bool refusing_ = false;
    int waiting_ = 0;
    std::atomic<int> connected_{0};
    std::thread accept_thread_; // last: it runs from construction
};

} // namespace testing_support
