// Built only by the core_libraries_reject_widgets test, which expects it not to compile.
#include <QtWidgets/QWidget>

int widget_guard_probe() {
    return sizeof(QWidget);
}
