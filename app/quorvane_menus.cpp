#include "app/constants.h"
#include "app/quorvane.h"
#include "ui/edit_operations.h"
#include "ui/widget_helpers.h"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <utility>
#include <vector>

void Quorvane::create_menu_bar() {
    QMenuBar* bar = menuBar();
    const auto add = [this](QMenu* menu, const char* text, auto slot) {
        auto* action = new QAction(QString::fromUtf8(text), this);
        connect(action, &QAction::triggered, this, slot);
        menu->addAction(action);
        return action;
    };
    const auto separator = [this](QMenu* menu) {
        auto* action = new QAction(this);
        action->setSeparator(true);
        menu->addAction(action);
    };

    QMenu* file = bar->addMenu(QStringLiteral("&File"));
    add(file, "Test Camera/Mic/Speaker", [this] { test_hardware(); });
    add(file, "Tor Network...", [this] { show_tor_network_dialog(); });
    separator(file);
    add(file, "Exit", [this] { close(); });

    QMenu* edit = bar->addMenu(QStringLiteral("&Edit"));
    std::vector<std::pair<QAction*, const char*>> edit_actions;
    const auto add_edit = [&](const char* text, void (Quorvane::*slot)(), const char* shortcut,
                              const char* operation) {
        QAction* action = add(edit, text, slot);
        action->setShortcut(QKeySequence(QString::fromLatin1(shortcut)));
        // Shown here, but answered by the focused field itself or by the field's own edit
        // actions: a second live action on the same key would make both ambiguous, and Qt
        // would run neither. Tied to the menu bar, which never holds the focus while a field
        // does, these stay quiet.
        action->setShortcutContext(Qt::WidgetShortcut);
        edit_actions.emplace_back(action, operation);
    };
    add_edit("Undo", &Quorvane::edit_undo, "Ctrl+Z", "undo");
    add_edit("Redo", &Quorvane::edit_redo, "Ctrl+Y", "redo");
    separator(edit);
    add_edit("Cut", &Quorvane::edit_cut, "Ctrl+X", "cut");
    add_edit("Copy", &Quorvane::edit_copy, "Ctrl+C", "copy");
    add_edit("Paste", &Quorvane::edit_paste, "Ctrl+V", "paste");
    separator(edit);
    add_edit("Select All", &Quorvane::edit_select_all, "Ctrl+A", "selectAll");
    // Opening the menu does not move the focus, so the field it will act on is known here.
    connect(edit, &QMenu::aboutToShow, this, [edit_actions] {
        const QWidget* focus = QApplication::focusWidget();
        for (const auto& [action, operation] : edit_actions) {
            action->setEnabled(edit_operation_allowed(focus, operation));
        }
    });

    QMenu* view = bar->addMenu(QStringLiteral("&View"));
    add(view, "Toggle Dark Mode", [this] { toggle_dark_mode(!is_dark_mode); });

    QMenu* help = bar->addMenu(QStringLiteral("&Help"));
    add(help, "Check Tor Connection", [this] { check_tor_connection(false); });
    separator(help);
    add(help, "About Quorvane", [this] { show_about(); });
}

// Each edit action works on whatever has the keyboard focus; widgets without the operation
// (buttons, combo boxes, and item views for all but select-all) ignore it.
void Quorvane::edit_undo() {
    invoke_edit_operation(QApplication::focusWidget(), "undo");
}

void Quorvane::edit_redo() {
    invoke_edit_operation(QApplication::focusWidget(), "redo");
}

void Quorvane::edit_cut() {
    invoke_edit_operation(QApplication::focusWidget(), "cut");
}

void Quorvane::edit_copy() {
    invoke_edit_operation(QApplication::focusWidget(), "copy");
}

void Quorvane::edit_paste() {
    invoke_edit_operation(QApplication::focusWidget(), "paste");
}

void Quorvane::edit_select_all() {
    invoke_edit_operation(QApplication::focusWidget(), "selectAll");
}

void Quorvane::show_about() {
    QString address_lines = QStringLiteral("❌ No hidden service active");
    if (const auto onion = tor_service->get_onion_address()) {
        address_lines = QStringLiteral("✓ Your Onion Address:\n") + *onion;
    }
    const QString text =
        QStringLiteral("%1 v1.0\n\n%2\n\n%3\n\n"
                       "Features:\n"
                       "• Tor anonymity\n"
                       "• E2EE (ECDH + AES-256-GCM)\n"
                       "• Video/Voice streaming\n"
                       "• Encrypted file transfer")
            .arg(QString::fromLatin1(APP_NAME), QString::fromLatin1(ORG_NAME), address_lines);

    // The look of QMessageBox::about (window icon, one OK button), but the text stays plain
    // so that nothing in it is read as markup.
    QMessageBox box(this);
    box.setWindowTitle(QStringLiteral("About"));
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    const QIcon icon = windowIcon();
    box.setIconPixmap(icon.pixmap(icon.actualSize(QSize(64, 64))));
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
}

std::vector<Quorvane::DeviceTestResult> Quorvane::hardware_test_results() {
    std::vector<DeviceTestResult> results;
    const auto run = [&results](const char* label, const std::pair<bool, QString>& result) {
        results.push_back({QString::fromLatin1(label), result.first, result.second});
    };
    // One after the other, as the devices can only be tried one at a time.
    run("Camera", hw_manager->test_camera());
    run("Microphone", hw_manager->test_microphone());
    run("Speaker", hw_manager->test_speaker());
    return results;
}

void Quorvane::test_hardware() {
    QString text = QStringLiteral("Hardware Test Results:\n\n");
    for (const DeviceTestResult& result : hardware_test_results()) {
        text += QStringLiteral("%1: %2 %3\n")
                    .arg(result.label, result.ok ? QStringLiteral("✅") : QStringLiteral("❌"),
                         result.message);
    }
    show_message_box(this, QMessageBox::Information, QStringLiteral("Hardware Test"), text);
}
