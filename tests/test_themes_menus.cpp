// Themes, the menu bar, the edit actions and the two dialogs of the main window, under the
// offscreen platform.

#include "app/constants.h"
#include "app/quorvane.h"
#include "support/fake_control_port.h"
#include "support/window_support.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableWidget>
#include <QTextEdit>
#include <QVBoxLayout>
#include <map>
#include <optional>
#include <thread>

using namespace testing_support;

namespace {

// The rules of a style sheet in order, each as "selector{property:value;...}" with the white
// space around the parts dropped.
QStringList rules_of(const QString& sheet) {
    // Splitting at each closing brace gives one chunk per rule. White space left after the last
    // rule has no opening brace, so that chunk is skipped instead of becoming an empty rule. For
    // example, " QLabel { color: #e0e0e0; } " becomes the single entry "QLabel{color:#e0e0e0}".
    QStringList rules;
    for (const QString& chunk : sheet.split(QLatin1Char('}'), Qt::SkipEmptyParts)) {
        const qsizetype open = chunk.indexOf(QLatin1Char('{'));
        if (open < 0) {
            continue;
        }
        QStringList declarations;
        for (const QString& d : chunk.mid(open + 1).split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            // The search starts after the opening brace, so colons in selectors such as
            // "QPushButton:hover" are not seen here. The split is at the first colon, so a value
            // may hold further ones.
            const qsizetype colon = d.indexOf(QLatin1Char(':'));
            if (colon < 0) {
                continue;
            }
            // Only the ends of the property and the value are trimmed. Spaces inside a value, as
            // in "8px 16px", stay and must match the tables below exactly.
            declarations << d.left(colon).trimmed() + QLatin1Char(':') + d.mid(colon + 1).trimmed();
        }
        rules << chunk.left(open).trimmed() + QLatin1Char('{') + declarations.join(';') +
                     QLatin1Char('}');
    }
    return rules;
}

// The rules are compared as an ordered list, because with equal specificity a later style sheet
// rule wins over an earlier one. Long entries are split into adjacent literals that the compiler
// joins, so a comma missing between two entries would silently merge two rules into one.
const QStringList DARK_RULES = {
    "QMainWindow, QWidget{background-color:#1e1e1e;color:#e0e0e0}",
    "QTabWidget::pane{border:1px solid #333;background-color:#2d2d2d}",
    "QTabBar::tab{background-color:#3c3c3c;color:#e0e0e0;padding:8px 16px;border:1px solid #555}",
    "QTabBar::tab:selected{background-color:#2d2d2d;border-bottom:2px solid #4CAF50}",
    "QTextEdit, QLineEdit, QListWidget, QTableWidget{background-color:#2d2d2d;color:#e0e0e0;"
    "border:1px solid #555}",
    "QTableWidget{gridline-color:#555;selection-background-color:#4CAF50;selection-color:white}",
    "QHeaderView::section{background-color:#3c3c3c;color:#e0e0e0;padding:4px;border:1px solid "
    "#555;font-weight:bold}",
    "QPushButton{background-color:#4CAF50;color:white;border:none;padding:8px 16px;"
    "border-radius:4px}",
    "QPushButton:hover{background-color:#45a049}",
    "QPushButton:disabled{background-color:#555;color:#888}",
    "QLabel{color:#e0e0e0}",
    "QGroupBox{border:1px solid #555;border-radius:4px;margin-top:8px;color:#e0e0e0}",
    "QGroupBox::title{subcontrol-origin:margin;left:10px;padding:0 3px}",
    "QComboBox{background-color:#3c3c3c;color:#e0e0e0;border:1px solid #555;padding:4px}",
    "QComboBox::drop-down{border:none}",
    "QComboBox::down-arrow{image:none;border-left:5px solid transparent;border-right:5px solid "
    "transparent;border-top:5px solid #e0e0e0}",
    "QMenuBar{background-color:#2d2d2d;color:#e0e0e0}",
    "QMenuBar::item:selected{background-color:#4CAF50}",
    "QMenu{background-color:#2d2d2d;color:#e0e0e0;border:1px solid #555}",
    "QMenu::item:selected{background-color:#4CAF50}",
};

// Unlike the dark table, this one has no rules for labels, table headers or menus.
const QStringList LIGHT_RULES = {
    "QMainWindow, QWidget{background-color:white;color:black}",
    "QTabWidget::pane{border:1px solid #ccc}",
    "QTabBar::tab{background-color:#f0f0f0;padding:8px 16px;border:1px solid #ccc}",
    "QTabBar::tab:selected{background-color:white;border-bottom:2px solid #4CAF50}",
    "QTextEdit, QLineEdit, QListWidget, QTableWidget{border:1px solid #ccc}",
    "QPushButton{background-color:#4CAF50;color:white;border:none;padding:8px 16px;"
    "border-radius:4px}",
    "QPushButton:hover{background-color:#45a049}",
    "QPushButton:disabled{background-color:#ccc;color:#666}",
    "QGroupBox{border:1px solid #ccc;border-radius:4px;margin-top:8px}",
    "QGroupBox::title{subcontrol-origin:margin;left:10px;padding:0 3px}",
    "QComboBox{border:1px solid #ccc;padding:4px}",
};

// Rules each sheet adds after the ones above: checked buttons look pressed.
const QStringList DARK_ADDED_RULES = {
    "QPushButton:checked{background-color:#1b5e20;border:2px solid #e0e0e0;padding:6px 14px}",
    "QPushButton:checked:disabled{background-color:#555;border:2px solid #888}",
};

// The padding makes up for the border, so a checked button keeps its size. The plain rule has no
// border and 8px 16px of padding; here 2px of border plus 6px 14px of padding gives the same 8px
// and 16px on each side.
const QStringList LIGHT_ADDED_RULES = {
    "QPushButton:checked{background-color:#1b5e20;border:2px solid #333;padding:6px 14px}",
    "QPushButton:checked:disabled{background-color:#ccc;border:2px solid #666}",
};

// Titles are compared with their mnemonic ampersand, so callers pass "&Edit" and not "Edit". An
// unknown title gives null, which item() passes on.
QMenu* menu_named(Quorvane& w, const QString& title) {
    for (QAction* a : w.menuBar()->actions()) {
        if (a->text() == title) {
            return a->menu();
        }
    }
    return nullptr;
}

// Gives null both for a missing menu and for a missing entry, so trigger() needs just one check
// for the two cases.
QAction* item(Quorvane& w, const QString& menu, const QString& text) {
    QMenu* m = menu_named(w, menu);
    if (m == nullptr) {
        return nullptr;
    }
    for (QAction* a : m->actions()) {
        if (a->text() == text) {
            return a;
        }
    }
    return nullptr;
}

// A failed QVERIFY2 leaves only this helper. The test is then marked as failed, but its body goes
// on after the call.
void trigger(Quorvane& w, const QString& menu, const QString& text) {
    QAction* a = item(w, menu, text);
    QVERIFY2(a, qPrintable(menu + " / " + text));
    a->trigger();
}

// The colour that covers most of a widget as drawn.
QColor dominant_colour(QWidget* widget) {
    // Grabbing renders the widget with the style sheets in force, so the result is what a user
    // would see and not what a sheet declares. Every pixel is counted by its exact colour: the
    // text and its smoothed edges spread over many small counts while the flat fill collects one
    // large count.
    const QImage image = widget->grab().toImage();
    std::map<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            ++counts[image.pixel(x, y)];
        }
    }
    // The widget must have at least one pixel, or there is no entry to start from. The comparison
    // is strict, so on a tie the lowest colour value wins, as the map is sorted by it.
    auto best = counts.begin();
    for (auto it = counts.begin(); it != counts.end(); ++it) {
        if (it->second > best->second) {
            best = it;
        }
    }
    return QColor(best->first);
}

