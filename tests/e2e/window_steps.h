#pragma once

// The steps of a session between two program windows over Tor, as the tests' peer programs
// take them: each as the user would, each checked (peer_support.h counts the failures).

#include "app/quorvane.h"
#include "support/window_support.h"
#include "tests/e2e/peer_support.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>

namespace peer_support {

inline QString seconds(qint64 ms) {
    return QString::number(static_cast<double>(ms) / 1000.0, 'f', 1) + QStringLiteral(" s");
}

inline QString status(const Quorvane& w) {
    return w.status_label->text();
}

// Publishes and returns the address; empty when that failed.
inline QString publish(Quorvane& w) {
    QElapsedTimer clock;
    clock.start();
    wait_for([&] { return !w._publishing(); }, 150000, "the onion service's publication");
    const QString address = w.my_onion_address_display->text();
    if (!check(status(w) == QStringLiteral("Status: ✅ Hidden service: %1").arg(address),
               "published: " + status(w))) {
        return {};
    }
    say(QStringLiteral("published %1 in %2").arg(address, seconds(clock.elapsed())));
    return address;
}

// The user types the address and presses "1. Connect"; the dial may end after the click.
inline bool dial(Quorvane& w, const QString& address) {
    check(w.connect_button->isEnabled(), "\"1. Connect\" is enabled");
    w.onion_address_input->setText(address);
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(w.connect_button, Qt::LeftButton);
    if (!wait_for([&] { return status(w) == QStringLiteral("Status: ✅ Connected"); }, 90000,
                  "the dial: " + status(w))) {
        return false;
    }
    say(QStringLiteral("dial took %1").arg(seconds(clock.elapsed())));
    return check(!w.connect_button->isEnabled() && w.key_exchange_button->isEnabled(),
                 "connected buttons");
}

// Pastes the peer's key, presses "2. Exchange Keys" and waits for the peer's fingerprint,
// which matches this side's once both hold the same session key.
inline bool exchange(Quorvane& w, const QByteArray& peer_key) {
    w.peer_pub_key_input->setPlainText(QString::fromUtf8(peer_key));
    check(w.key_exchange_button->isEnabled(), "\"2. Exchange Keys\" is enabled");
    QTest::mouseClick(w.key_exchange_button, Qt::LeftButton);
    return wait_for([&] { return w.peer_fp_display->text() == w.crypto->get_fingerprint(); }, 90000,
                    "the peer's matching fingerprint");
}

// Presses "3. Verify Peer" (the fingerprints were compared out of band).
inline bool verify(Quorvane& w) {
    check(!w.is_peer_verified && w.verify_button->text() == QStringLiteral("3. Verify Peer"),
          "not verified before the click: " + w.verify_button->text());
    QTest::mouseClick(w.verify_button, Qt::LeftButton);
    return check(w.is_peer_verified && w.verify_button->text() == QStringLiteral("✅ VERIFIED"),
                 "verified: " + w.verify_button->text());
}

// The line as the history shows it: own lines plain, the verified peer's with the mark.
inline QString own_line(const QString& text) {
    return QStringLiteral("Anonymous: ") + text;
}
inline QString peer_line(const QString& text) {
    return QStringLiteral("Anonymous [✓]: ") + text;
}

// Sends one line and waits for the peer's.
inline bool chat(Quorvane& w, const QString& mine, const QString& theirs) {
    w.chat_input->setText(mine);
    QTest::keyClick(w.chat_input, Qt::Key_Return);
    if (!wait_for([&] { return testing_support::chat_lines(w).contains(peer_line(theirs)); }, 90000,
                  "the peer's line \"" + theirs + "\"")) {
        return false;
    }
    // Ours shows once its writer reports it written, which may come after the peer's.
    return wait_for([&] { return testing_support::chat_lines(w).contains(own_line(mine)); }, 30000,
                    "own line shown: " + mine);
}

} // namespace peer_support
