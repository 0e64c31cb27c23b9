// The splash screen under the offscreen platform: the data folder, both forms of the picture
// (checked on the pixels produced) and the start-up sequence.

#include "app/constants.h"
#include "app/quorvane.h"
#include "support/fake_control_port.h"
#include "support/window_support.h"
#include "ui/splash.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QSplashScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <thread>

using namespace testing_support;

namespace {

bool is_text(QRgb p) {
    return qRed(p) > 200 && qGreen(p) > 200 && qBlue(p) > 200;
}

// Pixels of the white text pen within the rows [top, bottom) and columns [left, right).
int text_pixels(const QImage& image, int top, int bottom, int left = 0, int right = -1) {
    if (right < 0) {
        right = image.width();
    }
    int n = 0;
    for (int y = top; y < bottom; ++y) {
        for (int x = left; x < right; ++x) {
            n += is_text(image.pixel(x, y)) ? 1 : 0;
        }
    }
    return n;
}

// A picture with a red left half and a blue right half.
void write_image(const QString& path, QSize size) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor(0, 0, 200));
    QPainter(&image).fillRect(0, 0, size.width() / 2, size.height(), QColor(200, 0, 0));
    QVERIFY(image.save(path, "PNG"));
}

struct Band {
    int top;
    int bottom;
};

// The visible splash, if any.
QSplashScreen* shown_splash() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* s = qobject_cast<QSplashScreen*>(w); s && s->isVisible()) {
            return s;
        }
    }
    return nullptr;
}

} // namespace

class TestSplash : public QObject {
    Q_OBJECT

    QTemporaryDir data;

private slots:
    void init() {
        QVERIFY(data.isValid());
        QFile::remove(data.filePath("splash.png"));
        override_data_folder(data.path());
    }
    void cleanup() { override_data_folder({}); }

    void resource_path_joins_the_data_folder() {
        QCOMPARE(resource_path("splash.png"), QDir(data.path()).absoluteFilePath("splash.png"));
        override_data_folder({});
        // The build tree keeps the data files where the installation does, beside bin/.
        const QString beside =
            QDir(QCoreApplication::applicationDirPath() + "/../share/quorvane").absolutePath();
        const QString expected = QDir(beside).exists() ? beside : QDir::currentPath();
        QCOMPARE(data_folder(), expected);
        QCOMPARE(resource_path("splash.png"), expected + "/splash.png");
    }

    void drawn_splash_without_a_file() {
        const auto splash = create_splash();
        QVERIFY(splash);
        QVERIFY(splash->windowFlags() & Qt::WindowStaysOnTopHint);
        const QImage image = splash->pixmap().toImage();
        QCOMPARE(image.size(), QSize(800, 600));
        QCOMPARE(QColor(image.pixel(5, 5)), QColor(20, 20, 20));
        QCOMPARE(QColor(image.pixel(795, 300)), QColor(20, 20, 20));
        QVERIFY(text_pixels(image, 40, 100) > 100);            // title
        QVERIFY(text_pixels(image, 230, 405, 250, 800) > 100); // drawing
        QVERIFY(text_pixels(image, 550, 600) > 20);            // footer
        // Nothing between the parts, and the drawing starts at x 250.
        QCOMPARE(text_pixels(image, 0, 40), 0);
        QCOMPARE(text_pixels(image, 100, 230), 0);
        QCOMPARE(text_pixels(image, 405, 550), 0);
        QCOMPARE(text_pixels(image, 100, 550, 0, 250), 0);
    }

    void image_splash_data() {
        QTest::addColumn<QSize>("source");
        QTest::addColumn<QSize>("shown");
        QTest::newRow("800x600, unscaled") << QSize(800, 600) << QSize(800, 600);
        QTest::newRow("1600x1200") << QSize(1600, 1200) << QSize(800, 600);
        QTest::newRow("1000x500") << QSize(1000, 500) << QSize(800, 400);
    }
    void image_splash() {
        QFETCH(QSize, source);
        QFETCH(QSize, shown);
        write_image(data.filePath("splash.png"), source);
        const auto splash = create_splash();
        QVERIFY(splash);
        const QImage image = splash->pixmap().toImage();
        QCOMPARE(image.size(), shown);
        const int h = shown.height();
        // The picture shows through, both halves, with no drawing on it.
        QCOMPARE(QColor(image.pixel(5, 5)), QColor(200, 0, 0));
        QCOMPARE(QColor(image.pixel(shown.width() - 5, h / 2)), QColor(0, 0, 200));
        QCOMPARE(QColor(image.pixel(shown.width() / 2 - 1, h / 2)), QColor(200, 0, 0));
        QVERIFY(text_pixels(image, 40, 100) > 100);
        QVERIFY(text_pixels(image, h - 100, h - 50) > 20);
        QCOMPARE(text_pixels(image, 0, 40), 0);
        QCOMPARE(text_pixels(image, 100, h - 100), 0);
        QCOMPARE(text_pixels(image, h - 50, h), 0);
    }