// Starts with a blank line of its own, so the tests append it directly to the line about the onion
// service.
const QString ABOUT_TAIL = QStringLiteral("\n\nFeatures:\n• Tor anonymity\n"
                                          "• E2EE (ECDH + AES-256-GCM)\n"
                                          "• Video/Voice streaming\n"
                                          "• Encrypted file transfer");

// The text fields of each kind, by object name, with the tab they sit on.
struct FieldKind {
    // The object name that findChild() looks up, not the text of a label.
    const char* name;
    int tab;
};
// The keys are also the "kind" column of edit_keys_in_every_field. A kind that is not listed here
// makes at() throw in the FocusedField constructor.
const std::map<QString, FieldKind> FIELDS = {
    {"line edit", {"nickname_input", 0}},
    {"read-only line edit", {"my_onion_address_display", 0}},
    {"text edit", {"peer_pub_key_input", 0}},
    {"read-only text edit", {"pub_key_display", 0}},
    {"chat history", {"chat_history", 2}},
};

// Gives a field the text "alpha beta": on an editable field " beta" is typed, so that there
// is something to undo; a read-only field gets it as the program would set it.
void fill(Quorvane& w, QWidget* field) {
    // The history is tested first because it is also a QTextEdit and would otherwise fall into the
    // last branch. It gets its text through the window's own call for adding a line.
    if (field == w.chat_history) {
        w.append_chat_line(QStringLiteral("alpha beta"));
    } else if (auto* line = qobject_cast<QLineEdit*>(field)) {
        // Setting the text clears the undo history of a line edit and leaves the cursor at its
        // end. The typed " beta" is then the one thing to undo, so a single undo gives "alpha" and
        // not an empty field.
        line->setText(line->isReadOnly() ? "alpha beta" : "alpha");
    } else {
        auto* editor = qobject_cast<QTextEdit*>(field);
        editor->setPlainText(editor->isReadOnly() ? "alpha beta" : "alpha");
        // setPlainText() leaves the cursor at the start, where typing would give " betaalpha". The
        // Ctrl+V rows rely on the cursor being at the end too.
        editor->moveCursor(QTextCursor::End);
    }
    // Only an editable field holds the bare "alpha" at this point; read-only ones already have the
    // full text and skip the typing.
    if (text_of(field) == QStringLiteral("alpha")) {
        QTest::keyClicks(field, " beta");
    }
    QCOMPARE(text_of(field), QStringLiteral("alpha beta"));
}

