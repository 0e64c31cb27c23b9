// The accept thread and the receive thread over real loopback TCP, with their signals
// delivered by queued connection to this (the GUI) thread.

#include "base/diag.h"
#include "session/server_listener.h"
#include "session/socket_listener.h"
#include "support/session_pairs.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <chrono>
#include <fcntl.h>
#include <sys/resource.h>
#include <thread>
#include <vector>

using namespace testing_support;

namespace {

// Records the receive thread's signals in arrival order, as "name" or "name:payload".
class Recorder : public QObject {
    Q_OBJECT

public:
    explicit Recorder(SocketListener& l) {
        connect(&l, &SocketListener::new_message, this,
                [this](const QByteArray& p) { add("new_message", p); });
        connect(&l, &SocketListener::new_media_chunk, this,
                [this](const QByteArray& p) { add("new_media_chunk", p); });
        connect(&l, &SocketListener::peer_nickname_received, this,
                [this](const QByteArray& p) { add("peer_nickname_received", p); });
        connect(&l, &SocketListener::peer_fingerprint_received, this,
                [this](const QByteArray& p) { add("peer_fingerprint_received", p); });
        connect(&l, &SocketListener::file_start_received, this,
                [this](const QByteArray& p) { add("file_start_received", p); });
        connect(&l, &SocketListener::file_chunk_received, this,
                [this](const QByteArray& p) { add("file_chunk_received", p); });
        connect(&l, &SocketListener::file_end_received, this,
                [this] { events.append("file_end_received"); });
        connect(&l, &SocketListener::file_cancel_received, this,
                [this] { events.append("file_cancel_received"); });
    }
    QStringList events;

private:
    void add(const char* name, const QByteArray& payload) {
        events.append(QString::fromLatin1(name) + ":" + QString::fromLatin1(payload));
    }
};

// While it lives, this process can open no more descriptors: the soft limit is lowered to
// just above the highest one open and every free number below it is taken.
class DescriptorsExhausted {
public:
    DescriptorsExhausted() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        int highest = 0;
        for (int fd = 0; fd < 4096; ++fd) {
            if (::fcntl(fd, F_GETFD) != -1) {
                highest = fd;
            }
        }
        rlimit low = saved_;
        low.rlim_cur = static_cast<rlim_t>(highest) + 1;
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (;;) {
            UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            if (!fd) {
                QVERIFY(errno == EMFILE);
                break;
            }
            held_.push_back(std::move(fd));
        }
    }
    ~DescriptorsExhausted() {
        held_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    DescriptorsExhausted(const DescriptorsExhausted&) = delete;
    DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

private:
    rlimit saved_{};
    std::vector<UniqueFd> held_;
};

} // namespace

// An accept thread started on a free port, its log, and the connections it handed over.
struct Accepting {
    diag::Capture log;
    quint16 port = free_port();
    ServerListener server{port};
    QList<AnonSocketPtr> accepted;

    Accepting() {
        QObject::connect(&server, &ServerListener::incoming_connection, &server,
                         [this](ConnectionHandoff c) { accepted.append(c.socket()); });
        server.start();
    }
    bool listening() {
        return QTest::qWaitFor([this] {
            return log.contains(QStringLiteral("✓ Server listening on localhost:%1").arg(port));
        });
    }
};

class TestListeners : public QObject {
    Q_OBJECT

private slots:
    void server_port_taken() {
        Listener taken;
        diag::Capture log;
        ServerListener server(taken.port);
        QSignalSpy spy(&server, &ServerListener::incoming_connection);
        server.start();
        server.wait_finished();
        QCOMPARE(log.lines(), QStringList{"Server listener error: Address already in use"});
        QCoreApplication::processEvents();
        QCOMPARE(spy.count(), 0);
    }

    void server_stops_without_accept_error() {
        diag::Capture log;
        const quint16 port = free_port();
        ServerListener server(port);
        server.start();
        QTRY_VERIFY(log.contains(QStringLiteral("✓ Server listening on localhost:%1").arg(port)));
        server.stop();
        QVERIFY(server.isFinished());
        QVERIFY(log.starting_with("Accept error").isEmpty());
        // The listening socket was closed by the thread: the port is free again.
        QVERIFY(!connect_to(port).valid());
    }

