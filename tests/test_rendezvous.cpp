// The rendezvous tab and the text chat on real windows joined over loopback TCP: layout,
// the idle / connected / secured states, the key exchange, verification, and how chat
// lines are escaped and drawn.

#include "base/diag.h"
#include "support/fake_control_port.h"
#include "support/socks_fixture.h"
#include "support/window_support.h"
#include "transfer/file_protocol.h"

#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextEdit>

using namespace testing_support;

namespace {

// Drives real Quorvane windows through their own widgets with simulated clicks and key presses,
// then reads back labels, buttons, history paragraphs and session fields. Cases that need a peer
// start from ConnectedWindows, whose windows a and b are joined but hold no session key;
// exchange_keys then takes them to the secured stage. What a handler sets before it returns is
// compared at once, while what depends on a worker, the socket or the other window is awaited with
// the QTRY_ macros. ButtonStates and its three constants describe which actions a stage offers,
// and last_line_runs reads the colours that the plain history text lacks.
struct ButtonStates {
    bool connect;
    bool exchange;
    bool verify;
    bool send;
};

// The braces fill ButtonStates by position, so this order has to follow the order in which its
// fields are declared.
ButtonStates states(const Quorvane& w) {
    return {w.connect_button->isEnabled(), w.key_exchange_button->isEnabled(),
            w.verify_button->isEnabled(), w.send_button->isEnabled()};
}

// Comparing the buttons one by one makes the failure message name the one that differs. A failing
// QCOMPARE returns from this helper only: the test is marked as failed, but its caller carries on
// with the next statement.
void compare_states(const Quorvane& w, ButtonStates expected) {
    const ButtonStates s = states(w);
    QCOMPARE(s.connect, expected.connect);
    QCOMPARE(s.exchange, expected.exchange);
    QCOMPARE(s.verify, expected.verify);
    QCOMPARE(s.send, expected.send);
}

// The values are connect, exchange, verify, send. With no connection, connecting is the one action
// on offer, and a failed dial has to come back to this state.
constexpr ButtonStates IDLE{true, false, false, false};
// Being connected turns the connect button off and offers the key exchange. Verifying and sending
// wait for a session key.
constexpr ButtonStates CONNECTED{false, true, false, false};
// The exchange button is off here because the key in the field is the one in force;
// redo_the_exchange shows it coming back once another key is pasted.
constexpr ButtonStates SECURED{false, false, true, true};

// The text runs of the last non-empty paragraph with their colours ("" for the default).
QList<QPair<QString, QString>> last_line_runs(const Quorvane& w) {
    QTextBlock block = w.chat_history->document()->lastBlock();
    // Steps back over empty paragraphs at the end. If the whole history is empty the loop stops on
    // an invalid block and the result is an empty list, so a caller that takes first() needs at
    // least one line drawn.
    while (block.isValid() && block.text().isEmpty()) {
        block = block.previous();
    }
    QList<QPair<QString, QString>> runs;
    // Qt splits a paragraph into fragments wherever the character format changes, so a line with a
    // coloured name and plain text gives several runs, in reading order.
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment f = it.fragment();
        const QBrush brush = f.charFormat().foreground();
        // A format without a foreground has the NoBrush style, yet its brush still reports a
        // colour. Testing the style first keeps "takes the view's colour" apart from a colour that
        // was set, which is given as lower-case #rrggbb.
        runs.append({f.text(), brush.style() == Qt::NoBrush ? QString() : brush.color().name()});
    }
    return runs;
}

} // namespace