// A shown, active window with the keyboard focus on one of its fields.
struct FocusedField {
    // The window owns the field, so the pointer below is valid for as long as this object lives.
    Quorvane w{offline_endpoints(), no_devices()};
    QWidget* field = nullptr;

    explicit FocusedField(const QString& kind) {
        const FieldKind& f = FIELDS.at(kind);
        w.show();
        w.activateWindow(); // nothing else does under X11 without a window manager
        // A widget on a hidden tab page cannot take the keyboard focus, so the page is brought up
        // before focus() is called.
        w.tabs->setCurrentIndex(f.tab);
        field = w.findChild<QWidget*>(QString::fromLatin1(f.name));
    }
    // QVERIFY cannot run in a constructor.
    void focus() {
        // To be called by the test right after construction. It also catches an object name in
        // FIELDS that matches no widget.
        QVERIFY(field);
        QVERIFY(QTest::qWaitForWindowActive(&w));
        // The focus widget of the application is only set once the window is active, which is why
        // the wait comes first.
        field->setFocus();
        QCOMPARE(QApplication::focusWidget(), field);
    }
};

// Keeps the order of the actions, so comparing the result with the lists below checks the order as
// well as the enabled state. Separators are left out in both forms, real ones and entries with the
// text "---".
QStringList enabled_edit_items(const QList<QAction*>& actions) {
    QStringList enabled;
    for (QAction* a : actions) {
        if (!a->isSeparator() && a->text() != QStringLiteral("---") && a->isEnabled()) {
            enabled << a->text();
        }
    }
    return enabled;
}

const QStringList ALL_EDIT_ITEMS = {"Undo", "Redo", "Cut", "Copy", "Paste", "Select All"};
const QStringList READ_ONLY_EDIT_ITEMS = {"Copy", "Select All"};

} // namespace

// Qt Test runs each private slot as a test and takes the rows for a slot from the one with the
// same name plus "_data". Each test builds its own window, so the state they could share is the
// stored settings and the clipboard. The first is cleared in init(), the second is set by the
// tests that depend on it.
class TestThemesMenus : public QObject {
    Q_OBJECT

private slots:
    // Runs before every test and every data row. Without it, a theme stored when one window closes
    // would be read by the next window built.
    void init() { clear_settings(); }

    void first_run_is_light() {
        Quorvane w(offline_endpoints());
        QVERIFY(!w.is_dark_mode);
        // Comparing whole lists also fails on an extra rule, not only on a missing or changed one.
        QCOMPARE(rules_of(w.styleSheet()), LIGHT_RULES + LIGHT_ADDED_RULES);
    }

    void sheet_rules_in_order_data() {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QStringList>("rules");
        QTest::addColumn<QStringList>("added");
        QTest::newRow("dark, 20 rules") << true << DARK_RULES << DARK_ADDED_RULES;
        QTest::newRow("light, 11 rules") << false << LIGHT_RULES << LIGHT_ADDED_RULES;
    }
    void sheet_rules_in_order() {
        QFETCH(bool, dark);
        QFETCH(QStringList, rules);
        QFETCH(QStringList, added);
        Quorvane w(offline_endpoints());
        // Switching to the opposite look first makes the second call a real change. A new window
        // is light, so the light row would otherwise ask for the look already in place.
        w.toggle_dark_mode(!dark);
        w.toggle_dark_mode(dark);
        QCOMPARE(w.is_dark_mode, dark);
        // The look's own rules first, unchanged; the checked-button rules after them.
        QCOMPARE(rules_of(w.styleSheet()), rules + added);
        // Guards the tables themselves: a rule dropped from both the program and its table would
        // pass the comparison above.
        QCOMPARE(rules.size(), dark ? 20 : 11);
    }

