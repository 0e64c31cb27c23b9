#include "app/constants.h"
#include "app/quorvane.h"
#include "session/allocator.h"
#include "ui/splash.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    tune_allocator_for_frames();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(APP_NAME));
    QApplication::setOrganizationName(QString::fromLatin1(ORG_NAME));

    const std::unique_ptr<QMainWindow> window =
        start_with_splash([] { return std::make_unique<Quorvane>(); });
    return QApplication::exec();
}
