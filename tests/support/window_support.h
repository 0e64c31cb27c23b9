#pragma once

// Helpers for tests that drive real main windows under the offscreen platform.

#include "app/quorvane.h"
#include "support/fake_devices.h"
#include "support/test_support.h"

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableWidget>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>

namespace testing_support {

// The settings store the windows use (inside the test's private settings folder).
inline QSettings store() {
    return QSettings(QString::fromLatin1(ORG_NAME), QString::fromLatin1(APP_NAME));
}

// Empties the settings store, so each test function starts as a first run.
inline void clear_settings() {
    QSettings s = store();
    s.clear();
    s.sync();
}

// Ports on which nothing answers: the window's Tor check fails fast and nothing of the
// test machine is touched.
inline NetworkEndpoints offline_endpoints() {
    NetworkEndpoints e;
    e.socks_port = free_port();
    e.control_port = free_port();
    e.service_port = free_port();
    return e;
}

// Waits until the window's publication of its onion service has ended and its outcome is
// shown: the publication runs on a thread of its own.
inline bool publication_ended(const Quorvane& w) {
    return QTest::qWaitFor([&w] { return !w._publishing(); }, 30000);
}

// The item of a menu-bar menu with this text, or null.
inline QAction* menu_item(QMainWindow& w, const QString& menu, const QString& text) {
    for (QAction* m : w.menuBar()->actions()) {
        for (QAction* a : m->text() == menu ? m->menu()->actions() : QList<QAction*>{}) {
            if (a->text() == text) {
                return a;
            }
        }
    }
    return nullptr;
}

// Closes the next modal message box as soon as it shows, keeping its title and text.
// The polling timer belongs to the catcher, so it stops when the catcher goes.
struct MessageBoxCatcher {
    QString title;
    QString text;
    Qt::TextFormat format = Qt::AutoText;
    bool seen = false;
    QTimer timer;

    MessageBoxCatcher() {
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, &timer, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                timer.stop();
                title = box->windowTitle();
                text = box->text();
                format = box->textFormat();
                seen = true;
                box->done(QMessageBox::Ok);
            }
        });
        timer.start();
    }
};

// The chat history's paragraphs as plain text, empty ones left out.
inline QStringList history_lines(const Quorvane& w) {
    QStringList lines;
    for (QTextBlock b = w.chat_history->document()->begin(); b.isValid(); b = b.next()) {
        QString text = b.text();
        while (text.endsWith(QChar::LineSeparator)) { // a notice's closing <br>
            text.chop(1);
        }
        if (!text.isEmpty()) {
            lines << text;
        }
    }
    return lines;
}

// The chat history's lines without the directional isolates that wrap shown names.
inline QStringList chat_lines(const Quorvane& w) {
    static const QRegularExpression isolates(QStringLiteral("[\\x{2066}-\\x{2069}]"));
    QStringList lines = history_lines(w);
    for (QString& l : lines) {
        l.remove(isolates);
    }
    return lines;
}

// A user's or peer's text (a nickname, a chat line, a file name) as the window shows it,
// inside a first-strong isolate.
inline QString isolated(const QString& text) {
    return QChar(0x2068) + text + QChar(0x2069);
}

// The text of a line or text field.
inline QString text_of(QWidget* field) {
    if (auto* line = qobject_cast<QLineEdit*>(field)) {
        return line->text();
    }
    return qobject_cast<QTextEdit*>(field)->toPlainText();
}

// The selected text of a line or text field.
inline QString selected_of(QWidget* field) {
    if (auto* line = qobject_cast<QLineEdit*>(field)) {
        return line->selectedText();
    }
    return qobject_cast<QTextEdit*>(field)->textCursor().selectedText();
}

// A cell of the transfer table, empty where there is none.
inline QString cell_text(const Quorvane& w, int row, int column) {
    const QTableWidgetItem* item = w.transfer_table->item(row, column);
    return item ? item->text() : QString();
}

// A transfer row's status.
inline QString status_of(const Quorvane& w, int row) {
    return cell_text(w, row, 2);
}

// A transfer row's Cancel button, or null once the row has ended.
inline QPushButton* cancel_button(const Quorvane& w, int row) {
    return qobject_cast<QPushButton*>(w.transfer_table->cellWidget(row, 4));
}

// One window pastes the peer's public key and exchanges keys.
inline void exchange_keys(Quorvane& w, const QByteArray& peer_key) {
    w.peer_pub_key_input->setPlainText(QString::fromUtf8(peer_key));
    w.perform_key_exchange();
}

// A machine with no camera, microphone or speaker, whatever this one has.
inline media::MediaDevices no_devices() {
    return {std::make_shared<FakeCameraBackend>(), std::make_shared<ScriptedAudioBackend>()};
}

// Two windows joined by one loopback TCP connection, as if each had accepted the other.
struct ConnectedWindows {
    Quorvane a;
    Quorvane b;

    explicit ConnectedWindows(media::MediaDevices devices_a = no_devices(),
                              media::MediaDevices devices_b = no_devices())
        : a(offline_endpoints(), std::move(devices_a)),
          b(offline_endpoints(), std::move(devices_b)) {
        TcpPair pair;
        auto sa = std::make_shared<AnonSocket>();
        auto sb = std::make_shared<AnonSocket>();
        sa->attach(std::move(pair.a));
        sb->attach(std::move(pair.b));
        a.handle_incoming_connection(ConnectionHandoff(sa));
        b.handle_incoming_connection(ConnectionHandoff(sb));
    }
};

// Both windows paste the other's public key (or the one given) and click "2. Exchange Keys",
// a first, then b.
inline void exchange_keys(Quorvane& a, Quorvane& b, const QByteArray& key_for_a = {},
                          const QByteArray& key_for_b = {}) {
    a.peer_pub_key_input->setPlainText(
        QString::fromUtf8(key_for_a.isEmpty() ? b.crypto->get_public_key_bytes() : key_for_a));
    b.peer_pub_key_input->setPlainText(
        QString::fromUtf8(key_for_b.isEmpty() ? a.crypto->get_public_key_bytes() : key_for_b));
    QTest::mouseClick(a.key_exchange_button, Qt::LeftButton);
    QTest::mouseClick(b.key_exchange_button, Qt::LeftButton);
}

inline void exchange_keys(ConnectedWindows& w, const QByteArray& key_for_a = {},
                          const QByteArray& key_for_b = {}) {
    exchange_keys(w.a, w.b, key_for_a, key_for_b);
}

} // namespace testing_support
