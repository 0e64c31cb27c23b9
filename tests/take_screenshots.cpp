// Not part of the program: saves pictures of every tab in both themes, of the splash (also
// while Tor connects), of the Meeting Room during a call and of the Tor Network dialog, for
// the README. Usage: take_screenshots <folder>
#include "app/quorvane.h"
#include "base/net.h"
#include "support/window_support.h"
#include "ui/splash.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSplashScreen>
#include <QTabWidget>
#include <QTextEdit>

using namespace testing_support;

namespace {

// The window's own key is new in every run; the pictures show this one instead, so that two
// runs of the same build draw the same bytes (pictures before and after a layout change are
// compared that way).
constexpr char SHOWN_PUBLIC_KEY[] = R"(-----BEGIN PUBLIC KEY-----
MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAEimTHLMa7ixPCWFWuj2S0ASJjeKqhqSnO
Ae3jCG9WHwW6bmnK6nlY5dSM3NWeOrmVcVqAFXjFutqPHOxjFciB0MtO5HknB/tQ
mkM1BIlnzvUaI3eJAwuaC9r6C62A472/
-----END PUBLIC KEY-----
)";

// Ports where nothing listens; Tor's usual ones when they are free, so the status line reads
// the same in every run.
NetworkEndpoints quiet_endpoints() {
    NetworkEndpoints endpoints = offline_endpoints();
    if (net::listen_loopback(TOR_SOCKS_PORT, 1) && net::listen_loopback(TOR_CONTROL_PORT, 1)) {
        endpoints.socks_port = TOR_SOCKS_PORT;
        endpoints.control_port = TOR_CONTROL_PORT;
    }
    return endpoints;
}

} // namespace

int main(int argc, char** argv) {
    isolate_environment();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(APP_NAME));
    QApplication::setOrganizationName(QString::fromLatin1(ORG_NAME));
    if (argc != 2) {
        qWarning("usage: take_screenshots <folder>");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    const char* const tab_names[] = {"rendezvous", "meeting", "chat", "files"};

    // The splash with the artwork, then the drawn one that stands in when the file is missing.
    QTemporaryDir no_data;
    for (const QString& folder : {QString(), no_data.path()}) {
        override_data_folder(folder);
        const auto splash = create_splash();
        if (!splash) {
            return 1;
        }
        splash->show();
        show_startup_message(splash.get(), startup_messages().first());
        QApplication::processEvents();
        const QString name =
            folder.isEmpty() ? QStringLiteral("splash.png") : QStringLiteral("splash-drawn.png");
        splash->grab().save(out.filePath(name));
        if (folder.isEmpty()) {
            // Our own Tor connecting, as the splash shows it after the start-up messages.
            BootstrapStatus status;
            status.progress = 45;
            status.summary = QStringLiteral("Loading relay descriptors");
            show_startup_message(splash.get(),
                                 QStringLiteral("%1 (12 s)").arg(tor_progress_text(status)));
            QApplication::processEvents();
            splash->grab().save(out.filePath(QStringLiteral("splash-tor.png")));
        }
    }
    override_data_folder({});

    // A call between two windows over loopback: A's synthetic camera on B's screen.
    {
        FakeCameraBackend::Options camera;
        camera.openable = {0};
        camera.fps = 15;
        ConnectedWindows call(media::MediaDevices{std::make_shared<FakeCameraBackend>(camera),
                                                  std::make_shared<ScriptedAudioBackend>()});
        call.a.nickname_input->setText(QStringLiteral("Alice"));
        call.b.nickname_input->setText(QStringLiteral("Bob"));
        call.a.peer_pub_key_input->setPlainText(
            QString::fromUtf8(call.b.crypto->get_public_key_bytes()));
        call.b.peer_pub_key_input->setPlainText(
            QString::fromUtf8(call.a.crypto->get_public_key_bytes()));
        call.a.key_exchange_button->click();
        call.b.key_exchange_button->click();
        call.b.resize(1000, 700);
        call.b.show();
        QTest::qWait(1500); // fingerprints and nicknames through, the first pictures drawn
        call.b.tabs->setCurrentIndex(1);
        QTest::qWait(1000);
        call.b.grab().save(out.filePath(QStringLiteral("meeting-call.png")));
        call.a.close();
        call.b.close();
    }
    clear_settings(); // the call's nicknames stay out of the other pictures

    Quorvane window(quiet_endpoints(), no_devices());
    window.pub_key_display->setPlainText(QString::fromLatin1(SHOWN_PUBLIC_KEY));
    // The real one is a new temporary home in every run.
    window.download_path_input->setText(QStringLiteral("/home/alice/Downloads"));
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) {
        return 1;
    }
    for (const bool dark : {false, true}) {
        window.toggle_dark_mode(dark);
        for (int tab = 0; tab < window.tabs->count(); ++tab) {
            window.tabs->setCurrentIndex(tab);
            QTest::qWait(50); // let the page lay out and paint
            const QString name = QStringLiteral("%1-%2.png")
                                     .arg(dark ? QStringLiteral("dark") : QStringLiteral("light"),
                                          QString::fromLatin1(tab_names[tab]));
            window.grab().save(out.filePath(name));
        }
    }

    // File > Tor Network, with a bridge line pasted.
    window.toggle_dark_mode(false);
    window.tabs->setCurrentIndex(0);
    window.show_tor_network_dialog();
    if (auto* dialog = window.findChild<QDialog*>(QStringLiteral("tor_network_dialog"))) {
        dialog->findChild<QRadioButton*>(QStringLiteral("tor_obfs4_radio"))->setChecked(true);
        dialog->findChild<QPlainTextEdit*>(QStringLiteral("tor_bridge_lines_input"))
            ->setPlainText(QStringLiteral(
                "obfs4 192.0.2.10:443 0123456789ABCDEF0123456789ABCDEF01234567 "
                "cert=ssH+9rP8dG2NLDN2XuFw63hIO/9MNNinLmxQDpVa+7kTOa9/m+tGWT1SmSYpQ9uTBGa6Hw "
                "iat-mode=0"));
        QTest::qWait(50);
        dialog->grab().save(out.filePath(QStringLiteral("tor-network.png")));
        dialog->reject();
    }
    return 0;
}
