// The parts of a session that survives that need no window: the reconnect schedule and its
// timer, the rule for crossing dials, the chat outbox, and the dial on its worker (through a
// real SOCKS5 stand-in on loopback).

#include "session/chat_outbox.h"
#include "session/dialer.h"
#include "session/reconnect.h"
#include "support/socks_fixture.h"

#include <QSignalSpy>
#include <QtTest>
#include <chrono>
#include <stdexcept>

using namespace testing_support;
using namespace std::chrono_literals;

// QVariant can carry std::optional<bool> only once it is a declared metatype; addColumn, the row
// values and QFETCH of crossing_rule all depend on that.
Q_DECLARE_METATYPE(std::optional<bool>)

namespace {

// A dial's outcomes, taken on this thread (the signal comes from the dial's own).
struct Outcomes {
    // The queued lambda runs on the thread this object lives in, the test's own, so texts needs no
    // lock. Its destruction also ends the connection, so the captured this is not used afterwards.
    QObject context;
    QStringList texts;
    explicit Outcomes(Dialer& dialer) {
        // Nothing reaches texts until the test's event loop runs, which is why the tests wait with
        // QTRY_COMPARE and not with a plain compare. One entry is added per finished signal; an
        // empty one means the dial succeeded.
        QObject::connect(
            &dialer, &Dialer::finished, &context, [this](const QString& error) { texts << error; },
            Qt::QueuedConnection);
    }
};

} // namespace

// The rule and schedule tests call pure functions, the outbox test runs on one thread, and the
// Reconnector tests run real timers on schedules cut to milliseconds. The Dialer tests connect
// their Outcomes before start(), so that a dial which ends at once is still counted.
class TestReconnect : public QObject {
    Q_OBJECT

private slots:
    void schedule_data() {
        QTest::addColumn<int>("attempt");
        QTest::addColumn<int>("seconds");
        // The delay doubles from 1 s and is capped: attempt 5 waits 16 s, attempt 6 would wait 32
        // s and gets 30.
        const int expected[] = {1, 2, 4, 8, 16, 30, 30, 30};
        for (int i = 0; i < 8; ++i) {
            QTest::addRow("attempt %d", i + 1) << i + 1 << expected[i];
        }
    }
    void schedule() {
        QFETCH(int, attempt);
        QFETCH(int, seconds);
        // The empty braces stand for a default Schedule; attempts count from 1.
        QCOMPARE(reconnect::delay_before({}, attempt), std::chrono::milliseconds(seconds * 1000));
    }

    void schedule_limit() {
        const reconnect::Schedule s;
        // The limit is inclusive: 600 s still counts as within it, 601 s does not.
        QVERIFY(reconnect::within_limit(s, 600s));
        QVERIFY(!reconnect::within_limit(s, 601s));
        // The fields are the first delay, the longest delay and the total limit. Attempt 3 gives
        // 10 * 2 * 2 = 40 ms, just at the cap, and attempt 100 must stay there although 99
        // doublings would overflow any integer.
        const reconnect::Schedule shortened{10ms, 40ms, 300ms};
        QCOMPARE(reconnect::delay_before(shortened, 1), 10ms);
        QCOMPARE(reconnect::delay_before(shortened, 3), 40ms);
        QCOMPARE(reconnect::delay_before(shortened, 100), 40ms);
    }