    void unreadable_image_gives_the_dark_picture() {
        QFile file(data.filePath("splash.png"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a picture");
        file.close();
        const auto splash = create_splash();
        QVERIFY(splash);
        const QImage image = splash->pixmap().toImage();
        QCOMPARE(image.size(), QSize(800, 600));
        QCOMPARE(QColor(image.pixel(5, 5)), QColor(20, 20, 20));
        QVERIFY(text_pixels(image, 40, 100) > 100);
        QVERIFY(text_pixels(image, 500, 550) > 20);
        QCOMPARE(text_pixels(image, 100, 500), 0); // no drawing
        QCOMPARE(text_pixels(image, 550, 600), 0);
    }

    void messages_then_the_window() {
        const QStringList expected = {
            "Initializing Quorvane v1.0...",
            "Loading cryptographic libraries (ECDH/AES-256-GCM)...",
            "Generating elliptic curve keypair (SECP384R1)...",
            "Connecting to Tor SOCKS proxy (127.0.0.1:9150)...",
            "Establishing control connection to Tor daemon...",
            "Creating ephemeral hidden service (.onion address)...",
            "Initializing anonymous network listener on port 8000...",
            "Loading media capture interfaces (Camera/Microphone)...",
            "Preparing secure media streaming codecs (Opus/VP9)...",
            "Configuring encrypted file transfer protocol...",
            "Finalizing end-to-end encryption handshake system...",
            "System ready! Awaiting peer connection...",
        };
        QStringList shown;
        QSplashScreen* splash = nullptr;
        int messages_before_window = -1;
        bool splash_visible_while_building = false;
        const auto pause = [&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (auto* s = qobject_cast<QSplashScreen*>(w)) {
                    splash = s;
                }
            }
            QVERIFY(splash && splash->isVisible());
            shown << splash->message();
        };
        const auto window = start_with_splash(
            [&]() -> std::unique_ptr<QMainWindow> {
                messages_before_window = static_cast<int>(shown.size());
                splash_visible_while_building = splash && splash->isVisible();
                return std::make_unique<Quorvane>(offline_endpoints());
            },
            pause);
        QCOMPARE(shown.size(), 12);
        for (int i = 0; i < shown.size(); ++i) {
            QCOMPARE(shown[i], "\n\n\n\n\n\n\n" + expected[i]);
        }
        QCOMPARE(messages_before_window, 12);
        QVERIFY(splash_visible_while_building);
        QVERIFY(window && window->isVisible());
        QVERIFY(qobject_cast<Quorvane*>(window.get()));
        for (QWidget* w : QApplication::topLevelWidgets()) {
            QVERIFY(!qobject_cast<QSplashScreen*>(w) || !w->isVisible()); // finished on the window
        }
    }

    // A start-up stopped part-way (a signal came) ends its messages and its wait for Tor
    // there, and leaves the window unshown.
    void stopped_start_up_ends_early_data() {
        QTest::addColumn<int>("stop_after"); // messages; 12: while waiting for start-up work
        QTest::newRow("during the messages") << 3;
        QTest::newRow("while the splash waits") << 12;
    }
    void stopped_start_up_ends_early() {
        QFETCH(int, stop_after);
        clear_settings();
        int messages = 0;
        bool stop_in_wait = false;
        const auto window = start_with_splash(
            [&]() -> std::unique_ptr<QMainWindow> {
                auto w = std::make_unique<Quorvane>(offline_endpoints());
                new StartupWork(QStringLiteral("Waiting for nothing"), w.get()); // never ends
                QTimer::singleShot(300, w.get(), [&] { stop_in_wait = true; });
                return w;
            },
            [&] { ++messages; },
            [&] { return stop_after < 12 ? messages >= stop_after : stop_in_wait; });
        QCOMPARE(messages, stop_after);
        QVERIFY(window && !window->isVisible());
    }

    // A publication whose outcome is already waiting when the splash starts to wait: it is
    // handled while the splash paints its first message, and the window still opens.
    void window_opens_when_the_publication_ended_first() {
        clear_settings();
        FakeControlPort tor(publish_service);
        Listener socks; // the start-up probe finds Tor
        NetworkEndpoints endpoints = offline_endpoints();
        endpoints.socks_port = socks.port;
        endpoints.control_port = tor.port();
        // A window that never opens would hold the test in the splash's wait for good.
        QTimer never_opened;
        never_opened.setSingleShot(true);
        connect(&never_opened, &QTimer::timeout, this,
                [] { qFatal("the window did not open after the publication"); });
        never_opened.start(20000);
        const auto window = start_with_splash(
            [&]() -> std::unique_ptr<QMainWindow> {
                auto w = std::make_unique<Quorvane>(endpoints, no_devices());
                // Its outcome is queued for the window's thread before the splash waits.
                while (!w->_publisher->isFinished()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                return w;
            },
            [] {});
        never_opened.stop();
        auto& w = *qobject_cast<Quorvane*>(window.get());
        QVERIFY(w.isVisible());
        QVERIFY(!w._publishing());
        QCOMPARE(w.my_onion_address_display->text(),
                 QString::fromLatin1(PUBLISHED_SERVICE_ID) + ".onion");
        w.close();
    }

    // The publication of the onion service runs while the splash stays up: the window's
    // thread keeps handling events, and the window shows once Tor has published the service
    // or the limit has passed. Help → "Check Tor Connection" then publishes it again.
    void window_opens_after_the_publication_data() {
        QTest::addColumn<bool>("uploads");
        QTest::addColumn<QString>("status"); // %1: the address
        QTest::addColumn<QString>("address");
        QTest::newRow("published") << true << "Status: ✅ Hidden service: %1"
                                   << QString::fromLatin1(PUBLISHED_SERVICE_ID) + ".onion";
        QTest::newRow("Tor never uploads")
            << false
            << "Status: ❌ Hidden service failed: Tor did not publish the service within 1 s"
            << "❌ Hidden service failed";
    }
    void window_opens_after_the_publication() {
        QFETCH(bool, uploads);
        QFETCH(QString, status);
        QFETCH(QString, address);
        clear_settings();
        StalledUpload stalled;
        stalled.uploading = uploads;
        FakeControlPort tor(stalled.responder(), -1, uploads ? 1 : 2); // a retry: a new one
        Listener socks; // the start-up probe finds Tor
        NetworkEndpoints endpoints = offline_endpoints();
        endpoints.socks_port = socks.port;
        endpoints.control_port = tor.port();
        endpoints.publish_limit = std::chrono::seconds(1);

        // A 10 ms timer on the window's thread: it ticks only while that thread handles
        // events. It notes what it finds while the publication runs.
        Quorvane* built = nullptr;
        int ticks_while_publishing = 0;
        bool shown_while_publishing = false;
        QStringList splash_messages;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, this, [&] {
            if (built && built->_publishing()) {
                ++ticks_while_publishing;
                shown_while_publishing = shown_while_publishing || built->isVisible();
            }
        });
        ticker.start(10);
        // Every message the splash shows, however short its time: a publication that ends at
        // once may replace its message before any tick.
        QSplashScreen* followed = nullptr;
        const auto follow_splash = [&] {
            if (QSplashScreen* splash = shown_splash(); splash && splash != followed) {
                followed = splash;
                connect(splash, &QSplashScreen::messageChanged, this,
                        [&](const QString& message) { splash_messages << message; });
            }
        };
        const auto window = start_with_splash(
            [&]() -> std::unique_ptr<QMainWindow> {
                auto w = std::make_unique<Quorvane>(endpoints, no_devices());
                built = w.get();
                return w;
            },
            follow_splash);
        auto& w = *qobject_cast<Quorvane*>(window.get());
        QVERIFY(w.isVisible());
        QVERIFY(!w._publishing());
        QVERIFY(!shown_splash());
        // A Tor that never uploads kept the publication running until the limit: the
        // window's thread handled events all along.
        QVERIFY(uploads || ticks_while_publishing > 0);
        QVERIFY(!shown_while_publishing);
        QVERIFY(splash_messages.contains("\n\n\n\n\n\n\nWaiting for Tor to publish the hidden "
                                         "service (.onion address)... (0 s)"));
        const QString published = QString::fromLatin1(PUBLISHED_SERVICE_ID) + ".onion";
        QCOMPARE(w.status_label->text(), uploads ? status.arg(published) : status);
        QCOMPARE(w.my_onion_address_display->text(), address);
        QCOMPARE(bool(w.server_listener), uploads);
        if (!uploads) {
            // Tor works now: the menu's check publishes the service, the window staying up.
            stalled.uploading = true;
            MessageBoxCatcher box;
            QAction* check = menu_item(w, "&Help", "Check Tor Connection");
            QVERIFY(check);
            check->trigger();
            QCOMPARE(box.text, QStringLiteral("✅ Tor SOCKS Proxy ready"));
            QVERIFY(publication_ended(w));
            QCOMPARE(w.status_label->text(), "Status: ✅ Hidden service: " + published);
            QCOMPARE(w.my_onion_address_display->text(), published);
            QVERIFY(w.server_listener && w.server_listener->isRunning());
            QCOMPARE(w.tor_service->get_onion_address(), std::optional<QString>(published));
        }
        w.close(); // removes the service
        QCOMPARE(tor.commands().count(
                     "ADD_ONION NEW:BEST Port=" + QByteArray::number(endpoints.service_port) + "," +
                     QByteArray::number(endpoints.service_port)),
                 uploads ? 1 : 2);
    }
};

QUORVANE_TEST_MAIN(TestSplash, QApplication)
#include "test_splash.moc"
