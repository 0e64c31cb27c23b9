// The program's face on the desktop: its desktop file name and the icon that the window and
// the splash show, taken from the data folder the build (and an installation) fills.
#include "app/desktop_identity.h"
#include "ui/splash.h"

#include <QApplication>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QSplashScreen>
#include <QtTest>

class TestDesktopIdentity : public QObject {
    Q_OBJECT

private slots:
    void data_folder_holds_the_window_icon() {
        const QString path = resource_path(QString::fromLatin1(WINDOW_ICON_FILE));
        QVERIFY2(QFileInfo::exists(path), qPrintable(path));
        const QImage icon(path);
        QCOMPARE(icon.size(), QSize(256, 256));
        QVERIFY(icon.hasAlphaChannel());
    }

    void application_and_splash_show_the_icon() {
        use_desktop_identity();
        QCOMPARE(QGuiApplication::desktopFileName(), QStringLiteral("org.brackenfold.Quorvane"));
        const QImage expected = QImage(resource_path(QString::fromLatin1(WINDOW_ICON_FILE)))
                                    .convertToFormat(QImage::Format_ARGB32_Premultiplied);
        const QIcon icon = QApplication::windowIcon();
        QVERIFY(!icon.isNull());
        QCOMPARE(icon.pixmap(256).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied),
                 expected);

        const std::unique_ptr<QSplashScreen> splash = create_splash();
        QVERIFY(splash);
        QCOMPARE(splash->windowIcon().cacheKey(), icon.cacheKey());
    }
};

QTEST_MAIN(TestDesktopIdentity)
#include "test_desktop_identity.moc"