    void crossing_rule_data() {
        QTest::addColumn<QString>("own");
        QTest::addColumn<QString>("peer");
        // True keeps the own dial, false keeps the peer's, and no value means the names cannot
        // decide.
        QTest::addColumn<std::optional<bool>>("keeps_own");
        QTest::newRow("own sorts lower") << "abc.onion"
                                         << "abd.onion" << std::optional<bool>(true);
        QTest::newRow("own sorts higher") << "abd.onion"
                                          << "abc.onion" << std::optional<bool>(false);
        // Trimmed and in lower case these are abd.onion and abc.onion, so the own name sorts
        // higher. Without that step the blank and the capitals would decide the order.
        QTest::newRow("case and blanks ignored") << " ABD.onion "
                                                 << "abc.ONION" << std::optional<bool>(false);
        QTest::newRow("own unknown") << "Initializing..."
                                     << "abc.onion" << std::optional<bool>();
        QTest::newRow("peer not an onion name") << "abc.onion"
                                                << "example.com" << std::optional<bool>();
        // Equal names have no lower side, so neither end may claim its dial.
        QTest::newRow("the same address") << "abc.onion"
                                          << "abc.onion" << std::optional<bool>();
    }
    void crossing_rule() {
        QFETCH(QString, own);
        QFETCH(QString, peer);
        QFETCH(std::optional<bool>, keeps_own);
        QCOMPARE(reconnect::keeps_own_dial(own, peer), keeps_own);
        // Both sides come to the same connection.
        if (keeps_own) {
            // Swapping the names must turn the answer round: abc against abd gives true, abd
            // against abc gives false. If both ends said true, each would drop the connection the
            // other keeps. Rows without a value have nothing to negate.
            QCOMPARE(reconnect::keeps_own_dial(peer, own), std::optional<bool>(!*keeps_own));
        }
    }

    void reconnector_dials_then_gives_up() {
        Reconnector r({10ms, 40ms, 300ms});
        // The spies must exist before begin(), which emits the first waiting signal before it
        // returns; the count is checked without running the event loop.
        QSignalSpy waiting(&r, &Reconnector::waiting);
        QSignalSpy dial(&r, &Reconnector::dial_now);
        QSignalSpy gave_up(&r, &Reconnector::gave_up);
        r.begin(true);
        QVERIFY(r.active());
        QCOMPARE(waiting.size(), 1);
        QCOMPARE(waiting[0][0].toInt(), 1);
        QCOMPARE(waiting[0][1].toLongLong(), 10);
        // Each failure schedules the next attempt until the limit has passed.
        while (gave_up.isEmpty()) {
            // Counted before the wait, so that only a new dial ends it. Giving up ends it too,
            // since the limit can pass where no further dial comes.
            const qsizetype dials = dial.size();
            QTRY_VERIFY(dial.size() > dials || !gave_up.isEmpty());
            if (gave_up.isEmpty()) {
                QCOMPARE(dial.last()[0].toInt(), r.attempt());
                r.attempt_failed(QStringLiteral("host unreachable"));
            }
        }
        // The reason passed to the last attempt_failed comes back as the reason for giving up.
        QCOMPARE(gave_up[0][0].toString(), QStringLiteral("host unreachable"));
        QVERIFY(!r.active());
        QVERIFY(dial.size() >= 4); // 10, 20, 40, 40 ... ms within 300 ms
        // The third wait is 10 * 2 * 2 = 40 ms, where the cap begins to hold.
        QCOMPARE(waiting[2][1].toLongLong(), 40);
    }

    void reconnector_finish_stops_it() {
        Reconnector r({10ms, 10ms, 1000ms});
        QSignalSpy dial(&r, &Reconnector::dial_now);
        r.begin(true);
        // Called before the event loop has run, so the 10 ms timer cannot have fired yet; the wait
        // of 50 ms then gives a timer left running ample time to show itself.
        r.finish();
        QTest::qWait(50);
        QCOMPARE(dial.size(), 0);
        QVERIFY(!r.active());
    }

    void reconnector_waits_without_dialling() {
        Reconnector r({10ms, 10ms, 50ms});
        QSignalSpy dial(&r, &Reconnector::dial_now);
        QSignalSpy gave_up(&r, &Reconnector::gave_up);
        // With false the side only waits for the peer: no dial is asked for, and the 50 ms limit
        // alone ends it. No attempt has failed, so the reason is the reconnector's own text.
        r.begin(false);
        QTRY_COMPARE(gave_up.size(), 1);
        QCOMPARE(dial.size(), 0);
        QCOMPARE(gave_up[0][0].toString(), QStringLiteral("the peer did not come back"));
    }

