// A session that survives, on two real windows that dial each other's onion names through
// a SOCKS relay on loopback (a stand-in for Tor that can hold, refuse and cut): the dial
// never stops the window's thread, a dropped connection comes back by itself with the key
// already held, a stranger who connects meanwhile does not keep the peer out, lines typed
// while the peer is away are delivered in order (or given back), and two crossing dials end
// in one session.

#include "base/diag.h"
#include "support/socks_fixture.h"
#include "support/window_support.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <QtEndian>
#include <atomic>
#include <chrono>
#include <thread>

using namespace testing_support;

namespace {

constexpr int LONG_WAIT = 60000; // ms; only ever reached when something is broken

const QString ADDRESS_A =
    QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.onion");
const QString ADDRESS_B =
    QStringLiteral("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb.onion");

// Attempts a few milliseconds apart, so a test never waits long for them.
reconnect::Schedule quick(std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
    return {std::chrono::milliseconds(20), std::chrono::milliseconds(100), limit};
}

// The window's service under an onion name that the relay leads to its accept loop.
void offer_service(SocksRelay& relay, Quorvane& w, const QString& address) {
    relay.route(address.toLatin1(), w.endpoints.service_port);
    // The start-up check finds the relay for Tor and tries to publish on a control port where
    // nothing answers; its outcome would overwrite the address.
    QVERIFY(publication_ended(w));
    w.my_onion_address_display->setText(address);
    // As the publication does once the service is up.
    w.server_listener = std::make_unique<ServerListener>(w.endpoints.service_port);
    QObject::connect(w.server_listener.get(), &ServerListener::incoming_connection, &w,
                     &Quorvane::handle_incoming_connection, Qt::QueuedConnection);
    w.server_listener->start();
    // A dial that came before the accept loop had bound its port would be refused.
    QVERIFY(QTest::qWaitFor([&] { return listening_on(w.endpoints.service_port); }, LONG_WAIT));
    w._reconnector.schedule = quick();
}

// Two windows, each with an accept loop on its service port and an onion name that the relay
// leads there; both dial through the relay.
struct RelayedWindows {
    SocksRelay relay;
    Quorvane a;
    Quorvane b;

    RelayedWindows() : a(endpoints(relay), no_devices()), b(endpoints(relay), no_devices()) {
        offer_service(relay, a, ADDRESS_A);
        offer_service(relay, b, ADDRESS_B);
        a.onion_address_input->setText(ADDRESS_B);
        b.onion_address_input->setText(ADDRESS_A);
    }
    static NetworkEndpoints endpoints(const SocksRelay& relay) {
        NetworkEndpoints e = offline_endpoints();
        e.socks_port = relay.port();
        return e;
    }
    // a dials b, both exchange keys and each has the other's fingerprint.
    bool session() {
        QTest::mouseClick(a.connect_button, Qt::LeftButton);
        if (!QTest::qWaitFor(
                [&] {
                    return a.key_exchange_button->isEnabled() && b.key_exchange_button->isEnabled();
                },
                LONG_WAIT)) {
            return false;
        }
        exchange_keys(a, b);
        return fingerprints_known();
    }
    bool fingerprints_known() {
        return QTest::qWaitFor(
            [&] {
                return a.peer_fp_display->text() == b.crypto->get_fingerprint() &&
                       b.peer_fp_display->text() == a.crypto->get_fingerprint();
            },
            LONG_WAIT);
    }
    static bool resumed(const Quorvane& w) {
        return w.status_label->text() == QStringLiteral("Status: ✅ Reconnected");
    }
    bool both_resumed() {
        return QTest::qWaitFor([&] { return resumed(a) && resumed(b); }, LONG_WAIT);
    }
};

void say(Quorvane& w, const QString& text) {
    w.chat_input->setText(text);
    QTest::keyClick(w.chat_input, Qt::Key_Return);
}

bool arrived(const Quorvane& w, const QString& line) {
    return QTest::qWaitFor([&] { return chat_lines(w).contains(line); }, LONG_WAIT);
}

// The chat lines of the history that end in one of the texts, in the order shown.
QStringList lines_ending_in(const Quorvane& w, const QStringList& texts) {
    QStringList out;
    for (const QString& line : chat_lines(w)) {
        for (const QString& t : texts) {
            if (line.endsWith(": " + t)) {
                out << t;
            }
        }
    }
    return out;
}

} // namespace

class TestLink : public QObject {
    Q_OBJECT

private slots:
    void init() { clear_settings(); }