    // The call's toggles show whether they are on, in either look, without changing size.
    void checked_toggles_look_pressed_data() {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QString>("toggle");
        // Two looks and two buttons give four rows, named for example "dark mic_toggle".
        for (const bool dark : {false, true}) {
            for (const char* toggle : {"mic_toggle", "cam_toggle"}) {
                QTest::addRow("%s %s", dark ? "dark" : "light", toggle) << dark << toggle;
            }
        }
    }
    void checked_toggles_look_pressed() {
        QFETCH(bool, dark);
        QFETCH(QString, toggle);
        Quorvane w(offline_endpoints(), no_devices());
        w.toggle_dark_mode(dark);
        // The buttons sit on this tab, which must be showing for them to be laid out and drawn at
        // their final size.
        w.tabs->setCurrentIndex(1);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        auto* button = w.findChild<QPushButton*>(toggle);
        QVERIFY(button && button->isCheckable() && !button->isChecked());
        const QSize size = button->size();
        const QImage off = button->grab().toImage();
        button->click();
        QVERIFY(button->isChecked());
        // Lets a pending layout or repaint finish, so that a size change caused by the checked
        // rule would show up in the next line.
        QApplication::processEvents();
        QCOMPARE(button->size(), size);
        const QImage on = button->grab().toImage();
        QVERIFY(on != off);
        // This is #4CAF50, the fill of an unchecked button in both looks. Comparing images alone
        // could pass on a changed border while the fill stayed the same.
        QVERIFY(dominant_colour(button) != QColor(0x4C, 0xAF, 0x50));
        button->click();
        // Unchecking must bring back the same pixels, so nothing of the pressed look may stay
        // behind.
        QCOMPARE(button->grab().toImage(), off);
    }

    void two_switches_restore_the_sheet_data() {
        QTest::addColumn<bool>("start_dark");
        QTest::newRow("from light") << false;
        QTest::newRow("from dark") << true;
    }
    void two_switches_restore_the_sheet() {
        QFETCH(bool, start_dark);
        // Stored before the window is built, because the window reads its look from the settings
        // while it is constructed.
        store().setValue("dark_mode", start_dark);
        Quorvane w(offline_endpoints());
        QCOMPARE(w.is_dark_mode, start_dark);
        const QString before = w.styleSheet();
        trigger(w, "&View", "Toggle Dark Mode");
        QCOMPARE(w.is_dark_mode, !start_dark);
        QVERIFY(w.styleSheet() != before);
        trigger(w, "&View", "Toggle Dark Mode");
        QCOMPARE(w.is_dark_mode, start_dark);
        // The raw text is compared here, not the parsed rules, so even the white space has to come
        // back the same.
        QCOMPARE(w.styleSheet(), before);
    }

