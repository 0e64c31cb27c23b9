// The accept thread and the receive thread over real loopback TCP, with their signals
// delivered by queued connection to this (the GUI) thread.

#include "session/diag.h"
#include "session/server_listener.h"
#include "session/socket_listener.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QSignalSpy>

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

struct Session {
    TcpPair pair;
    AnonSocketPtr socket = std::make_shared<AnonSocket>();
    int raw;
    Session() {
        raw = pair.b.get();
        socket->attach(std::move(pair.a));
    }
};

} // namespace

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
        diag::Capture log;
        const quint16 port = free_port();
        ServerListener server(port);
        QList<AnonSocketPtr> accepted;
        connect(&server, &ServerListener::incoming_connection, this,
                [&](ConnectionHandoff c) { accepted.append(c.socket()); });
        server.start();
        QTRY_VERIFY(log.contains(QStringLiteral("✓ Server listening on localhost:%1").arg(port)));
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
        Session s;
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

    void stop_then_close_ends_the_thread() {
        Session s;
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
        Session s;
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
};

QUORVANE_TEST_MAIN(TestListeners, QCoreApplication)
#include "test_listeners.moc"