    // The dial waits on a proxy that does not answer: the window's thread goes on (its
    // 10 ms timer keeps ticking), "1. Connect" waits, and closing the window ends the dial.
    void dial_does_not_block_the_window() {
        using namespace std::chrono_literals;
        RelayedWindows w;
        w.relay.hold();
        std::atomic<bool> enough{false};
        // Answers after a while all the same: a window whose dial blocks gets its thread
        // back only then, and fails below instead of hanging.
        std::thread release([&] {
            for (int i = 0; i < 300 && !enough.load(); ++i) {
                std::this_thread::sleep_for(10ms);
            }
            w.relay.release();
        });
        int ticks = 0; // while the proxy holds the dial
        QTimer tick;
        tick.setInterval(10);
        connect(&tick, &QTimer::timeout, this, [&] {
            if (w.relay.holds_a_dial()) {
                ++ticks;
            }
        });
        tick.start();
        QTest::mouseClick(w.a.connect_button, Qt::LeftButton);
        const bool returned_while_held = w.relay.holds_a_dial() || ticks == 0;
        QCOMPARE(w.a.status_label->text(),
                 QStringLiteral("Status: Connecting to %1:8000...").arg(ADDRESS_B));
        QTRY_VERIFY(w.relay.holds_a_dial() || enough.load());
        QTRY_VERIFY(ticks >= 20 || !w.relay.holds_a_dial());
        const bool ticked_while_held = ticks >= 20;
        const bool connect_waits = !w.a.connect_button->isEnabled();
        // Closing the window mid-dial cuts the dial short.
        w.a.close();
        const bool dial_ended = !w.a._dialer;
        enough = true;
        release.join();
        QVERIFY2(returned_while_held, "the click waited for the proxy");
        QVERIFY2(ticked_while_held, "the window's thread stood still during the dial");
        QVERIFY(connect_waits);
        QVERIFY(dial_ended);
    }