    void server_hands_over_each_connection() {
        Accepting s;
        QVERIFY(s.listening());
        auto& [log, port, server, accepted] = s;
        UniqueFd first = connect_to(port);
        UniqueFd second = connect_to(port);
        QTRY_COMPARE(accepted.size(), 2);
        QCOMPARE(log.starting_with("✓ Incoming connection from ('127.0.0.1', ").size(), 2);
        QCOMPARE(log.starting_with("✓ Socket configured for large file transfers").size(), 2);
        // The accepted connections carry frames.
        write_all(first.get(), raw_frame(3, 1, "hi"));
        const auto frame = accepted[0]->receive_data();
        QVERIFY(frame);
        QCOMPARE(frame->payload, QByteArray("hi"));
        server.stop();
        QVERIFY(log.starting_with("Accept error").isEmpty());
    }

    // Out of descriptors, accept fails with EMFILE while the connection waits in the queue:
    // the loop keeps going, says so once, and takes the connection when descriptors come
    // free; a stop() meanwhile still ends it at once.
    void server_waits_out_a_descriptor_shortage_data() {
        QTest::addColumn<bool>("stop_while_short");
        QTest::newRow("descriptors come free") << false;
        QTest::newRow("stopped while short") << true;
    }
    void server_waits_out_a_descriptor_shortage() {
        QFETCH(bool, stop_while_short);
        Accepting s;
        QVERIFY(s.listening());
        auto& [log, port, server, accepted] = s;
        // Made before the shortage: connecting needs no new descriptor on this side.
        UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in addr = loopback(port);
        const QString shortage =
            QStringLiteral("⚠ Accept waiting for resources: Too many open files");
        {
            DescriptorsExhausted exhausted;
            QCOMPARE(::connect(client.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr),
                     0);
            QTRY_VERIFY(log.contains(shortage));
            QTest::qWait(300); // several retries go by
            QCOMPARE(log.lines().count(shortage), 1);
            if (stop_while_short) {
                server.stop();
                QVERIFY(server.isFinished());
            }
        }
        QVERIFY(log.starting_with("Accept error").isEmpty());
        if (stop_while_short) {
            QCoreApplication::processEvents();
            QVERIFY(accepted.isEmpty());
            return;
        }
        QTRY_COMPARE(accepted.size(), 1);
        QVERIFY(write_all(client.get(), raw_frame(3, 1, "hi")));
        const auto frame = accepted[0]->receive_data();
        QVERIFY(frame);
        QCOMPARE(frame->payload, QByteArray("hi"));
        // The loop is still there for the next one.
        UniqueFd second = connect_to(port);
        QTRY_COMPARE(accepted.size(), 2);
        server.stop();
        QVERIFY(log.starting_with("Accept error").isEmpty());
    }

    void frames_become_signals_data() {
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<QStringList>("events");
        QByteArray all;
        for (quint8 t = 1; t <= 8; ++t) {
            all += raw_frame(2, t, QByteArray(1, char('0' + t)));
        }
        QTest::newRow("every type") << all
                                    << QStringList{"new_message:1",
                                                   "new_media_chunk:2",
                                                   "peer_nickname_received:3",
                                                   "peer_fingerprint_received:4",
                                                   "file_start_received:5",
                                                   "file_chunk_received:6",
                                                   "file_end_received",
                                                   "file_cancel_received"};
        QTest::newRow("type 9 between two chats")
            << raw_frame(2, 1, "a") + raw_frame(3, 9, "zz") + raw_frame(2, 1, "b")
            << QStringList{"new_message:a", "new_message:b"};
        QTest::newRow("FILE_END carrying bytes")
            << raw_frame(4, 7, "xyz") << QStringList{"file_end_received"};
        QTest::newRow("length 0 ends reading")
            << raw_frame(2, 1, "a") + raw_frame(0, 1, {}) + raw_frame(2, 1, "b")
            << QStringList{"new_message:a"};
    }
    void frames_become_signals() {
        QFETCH(QByteArray, wire);
        QFETCH(QStringList, events);
        AttachedSocket s;
        diag::Capture log;
        SocketListener listener(s.socket);
        Recorder recorder(listener);
        listener.start();
        write_all(s.raw, wire);
        ::shutdown(s.raw, SHUT_WR); // the peer closes: the loop ends
        QTRY_VERIFY(listener.isFinished());
        QTRY_COMPARE(recorder.events, events);
        QTest::qWait(50);
        QCOMPARE(recorder.events, events); // nothing follows the end
        QCOMPARE(log.lines(), (QStringList{"SocketListener: Starting", "SocketListener: Stopped"}));
    }

