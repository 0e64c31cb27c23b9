#pragma once

// A Tor control port on real loopback TCP for tests: it takes one connection (or a given
// number, one after the other), records each command line and answers it through a
// responder, on a thread of its own.

#include "support/test_support.h"

#include <QByteArray>
#include <QList>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <optional>
#include <sys/socket.h>
#include <thread>

namespace testing_support {

// HMAC-SHA256 of message under a text key, as SAFECOOKIE computes its two hashes.
inline QByteArray hmac(const char* key, const QByteArray& message) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), key, static_cast<int>(std::strlen(key)),
         reinterpret_cast<const unsigned char*>(message.constData()),
         static_cast<size_t>(message.size()), out, &size);
    return QByteArray(reinterpret_cast<const char*>(out), static_cast<qsizetype>(size));
}

struct ControlAnswer {
    QByteArray text;      // written back; may be empty
    bool hang_up = false; // the connection closes once text has gone out
};

using ControlResponder = std::function<ControlAnswer(const QByteArray& command)>;

// The service a publishing control port hands out.
inline const QByteArray PUBLISHED_SERVICE_ID =
    "zkyv6lggb3ijuwrqk3ucnbuqb5x5ebnb7nxh6lfjjpc3zhhwt6p5noqd";

// A responder that lets anyone in and publishes one onion service for whoever asks.
inline ControlAnswer publish_service(const QByteArray& command) {
    if (command.startsWith("PROTOCOLINFO")) {
        return {"250-PROTOCOLINFO 1\r\n250-AUTH METHODS=NULL\r\n"
                "250-VERSION Tor=\"0.4.9.1\"\r\n250 OK\r\n"};
    }
    if (command.startsWith("ADD_ONION")) {
        return {"250-ServiceID=" + PUBLISHED_SERVICE_ID +
                "\r\n250-PrivateKey=ED25519-V3:AAAA\r\n250 OK\r\n650 HS_DESC UPLOADED " +
                PUBLISHED_SERVICE_ID + " UNKNOWN $AB12~relay1\r\n"};
    }
    return {"250 OK\r\n"};
}

// A Tor that accepts the onion service but reports its upload only once `uploading` is set,
// as a Tor cut off from the network until then. Outlives the port that answers through it.
struct StalledUpload {
    std::atomic<bool> uploading{false};
    std::atomic<int> services{0}; // ADD_ONION commands answered

    ControlResponder responder() {
        return [this](const QByteArray& command) {
            ControlAnswer answer = publish_service(command);
            if (command.startsWith("ADD_ONION")) {
                if (!uploading.load()) {
                    answer.text.truncate(answer.text.indexOf("650 HS_DESC"));
                }
                services.fetch_add(1);
            }
            return answer;
        };
    }
};

class FakeControlPort {
public:
    // Hangs up after max_commands answers (0: at once, without reading; -1: no limit), when
    // the responder says so, or when the client closes; then takes the next of `connections`.
    explicit FakeControlPort(ControlResponder responder, int max_commands = -1, int connections = 1)
        : responder_(std::move(responder)), max_commands_(max_commands) {
        thread_ = std::thread([this, connections] {
            for (int i = 0; i < connections && serve(); ++i) {
            }
        });
    }
    ~FakeControlPort() {
        {
            const std::lock_guard lock(mutex_);
            closing_ = true;
            ::shutdown(listener_.fd.get(), SHUT_RDWR);
            if (conn_ >= 0) {
                ::shutdown(conn_, SHUT_RDWR);
            }
        }
        finish();
    }
    FakeControlPort(const FakeControlPort&) = delete;
    FakeControlPort& operator=(const FakeControlPort&) = delete;

    quint16 port() const { return listener_.port; }

    // Waits until the connections have ended; then the received command lines.
    QList<QByteArray> commands() {
        finish();
        return commands_;
    }

private:
    void finish() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // The next command line, or nullopt once the client has closed.
    static std::optional<QByteArray> next_command(int fd, QByteArray& in) {
        qsizetype end;
        while ((end = in.indexOf("\r\n")) < 0) {
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                return std::nullopt;
            }
            in.append(buf, n);
        }
        const QByteArray line = in.left(end);
        in.remove(0, end + 2);
        return line;
    }
    // One connection; false when none came (the port is closing).
    bool serve() {
        UniqueFd c = listener_.accept();
        {
            const std::lock_guard lock(mutex_);
            if (!c || closing_) {
                return false;
            }
            conn_ = c.get();
        }
        QByteArray in;
        for (int answered = 0; max_commands_ < 0 || answered < max_commands_; ++answered) {
            const std::optional<QByteArray> command = next_command(c.get(), in);
            if (!command) {
                break;
            }
            commands_.append(*command);
            const ControlAnswer answer = responder_(*command);
            if ((!answer.text.isEmpty() && !write_all(c.get(), answer.text)) || answer.hang_up) {
                break;
            }
        }
        const std::lock_guard lock(mutex_);
        conn_ = -1;
        return true;
    } // the connection closes with c

    Listener listener_;
    const ControlResponder responder_;
    const int max_commands_;
    QList<QByteArray> commands_;
    std::mutex mutex_;
    int conn_ = -1;
    bool closing_ = false;
    std::thread thread_;
};

} // namespace testing_support
