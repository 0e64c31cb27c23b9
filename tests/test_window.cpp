// The main window shell under the offscreen platform: first run, settings across runs,
// the close sequence and the edit context menu.

#include "app/constants.h"
#include "app/quorvane.h"
#include "base/diag.h"
#include "support/window_support.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QTextEdit>

using namespace testing_support;

namespace {

// The index counts the "---" entries as well, so it follows the order checked in
// context_menu_items: 0 is Undo, 2 and 6 are "---", 7 is Select All. Adding or moving a menu item
// shifts the numbers used in context_menu_actions.
QAction* action(QWidget* w, int index) {
    return w->actions().at(index);
}

} // namespace

class TestWindow : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this before each test function and each data row. The settings store outlives a
    // window, so values written by one test would otherwise be loaded by the next one.
    void init() { clear_settings(); }

    void first_run() {
        Quorvane w(offline_endpoints());
        QCOMPARE(w.windowTitle(), QStringLiteral("Quorvane - Anonymous P2P E2EE"));
        // These are the defaults for an empty store, so this holds only because init() cleared the
        // settings.
        QCOMPARE(w.geometry(), QRect(100, 100, 1000, 700));
        QCOMPARE(w.minimumSize(), QSize(800, 600));
        QVERIFY(!w.is_dark_mode);
        QCOMPARE(w.local_nickname, QStringLiteral("Anonymous"));
        QCOMPARE(w.peer_nickname, QStringLiteral("Peer (Anonymous)"));
        QCOMPARE(w.download_directory, QDir::homePath());
        QVERIFY(w.crypto && !w.crypto->has_session_key());
        QVERIFY(!w.server_listener && !w.current_peer_socket && !w.listener_thread);

        auto* tabs = w.findChild<QTabWidget*>("tabs");
        QVERIFY(tabs);
        QStringList titles;
        for (int i = 0; i < tabs->count(); ++i) {
            // A tab bar takes a single "&" as a shortcut mark, so a literal one is stored doubled:
            // "Rendezvous && Key Exchange" becomes "Rendezvous & Key Exchange" here.
            titles << tabs->tabText(i).replace("&&", "&"); // as shown, mnemonic escapes undone
        }
        QCOMPARE(titles, (QStringList{"Rendezvous & Key Exchange", "Meeting Room (Video/Voice)",
                                      "Text Chat", "File Share (Encrypted)"}));
        auto* status = w.findChild<QLabel*>("status_label");
        QVERIFY(status);
        // Without Tor the start-up check replaces "Status: Ready to connect.".
        QCOMPARE(
            status->text(),
            QStringLiteral("Status: ❌ Tor not running on port %1").arg(w.endpoints.socks_port));
        // Plain text keeps Qt from guessing the format and rendering markup-like text in a status
        // message.
        QCOMPARE(status->textFormat(), Qt::PlainText);
        QVERIFY(!status->accessibleName().isEmpty());
        // The status line sits under the tabs.
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // Both positions are mapped into window coordinates. The right side is the first row below
        // the tabs minus one, so if the tabs end at 640 the label must start at 640 or lower down.
        QVERIFY(status->mapTo(&w, QPoint(0, 0)).y() >
                tabs->mapTo(&w, QPoint(0, tabs->height())).y() - 1);
        // A request below the minimum size is raised to the minimum in both directions.
        w.resize(200, 200);
        QCOMPARE(w.size(), QSize(800, 600));
    }

    void settings_survive_a_restart() {
        QByteArray saved_geometry;
        {
            Quorvane w(offline_endpoints());
            w.show();
            QVERIFY(QTest::qWaitForWindowExposed(&w));
            // Position, size, dark mode and nickname all differ from the first-run defaults, so a
            // later match proves that they were loaded.
            w.setGeometry(150, 160, 900, 650);
            w.is_dark_mode = true;
            w.local_nickname = QStringLiteral("Alice");
            // Closing is what writes the settings; nothing_is_stored_without_close shows that
            // destroying the window does not.
            w.close();
            // Taken after close() and while the window still exists, so these bytes can be
            // compared with the stored ones.
            saved_geometry = w.saveGeometry();
        }
        {
            QSettings s = store();
            QCOMPARE(s.value("geometry").toByteArray(), saved_geometry);
            QCOMPARE(s.value("dark_mode").toBool(), true);
            QCOMPARE(s.value("local_nickname").toString(), QStringLiteral("Alice"));
            // The three device choices are stored too, whatever this machine has.
            QCOMPARE(s.allKeys().size(), 6);
            QVERIFY(s.contains("selected_camera") && s.contains("selected_mic") &&
                    s.contains("selected_speaker"));
            // close() did not write this key: the six stored are geometry, dark_mode,
            // local_nickname and the three devices. It is set by hand here to show that a new
            // window still reads it.
            s.setValue("download_directory", "/srv/inbox");
        }
        Quorvane again(offline_endpoints());
        QVERIFY(again.is_dark_mode);
        QCOMPARE(again.local_nickname, QStringLiteral("Alice"));
        QCOMPARE(again.download_directory, QStringLiteral("/srv/inbox"));
        // Only the size is compared; the restored position is left unchecked.
        QCOMPARE(again.geometry().size(), QSize(900, 650));
    }

    void nothing_is_stored_without_close() {
        {
            Quorvane w(offline_endpoints());
            w.is_dark_mode = true;
        }
        // The window above was destroyed with a changed field but never closed, so the store must
        // still be empty.
        QVERIFY(store().allKeys().isEmpty());
        Quorvane again(offline_endpoints());
        QVERIFY(!again.is_dark_mode);
    }

    void unreadable_geometry_keeps_toolkit_default() {
        // A value is present but cannot be decoded, which is a different case from a missing one:
        // the first-run rectangle must not be applied either.
        store().setValue("geometry", QByteArray("not a geometry"));
        Quorvane w(offline_endpoints());
        QVERIFY(w.geometry() != QRect(100, 100, 1000, 700));
    }

    void close_ends_session_threads() {
        // Created before the window and the threads, so their first log lines are captured too.
        diag::Capture log;
        Quorvane w(offline_endpoints());
        w.server_listener = std::make_unique<ServerListener>(free_port());
        w.server_listener->start();
        // Only one end moves into the socket. The other stays open in pair until the test ends, so
        // the listener has to be stopped by close() and not by a peer hanging up.
        TcpPair pair;
        w.current_peer_socket = std::make_shared<AnonSocket>();
        w.current_peer_socket->attach(std::move(pair.a));
        w.listener_thread = std::make_unique<SocketListener>(w.current_peer_socket);
        w.listener_thread->start();
        // Both threads must be seen running before the window closes, or the test could pass
        // without having stopped a working thread.
        QTRY_VERIFY(log.contains("SocketListener: Starting"));
        QTRY_VERIFY(!log.starting_with("✓ Server listening on localhost:").isEmpty());
        w.close();
        // Checked without a retry: the threads must have finished by the time close() returns.
        QVERIFY(w.listener_thread->isFinished());
        QVERIFY(w.server_listener->isFinished());
        QVERIFY(!w.current_peer_socket->is_connected());
        QVERIFY(log.contains("SocketListener: Stopped"));
        // Stopping the server on purpose must not be logged as a failed accept.
        QVERIFY(log.starting_with("Accept error").isEmpty());
    }

    void context_menu_items_data() {
        QTest::addColumn<bool>("multi_line");
        QTest::newRow("single-line field") << false;
        QTest::newRow("multi-line editor") << true;
    }
    void context_menu_items() {
        QFETCH(bool, multi_line);
        Quorvane w(offline_endpoints());
        // The cast gives both branches of the conditional a common type. The window is the parent
        // and deletes the field.
        QWidget* field = multi_line ? static_cast<QWidget*>(new QTextEdit(&w)) : new QLineEdit(&w);
        w.setup_context_menu(field);
        QCOMPARE(field->contextMenuPolicy(), Qt::ActionsContextMenu);
        QStringList texts;
        QStringList keys;
        for (QAction* a : field->actions()) {
            texts << a->text();
            keys << a->shortcut().toString();
            // The dividers are ordinary actions with the text "---", not Qt separators, so they
            // count as items and show up in the lists below.
            QVERIFY(!a->isSeparator());
        }
        QCOMPARE(texts,
                 (QStringList{"Undo", "Redo", "---", "Cut", "Copy", "Paste", "---", "Select All"}));
        QCOMPARE(keys,
                 (QStringList{"Ctrl+Z", "Ctrl+Y", "", "Ctrl+X", "Ctrl+C", "Ctrl+V", "", "Ctrl+A"}));
        // Items that would change the text follow the field's read-only state.
        for (bool read_only : {true, false}) {
            // Both widget classes have a readOnly property, so one call by name serves both rows.
            // The same field goes from true to false, which also checks that disabled items are
            // enabled again.
            field->setProperty("readOnly", read_only);
            QStringList enabled;
            for (QAction* a : field->actions()) {
                if (a->isEnabled()) {
                    enabled << a->text();
                }
            }
            QCOMPARE(enabled,
                     read_only ? (QStringList{"---", "Copy", "---", "Select All"}) : texts);
        }
    }

    // Reuses the two rows, so both field types go through the action test as well.
    void context_menu_actions_data() { context_menu_items_data(); }
    void context_menu_actions() {
        QFETCH(bool, multi_line);
        Quorvane w(offline_endpoints());
        QWidget* field = multi_line ? static_cast<QWidget*>(new QTextEdit(&w)) : new QLineEdit(&w);
        w.setup_context_menu(field);
        QTest::keyClicks(field, "hello world");
        QApplication::clipboard()->setText("clip");

        // Both dividers are triggered while text and clipboard hold known, different values, so a
        // side effect on either would show.
        action(field, 2)->trigger(); // "---" does nothing
        action(field, 6)->trigger();
        QCOMPARE(text_of(field), QStringLiteral("hello world"));
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("clip"));

        action(field, 7)->trigger(); // Select All
        QCOMPARE(selected_of(field), QStringLiteral("hello world"));
        action(field, 4)->trigger(); // Copy
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("hello world"));
        // Cut works on the selection made by Select All above, which Copy left in place.
        action(field, 3)->trigger(); // Cut
        QCOMPARE(text_of(field), QString());
        // Pasting twice gives two separate undo steps, so one Undo takes away just the second copy
        // and Redo brings it back.
        action(field, 5)->trigger(); // Paste
        action(field, 5)->trigger();
        QCOMPARE(text_of(field), QStringLiteral("hello worldhello world"));
        action(field, 0)->trigger(); // Undo
        QCOMPARE(text_of(field), QStringLiteral("hello world"));
        action(field, 1)->trigger(); // Redo
        QCOMPARE(text_of(field), QStringLiteral("hello worldhello world"));
    }
};

// Widgets need a full QApplication; a QCoreApplication is not enough to create them.
QUORVANE_TEST_MAIN(TestWindow, QApplication)
#include "test_window.moc"
