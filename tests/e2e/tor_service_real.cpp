// TorHiddenService against a real Tor client: the private network's tor of this
// namespace, on the standard ports. Run by run_e2e.sh inside a peer namespace.

#include "session/anon_socket.h"
#include "session/server_listener.h"
#include "support/test_support.h"
#include "tor/tor_hidden_service.h"

#include <QCoreApplication>

using namespace testing_support;

// Takes one onion service through its whole life on a live tor: refused before there is a control
// connection, published, dialed through Tor, removed, then unreachable. The address returned by
// publishing is what both dials use, and the listener stays up until the end.
class TestTorServiceReal : public QObject {
    Q_OBJECT

private slots:
    void publish_reach_and_remove() {
        TorHiddenService tor;
        // Asked before connect_to_tor(), this reports failure in its result pair and leaves no
        // address set.
        QCOMPARE(tor.create_hidden_service(), (TorResult{false, "Not connected to Tor"}));
        QVERIFY(!tor.get_onion_address());

        const TorResult connected = tor.connect_to_tor();
        QVERIFY2(connected.first, qPrintable(connected.second));
        QCOMPARE(connected.second, QStringLiteral("Connected to Tor"));
        QCOMPARE(tor.auth_method(), QStringLiteral("SAFECOOKIE")); // preferred whenever offered

        ServerListener listener(SERVICE_PORT);
        QList<AnonSocketPtr> accepted;
        connect(&listener, &ServerListener::incoming_connection, this,
                [&](ConnectionHandoff c) { accepted.append(c.socket()); });
        // Accepting starts before publication, so a local listener is already there when the first
        // dial arrives.
        listener.start();

        QElapsedTimer clock;
        clock.start();
        const TorResult published = tor.create_hidden_service(SERVICE_PORT);
        QVERIFY2(published.first, qPrintable(published.second));
        qInfo("publication took %lld ms", clock.elapsed());
        const QString address = published.second;
        QVERIFY(address.endsWith(".onion"));
        // A v3 address is 56 base32 characters plus the 6 of ".onion": 62.
        QCOMPARE(address.size(), 62);
        QCOMPARE(tor.get_onion_address(), address);

        // The published service is reachable through the SOCKS proxy.
        clock.restart();
        AnonSocket dial;
        dial.connect_anon(address, SERVICE_PORT);
        qInfo("first connect took %lld ms", clock.elapsed());
        // Runs the event loop until the accepted socket is in the list; on a timeout the test
        // returns here, so first() below never meets an empty list.
        QTRY_COMPARE_WITH_TIMEOUT(accepted.size(), 1, 30000);
        dial.send_data("over tor", DataPacketType::CHAT);
        const auto frame = accepted.first()->receive_data();
        QVERIFY(frame);
        QCOMPARE(frame->payload, QByteArray("over tor"));
        dial.close();

        // Removed, it can no longer be reached.
        tor.remove_hidden_service();
        QVERIFY(!tor.get_onion_address());
        AnonSocket again;
        // The listener still runs, so this failure cannot come from a closed local port.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, again.connect_anon(address, SERVICE_PORT));

        tor.disconnect();
        QVERIFY(!tor.is_connected());
        listener.stop();
    }
};

QUORVANE_TEST_MAIN(TestTorServiceReal, QCoreApplication)
#include "tor_service_real.moc"
