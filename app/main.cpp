#include "app/constants.h"
#include "app/quorvane.h"
#include "session/allocator.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    tune_allocator_for_frames();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(APP_NAME));
    QApplication::setOrganizationName(QString::fromLatin1(ORG_NAME));

    Quorvane window;
    window.show();
    return QApplication::exec();
}