    // The loop that ends by itself tells its owner once, after every frame, and why; one
    // ended by stop() tells nothing.
    void end_of_the_connection_is_told_data() {
        QTest::addColumn<int>("how"); // 0: the peer closes, 1: a bad length, 2: a reset, 3: stop
        QTest::addColumn<QStringList>("ended");
        QTest::newRow("the peer closes") << 0 << QStringList{""};
        QTest::newRow("length out of range") << 1 << QStringList{"Frame length 0 out of range"};
        QTest::newRow("connection reset") << 2 << QStringList{"Connection reset by peer"};
        QTest::newRow("stopped by its owner") << 3 << QStringList();
    }
    void end_of_the_connection_is_told() {
        QFETCH(int, how);
        QFETCH(QStringList, ended);
        AttachedSocket s;
        SocketListener listener(s.socket);
        QStringList events;
        connect(&listener, &SocketListener::new_message, this,
                [&](const QByteArray& p) { events << "new_message:" + QString::fromLatin1(p); });
        connect(&listener, &SocketListener::connection_ended, this,
                [&](const QString& error) { events << "ended:" + error; });
        listener.start();
        write_all(s.raw, raw_frame(2, 1, "a"));
        QTRY_COMPARE(events, QStringList{"new_message:a"});
        if (how == 0) {
            ::shutdown(s.raw, SHUT_WR);
        } else if (how == 1) {
            write_all(s.raw, raw_frame(0, 1, {}));
        } else if (how == 2) {
            const linger abort{1, 0}; // closing sends a reset
            ::setsockopt(s.raw, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            s.pair.b.reset();
        } else {
            listener.stop();
            s.socket->close();
        }
        QTRY_VERIFY(listener.isFinished());
        QStringList expected{"new_message:a"};
        for (const QString& e : ended) {
            expected << "ended:" + e;
        }
        QTRY_COMPARE(events, expected);
        QTest::qWait(50);
        QCOMPARE(events, expected);
    }

    void stop_then_close_ends_the_thread() {
        AttachedSocket s;
        diag::Capture log;
        SocketListener listener(s.socket);
        Recorder recorder(listener);
        listener.start();
        QTRY_VERIFY(log.contains("SocketListener: Starting"));
        listener.stop();
        QTest::qWait(200);
        QVERIFY(listener.isRunning()); // still inside its receive
        // A frame that comes during the receive that was under way is still delivered.
        write_all(s.raw, raw_frame(5, 1, "late"));
        QTRY_VERIFY(listener.isFinished());
        QTRY_COMPARE(recorder.events, QStringList{"new_message:late"});
        QVERIFY(log.contains("SocketListener: Stopped"));
    }

    void close_wakes_the_receive_thread() {
        AttachedSocket s;
        diag::Capture log;
        SocketListener listener(s.socket);
        listener.start();
        QTRY_VERIFY(log.contains("SocketListener: Starting"));
        listener.stop();
        s.socket->close();
        QTRY_VERIFY_WITH_TIMEOUT(listener.isFinished(), 5000);
        listener.wait_finished();
        QVERIFY(log.contains("SocketListener: Stopped"));
    }

    // A peer sending faster than this thread handles frames is held back by the budget
    // (TCP then stops the peer), and every frame still arrives, in order, once it catches up.
    void a_busy_owner_holds_the_peer_back() {
        AttachedSocket s;
        constexpr qint64 budget = 1 << 20;
        constexpr int frames = 128;
        const QByteArray filler(256 * 1024, 'x');
        SocketListener listener(s.socket, nullptr, budget);
        QList<int> seen;
        qint64 most_pending = 0;
        connect(&listener, &SocketListener::new_message, this, [&](const QByteArray& p) {
            most_pending = std::max(most_pending, listener.pending_bytes());
            seen.append(p.left(p.indexOf(':')).toInt());
        });
        listener.start();
        std::atomic<bool> written{false};
        std::thread peer([&] {
            for (int i = 0; i < frames; ++i) {
                const QByteArray payload = QByteArray::number(i) + ':' + filler;
                if (!write_all(s.raw, raw_frame(quint32(payload.size() + 1), 1, payload))) {
                    return;
                }
            }
            written.store(true);
        });
        // This thread handles nothing for a while: the listener stops at the budget.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        const qint64 held = listener.pending_bytes();
        QVERIFY2(held <= budget + filler.size() + 1024, QByteArray::number(held));
        QVERIFY(held > 0);
        QVERIFY(!written.load()); // 32 MiB do not fit in the socket buffers
        QTRY_COMPARE_WITH_TIMEOUT(seen.size(), frames, 20000);
        peer.join();
        QVERIFY(written.load());
        for (int i = 0; i < frames; ++i) {
            QCOMPARE(seen[i], i);
        }
        QVERIFY(most_pending <= budget + filler.size() + 1024);
        QTRY_COMPARE(listener.pending_bytes(), qint64{0});
    }

    // Both ends sending more than the other can buffer: a peer that reads only after its
    // own frames went out. The owner's send only queues, and its thread goes on handling
    // the peer's frames, so neither end waits for the other.
    void an_owner_blocked_sending_does_not_hold_the_peer_back() {
        AttachedSocket s(std::chrono::seconds(20));
        constexpr int frames = 128;
        const QByteArray filler(256 * 1024, 'x');
        SocketListener listener(s.socket, nullptr, 1 << 20);
        int seen = 0;
        connect(&listener, &SocketListener::new_message, this, [&] { ++seen; });
        listener.start();
        const QByteArray outgoing(32 * 1024 * 1024, 'y');
        std::atomic<qint64> drained{0};
        std::thread peer([&] {
            for (int i = 0; i < frames; ++i) {
                if (!write_all(s.raw, raw_frame(quint32(filler.size() + 1), 1, filler))) {
                    return;
                }
            }
            std::vector<char> buf(1 << 16);
            while (drained < outgoing.size() + 5) {
                const ssize_t n = ::recv(s.raw, buf.data(), buf.size(), 0);
                if (n <= 0) {
                    return;
                }
                drained += n;
            }
        });
        QVERIFY(s.socket->is_sending(std::this_thread::get_id()) == false);
        QString failure;
        try {
            s.socket->send_data(outgoing, DataPacketType::CHAT);
        } catch (const std::exception& e) { // the time-out: both ends were waiting
            failure = QString::fromUtf8(e.what());
            ::shutdown(s.raw, SHUT_RDWR);
        }
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        QTRY_COMPARE_WITH_TIMEOUT(drained.load(), outgoing.size() + 5, 20000);
        peer.join();
        QTRY_COMPARE_WITH_TIMEOUT(seen, frames, 20000);
    }

    // A listener waiting for its owner still ends when told to, without the owner's
    // thread handling anything (the window's close waits for it this way).
    void stop_ends_a_thread_waiting_for_room() {
        AttachedSocket s;
        SocketListener listener(s.socket, nullptr, 1024);
        Recorder recorder(listener);
        listener.start();
        write_all(s.raw, raw_frame(2049, 1, QByteArray(2048, 'a')) + raw_frame(5, 1, "next"));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (listener.pending_bytes() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        QVERIFY(listener.pending_bytes() > 1024);
        listener.stop();
        s.socket->close();
        QVERIFY(listener.wait(5000));
        listener.wait_finished();
    }
};

QUORVANE_TEST_MAIN(TestListeners, QCoreApplication)
#include "test_listeners.moc"
