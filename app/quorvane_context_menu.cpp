#include "app/quorvane.h"
#include "ui/edit_operations.h"

#include <QAction>
#include <QEvent>
#include <QKeySequence>
#include <QPointer>
#include <QWidget>
#include <utility>
#include <vector>

namespace {

// Keeps a field's edit actions enabled as far as its read-only state allows them, now and
// whenever that state changes. Lives as long as the field.
class EditActionState : public QObject {
public:
    using Entry = std::pair<QPointer<QAction>, const char*>;

    EditActionState(QWidget* field, std::vector<Entry> actions)
        : QObject(field), actions_(std::move(actions)) {
        field->installEventFilter(this);
        refresh(field);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::ReadOnlyChange) {
            refresh(watched);
        }
        return false;
    }

private:
    void refresh(const QObject* field) {
        for (const auto& [action, operation] : actions_) {
            if (action) {
                action->setEnabled(edit_operation_allowed(field, operation));
            }
        }
    }

    std::vector<Entry> actions_;
};

} // namespace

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
    std::vector<EditActionState::Entry> edit_actions;
    for (const Item& item : items) {
        auto* action = new QAction(QString::fromLatin1(item.text), this);
        if (item.shortcut != nullptr) {
            action->setShortcut(QKeySequence(QString::fromLatin1(item.shortcut)));
            // These are the live edit keys of this field, for whatever it does not answer
            // itself (a read-only field's Ctrl+C, for one). Active only while it has the
            // focus; the Edit menu shows the same keys but leaves them to the fields, since
            // two live actions on one key are ambiguous and Qt would run neither.
            action->setShortcutContext(Qt::WidgetShortcut);
        }
        if (item.operation != nullptr) {
            const char* operation = item.operation;
            connect(action, &QAction::triggered, this,
                    [target, operation] { invoke_edit_operation(target.data(), operation); });
            edit_actions.emplace_back(action, operation);
        }
        widget->addAction(action);
    }
    new EditActionState(widget, std::move(edit_actions));
}
