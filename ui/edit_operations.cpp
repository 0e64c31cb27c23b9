#include "ui/edit_operations.h"

#include <QByteArray>
#include <QMetaObject>
#include <QObject>
#include <QVariant>
#include <cstring>

bool edit_operation_allowed(const QObject* target, const char* operation) {
    if (target == nullptr) {
        return true;
    }
    // QLineEdit::cut/paste and QTextEdit::undo/redo run on read-only fields too: a field the
    // program fills (an address, a fingerprint, the chosen file) must not change under it.
    for (const char* changes_text : {"undo", "redo", "cut", "paste"}) {
        if (std::strcmp(operation, changes_text) == 0) {
            return !target->property("readOnly").toBool();
        }
    }
    return true;
}

bool invoke_edit_operation(QObject* target, const char* operation) {
    if (target == nullptr || !edit_operation_allowed(target, operation)) {
        return false;
    }
    const QByteArray signature = QByteArray(operation) + "()";
    if (target->metaObject()->indexOfSlot(signature.constData()) < 0) {
        return false;
    }
    return QMetaObject::invokeMethod(target, operation, Qt::DirectConnection);
}
