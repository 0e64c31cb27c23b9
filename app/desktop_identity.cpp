/*
 * Sets one id as the desktop file name and reuses it as the icon theme name when the icon file
 * does not exist.
 */
#include "app/desktop_identity.h"

#include "ui/splash.h"

#include <QApplication>
#include <QFileInfo>
#include <QIcon>

void use_desktop_identity() {
    const QString id = QString::fromLatin1(DESKTOP_APP_ID);
    QGuiApplication::setDesktopFileName(id);
    const QString icon_file = resource_path(QString::fromLatin1(WINDOW_ICON_FILE));
    QApplication::setWindowIcon(QFileInfo::exists(icon_file) ? QIcon(icon_file)
                                                             : QIcon::fromTheme(id));
}
