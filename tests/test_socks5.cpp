// connect_anon against a small SOCKS5 server fixture on loopback, which checks the
// request bytes, answers with a chosen reply and, on success, relays to an echo server.

#include "base/diag.h"
#include "session/anon_socket.h"
#include "session/socks5.h"
#include "support/socks_fixture.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <poll.h>
#include <thread>

using namespace testing_support;

namespace {} // namespace

// Drives AnonSocket through a whole dial and through the ways it can fail, from a port rejected up
// front to a reply code sent by the proxy. Cases that need a handshake get a fresh SocksFixture,
// while the others point the socket at a port taken from free_port(). Failures are compared by
// their exact error text, so rewording a message means changing the rows here too. Each test
// builds its own sockets, so the order of the tests does not matter.
class TestSocks5 : public QObject {
    Q_OBJECT

private slots:
    // The bound address in a SOCKS5 reply varies in length: 4 bytes for IPv4, 16 for IPv6, and a
    // length byte plus the name for a domain. The client has to consume exactly that many, or the
    // leftovers would be taken for the start of the first frame.
    void connects_through_proxy_data() {
        QTest::addColumn<quint8>("bound_atyp");
        QTest::newRow("bound IPv4") << quint8(0x01);
        QTest::newRow("bound domain name") << quint8(0x03);
        QTest::newRow("bound IPv6") << quint8(0x04);
    }
    void connects_through_proxy() {
        QFETCH(quint8, bound_atyp);
        EchoServer echo;
        diag::Capture log;
        {
            // The inner scope ends the proxy and the socket while the echo server and the log
            // capture are still alive.
            SocksFixture proxy(0x00, 0x00, bound_atyp, echo.port());
            AnonSocket s(QStringLiteral("127.0.0.1"), proxy.port());
            s.connect_anon(QStringLiteral("abcdefghijklmnop.onion"), 8000);
            QVERIFY(log.contains(
                "✓ Socket configured for large file transfers (keepalive enabled, 1hr timeout)"));
            // The frame goes through the proxy to the echo server and comes back whole.
            s.send_data("hello through the proxy", DataPacketType::CHAT);
            const auto frame = s.receive_data();
            QVERIFY(frame);
            QCOMPARE(frame->type, DataPacketType::CHAT);
            QCOMPARE(frame->payload, QByteArray("hello through the proxy"));
            s.close();
            proxy.finish();
            // Version 5, one method offered, method 0 (no authentication).
            QCOMPARE(proxy.greeting, QByteArray::fromHex("050100"));
            // Version 5, CONNECT, reserved 0, address type 3 (domain name), then length 0x16 = 22:
            // 16 letters plus ".onion". The name goes to the proxy unresolved, and port 8000
            // follows as 0x1f40, high byte first.
            QCOMPARE(proxy.request, QByteArray::fromHex("0501000316") + "abcdefghijklmnop.onion" +
                                        QByteArray::fromHex("1f40"));
        }
    }

    void refusals_are_readable_data() {
        QTest::addColumn<quint8>("method");
        QTest::addColumn<quint8>("reply");
        QTest::addColumn<QString>("text");
        QTest::newRow("no acceptable method")
            << quint8(0xFF) << quint8(0) << "SOCKS5 proxy requires authentication";
        const QList<quint8> codes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xF0,
                                     0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0x42};
        for (quint8 code : codes) {
            // The expected text calls socks5_reply_text itself, so this comparison proves the code
            // is passed through and formatted (0xF0 gives "reply 0xf0"), not that the wording is
            // right.
            QTest::addRow("reply 0x%02x", code) << quint8(0) << code
                                                << QStringLiteral("SOCKS5 proxy: %1 (reply 0x%2)")
                                                       .arg(socks5_reply_text(code))
                                                       .arg(code, 2, 16, QLatin1Char('0'));
        }
    }
    void refusals_are_readable() {
        QFETCH(quint8, method);
        QFETCH(quint8, reply);
        QFETCH(QString, text);
        SocksFixture proxy(method, reply, 0x01, 0);
        AnonSocket s(QStringLiteral("127.0.0.1"), proxy.port());
        QCOMPARE(error_of([&] { s.connect_anon(QStringLiteral("abcdefghijklmnop.onion"), 8000); }),
                 text);
        // Of the listed codes, only 0x42 may fall back to an "unknown" text; the others need
        // wording of their own.
        QVERIFY(!text.contains(QLatin1String("unknown")) || reply == 0x42);
        // A refused dial must leave the socket unconnected, so sending fails at once.
        QCOMPARE(error_of([&] { s.send_data("x", DataPacketType::CHAT); }),
                 QStringLiteral("Not connected"));
    }

    void dial_errors_before_the_handshake_data() {
        QTest::addColumn<QString>("host");
        // An int, since 70000 in 16 bits would wrap to 4464 and pass as a valid port.
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("text");
        QTest::newRow("port above range") << "abcdefghijklmnop.onion" << 70000
                                          << "Port 70000 is outside the TCP port range 0-65535";
        QTest::newRow("negative port")
            << "abcdefghijklmnop.onion" << -1 << "Port -1 is outside the TCP port range 0-65535";
    }
    void dial_errors_before_the_handshake() {
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, text);
        // The range error must win over the unreachable proxy error that proxy_not_running
        // expects.
        AnonSocket s(QStringLiteral("127.0.0.1"), free_port());
        QCOMPARE(error_of([&] { s.connect_anon(host, port); }), text);
    }

    void proxy_not_running() {
        const quint16 port = free_port();
        AnonSocket s(QStringLiteral("127.0.0.1"), port);
        QCOMPARE(
            error_of([&] { s.connect_anon(QStringLiteral("abcdefghijklmnop.onion"), 8000); }),
            QStringLiteral("Cannot reach the Tor SOCKS proxy at 127.0.0.1:%1: Connection refused")
                .arg(port));
    }

    void host_name_too_long_for_socks() {
        SocksFixture proxy(0x00, 0x00, 0x01, 0);
        AnonSocket s(QStringLiteral("127.0.0.1"), proxy.port());
        // 250 + 6 = 256 characters, one more than the single length byte of a SOCKS5 request can
        // hold.
        QCOMPARE(error_of([&] { s.connect_anon(QString(250, 'a') + ".onion", 8000); }),
                 QStringLiteral("SOCKS5: destination host name longer than 255 bytes"));
    }
};

QUORVANE_TEST_MAIN(TestSocks5, QCoreApplication)
#include "test_socks5.moc"