    void verify_button_look_survives_a_switch_data() {
        QTest::addColumn<bool>("matching");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QColor>("fill");
        QTest::newRow("verified") << true << "✅ VERIFIED" << QColor(Qt::darkGreen);
        QTest::newRow("failed") << false << "❌ FAILED" << QColor(Qt::red);
    }
    void verify_button_look_survives_a_switch() {
        QFETCH(bool, matching);
        QFETCH(QString, text);
        QFETCH(QColor, fill);
        ConnectedWindows w;
        exchange_keys(w);
        // Keeps handling events until the fingerprint is there, since the next steps either
        // compare it or overwrite it.
        QTRY_VERIFY(!w.a.peer_fingerprint.isEmpty());
        std::optional<MessageBoxCatcher> box; // for the failure's box only: it stays armed
        if (!matching) {
            // Replaces the fingerprint that came from the real exchange, so the click below takes
            // the failure path. The catcher must exist before that click, because the box appears
            // during it.
            w.a.peer_fingerprint = QStringLiteral("0000 0000 0000 0000");
            box.emplace();
        }
        QTest::mouseClick(w.a.verify_button, Qt::LeftButton);
        QCOMPARE(w.a.verify_button->text(), text);
        w.a.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w.a));
        // A widget's own style sheet takes priority over the one inherited from its window. The
        // button therefore keeps its colour although the window's sheet has a QPushButton fill, as
        // long as a theme switch does not touch this text.
        const QString own_sheet = w.a.verify_button->styleSheet();
        // Three steps cover the change in both directions, light to dark and dark to light,
        // whatever look the window starts in.
        for (bool dark : {false, true, false}) {
            w.a.toggle_dark_mode(dark);
            QCOMPARE(w.a.verify_button->styleSheet(), own_sheet);
            QCOMPARE(dominant_colour(w.a.verify_button), fill);
        }
    }

    void theme_is_stored_at_close() {
        {
            // The inner block destroys the first window before the second is built, so the look
            // can only have reached the second through the settings.
            Quorvane w(offline_endpoints());
            w.show();
            trigger(w, "&View", "Toggle Dark Mode");
            QVERIFY(store().value("dark_mode").isNull()); // not before the window closes
            trigger(w, "&File", "Exit");
            QVERIFY(!w.isVisible());
        }
        QCOMPARE(store().value("dark_mode").toBool(), true);
        Quorvane again(offline_endpoints());
        QVERIFY(again.is_dark_mode);
        QCOMPARE(rules_of(again.styleSheet()), DARK_RULES + DARK_ADDED_RULES);
    }

    void menu_table_data() {
        QTest::addColumn<QString>("menu");
        // An entry without a shortcut ends in a bare bar, as in "Exit|", so a shortcut added by
        // mistake fails the comparison too.
        QTest::addColumn<QStringList>("items"); // "text|shortcut", "---" for a separator
        QTest::newRow("File") << "&File"
                              << QStringList{"Test Camera/Mic/Speaker|", "Tor Network...|", "---",
                                             "Exit|"};
        QTest::newRow("Edit") << "&Edit"
                              << QStringList{"Undo|Ctrl+Z", "Redo|Ctrl+Y",      "---",
                                             "Cut|Ctrl+X",  "Copy|Ctrl+C",      "Paste|Ctrl+V",
                                             "---",         "Select All|Ctrl+A"};
        QTest::newRow("View") << "&View" << QStringList{"Toggle Dark Mode|"};
        QTest::newRow("Help") << "&Help"
                              << QStringList{"Check Tor Connection|", "---", "About Quorvane|"};
    }
    void menu_table() {
        QFETCH(QString, menu);
        QFETCH(QStringList, items);
        Quorvane w(offline_endpoints());
        QStringList titles;
        for (QAction* a : w.menuBar()->actions()) {
            titles << a->text();
        }
        // The extra parentheses are needed: the preprocessor would take the commas inside the
        // braces as separators between macro arguments.
        QCOMPARE(titles, (QStringList{"&File", "&Edit", "&View", "&Help"}));
        QMenu* m = menu_named(w, menu);
        QVERIFY(m);
        QStringList found;
        for (QAction* a : m->actions()) {
            // toString() gives the portable form by default, so "Ctrl+Z" is the same in every
            // language and on every platform.
            found << (a->isSeparator() ? QStringLiteral("---")
                                       : a->text() + '|' + a->shortcut().toString());
            QCOMPARE(a->parent(), &w); // owned by the window
        }
        QCOMPARE(found, items);
    }

    void edit_actions_ignore_widgets_without_the_operation_data() {
        QTest::addColumn<QString>("focus"); // object to focus, empty for none
        QTest::newRow("no focus widget") << "";
        QTest::newRow("button") << "connect_button";
        QTest::newRow("combo box") << "combo";
    }
    void edit_actions_ignore_widgets_without_the_operation() {
        QFETCH(QString, focus);
        Quorvane w(offline_endpoints());
        auto* combo = new QComboBox(w.centralWidget());
        // The name lets findChild() below find the combo box by the row's value, just like the
        // window's own button.
        combo->setObjectName("combo");
        combo->addItems({"one", "two"});
        w.centralWidget()->layout()->addWidget(combo);
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        // The nickname field and the clipboard are witnesses. If an action fell back to some other
        // field instead of doing nothing, one of the two would change.
        w.nickname_input->setText("Alice");
        QApplication::clipboard()->setText("clipboard before");
        if (focus.isEmpty()) {
            // Showing a window may give one of its widgets the focus, so it has to be taken away
            // for this row.
            if (QWidget* f = QApplication::focusWidget()) {
                f->clearFocus();
            }
            QVERIFY(!QApplication::focusWidget());
        } else {
            auto* target = w.findChild<QWidget*>(focus);
            QVERIFY(target);
            target->setFocus();
            QCOMPARE(QApplication::focusWidget(), target);
        }
        // Select All comes first, so that a Cut reaching a field by mistake would have something
        // to remove.
        for (const char* text : {"Select All", "Cut", "Copy", "Paste", "Undo", "Redo"}) {
            trigger(w, "&Edit", text);
        }
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("clipboard before"));
        QCOMPARE(w.nickname_input->text(), QStringLiteral("Alice"));
        QCOMPARE(combo->currentText(), QStringLiteral("one"));
    }

    void edit_actions_work_on_the_focused_field() {
        Quorvane w(offline_endpoints());
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        w.nickname_input->setText("Alice");
        w.nickname_input->setFocus();
        // A value other than the nickname, so that finding "Alice" on the clipboard later proves
        // that Cut wrote it.
        QApplication::clipboard()->setText("x");
        trigger(w, "&Edit", "Select All");
        trigger(w, "&Edit", "Cut");
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("Alice"));
        QCOMPARE(w.nickname_input->text(), QString());
        trigger(w, "&Edit", "Undo");
        QCOMPARE(w.nickname_input->text(), QStringLiteral("Alice"));
        trigger(w, "&Edit", "Redo");
        QCOMPARE(w.nickname_input->text(), QString());
        // The redo left the field empty and the clipboard still holds "Alice", so Paste restores
        // the name. The last check covers both the paste and the selection.
        trigger(w, "&Edit", "Paste");
        trigger(w, "&Edit", "Select All");
        trigger(w, "&Edit", "Copy");
        QCOMPARE(w.nickname_input->selectedText(), QStringLiteral("Alice"));
    }

    void select_all_on_the_transfer_table() {
        Quorvane w(offline_endpoints());
        auto* table = w.findChild<QTableWidget*>();
        if (table == nullptr) { // the file-share tab's table is not built yet
            table = new QTableWidget(0, 5, w.centralWidget());
            w.centralWidget()->layout()->addWidget(table);
        }
        for (int row = 0; row < 3; ++row) {
            table->insertRow(table->rowCount());
        }
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        w.tabs->setCurrentIndex(3);
        table->setFocus();
        QCOMPARE(QApplication::focusWidget(), table);
        // An empty selection at the start means that the count below comes from Select All alone.
        QVERIFY(table->selectionModel()->selectedIndexes().isEmpty());
        trigger(w, "&Edit", "Select All");
        // The selection model counts cells by index, so cells without an item count too. With 3
        // rows and 5 columns that is 15.
        QCOMPARE(table->selectionModel()->selectedIndexes().size(),
                 table->rowCount() * table->columnCount());
        // Cleared so that the key press has to select everything again and cannot pass on the
        // menu's selection.
        table->clearSelection();
        QTest::failOnWarning(QRegularExpression(QStringLiteral("Ambiguous shortcut")));
        QTest::keyClick(table, Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(table->selectionModel()->selectedIndexes().size(),
                 table->rowCount() * table->columnCount());
    }

    // Every edit key pressed in every kind of field, as a user would; no key may be claimed by
    // two actions at once (Qt then runs neither and warns).
    void edit_keys_in_every_field_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("text");      // the field's text after the keys
        QTest::addColumn<QString>("selected");  // its selection after
        QTest::addColumn<QString>("clipboard"); // the clipboard after, "clip" before
        const auto row = [](const QString& kind, const char* keys, const char* text,
                            const char* selected, const char* clipboard) {
            QTest::newRow(qPrintable(kind + ", " + keys))
                << kind << QString(keys) << QString(text) << QString(selected)
                << QString(clipboard);
        };
        for (const QString& kind : QStringList{"line edit", "text edit"}) {
            row(kind, "Ctrl+A", "alpha beta", "alpha beta", "clip");
            row(kind, "Ctrl+A, Ctrl+C", "alpha beta", "alpha beta", "alpha beta");
            row(kind, "Ctrl+A, Ctrl+X", "", "", "alpha beta");
            // The cursor is at the end after fill(), so "clip" is appended to "alpha beta" without
            // a space.
            row(kind, "Ctrl+V", "alpha betaclip", "", "clip");
            // Undo takes back the typed " beta" in one step and stops at "alpha", the text set by
            // the program.
            row(kind, "Ctrl+Z", "alpha", "", "clip");
            row(kind, "Ctrl+Z, Ctrl+Y", "alpha beta", "", "clip");
            row(kind, "Ctrl+Z, Ctrl+Shift+Z", "alpha beta", "", "clip"); // the toolkit's own redo
        }
        for (const QString& kind :
             QStringList{"read-only line edit", "read-only text edit", "chat history"}) {
            row(kind, "Ctrl+A", "alpha beta", "alpha beta", "clip");
            row(kind, "Ctrl+A, Ctrl+C", "alpha beta", "alpha beta", "alpha beta");
            // Cut on a read-only field neither removes the text nor copies it: the selection stays
            // and the clipboard still holds "clip".
            row(kind, "Ctrl+A, Ctrl+X", "alpha beta", "alpha beta", "clip");
            row(kind, "Ctrl+V", "alpha beta", "", "clip");
            row(kind, "Ctrl+Z", "alpha beta", "", "clip");
            row(kind, "Ctrl+Z, Ctrl+Y", "alpha beta", "", "clip");
            row(kind, "Ctrl+Z, Ctrl+Shift+Z", "alpha beta", "", "clip");
        }
    }
    void edit_keys_in_every_field() {
        QFETCH(QString, kind);
        QFETCH(QString, keys);
        QFETCH(QString, text);
        QFETCH(QString, selected);
        QFETCH(QString, clipboard);
        // Set before any key is pressed, so the warning fails the test even in a row where the
        // text would come out right anyway.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("Ambiguous shortcut")));
        FocusedField f(kind);
        f.focus();
        fill(f.w, f.field);
        // Set after fill(), right before the keys, so what the clipboard holds at the end depends
        // on the keys alone.
        QApplication::clipboard()->setText("clip");
        QCOMPARE(QApplication::focusWidget(), f.field);
        // One string may hold several chords: "Ctrl+A, Ctrl+X" is parsed into two that are pressed
        // one after the other.
        QTest::keySequence(f.field, QKeySequence(keys));
        QCOMPARE(text_of(f.field), text);
        QCOMPARE(selected_of(f.field), selected);
        QCOMPARE(QApplication::clipboard()->text(), clipboard);
    }

    // On a read-only field only Copy and Select All are offered, in the field's own menu and
    // in the Edit menu; the others change nothing even when called.
    void read_only_fields_offer_copy_and_select_all_only_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<int>("tab");
        QTest::addColumn<QStringList>("offered");
        QTest::newRow("nickname") << "nickname_input" << 0 << ALL_EDIT_ITEMS;
        QTest::newRow("peer's key") << "peer_pub_key_input" << 0 << ALL_EDIT_ITEMS;
        QTest::newRow("chat input") << "chat_input" << 2 << ALL_EDIT_ITEMS;
        QTest::newRow("onion address") << "my_onion_address_display" << 0 << READ_ONLY_EDIT_ITEMS;
        QTest::newRow("own key") << "pub_key_display" << 0 << READ_ONLY_EDIT_ITEMS;
        QTest::newRow("local fingerprint") << "local_fp_display" << 0 << READ_ONLY_EDIT_ITEMS;
        QTest::newRow("peer fingerprint") << "peer_fp_display" << 0 << READ_ONLY_EDIT_ITEMS;
        QTest::newRow("chat history") << "chat_history" << 2 << READ_ONLY_EDIT_ITEMS;
        QTest::newRow("download folder") << "download_path_input" << 3 << READ_ONLY_EDIT_ITEMS;
        QTest::newRow("file to send") << "file_path_input" << 3 << READ_ONLY_EDIT_ITEMS;
    }
    void read_only_fields_offer_copy_and_select_all_only() {
        QFETCH(QString, field);
        QFETCH(int, tab);
        QFETCH(QStringList, offered);
        Quorvane w(offline_endpoints(), no_devices());
        w.show();
        w.tabs->setCurrentIndex(tab);
        QVERIFY(QTest::qWaitForWindowActive(&w));
        auto* target = w.findChild<QWidget*>(field);
        QVERIFY(target);
        target->setFocus();
        QCOMPARE(QApplication::focusWidget(), target);
        // The actions attached to the field itself. They must have the same order as the Edit
        // menu, as both are compared with the same list.
        QCOMPARE(enabled_edit_items(target->actions()), offered);

        QMenu* edit = menu_named(w, "&Edit");
        // popup() returns at once, unlike exec(), which would block the test until the menu
        // closed. The items are read while the menu is open, in the state a user would see.
        edit->popup(w.mapToGlobal(QPoint(10, 10)));
        QTRY_VERIFY(edit->isVisible());
        QCOMPARE(enabled_edit_items(edit->actions()), offered);
        edit->hide();
        // The edit actions work on the focused widget, so opening the menu must not take the focus
        // away from the field.
        QCOMPARE(QApplication::focusWidget(), target);

        if (offered != READ_ONLY_EDIT_ITEMS) {
            return;
        }
        const QString before = text_of(target);
        QApplication::clipboard()->setText("pasted");
        // With everything selected, a cut would empty the field and a paste would replace all of
        // its text, so either one would show in the checks below.
        w.edit_select_all();
        // Calling the members directly goes past the disabled state of the actions. The slots
        // themselves must therefore leave a read-only field alone.
        for (auto edit_action : {&Quorvane::edit_cut, &Quorvane::edit_paste, &Quorvane::edit_undo,
                                 &Quorvane::edit_redo}) {
            (w.*edit_action)();
        }
        QCOMPARE(text_of(target), before);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("pasted"));
    }

    // A read-only field keeps what the program put there whatever edits are tried on it:
    // "Copy Address" copies the published address.
    void copy_address_after_edits_on_the_address() {
        // Declared before the window, so it is destroyed after it and is still there while the
        // window shuts down.
        FakeControlPort tor(publish_service);
        NetworkEndpoints endpoints = offline_endpoints();
        endpoints.control_port = tor.port();
        Quorvane w(endpoints, no_devices());
        w.setup_tor_hidden_service();
        // The address is read only after the publication has ended; before that the field need not
        // show it.
        QVERIFY(publication_ended(w));
        const QString address = QString::fromLatin1(PUBLISHED_SERVICE_ID) + ".onion";
        QCOMPARE(w.my_onion_address_display->text(), address);
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        w.my_onion_address_display->setFocus();
        QCOMPARE(QApplication::focusWidget(), w.my_onion_address_display);
        // The positions follow the Edit menu, separators included: 0 Undo, 1 Redo, 2 separator, 3
        // Cut, 4 Copy, 5 Paste, 6 separator, 7 Select All. Inserting an entry shifts the numbers
        // used below.
        const QList<QAction*> own = w.my_onion_address_display->actions();
        own.at(7)->trigger(); // Select All
        own.at(3)->trigger(); // Cut
        trigger(w, "&Edit", "Cut");
        // Set after the cuts and before the pastes, so that a paste would have a text to insert.
        // It also differs from the address, so the last check proves that the button copied it.
        QApplication::clipboard()->setText("pasted");
        own.at(5)->trigger(); // Paste
        trigger(w, "&Edit", "Paste");
        QCOMPARE(w.my_onion_address_display->text(), address);
        QTest::mouseClick(w.findChild<QPushButton*>("copy_address_button"), Qt::LeftButton);
        QCOMPARE(QApplication::clipboard()->text(), address);
        // The service is removed while the control connection is still open; after disconnect()
        // there would be no connection to send the command on.
        w.tor_service->remove_hidden_service();
        w.tor_service->disconnect();
    }

    // Lines shown in the history cannot be taken back, and no copy of them is kept for that.
    void chat_history_keeps_no_undo_stack() {
        Quorvane w(offline_endpoints(), no_devices());
        w.show();
        w.tabs->setCurrentIndex(2);
        QVERIFY(QTest::qWaitForWindowActive(&w));
        for (const char* line : {"one", "two", "three"}) {
            w.append_chat_line(QString::fromLatin1(line));
        }
        // The check comes before any undo is tried: zero steps shows that the document recorded
        // nothing, not merely that the undo actions are disabled.
        QCOMPARE(w.chat_history->document()->availableUndoSteps(), 0);
        w.chat_history->setFocus();
        QCOMPARE(QApplication::focusWidget(), w.chat_history);
        trigger(w, "&Edit", "Undo");
        // Position 0 is the field's own Undo. Together with the menu before it and the direct call
        // after it, this tries three ways to take a line back.
        w.chat_history->actions().at(0)->trigger();
        w.chat_history->undo();
        QCOMPARE(history_lines(w), (QStringList{"one", "two", "three"}));
    }

    void about_without_an_onion_service() {
        Quorvane w(offline_endpoints());
        MessageBoxCatcher box;
        trigger(w, "&Help", "About Quorvane");
        QVERIFY(box.seen);
        QCOMPARE(box.title, QStringLiteral("About"));
        // Plain text keeps the line breaks of the message, which rich text would fold into spaces.
        QCOMPARE(box.format, Qt::PlainText);
        QCOMPARE(box.text,
                 "Quorvane v1.0\n\nBrackenfold\n\n❌ No hidden service active" + ABOUT_TAIL);
    }

    void about_with_an_onion_service() {
        FakeControlPort tor(publish_service);
        NetworkEndpoints endpoints = offline_endpoints();
        endpoints.control_port = tor.port();
        Quorvane w(endpoints);
        // The connection has to be made before a service can be created on it. Both calls report
        // success in the first half of their result, and a failure ends the test before the dialog
        // is opened.
        QVERIFY(w.tor_service->connect_to_tor().first);
        QVERIFY(w.tor_service->create_hidden_service(endpoints.service_port).first);
        MessageBoxCatcher box;
        trigger(w, "&Help", "About Quorvane");
        QCOMPARE(box.text, "Quorvane v1.0\n\nBrackenfold\n\n✓ Your Onion Address:\n" +
                               QString::fromLatin1(PUBLISHED_SERVICE_ID) + ".onion" + ABOUT_TAIL);
        w.tor_service->remove_hidden_service();
        w.tor_service->disconnect();
    }

    void hardware_test_with_nothing_selected() {
        Quorvane w(offline_endpoints());
        MessageBoxCatcher box;
        trigger(w, "&File", "Test Camera/Mic/Speaker");
        QVERIFY(box.seen);
        QCOMPARE(box.title, QStringLiteral("Hardware Test"));
        QCOMPARE(box.format, Qt::PlainText);
        // The result lines come in a fixed order and each ends in a line break, the last one too.
        QCOMPARE(box.text, QStringLiteral("Hardware Test Results:\n\n"
                                          "Camera: ❌ No camera selected\n"
                                          "Microphone: ❌ No microphone selected\n"
                                          "Speaker: ❌ No speaker selected\n"));
    }

    void check_tor_connection_reports_in_a_box() {
        Quorvane w(offline_endpoints());
        // Kept to show that the check reports through its box alone and leaves the window's status
        // line as it was.
        const QString status = w.status_label->text();
        MessageBoxCatcher box;
        trigger(w, "&Help", "Check Tor Connection");
        QCOMPARE(box.title, QStringLiteral("Tor Status"));
        // The port is taken from the window's own endpoints, so the expected text follows the
        // value in use and not a fixed number.
        QCOMPARE(box.text,
                 QStringLiteral("❌ Tor not running on port %1").arg(w.endpoints.socks_port));
        QCOMPARE(w.status_label->text(), status);
    }
};

// The tests create widgets, which need a QApplication and not just a core application. The moc
// file is included after the class because the class is defined in this source file and not in a
// header.
QUORVANE_TEST_MAIN(TestThemesMenus, QApplication)
#include "test_themes_menus.moc"