    void outbox_keeps_the_order() {
        ChatOutbox box;
        box.add_queued(5, {"<5>", "one"});
        box.add_queued(7, {"<7>", "two"});
        ChatOutbox::Line sent;
        // The number identifies the frame that carried the line. A match takes the line out of the
        // queue and hands it back through sent, so it cannot be sent again later.
        QVERIFY(box.written(5, sent));
        QCOMPARE(sent.text, QStringLiteral("one"));
        QVERIFY(!box.written(6, sent)); // a frame that carried no line
        // The connection goes before "two" was written; "three" is typed meanwhile.
        box.connection_lost();
        // connection_lost has already moved "two" to the held lines, so "three" lines up behind
        // it.
        box.hold({"<3>", "three"});
        QVERIFY(box.queued().empty());
        QCOMPARE(box.held().size(), size_t(2));
        // On the next connection the first goes out, the second fails: it and those after
        // it stay held.
        std::uint64_t seq = 10;
        int calls = 0;
        // The callback returns the number its line is queued under. "two" gets 10 and moves to the
        // queue; the second call throws before returning one, so "three" stays held and the
        // exception reaches the caller.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, box.send_held([&](const QString&) {
            if (++calls == 2) {
                throw std::runtime_error("full");
            }
            return seq++;
        }));
        QCOMPARE(box.queued().size(), size_t(1));
        QCOMPARE(box.queued().at(10).text, QStringLiteral("two"));
        QCOMPARE(box.held().size(), size_t(1));
        QCOMPARE(box.held().front().text, QStringLiteral("three"));
        // Queued lines come before held ones, which keeps the typing order, and both lists are
        // left empty.
        const std::vector<ChatOutbox::Line> all = box.take_all();
        QCOMPARE(all.size(), size_t(2));
        QCOMPARE(all[0].text, QStringLiteral("two"));
        QCOMPARE(all[1].text, QStringLiteral("three"));
        QVERIFY(box.empty());
    }

    void dial_succeeds_on_its_thread() {
        Listener peer;
        SocksFixture proxy(0x00, 0x00, 0x01, peer.port);
        Dialer dialer(std::make_shared<AnonSocket>(QStringLiteral("127.0.0.1"), proxy.port()),
                      QStringLiteral("abc.onion"), 8000);
        Outcomes finished(dialer);
        dialer.start();
        QTRY_COMPARE(finished.texts.size(), 1);
        QCOMPARE(finished.texts[0], QString());
        // The outcome is sent from the dial's thread and so does not prove that the thread has
        // ended; the socket is looked at after this wait.
        dialer.wait_finished();
        QVERIFY(dialer.socket()->is_connected());
    }

    void dial_failure_is_reported() {
        // Nothing listens on this port, so the connection is refused and the message names the
        // proxy, not the onion address.
        const quint16 nothing = free_port();
        Dialer dialer(std::make_shared<AnonSocket>(QStringLiteral("127.0.0.1"), nothing),
                      QStringLiteral("abc.onion"), 8000);
        Outcomes finished(dialer);
        dialer.start();
        QTRY_COMPARE(finished.texts.size(), 1);
        QCOMPARE(finished.texts[0],
                 QStringLiteral("Cannot reach the Tor SOCKS proxy at 127.0.0.1:%1: Connection "
                                "refused")
                     .arg(nothing));
    }

    // A proxy that never answers: cancel (and the destructor) end the dial at once.
    void dial_is_cancelled_data() {
        QTest::addColumn<bool>("by_destructor");
        QTest::newRow("cancel") << false;
        QTest::newRow("destructor") << true;
    }
    void dial_is_cancelled() {
        QFETCH(bool, by_destructor);
        SocksRelay relay;
        relay.hold();
        auto dialer = std::make_unique<Dialer>(
            std::make_shared<AnonSocket>(QStringLiteral("127.0.0.1"), relay.port()),
            QStringLiteral("abc.onion"), 8000);
        Outcomes finished(*dialer);
        dialer->start();
        // Waits until the dial has reached the relay, so that what gets interrupted is a dial in
        // progress and not one yet to begin.
        QTRY_VERIFY(relay.holds_a_dial());
        if (by_destructor) {
            dialer.reset(); // returns: the test would hang here otherwise
            // The pointer is null now, and the checks below would go through it.
            return;
        }
        dialer->cancel();
        // A cancelled dial still reports, once, with its own text.
        QTRY_COMPARE(finished.texts.size(), 1);
        QCOMPARE(finished.texts[0], QStringLiteral("Connection closed"));
        QVERIFY(!dialer->socket()->is_connected());
    }
};

QUORVANE_TEST_MAIN(TestReconnect, QCoreApplication)
#include "test_reconnect.moc"