// Qt Test runs the private slots as tests. A slot whose name ends in _data fills the table for the
// slot of the same name without that ending, which then runs once per row. The tests build their
// own windows, so no connection or session passes from one to the next.
class TestRendezvous : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls init before a test function and again before each of its data rows. A nickname
    // typed in one run would otherwise be stored and turn up in the next, where tests expect
    // "Anonymous".
    void init() { clear_settings(); }

    void tab_layout_at_start() {
        diag::Capture log;
        const NetworkEndpoints endpoints = offline_endpoints();
        Quorvane w(endpoints);
        QCOMPARE(w.status_label->text(),
                 QStringLiteral("Status: ❌ Tor not running on port %1").arg(endpoints.socks_port));
        QCOMPARE(w.my_onion_address_display->text(), QStringLiteral("Initializing..."));
        QVERIFY(w.my_onion_address_display->isReadOnly());
        QCOMPARE(w.nickname_input->text(), QStringLiteral("Anonymous"));
        QCOMPARE(w.onion_address_input->placeholderText(), QStringLiteral("abcd1234.onion"));
        QCOMPARE(w.port_input->text(), QStringLiteral("8000"));
        QCOMPARE(w.port_input->maximumWidth(), 80);
        QCOMPARE(w.pub_key_display->toPlainText().toUtf8(), w.crypto->get_public_key_bytes());
        QCOMPARE(w.peer_pub_key_input->placeholderText(), QStringLiteral("Paste here..."));
        // Equal minimum and maximum heights fix both key boxes at 120, while the width may move
        // between 350 and 500. Base64 lines have no blanks to break at, so wrapping anywhere is
        // what keeps the whole key visible with the horizontal scroll bar off.
        for (QTextEdit* key : {w.pub_key_display, w.peer_pub_key_input}) {
            QCOMPARE(key->minimumHeight(), 120);
            QCOMPARE(key->maximumHeight(), 120);
            QCOMPARE(key->minimumWidth(), 350);
            QCOMPARE(key->maximumWidth(), 500);
            QCOMPARE(key->wordWrapMode(), QTextOption::WrapAnywhere);
            QCOMPARE(key->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
            QCOMPARE(key->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
        }
        QCOMPARE(w.local_fp_display->text(), QStringLiteral("N/A"));
        QCOMPARE(w.peer_fp_display->text(), QStringLiteral("N/A"));
        QCOMPARE(w.connect_button->text(), QStringLiteral("1. Connect"));
        QCOMPARE(w.key_exchange_button->text(), QStringLiteral("2. Exchange Keys"));
        QCOMPARE(w.verify_button->text(), QStringLiteral("3. Verify Peer"));
        QCOMPARE(w.send_button->text(), QStringLiteral("Send"));
        compare_states(w, IDLE);

        // Every named field is findable, carries a name for screen readers, and the twelve
        // text fields of these tabs have the edit context menu.
        const QStringList fields = {"my_onion_address_display",
                                    "nickname_input",
                                    "onion_address_input",
                                    "port_input",
                                    "pub_key_display",
                                    "peer_pub_key_input",
                                    "local_fp_display",
                                    "peer_fp_display",
                                    "chat_history",
                                    "chat_input"};
        // Fields are looked up by object name, so renaming one in the window fails here. QVERIFY2
        // prints the name, without which a failure inside the loop would not tell which field it
        // was.
        for (const QString& name : fields) {
            QWidget* field = w.findChild<QWidget*>(name);
            QVERIFY2(field, qPrintable(name));
            QVERIFY2(!field->accessibleName().isEmpty(), qPrintable(name));
            // With this policy Qt builds the context menu from the widget's own actions, so the
            // eight actions counted next are the menu entries.
            QCOMPARE(field->contextMenuPolicy(), Qt::ActionsContextMenu);
            QCOMPARE(field->actions().size(), 8);
        }
        // The default format of a QLabel guesses whether its text is markup. Labels here may show
        // text that came from a peer, so plain text has to be set on all of them; a new label left
        // at the default fails this loop.
        for (const QLabel* label : w.findChildren<QLabel*>()) {
            QCOMPARE(label->textFormat(), Qt::PlainText);
        }
        QCOMPARE(w.findChild<QLabel*>()->parentWidget() != nullptr, true);
        // Building the tab stored nothing.
        QVERIFY(w.settings.allKeys().isEmpty());
        QVERIFY(!w.tor_service->is_connected());
        QVERIFY(!w.server_listener);
    }

    void connect_failures_change_nothing_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("status"); // %1: the SOCKS port of the window
        // The suffix check distinguishes case: ".ONION" is refused before any dial.
        QTest::newRow("suffix in capitals") << "abcdefgh.ONION"
                                            << "8000"
                                            << "Status: ❌ Invalid address";
        QTest::newRow("no suffix") << "example.com"
                                   << "8000"
                                   << "Status: ❌ Invalid address";
        // The whole text has to be a number: the leading "80" of "80a0" is not taken as a port.
        QTest::newRow("port not a number")
            << "abcdefgh.onion"
            << "80a0"
            << "Status: ❌ Invalid port: \"80a0\" is not a whole number";
        QTest::newRow("empty port") << "abcdefgh.onion"
                                    << ""
                                    << "Status: ❌ Invalid port: \"\" is not a whole number";
        // 70000 is a whole number, so it gets past the parsing that stops "80a0". It fails at the
        // later range check, which is why its status begins with "Connection failed" and not
        // "Invalid port".
        QTest::newRow("port outside TCP range")
            << "abcdefgh.onion"
            << "70000"
            << "Status: ❌ Connection failed: Port 70000 is outside the TCP port range 0-65535";
        // That this row gets as far as the proxy shows the trimming: with the blanks left in, the
        // address or port check would have answered first.
        QTest::newRow("no proxy, blanks trimmed")
            << "  abcdefgh.onion  "
            << " 8000 "
            << "Status: ❌ Connection failed: Cannot reach the Tor SOCKS proxy at 127.0.0.1:%1: "
               "Connection refused";
    }
    void connect_failures_change_nothing() {
        QFETCH(QString, address);
        QFETCH(QString, port);
        QFETCH(QString, status);
        Quorvane w(offline_endpoints());
        w.onion_address_input->setText(address);
        w.port_input->setText(port);
        QTest::mouseClick(w.connect_button, Qt::LeftButton);
        // The dial runs on its worker: its failure arrives a moment later.
        QTRY_COMPARE(w.status_label->text(),
                     status.contains("%1") ? status.arg(w.endpoints.socks_port) : status);
        // A failed dial has to give the connect button back, or the user could not correct the
        // address and try again.
        compare_states(w, IDLE);
    }

    void connect_through_proxy() {
        Listener peer; // stands in for the peer's onion service
        NetworkEndpoints endpoints = offline_endpoints();
        // The proxy leads to the local Listener, so dialling an onion name ends at a socket this
        // test can read. Its port has to be put into endpoints before the window is built from
        // them.
        SocksFixture proxy(0x00, 0x00, 0x01, peer.port);
        endpoints.socks_port = proxy.port();
        Quorvane w(endpoints);
        // The start-up check takes the proxy for Tor and tries to publish: its outcome must
        // not land on the status line during the dial below.
        QVERIFY(publication_ended(w));
        w.onion_address_input->setText(QStringLiteral(" abcdefghijklmnop.onion "));
        QTest::mouseClick(w.connect_button, Qt::LeftButton);
        // Compared without waiting: the click handler itself writes this status, with the blanks
        // already trimmed from the address, before the worker's result can be delivered.
        QCOMPARE(w.status_label->text(),
                 QStringLiteral("Status: Connecting to abcdefghijklmnop.onion:8000..."));
        QVERIFY(!w.connect_button->isEnabled()); // while the dial runs
        QTRY_COMPARE(w.status_label->text(), QStringLiteral("Status: ✅ Connected"));
        compare_states(w, CONNECTED);
        QVERIFY(w.current_peer_socket && w.current_peer_socket->is_connected());
        UniqueFd far = peer.accept();
        // Sent straight through the socket, without encryption, so that the bytes on the wire can
        // be predicted.
        w.current_peer_socket->send_data("ping", DataPacketType::CHAT);
        // The nine bytes are the four of "ping" and five of header. The length passed to raw_frame
        // is 5, one more than the text, so it covers more than the payload alone.
        QCOMPARE(read_exact(far.get(), 9), raw_frame(5, 1, "ping"));
        w.current_peer_socket->close();
        proxy.finish();
        // The host name is 22 characters long, 16 letters and ".onion". Finding it in the request
        // shows that the proxy is given the trimmed name itself and that nothing on this side
        // tries to resolve it.
        QCOMPARE(proxy.request.mid(5, 22), QByteArray("abcdefghijklmnop.onion"));
    }

    void incoming_connection_is_adopted() {
        diag::Capture log;
        // Both windows receive their end of the connection as an incoming one, which is why a and
        // b are expected to show the same status and notice. The log capture has to exist before
        // this line to record them.
        ConnectedWindows w;
        for (Quorvane* q : {&w.a, &w.b}) {
            QCOMPARE(q->status_label->text(),
                     QStringLiteral("Status: ✅ Incoming connection! Waiting for key exchange..."));
            compare_states(*q, CONNECTED);
            QCOMPARE(history_lines(*q),
                     QStringList{"--- Incoming connection! Perform key exchange. ---"});
            // The connection notice is drawn in orange, unlike the red of the decryption error.
            QCOMPARE(last_line_runs(*q).first().second, QStringLiteral("#ffa500"));
        }
        // One line from each of the two windows.
        QCOMPARE(log.lines().count("✓ Incoming connection!"), 2);

        // A second incoming connection before the key exchange replaces (and closes) the first.
        const AnonSocketPtr first = w.a.current_peer_socket;
        // The pair's other end stays open in this scope, so the new connection is not ended from
        // the far side while the window adopts it.
        TcpPair pair;
        auto again = std::make_shared<AnonSocket>();
        // The descriptor is moved in: from here on the AnonSocket holds it and pair.a no longer
        // does.
        again->attach(std::move(pair.a));
        // The pointer kept in first holds the replaced socket object alive after the window drops
        // it, so that its closed state can still be asked for below.
        w.a.handle_incoming_connection(ConnectionHandoff(again));
        QCOMPARE(w.a.current_peer_socket, again);
        QVERIFY(!first->is_connected());
    }

    void key_exchange_and_verification() {
        ConnectedWindows w;
        w.a.nickname_input->setText(QStringLiteral("Alice"));
        // A name full of markup characters has to come through as typed in the peer's nickname and
        // in the history.
        w.b.nickname_input->setText(QStringLiteral("<b>Bob</b> & co"));
        exchange_keys(w);
        for (Quorvane* q : {&w.a, &w.b}) {
            compare_states(*q, SECURED);
            // A successful exchange starts the listener thread; it delivers the peer's sealed
            // frames from then on.
            QVERIFY(q->listener_thread && q->listener_thread->isRunning());
            QCOMPARE(q->local_fp_display->text(), q->crypto->get_fingerprint());
            QCOMPARE(q->status_label->text(), QStringLiteral("Status: Media streaming active"));
        }
        // The peer's fingerprint and nickname travel as frames after the exchange, so they are
        // awaited, while the local fingerprint above is there at once. Both windows show the same
        // fingerprint when they hold the same session key.
        QTRY_COMPARE(w.a.peer_fp_display->text(), w.b.crypto->get_fingerprint());
        QTRY_COMPARE(w.b.peer_fp_display->text(), w.a.crypto->get_fingerprint());
        QTRY_COMPARE(w.b.peer_nickname, QStringLiteral("Alice"));
        QTRY_COMPARE(w.a.peer_nickname, QStringLiteral("<b>Bob</b> & co"));
        // The key exchange brings tab 1 forward; the peer's fingerprint, arriving after, tab 0.
        QTRY_COMPARE(w.a.tabs->currentIndex(), 0);
        QTRY_COMPARE(w.b.tabs->currentIndex(), 0);
        const QString fp = w.a.crypto->get_fingerprint();
        // The order matters: the window's own fingerprint is noted during the exchange, then come
        // the peer's nickname and, last, its fingerprint. Tests that wait for the peer's
        // fingerprint rely on this to know that the history has its first four lines.
        QTRY_COMPARE(
            history_lines(w.a),
            (QStringList{"--- Incoming connection! Perform key exchange. ---",
                         QStringLiteral("--- E2EE established. Fingerprint: %1 ---").arg(fp),
                         "--- Peer: " + isolated("<b>Bob</b> & co") + " ---",
                         "--- Peer fingerprint received ---"}));
        // Both windows store their nickname under the same settings key, so the value read back
        // depends on which one wrote last. Either name is right.
        QVERIFY(w.a.settings.value("local_nickname").toString() ==
                    QStringLiteral("<b>Bob</b> & co") ||
                w.a.settings.value("local_nickname").toString() == QStringLiteral("Alice"));

        QTest::mouseClick(w.a.verify_button, Qt::LeftButton);
        QCOMPARE(w.a.verify_button->text(), QStringLiteral("✅ VERIFIED"));
        QCOMPARE(w.a.verify_button->styleSheet(),
                 QStringLiteral("background-color: green; color: white; font-weight: bold;"));
        QCOMPARE(w.a.status_label->text(), QStringLiteral("Status: ✅ Peer verified"));
        QVERIFY(w.a.is_peer_verified);
        // The button stays usable after a success, so the check can be repeated.
        QVERIFY(w.a.verify_button->isEnabled());

        // Once a session key exists every further incoming connection is closed at once.
        diag::Capture log;
        TcpPair pair;
        auto late = std::make_shared<AnonSocket>();
        late->attach(std::move(pair.a));
        // Kept to show that the refusal leaves the connection in use alone. Before the key
        // exchange the same call would have replaced it, as incoming_connection_is_adopted checks.
        const AnonSocketPtr current = w.a.current_peer_socket;
        w.a.handle_incoming_connection(ConnectionHandoff(late));
        QVERIFY(!late->is_connected());
        QCOMPARE(w.a.current_peer_socket, current);
        QVERIFY(log.contains("Already connected, rejecting"));
    }

    void wrong_key_fails_verification() {
        ConnectedWindows w;
        // Window b is given the public key of a throwaway CryptoHandler in place of a's. The two
        // windows therefore derive different session keys, and b can open nothing that a seals.
        exchange_keys(w, {}, CryptoHandler().get_public_key_bytes());
        // A dropped frame leaves no sign to wait for, so a fixed pause runs the event loop long
        // enough for the frames to arrive. The fields compared next must still hold their starting
        // values.
        QTest::qWait(300); // the peer's frames arrive, and are dropped
        QCOMPARE(w.b.peer_fp_display->text(), QStringLiteral("N/A"));
        QCOMPARE(w.b.peer_nickname, QStringLiteral("Peer (Anonymous)"));
        // The catcher has to be in place before the click, because the box opens while the click
        // is being handled.
        MessageBoxCatcher box;
        QTest::mouseClick(w.b.verify_button, Qt::LeftButton);
        QVERIFY(box.seen);
        QCOMPARE(box.title, QStringLiteral("Verification Failed"));
        QCOMPARE(box.text, QStringLiteral("Fingerprints DO NOT match!"));
        // A box set to plain text shows its message as it stands and interprets no markup in it.
        QCOMPARE(box.format, Qt::PlainText);
        QCOMPARE(w.b.verify_button->text(), QStringLiteral("❌ FAILED"));
        QCOMPARE(w.b.verify_button->styleSheet(),
                 QStringLiteral("background-color: red; color: white; font-weight: bold;"));
        // A failed check is reported by the box and the button alone; the status line keeps what
        // it said.
        QCOMPARE(w.b.status_label->text(), QStringLiteral("Status: Media streaming active"));
        QVERIFY(!w.b.is_peer_verified);
        // A chat line sealed under the other key cannot be opened; later ones still arrive.
        w.a.chat_input->setText(QStringLiteral("hello"));
        QTest::keyClick(w.a.chat_input, Qt::Key_Return);
        QTRY_COMPARE(history_lines(w.b).last(), QStringLiteral("--- Decryption error ---"));
        // Red sets the error notice apart from the orange connection notice.
        QCOMPARE(last_line_runs(w.b).first().second, QStringLiteral("#ff0000"));
    }

    void verify_before_and_after_the_peer_fingerprint() {
        ConnectedWindows w;
        // Only a exchanges at first. It then has a session key and an enabled verify button, but b
        // has sent nothing yet that a could compare.
        w.a.peer_pub_key_input->setPlainText(QString::fromUtf8(w.b.crypto->get_public_key_bytes()));
        QTest::mouseClick(w.a.key_exchange_button, Qt::LeftButton);
        {
            // The inner scope ends this catcher before a later one is created for the last check.
            MessageBoxCatcher box;
            QTest::mouseClick(w.a.verify_button, Qt::LeftButton); // b has not sent its fingerprint
            QVERIFY(box.seen);
            QCOMPARE(w.a.verify_button->text(), QStringLiteral("❌ FAILED"));
        }
        // Once b exchanges too, its fingerprint reaches a. The earlier failure must not stand in
        // the way: the next press of the same button succeeds.
        w.b.peer_pub_key_input->setPlainText(QString::fromUtf8(w.a.crypto->get_public_key_bytes()));
        QTest::mouseClick(w.b.key_exchange_button, Qt::LeftButton);
        // Comparing with a's own fingerprint is right here, since it comes from the session key
        // that both sides share.
        QTRY_COMPARE(w.a.peer_fp_display->text(), w.a.crypto->get_fingerprint());
        QTest::mouseClick(w.a.verify_button, Qt::LeftButton);
        QCOMPARE(w.a.verify_button->text(), QStringLiteral("✅ VERIFIED"));
        // A later failed check leaves the verification in force.
        w.a.peer_fingerprint = QStringLiteral("0000000000000000");
        MessageBoxCatcher box;
        QTest::mouseClick(w.a.verify_button, Qt::LeftButton);
        // The altered fingerprint makes the check fail and the box appear, yet is_peer_verified
        // stays set. Exchanging a different key is what clears it, as redo_the_exchange shows.
        QVERIFY(box.seen);
        QVERIFY(w.a.is_peer_verified);
    }

    void key_exchange_needs_a_key_data() {
        // The window's own key does not exist until the window has been built, so the table can
        // only hold a word that the test body replaces.
        QTest::addColumn<QString>("key"); // "OWN": the window's own public key
        QTest::addColumn<QString>("status");
        QTest::newRow("empty") << ""
                               << "Status: ❌ Need peer's public key";
        // Blanks, tabs and line breaks count as an empty field, so the message asks for a key and
        // does not call the text a bad one.
        QTest::newRow("only blanks") << " \n\t "
                                     << "Status: ❌ Need peer's public key";
        QTest::newRow("not a key")
            << "hello"
            << "Status: ❌ Key exchange failed: The peer's public key is not a PEM public key";
        QTest::newRow("own key") << "OWN"
                                 << "Status: ❌ That is your own public key: paste your peer's";
    }
    void key_exchange_needs_a_key() {
        QFETCH(QString, key);
        QFETCH(QString, status);
        ConnectedWindows w;
        w.a.peer_pub_key_input->setPlainText(
            key == "OWN" ? QString::fromUtf8(w.a.crypto->get_public_key_bytes()) : key);
        QTest::mouseClick(w.a.key_exchange_button, Qt::LeftButton);
        QCOMPARE(w.a.status_label->text(), status);
        // A refused exchange leaves the window as it was: connected, with the button still on for
        // another try, no session key, no listener thread, and still on tab 0, which a successful
        // exchange would have left.
        compare_states(w.a, CONNECTED);
        QVERIFY(!w.a.crypto->has_session_key());
        QCOMPARE(w.a.local_fp_display->text(), QStringLiteral("N/A"));
        QVERIFY(!w.a.listener_thread);
        QCOMPARE(w.a.tabs->currentIndex(), 0);
        QCOMPARE(history_lines(w.a),
                 QStringList{"--- Incoming connection! Perform key exchange. ---"});
    }

    // A key pasted wrongly, or one's own, is replaced and exchanged again on the same
    // connection. keys: what a pastes in turn ("peer": b's, "peer, labelled": b's after a line
    // of text, "other": a third party's valid P-384 key, "own": a's own); b pastes a's key once,
    // after a's first press. busy: what
    // runs when a presses for the last key, which refuses that press until it has ended.
    void redo_the_exchange_data() {
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QString>("busy"); // "", "sending" or "receiving"
        QTest::newRow("another key, then the peer's") << QStringList{"other", "peer"} << "";
        QTest::newRow("own key, then the peer's") << QStringList{"own", "peer"} << "";
        QTest::newRow("another, own, then the peer's") << QStringList{"other", "own", "peer"} << "";
        // The first key is verified before another replaces it, so this row shows that a
        // verification does not carry over to a new session key.
        QTest::newRow("verified, another, then the peer's")
            << QStringList{"peer", "other", "peer"} << "";
        // The text in the field differs but the key in it does not. The exchange is therefore
        // offered, and must not cost the user the verification already made.
        QTest::newRow("the peer's again in another form: still verified")
            << QStringList{"peer", "peer, labelled"} << "";
        QTest::newRow("refused while a file goes out") << QStringList{"other", "peer"} << "sending";
        QTest::newRow("refused while a file comes in")
            << QStringList{"other", "peer"} << "receiving";
    }
    void redo_the_exchange() {
        QFETCH(QStringList, keys);
        QFETCH(QString, busy);
        // Declared before the windows so that it is destroyed after them: the folder has to
        // outlast any file they still hold in it.
        QTemporaryDir folder;
        ConnectedWindows w;
        w.a.nickname_input->setText(QStringLiteral("Alice"));
        w.b.nickname_input->setText(QStringLiteral("Bob"));
        w.a.download_directory = folder.path();
        CryptoHandler other; // holds the key a derives from the other key, to seal for a
        // Diffie-Hellman gives the same secret from either side, so this handler can seal frames
        // that a will open while a is keyed to the "other" key.
        other.derive_shared_secret(w.a.crypto->get_public_key_bytes());
        // Tells whether a already had a session key in an earlier round, which decides the status
        // expected after the next exchange.
        bool secured = false;
        for (int i = 0; i < keys.size(); ++i) {
            const QString& key = keys.at(i);
            // startsWith covers both "peer" and "peer, labelled", which use the same key bytes;
            // whatever is neither the peer's nor a's own falls through to the third party's key.
            QByteArray text = key.startsWith("peer") ? w.b.crypto->get_public_key_bytes()
                              : key == "own"         ? w.a.crypto->get_public_key_bytes()
                                                     : other.get_public_key_bytes();
            if (key.endsWith("labelled")) {
                text.prepend("Bob's key:\n");
            }
            w.a.peer_pub_key_input->setPlainText(QString::fromUtf8(text));
            QVERIFY(w.a.key_exchange_button->isEnabled()); // a changed key is offered again
            // Taken before the press so that a refusal can be shown to leave the session key as it
            // was, also in the first round, where no exchange has been made yet.
            const QByteArray key_before = w.a.crypto->session_key();
            // Busy rows run their transfer in the last round because a transfer needs a session
            // key; the earlier round with "other" has provided one.
            if (i == keys.size() - 1 && !busy.isEmpty()) {
                if (busy == "sending") {
                    const QString path = QDir(folder.path()).filePath(QStringLiteral("out.bin"));
                    QFile out(path);
                    QVERIFY(out.open(QIODevice::WriteOnly));
                    out.write(QByteArray(1000, 'f'));
                    out.close();
                    w.a.selected_file_path = path;
                    w.a.send_encrypted_file();
                    QVERIFY(w.a.sending_file_transfer); // it ends only once events run
                } else {
                    // The frame travels over b's socket but is sealed by other, since a is keyed
                    // to that party at this point and could not open what b's own handler seals.
                    // It announces 1000 bytes and none follow, so the transfer stays open until it
                    // is cancelled.
                    w.b.current_peer_socket->send_data(
                        other.encrypt(transfer::format_file_start(QStringLiteral("in.bin"), 1000)),
                        DataPacketType::FILE_START);
                    QTRY_VERIFY(w.a.receiving_file_spool);
                }
                QTest::mouseClick(w.a.key_exchange_button, Qt::LeftButton);
                QCOMPARE(w.a.status_label->text(),
                         QStringLiteral("Status: ❌ Cannot exchange keys again: a file transfer "
                                        "is running; cancel it or wait until it ends"));
                // The refusal must come before anything is derived: the running transfer still
                // depends on the current key. The button stays on, because the pasted key has not
                // been exchanged yet.
                QCOMPARE(w.a.crypto->session_key(), key_before);
                QVERIFY(w.a.key_exchange_button->isEnabled());
                // An outgoing file finishes by itself once the waiting macro runs events. The
                // incoming one gets no more data and would hold the exchange back for good, so it
                // is cancelled.
                if (busy == "sending") {
                    QTRY_VERIFY(!w.a.sending_file_transfer);
                } else {
                    w.a.cancel_receiving_file(*w.a.receiving_file_row);
                }
            }
            // The press that counts. In a busy row it repeats the refused one, now that no
            // transfer is running.
            QTest::mouseClick(w.a.key_exchange_button, Qt::LeftButton);
            // One exchange is enough for b: its session key depends on b's and a's key pairs, and
            // what a pastes changes neither.
            if (i == 0) {
                exchange_keys(w.b, w.a.crypto->get_public_key_bytes());
            }
            if (key == "own") {
                QCOMPARE(
                    w.a.status_label->text(),
                    QStringLiteral("Status: ❌ That is your own public key: paste your peer's"));
                // Pasting one's own key is refused without ending a session already in force, here
                // the one with "other" in the row that has three keys.
                QCOMPARE(w.a.crypto->session_key(), key_before);
                QVERIFY(w.a.key_exchange_button->isEnabled());
                continue;
            }
            // The line of text in front of the key is ignored when it is read. The status lacks
            // the request to verify again, which tells this case from an exchange that changed the
            // session key.
            if (key == "peer, labelled") {
                // The same session key: the peer's fingerprint and the check of it still hold.
                QCOMPARE(w.a.status_label->text(), QStringLiteral("Status: ✅ E2EE established"));
                QVERIFY(!w.a.key_exchange_button->isEnabled());
                QCOMPARE(w.a.crypto->session_key(), key_before);
                QVERIFY(w.a.is_peer_verified);
                QCOMPARE(w.a.verify_button->text(), QStringLiteral("✅ VERIFIED"));
                QCOMPARE(w.a.peer_fp_display->text(), w.b.crypto->get_fingerprint());
                continue;
            }
            // The first exchange also starts the media stream, whose status is the last one
            // written. Later ones find the stream running and ask for a new verification.
            QCOMPARE(w.a.status_label->text(),
                     secured ? QStringLiteral("Status: ✅ E2EE established with the new key: "
                                              "verify your peer again")
                             : QStringLiteral("Status: Media streaming active"));
            secured = true;
            QVERIFY(!w.a.key_exchange_button->isEnabled());
            QCOMPARE(w.a.local_fp_display->text(), w.a.crypto->get_fingerprint());
            // Read before any waiting macro runs the event loop, because notices about the peer's
            // nickname and fingerprint may follow this line as soon as its frames are handled.
            QCOMPARE(chat_lines(w.a).last(), QStringLiteral("--- E2EE established. Fingerprint: "
                                                            "%1 ---")
                                                 .arg(w.a.crypto->get_fingerprint()));
            // A new key is unverified until checked again.
            QVERIFY(!w.a.is_peer_verified);
            QCOMPARE(w.a.verify_button->text(), QStringLiteral("3. Verify Peer"));
            // An empty style sheet means that the green of an earlier verification is gone as well
            // as its text.
            QCOMPARE(w.a.verify_button->styleSheet(), QString());
            if (key == "other") {
                QVERIFY(w.a.crypto->session_key() != w.b.crypto->session_key());
                // What b sent cannot be opened under this key, and a fingerprint shown in an
                // earlier round must have been cleared, or the user would compare a value from
                // another session.
                QCOMPARE(w.a.peer_fp_display->text(), QStringLiteral("N/A"));
                continue;
            }
            QCOMPARE(w.a.crypto->session_key(), w.b.crypto->session_key());
            // In a later round b has pressed nothing since its one exchange, so its fingerprint
            // and nickname have to reach a again without any action on b's side.
            QTRY_COMPARE(w.a.peer_fp_display->text(), w.b.crypto->get_fingerprint());
            QTRY_COMPARE(w.b.peer_fp_display->text(), w.a.crypto->get_fingerprint());
            QTRY_COMPARE(w.a.peer_nickname, QStringLiteral("Bob"));
            QTRY_COMPARE(w.b.peer_nickname, QStringLiteral("Alice"));
            // Blanks around the key in force, or an empty field, offer nothing to exchange.
            for (const QString& edited : {" \n" + QString::fromUtf8(text) + "\n ", QString()}) {
                w.a.peer_pub_key_input->setPlainText(edited);
                QVERIFY(!w.a.key_exchange_button->isEnabled());
            }
            QTest::mouseClick(w.a.verify_button, Qt::LeftButton);
            QCOMPARE(w.a.verify_button->text(), QStringLiteral("✅ VERIFIED"));
            QCOMPARE(w.a.status_label->text(), QStringLiteral("Status: ✅ Peer verified"));
        }
        // Window b checks once, after a's last key, when both sides hold the same session key.
        QTest::mouseClick(w.b.verify_button, Qt::LeftButton);
        QVERIFY(w.b.is_peer_verified);
        // Chat goes both ways under the one key, on the connection and call of the start.
        w.a.chat_input->setText(QStringLiteral("from a"));
        QTest::keyClick(w.a.chat_input, Qt::Key_Return);
        QTRY_COMPARE(chat_lines(w.b).last(), QStringLiteral("Alice [✓]: from a"));
        w.b.chat_input->setText(QStringLiteral("from b"));
        QTest::keyClick(w.b.chat_input, Qt::Key_Return);
        // a's own line shows once its writer reports it, which on a busy machine may come
        // after b's answer.
        QTRY_VERIFY(chat_lines(w.a).contains(QStringLiteral("Bob [✓]: from b")));
        // Repeated exchanges swap the key underneath a running call: the streamer and the listener
        // thread have to be there still.
        QVERIFY(w.a.media_streamer && w.a.listener_thread->isRunning());
    }

    void nickname_changes_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("kept");
        QTest::newRow("new name, trimmed") << "  Carol  "
                                           << "Carol";
        QTest::newRow("emptied") << ""
                                 << "Anonymous";
        QTest::newRow("only blanks") << "   "
                                     << "Anonymous";
    }
    void nickname_changes() {
        QFETCH(QString, typed);
        QFETCH(QString, kept);
        Quorvane w(offline_endpoints());
        // Setting the text is enough; the nickname takes effect as the field changes, with no
        // Return or button.
        w.nickname_input->setText(typed);
        QCOMPARE(w.local_nickname, kept);
        // The fallback value makes this hold whether the window stores "Anonymous" or removes the
        // entry.
        QCOMPARE(w.settings.value("local_nickname", "Anonymous").toString(), kept);
    }

    void copy_buttons_data() {
        QTest::addColumn<bool>("publish");
        QTest::addColumn<QString>("shown"); // set over what the start-up put in the field
        QTest::addColumn<QString>("status");
        const QString none_yet =
            QStringLiteral("Status: ❌ No address yet: the hidden service is not published");
        QTest::newRow("still initializing") << false << QString() << none_yet;
        // The text looks like an address but no service was published. The button has to go by the
        // publication and not by what the field shows.
        QTest::newRow("an address never published")
            << false << "abcdefghijklmnop.onion" << none_yet;
        // An empty status in this table means that the status line must stay as it was before the
        // click.
        QTest::newRow("an error text") << false << "❌ Tor not available" << QString();
        QTest::newRow("published") << true << QString() << "Status: ✓ Address copied";
    }
    void copy_buttons() {
        QFETCH(bool, publish);
        QFETCH(QString, shown);
        QFETCH(QString, status);
        FakeControlPort tor(publish_service);
        Listener socks; // the start-up probe finds Tor only when the row publishes
        NetworkEndpoints endpoints = offline_endpoints();
        // The control port exists in every row, but the window hears of it, and of an answering
        // SOCKS port, only when it is meant to publish. The other rows keep the offline endpoints.
        if (publish) {
            endpoints.socks_port = socks.port;
            endpoints.control_port = tor.port();
        }
        Quorvane w(endpoints);
        // The field is compared and overwritten next, so the start-up attempt has to be over
        // first, or it could write its own text afterwards.
        QVERIFY(publication_ended(w));
        const QString published = QString::fromLatin1(PUBLISHED_SERVICE_ID) + ".onion";
        QCOMPARE(w.my_onion_address_display->text(),
                 publish ? published : QStringLiteral("Initializing..."));
        if (!shown.isEmpty()) {
            w.my_onion_address_display->setText(shown);
        }
        const QString before = w.status_label->text();
        // A known text in the clipboard lets a refused copy be told apart from one that copied
        // something.
        QApplication::clipboard()->setText(QStringLiteral("untouched"));
        QTest::mouseClick(w.findChild<QPushButton*>("copy_address_button"), Qt::LeftButton);
        QCOMPARE(QApplication::clipboard()->text(),
                 publish ? published : QStringLiteral("untouched"));
        QCOMPARE(w.status_label->text(), status.isEmpty() ? before : status);

        // The public key does not depend on Tor, so copying it works in every row.
        QTest::mouseClick(w.findChild<QPushButton*>("copy_public_key_button"), Qt::LeftButton);
        QCOMPARE(QApplication::clipboard()->text().toUtf8(), w.crypto->get_public_key_bytes());
        QCOMPARE(w.status_label->text(), QStringLiteral("Status: ✓ Public key copied"));
        w.close(); // removes the service before the control port goes
    }

    void tor_check_forms() {
        NetworkEndpoints endpoints = offline_endpoints();
        {
            Listener socks; // something answers on the SOCKS port, nothing on the control port
            // endpoints is declared outside this block, so it keeps the port number after the
            // Listener has gone. The window built further down then finds the same port closed.
            endpoints.socks_port = socks.port;
            Quorvane w(endpoints);
            QVERIFY(publication_ended(w));
            QCOMPARE(w.status_label->text(),
                     QStringLiteral("Status: ❌ Tor connection failed: Cannot reach the Tor control "
                                    "port at 127.0.0.1:%1: Connection refused")
                         .arg(endpoints.control_port));
            QCOMPARE(w.my_onion_address_display->text(), QStringLiteral("❌ Tor not available"));
            QVERIFY(!w.server_listener);
            const QString status = w.status_label->text();
            MessageBoxCatcher box;
            // Called with false, the check reports through a message box. The box speaks of the
            // SOCKS port alone, so it says ready although the control port refuses.
            w.check_tor_connection(false);
            QCOMPARE(box.title, QStringLiteral("Tor Status"));
            QCOMPARE(box.text, QStringLiteral("✅ Tor SOCKS Proxy ready"));
            // With Tor answering and no service yet, the check tries the publication again;
            // the control port still refuses.
            QVERIFY(publication_ended(w));
            // The second attempt fails in the same way and ends with the same text, and still no
            // listener for incoming connections exists.
            QCOMPARE(w.status_label->text(), status);
            QVERIFY(!w.server_listener);
        }
        Quorvane w(endpoints); // nothing answers at all now
        MessageBoxCatcher box;
        w.check_tor_connection(false);
        QCOMPARE(box.text,
                 QStringLiteral("❌ Tor not running on port %1").arg(endpoints.socks_port));
        QCOMPARE(w.my_onion_address_display->text(), QStringLiteral("Initializing..."));
    }

    // --- Text chat ---

    void chat_before_key_exchange_does_nothing() {
        ConnectedWindows w;
        w.a.chat_input->setText(QStringLiteral("too early"));
        // Return and the send button are two ways to the same action. The button is disabled at
        // this stage, but Return in the field still has to be turned away.
        QTest::keyClick(w.a.chat_input, Qt::Key_Return);
        QTest::mouseClick(w.a.send_button, Qt::LeftButton);
        QCOMPARE(w.a.chat_input->text(), QStringLiteral("too early"));
        // The one line is the connection notice.
        QCOMPARE(history_lines(w.a).size(), 1);
    }

    void chat_lines_are_literal_data() {
        QTest::addColumn<QString>("message");
        QTest::newRow("markup and ampersand") << "<b>bold</b> & <i>x</i> \"q\" 'a'";
        QTest::newRow("non-ASCII") << "Grüße, 世界 🌍 — ½";
        QTest::newRow("blanks kept") << "  spaced out  ";
        // Text that already looks escaped has to be escaped again. Shown as a bracketed phrase it
        // would no longer be what the sender typed.
        QTest::newRow("entity text") << "&lt;not a tag&gt;";
    }
    void chat_lines_are_literal() {
        QFETCH(QString, message);
        ConnectedWindows w;
        w.a.nickname_input->setText(QStringLiteral("A<&>"));
        w.b.nickname_input->setText(QStringLiteral("B"));
        exchange_keys(w);
        // Without this wait a chat line could be drawn before b knows the name, and would carry
        // the default one.
        QTRY_COMPARE(w.b.peer_nickname, QStringLiteral("A<&>"));
        w.a.chat_input->setText(message);
        QTest::keyClick(w.a.chat_input, Qt::Key_Return);
        QCOMPARE(w.a.chat_input->text(), QString());
        // Rich text collapses runs of blanks when shown; the text itself goes out as typed.
        const QString shown = QString(message).replace(QRegularExpression("\\s+"), " ");
        // The expected line has the name and the text each passed through isolated(). The
        // comparisons below simplify both sides, so only blanks at the ends and the length of runs
        // are left open.
        const QString line = QStringLiteral("%1: %2").arg(isolated("A<&>"), isolated(shown));
        // The local line appears once the frame is written.
        QTRY_COMPARE(history_lines(w.a).last().simplified(), line.simplified());
        const auto local_runs = last_line_runs(w.a);
        for (const auto& run : local_runs) {
            QCOMPARE(run.second, QStringLiteral("#4caf50")); // the whole local line is green
        }
        QTRY_COMPARE(history_lines(w.b).last().simplified(), line.simplified());
        // On the receiving side the line has at least two formats: the name in blue as the first
        // run and the text without a colour as the last.
        const auto runs = last_line_runs(w.b);
        QCOMPARE(runs.first(), (QPair<QString, QString>(isolated("A<&>"), "#2196f3")));
        QCOMPARE(runs.last().second, QString()); // the text keeps the view's colour
    }

    void received_text_is_exact() {
        ConnectedWindows w;
        exchange_keys(w);
        QTRY_VERIFY(w.b.listener_thread->isRunning());
        // Blanks before and after arrive unchanged, and an empty text gives "name: ".
        QList<QByteArray> received; // the raw texts, recorded on this thread
        // The signal comes from the listener thread. The queued connection with b's window as
        // context runs the lambda on this thread, so the list needs no lock. It is made before the
        // first send so that no frame is missed.
        QObject::connect(
            w.b.listener_thread.get(), &SocketListener::new_message, &w.b,
            [&](const QByteArray& sealed) { received.append(sealed); }, Qt::QueuedConnection);
        // These go out through the socket and not the chat field, because the field holds back
        // blank messages and could not hold bytes that are not UTF-8.
        w.a.current_peer_socket->send_data(w.a.crypto->encrypt("  two blanks  "),
                                           DataPacketType::CHAT);
        w.a.current_peer_socket->send_data(w.a.crypto->encrypt(""), DataPacketType::CHAT);
        w.a.current_peer_socket->send_data(w.a.crypto->encrypt("\xff\xfe not utf-8"),
                                           DataPacketType::CHAT);
        QTRY_COMPARE(received.size(), 3);
        QCOMPARE(w.b.crypto->decrypt(received.at(0)), QByteArray("  two blanks  "));
        // Four lines come from the connection and the exchange, and three from the frames sent
        // here, which therefore stand at indexes 4 to 6.
        QTRY_COMPARE(history_lines(w.b).size(), 7);
        const QStringList lines = history_lines(w.b);
        QCOMPARE(lines.at(4),
                 QStringLiteral("%1: %2").arg(isolated("Anonymous"), isolated(" two blanks ")));
        QCOMPARE(lines.at(5), isolated("Anonymous") + ": ");
        // This frame opens correctly, but its content is not valid UTF-8; the notice is the same
        // as for a frame that cannot be opened.
        QCOMPARE(lines.at(6), QStringLiteral("--- Decryption error ---"));
    }

    void verified_mark_on_later_lines() {
        ConnectedWindows w;
        exchange_keys(w);
        QTRY_COMPARE(w.b.peer_fp_display->text(), w.a.crypto->get_fingerprint());
        w.a.chat_input->setText(QStringLiteral("before"));
        QTest::keyClick(w.a.chat_input, Qt::Key_Return);
        // The line has to be drawn before b verifies, since the mark depends on the state at the
        // time of drawing. Otherwise "before" could end up marked.
        QTRY_VERIFY(history_lines(w.b).last().endsWith(isolated("before")));
        QTest::mouseClick(w.b.verify_button, Qt::LeftButton);
        w.a.chat_input->setText(QStringLiteral("after"));
        QTest::keyClick(w.a.chat_input, Qt::Key_Return);
        QTRY_VERIFY(history_lines(w.b).last().endsWith(isolated("after")));
        const QStringList lines = history_lines(w.b);
        // Lines already in the history are not redrawn: the one from before the verification stays
        // without the mark.
        QCOMPARE(lines.at(lines.size() - 2),
                 QStringLiteral("%1: %2").arg(isolated("Anonymous"), isolated("before")));
        QCOMPARE(lines.last(),
                 QStringLiteral("%1 [✓]: %2").arg(isolated("Anonymous"), isolated("after")));
        const auto runs = last_line_runs(w.b);
        // The mark has to be a run of its own in green, separate from the name and the text.
        QVERIFY(std::any_of(runs.begin(), runs.end(), [](const auto& r) {
            return r.first == "[✓]" && r.second == "#008000";
        }));
    }

    void chat_blank_message_and_send_error() {
        ConnectedWindows w;
        exchange_keys(w);
        w.a.chat_input->setText(QStringLiteral("   "));
        QTest::keyClick(w.a.chat_input, Qt::Key_Return);
        // A blank message is not sent, and the field is left as typed where a sent one would be
        // emptied.
        QCOMPARE(w.a.chat_input->text(), QStringLiteral("   "));
        const int lines = history_lines(w.a).size();
        // Closing a's own socket makes the next send fail at once, so the status can be compared
        // without waiting.
        w.a.current_peer_socket->close();
        w.a.chat_input->setText(QStringLiteral("lost"));
        QTest::mouseClick(w.a.send_button, Qt::LeftButton);
        QCOMPARE(w.a.status_label->text(),
                 QStringLiteral("Status: ❌ Send error: Connection closed"));
        // The unsent text stays in the field for another try, and no local line appears, because
        // such a line stands for a written message.
        QCOMPARE(w.a.chat_input->text(), QStringLiteral("lost"));
        QCOMPARE(history_lines(w.a).size(), lines);
    }

    // The peer sends back frames this side sealed (here: our nickname, as our key exchange
    // sealed it): none is taken for the peer's, and the peer's own frames still arrive.
    void reflected_frames_are_dropped_data() {
        QTest::addColumn<int>("type");
        QTest::newRow("as CHAT") << int(DataPacketType::CHAT);
        QTest::newRow("as NICKNAME") << int(DataPacketType::NICKNAME);
        QTest::newRow("as FINGERPRINT") << int(DataPacketType::FINGERPRINT);
    }
    void reflected_frames_are_dropped() {
        QFETCH(int, type);
        ConnectedWindows w;
        w.a.nickname_input->setText(QStringLiteral("Alice"));
        w.b.nickname_input->setText(QStringLiteral("Bob"));
        exchange_keys(w);
        QTRY_COMPARE(w.a.peer_fp_display->text(), w.b.crypto->get_fingerprint());
        QTRY_COMPARE(w.a.peer_nickname, QStringLiteral("Bob"));
        const QStringList before = chat_lines(w.a);
        // Sealed by a and sent back over b's socket: the bytes are genuine, but they come from the
        // wrong side.
        w.b.current_peer_socket->send_data(w.a.crypto->encrypt("Alice"),
                                           static_cast<DataPacketType>(type));
        // Frames on one connection are handled in order, so once this line shows, the returned
        // frame before it has been dealt with and the unchanged fields can be compared at once.
        w.b.current_peer_socket->send_data(w.b.crypto->encrypt("after"), DataPacketType::CHAT);
        QTRY_COMPARE(chat_lines(w.a).last(), QStringLiteral("Bob: after"));
        QStringList expected = before;
        // A returned chat frame leaves an error notice in the history. The other two types are
        // dropped without a line.
        if (type == int(DataPacketType::CHAT)) {
            expected << QStringLiteral("--- Decryption error ---");
        }
        expected << QStringLiteral("Bob: after");
        QCOMPARE(chat_lines(w.a), expected);
        QCOMPARE(w.a.peer_nickname, QStringLiteral("Bob"));
        QCOMPARE(w.a.peer_fp_display->text(), w.b.crypto->get_fingerprint());
    }

    // A received line shows at most its first 64 KiB of UTF-8, never splitting a
    // character, and says how many bytes it left out; the whole text must still be UTF-8.
    void long_received_lines_are_cut_data() {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<QString>("shown"); // empty: the decryption error notice
        // 200 KiB is 204800 bytes; less the 65536 shown, 139264 are left out.
        QTest::newRow("200 KiB of ASCII")
            << QByteArray(200 * 1024, 'x')
            << QString(65536, 'x') + QStringLiteral(" [… 139264 more bytes not shown]");
        // The first two-byte character would take bytes 65536 and 65537 and so straddle the limit.
        // The cut moves back to 65535, and all ten characters, 20 bytes, count as left out.
        QTest::newRow("a character across the cut")
            << QByteArray(65535, 'a') + QString(10, QChar(0xE9)).toUtf8()
            << QString(65535, 'a') + QStringLiteral(" [… 20 more bytes not shown]");
        QTest::newRow("exactly 64 KiB") << QByteArray(65536, 'y') << QString(65536, 'y');
        // The bad byte lies beyond the part that would be shown, so checking only the first 64 KiB
        // would let this text through.
        QTest::newRow("not UTF-8 after the cut")
            << QByteArray(70000, 'z') + QByteArray("\xff") << QString();
    }
    void long_received_lines_are_cut() {
        QFETCH(QByteArray, sent);
        QFETCH(QString, shown);
        ConnectedWindows w;
        exchange_keys(w);
        QTRY_COMPARE(w.a.peer_fp_display->text(), w.b.crypto->get_fingerprint());
        w.b.current_peer_socket->send_data(w.b.crypto->encrypt(sent), DataPacketType::CHAT);
        // Four lines were there once the fingerprint had arrived; the fifth is the one under test.
        QTRY_COMPARE(chat_lines(w.a).size(), 5);
        QCOMPARE(chat_lines(w.a).last(), shown.isEmpty()
                                             ? QStringLiteral("--- Decryption error ---")
                                             : QStringLiteral("Anonymous: ") + shown);
    }

    // The history keeps the newest lines: at most 5000, and fewer when they are long.
    void history_drops_the_oldest_lines_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("length");
        // 5020 lines are 20 over the limit on lines but far below the limit on characters, so the
        // first limit decides.
        QTest::newRow("many short lines") << 5020 << 10;
        // 100 lines of 65536 characters make 6553600, over the 4194304 allowed, so here the
        // character limit decides long before the limit on lines.
        QTest::newRow("long lines") << 100 << 65536;
    }
    void history_drops_the_oldest_lines() {
        QFETCH(int, count);
        QFETCH(int, length);
        Quorvane w(offline_endpoints());
        const auto line = [length](int i) {
            const QString number = QString::number(i).rightJustified(5, '0');
            return number + QString(length - number.size(), '.');
        };
        for (int i = 0; i < count; ++i) {
            w.append_chat_line(line(i));
        }
        const QStringList lines = history_lines(w);
        QVERIFY(lines.size() <= 5000);
        QVERIFY(w.chat_history->document()->characterCount() <= 4 * 1024 * 1024);
        QCOMPARE(lines.last(), line(count - 1));
        for (int i = 0; i < lines.size(); ++i) { // the newest lines, in order
            QCOMPARE(lines.at(i), line(count - lines.size() + i));
        }
        if (length < 100) {
            QCOMPARE(lines.size(), 5000);
        } else {
            // With its paragraph separator a line takes 65537 characters, so 63 of them fit under
            // the limit; the lower bound catches a history that drops far more than it must.
            QVERIFY(lines.size() >= 50); // about 4 Mi characters of them
        }
    }

    // Text typed or pasted goes out whole up to 64 KiB of UTF-8; over it, the status says
    // so, nothing is sent and the field keeps all of it.
    void long_messages_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("sent");
        // QLineEdit holds at most 32767 characters unless told otherwise, so this row would be cut
        // if the window left that default in place.
        QTest::newRow("40000 characters") << QString(40000, 'm') << true;
        QTest::newRow("exactly 65536 bytes") << QString(65536, 'n') << true;
        QTest::newRow("30000 two-byte characters") << QString(30000, QChar(0xE9)) << true;
        QTest::newRow("65537 bytes") << QString(65537, 'o') << false;
        // 22000 characters of three bytes make 66000 bytes, over the limit, while 30000 of two
        // bytes make 60000 and pass. The limit counts encoded bytes, not characters.
        QTest::newRow("22000 three-byte characters") << QString(22000, QChar(0x4E16)) << false;
        QTest::newRow("100 KB") << QString(100000, 'p') << false;
    }
    void long_messages() {
        QFETCH(QString, text);
        QFETCH(bool, sent);
        ConnectedWindows w;
        exchange_keys(w);
        QTRY_COMPARE(w.b.peer_fp_display->text(), w.a.crypto->get_fingerprint());
        // Pasting goes through the field's own length handling, where a silent cut would occur;
        // the comparison after it shows that the whole text is there.
        QApplication::clipboard()->setText(text);
        w.a.chat_input->setFocus();
        w.a.chat_input->paste();
        QCOMPARE(w.a.chat_input->text(), text);
        const QString too_long =
            QStringLiteral("Status: ❌ Message too long: %1 bytes, at most 65536 bytes (UTF-8) "
                           "can be sent")
                .arg(text.toUtf8().size());
        if (!sent) {
            QCOMPARE(w.a.status_label->text(), too_long); // said as soon as it is pasted
            // Cleared so that finding the same message after Return shows that the send attempt
            // reports it too, and not just the paste.
            w.a.status_label->clear();
        }
        const QStringList before = chat_lines(w.a);
        QTest::keyClick(w.a.chat_input, Qt::Key_Return);
        if (sent) {
            QCOMPARE(w.a.chat_input->text(), QString());
            QTRY_COMPARE(chat_lines(w.b).last(), QStringLiteral("Anonymous: ") + text);
            // Ours shows once its writer reports it written, which may come after b has it.
            QTRY_COMPARE(chat_lines(w.a).last(), QStringLiteral("Anonymous: ") + text);
        } else {
            QCOMPARE(w.a.status_label->text(), too_long);
            QCOMPARE(w.a.chat_input->text(), text);
            QCOMPARE(chat_lines(w.a), before);
            // Nothing went out: the next line the peer gets is the one after.
            w.a.chat_input->setText(QStringLiteral("short"));
            QTest::keyClick(w.a.chat_input, Qt::Key_Return);
            QTRY_COMPARE(chat_lines(w.b).last(), QStringLiteral("Anonymous: short"));
            // Four lines from the connection and the exchange and the short message make five; a
            // sixth would mean that the long text had gone out.
            QCOMPARE(chat_lines(w.b).size(), 5);
        }
    }

    // A peer's nickname and fingerprint are kept to 256 characters (and "…"), so a huge one
    // cannot be repeated beside every line it sends.
    void long_peer_texts_are_cut() {
        ConnectedWindows w;
        exchange_keys(w);
        // The true fingerprint has to arrive first. If it came later it would replace the long one
        // sent below.
        QTRY_COMPARE(w.a.peer_fp_display->text(), w.b.crypto->get_fingerprint());
        const QString cut = QString(256, QChar(0x20AC)) + QChar(0x2026);
        // The 256th character is the first half of a surrogate pair: the cut goes before it.
        const QString pair_cut = QString(255, 'n') + QChar(0x2026);
        // 1048576 characters of three bytes make a frame of about 3 MiB. It is accepted and its
        // text shortened, not refused for its size.
        w.b.current_peer_socket->send_data(
            w.b.crypto->encrypt(QString(1 << 20, QChar(0x20AC)).toUtf8()),
            DataPacketType::FINGERPRINT);
        // The emoji takes two UTF-16 units, at positions 256 and 257 after 255 letters. Keeping
        // 256 units would leave half a character, so 255 letters and the ellipsis remain.
        w.b.current_peer_socket->send_data(
            w.b.crypto->encrypt(
                (QString(255, 'n') + QStringLiteral("\U0001F600").repeated(1000)).toUtf8()),
            DataPacketType::NICKNAME);
        w.b.current_peer_socket->send_data(w.b.crypto->encrypt("hi"), DataPacketType::CHAT);
        // The chat line was sent last on the same connection, so its arrival means that both long
        // texts have been handled, and the line itself must already carry the shortened name.
        QTRY_COMPARE(chat_lines(w.a).last(), pair_cut + QStringLiteral(": hi"));
        QCOMPARE(w.a.peer_nickname, pair_cut);
        QCOMPARE(w.a.peer_fp_display->text(), cut);
    }
};

// Windows and the clipboard need a full QApplication, which is why that type is passed here.
QUORVANE_TEST_MAIN(TestRendezvous, QApplication)
#include "test_rendezvous.moc"
