#pragma once

#include "session/anon_socket.h"

#include <QMetaType>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

// Carries a connection made on the accept thread through a queued signal to the thread
// that receives it; ownership passes with it.
//
// Qt's event queue orders the hand-over, but with a lock the race detector cannot see.
// The release at construction and the acquire before every copy show it that order, so
// the receiver's first touch of the connection is not reported as a race.
class ConnectionHandoff {
public:
    ConnectionHandoff() = default;
    explicit ConnectionHandoff(AnonSocketPtr socket) : socket_(std::move(socket)) {
        publish(socket_.get());
    }
    ConnectionHandoff(const ConnectionHandoff& other) : socket_(adopt(other)) {}
    ConnectionHandoff& operator=(const ConnectionHandoff& other) {
        if (this != &other) {
            socket_ = adopt(other);
        }
        return *this;
    }
    ~ConnectionHandoff() = default;

    const AnonSocketPtr& socket() const { return socket_; }

private:
    static void publish([[maybe_unused]] AnonSocket* key) {
#if defined(__SANITIZE_THREAD__)
        __tsan_release(key);
#endif
    }
    static AnonSocketPtr adopt(const ConnectionHandoff& other) {
#if defined(__SANITIZE_THREAD__)
        __tsan_acquire(other.socket_.get());
#endif
        return other.socket_;
    }

    AnonSocketPtr socket_;
};

Q_DECLARE_METATYPE(ConnectionHandoff)