    // The connection of a running session drops; the side that dialled dials again and both
    // go on with the key they hold: same fingerprints, the verified mark kept, the lines
    // typed meanwhile delivered in order, and chat both ways.
    void session_comes_back_data() {
        QTest::addColumn<bool>("cut_in_the_network"); // else the dialler's socket is shut
        QTest::newRow("the link is cut") << true;
        QTest::newRow("the dialler's socket is shut down") << false;
    }
    void session_comes_back() {
        QFETCH(bool, cut_in_the_network);
        diag::Capture log;
        RelayedWindows w;
        QVERIFY(w.session());
        QTest::mouseClick(w.a.verify_button, Qt::LeftButton);
        QVERIFY(w.a.is_peer_verified);
        const QString fp_a = w.a.crypto->get_fingerprint();
        const QString fp_b = w.b.crypto->get_fingerprint();
        say(w.a, QStringLiteral("before"));
        QVERIFY(arrived(w.b, QStringLiteral("Anonymous: before")));
        const int fingerprint_notices =
            int(chat_lines(w.a).count(QStringLiteral("--- Peer fingerprint received ---")));

        w.relay.refuse(true); // the peer cannot be reached for a moment
        if (cut_in_the_network) {
            w.relay.cut();
        } else {
            w.a.current_peer_socket->close();
        }
        QTRY_VERIFY_WITH_TIMEOUT(!w.a.listener_thread && !w.b.listener_thread, LONG_WAIT);
        QCOMPARE(w.b.status_label->text().left(29),
                 QStringLiteral("Status: ⚠️ Peer disconnected"));
        QTRY_VERIFY(w.a.status_label->text().startsWith(
            QStringLiteral("Status: ⚠️ Peer disconnected: reconnecting")));
        QVERIFY(w.a.connect_button->isEnabled() && w.b.connect_button->isEnabled());
        // Lines typed while the peer is away wait, listed, in order.
        const QStringList held{"one", "two", "three"};
        for (const QString& t : held) {
            say(w.a, t);
        }
        say(w.b, QStringLiteral("from b meanwhile"));
        QCOMPARE(w.a.pending_chat_list->count(), 3);
        QVERIFY(!w.a.pending_chat_list->isHidden());
        QVERIFY(lines_ending_in(w.a, held).isEmpty());

        w.relay.refuse(false);
        QVERIFY(w.both_resumed());
        QVERIFY(log.contains("Session resumed"));
        QCOMPARE(w.a.crypto->get_fingerprint(), fp_a);
        QCOMPARE(w.b.crypto->get_fingerprint(), fp_b);
        QCOMPARE(w.a.peer_fp_display->text(), fp_b);
        QVERIFY(w.a.is_peer_verified);
        QCOMPARE(w.a.verify_button->text(), QStringLiteral("✅ VERIFIED"));
        QVERIFY(!w.a.connect_button->isEnabled() && w.a.send_button->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(lines_ending_in(w.b, held), held, LONG_WAIT);
        QTRY_COMPARE_WITH_TIMEOUT(lines_ending_in(w.a, held), held, LONG_WAIT);
        QTRY_COMPARE(w.a.pending_chat_list->count(), 0);
        QVERIFY(arrived(w.a, QStringLiteral("Anonymous [✓]: from b meanwhile")));
        say(w.b, QStringLiteral("back from b"));
        say(w.a, QStringLiteral("back from a"));
        QVERIFY(arrived(w.a, QStringLiteral("Anonymous [✓]: back from b")));
        QVERIFY(arrived(w.b, QStringLiteral("Anonymous: back from a")));
        // The call runs again; the peer's nickname and fingerprint came again, unannounced.
        QVERIFY(w.a.media_streamer && w.b.media_streamer);
        QCOMPARE(int(chat_lines(w.a).count(QStringLiteral("--- Peer fingerprint received ---"))),
                 fingerprint_notices);
    }

    // The peer never comes back within the limit: the lines typed meanwhile are shown as
    // not sent and the first is back in the input field.
    void reconnect_gives_up() {
        RelayedWindows w;
        w.a._reconnector.schedule = quick(std::chrono::milliseconds(300));
        QVERIFY(w.session());
        w.relay.refuse(true);
        w.relay.cut();
        QTRY_VERIFY_WITH_TIMEOUT(!w.a.listener_thread, LONG_WAIT);
        say(w.a, QStringLiteral("lost one"));
        say(w.a, QStringLiteral("lost two"));
        QCOMPARE(w.a.pending_chat_list->count(), 2);
        QTRY_VERIFY_WITH_TIMEOUT(
            w.a.status_label->text().startsWith(QStringLiteral("Status: ❌ Reconnect failed: ")),
            LONG_WAIT);
        QVERIFY2(w.a.status_label->text().contains(QStringLiteral("unreachable")),
                 qPrintable(w.a.status_label->text()));
        QCOMPARE(w.a.pending_chat_list->count(), 0);
        QVERIFY(chat_lines(w.a).contains(QStringLiteral("⚠️ Not sent: lost one")));
        QVERIFY(chat_lines(w.a).contains(QStringLiteral("⚠️ Not sent: lost two")));
        QCOMPARE(w.a.chat_input->text(), QStringLiteral("lost one"));
        QVERIFY(w.a.connect_button->isEnabled());
        QVERIFY(!w.a.send_button->isEnabled());
        // The user can still reach the peer by hand.
        w.relay.refuse(false);
        QTest::mouseClick(w.a.connect_button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(w.a.key_exchange_button->isEnabled(), LONG_WAIT);
        QCOMPARE(w.a.status_label->text(), QStringLiteral("Status: ✅ Connected"));
    }

    // While the connection is down a stranger connects to b's service and stays (silent,
    // or sending back what b sent it, which opens under the key but is b's own); the
    // peer's own connection, coming later, takes its place.
    void stranger_does_not_keep_the_peer_out_data() {
        QTest::addColumn<bool>("echoes");
        QTest::newRow("silent") << false;
        QTest::newRow("echoes b's frames") << true;
    }
    void stranger_does_not_keep_the_peer_out() {
        QFETCH(bool, echoes);
        diag::Capture log;
        RelayedWindows w;
        QVERIFY(w.session());
        w.relay.refuse(true);
        w.relay.cut();
        QTRY_VERIFY_WITH_TIMEOUT(!w.b.listener_thread, LONG_WAIT);
        UniqueFd stranger = connect_to(w.b.endpoints.service_port);
        QVERIFY(stranger);
        QTRY_VERIFY_WITH_TIMEOUT(w.b.listener_thread, LONG_WAIT); // b tries it with its key
        QVERIFY(w.b.status_label->text().contains(QStringLiteral("checking")));
        if (echoes) {
            // b's NICKNAME and FINGERPRINT come back to it: not a proof of the peer.
            const QByteArray own = read_exact(stranger.get(), 4);
            QCOMPARE(own.size(), 4);
            const quint32 length = qFromBigEndian<quint32>(own.constData());
            const QByteArray body = read_exact(stranger.get(), length);
            QVERIFY(write_all(stranger.get(), own + body));
            QTest::qWait(200);
            QVERIFY(w.b.status_label->text().contains(QStringLiteral("checking")));
            QVERIFY(!w.b._link_proven);
        }
        w.relay.refuse(false);
        QVERIFY(w.both_resumed());
        QVERIFY(log.contains("Replacing a connection that never showed the session key"));
        // The stranger's connection was closed: it reads what b sent it, then the end.
        const timeval limit{30, 0};
        ::setsockopt(stranger.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(stranger.get(), buf, sizeof buf, 0)) > 0) {
        }
        QCOMPARE(n, ssize_t(0));
        say(w.a, QStringLiteral("still you?"));
        QVERIFY(arrived(w.b, QStringLiteral("Anonymous: still you?")));
        // While the session runs, a new connection is refused as before.
        UniqueFd late = connect_to(w.b.endpoints.service_port);
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("Already connected, rejecting"), LONG_WAIT);
    }

