#include "ui/edit_operations.h"

#include <QByteArray>
#include <QMetaObject>
#include <QObject>

bool invoke_edit_operation(QObject* target, const char* operation) {
    if (target == nullptr) {
        return false;
    }
    const QByteArray signature = QByteArray(operation) + "()";
    if (target->metaObject()->indexOfSlot(signature.constData()) < 0) {
        return false;
    }
    return QMetaObject::invokeMethod(target, operation, Qt::DirectConnection);
}
