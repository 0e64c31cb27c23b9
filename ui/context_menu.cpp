#include "app/quorvane.h"
#include "ui/edit_operations.h"

#include <QAction>
#include <QKeySequence>
#include <QPointer>
#include <QWidget>

void Quorvane::setup_context_menu(QWidget* widget) {
    widget->setContextMenuPolicy(Qt::ActionsContextMenu);

    struct Item {
        const char* text;
        const char* shortcut;  // nullptr: none
        const char* operation; // nullptr: the "---" filler, which does nothing
    };
    static constexpr Item items[] = {
        {"Undo", "Ctrl+Z", "undo"}, {"Redo", "Ctrl+Y", "redo"},
        {"---", nullptr, nullptr},  {"Cut", "Ctrl+X", "cut"},
        {"Copy", "Ctrl+C", "copy"}, {"Paste", "Ctrl+V", "paste"},
        {"---", nullptr, nullptr},  {"Select All", "Ctrl+A", "selectAll"},
    };

    QPointer<QWidget> target(widget);
    for (const Item& item : items) {
        auto* action = new QAction(QString::fromLatin1(item.text), this);
        if (item.shortcut != nullptr) {
            action->setShortcut(QKeySequence(QString::fromLatin1(item.shortcut)));
            // Active only while this field has the focus, so the same keys on twelve fields
            // and the Edit menu never clash.
            action->setShortcutContext(Qt::WidgetShortcut);
        }
        if (item.operation != nullptr) {
            const char* operation = item.operation;
            connect(action, &QAction::triggered, this,
                    [target, operation] { invoke_edit_operation(target.data(), operation); });
        }
        widget->addAction(action);
    }
}