    // The peer quits and starts again, with a new address and key: a's user connects to it
    // by hand and exchanges keys again, without restarting a.
    void peer_starts_anew() {
        RelayedWindows w;
        QVERIFY(w.session());
        QTest::mouseClick(w.a.verify_button, Qt::LeftButton);
        QVERIFY(w.a.is_peer_verified);
        w.b.close();
        QTRY_VERIFY_WITH_TIMEOUT(!w.a.listener_thread, LONG_WAIT);
        QVERIFY(w.a.status_label->text().startsWith(
            QStringLiteral("Status: ⚠️ Peer disconnected")));
        const QString address_c = QString(56, 'c') + QStringLiteral(".onion");
        Quorvane c(RelayedWindows::endpoints(w.relay), no_devices());
        offer_service(w.relay, c, address_c);
        w.a.onion_address_input->setText(address_c);
        QTest::mouseClick(w.a.connect_button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(
            w.a.key_exchange_button->isEnabled() && c.key_exchange_button->isEnabled(), LONG_WAIT);
        QCOMPARE(w.a.status_label->text(), QStringLiteral("Status: ✅ Connected"));
        exchange_keys(w.a, c);
        QTRY_VERIFY_WITH_TIMEOUT(w.a.peer_fp_display->text() == c.crypto->get_fingerprint() &&
                                     c.peer_fp_display->text() == w.a.crypto->get_fingerprint(),
                                 LONG_WAIT);
        QVERIFY(!w.a.is_peer_verified); // a new peer: the old check does not hold
        QCOMPARE(w.a.verify_button->text(), QStringLiteral("3. Verify Peer"));
        say(w.a, QStringLiteral("hello c"));
        say(c, QStringLiteral("hello a"));
        QVERIFY(arrived(c, QStringLiteral("Anonymous: hello c")));
        QVERIFY(arrived(w.a, QStringLiteral("Anonymous: hello a")));
    }

    // Both users press "1. Connect" at once: each keeps the connection dialled by the side
    // whose address sorts lower (a's), and the session works both ways.
    void crossing_connects() {
        diag::Capture log;
        RelayedWindows w;
        // Both clicks before any event is handled (a mouse click through QTest handles the
        // pending ones, and a's dial could already have been taken by b), so both dial.
        w.a.connect_button->click();
        w.b.connect_button->click();
        QVERIFY(w.a._dialer && w.b._dialer);
        // Settled once b has met a's dial (which a keeps) and a's dial has ended; b's dial,
        // if it reached a, is closed there.
        QTRY_VERIFY_WITH_TIMEOUT(
            !log.starting_with("Crossing connections: taking the peer's").isEmpty() &&
                !w.a._dialer && !w.b._dialer && w.a.key_exchange_button->isEnabled() &&
                w.b.key_exchange_button->isEnabled(),
            LONG_WAIT);
        QCOMPARE(log.starting_with("Crossing connections: taking the peer's"),
                 QStringList{QStringLiteral("Crossing connections: taking the peer's (%1 sorts "
                                            "before %2)")
                                 .arg(ADDRESS_A, ADDRESS_B)});
        exchange_keys(w.a, w.b);
        QVERIFY(w.fingerprints_known());
        QVERIFY(w.a.current_peer_socket->is_connected() && w.b.current_peer_socket->is_connected());
        say(w.a, QStringLiteral("hi b"));
        say(w.b, QStringLiteral("hi a"));
        QVERIFY(arrived(w.b, QStringLiteral("Anonymous: hi b")));
        QVERIFY(arrived(w.a, QStringLiteral("Anonymous: hi a")));
        // a kept its own dial: it is the side that dials again after a drop.
        QCOMPARE(w.a._dialled_address, ADDRESS_B);
        QVERIFY(w.b._dialled_address.isEmpty());
    }
};

QUORVANE_TEST_MAIN(TestLink, QApplication)
#include "test_link.moc"
