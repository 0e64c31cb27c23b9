/*
 * Finds the data folder, makes the splash picture and carries the program from its first message
 * to a visible window. start_with_splash drives the whole path: the fixed messages run first, then
 * build_window, then a wait on each unfinished StartupWork the window holds, and last the window
 * takes over from the splash. A splash that cannot be made is a null pointer, and the start then
 * goes on with neither messages nor waiting. Waiting happens in a nested event loop on the GUI
 * thread, so timers and repaints go on meanwhile.
 */
#include "ui/splash.h"

#include "base/constants.h"
#include "base/diag.h"
#include "base/errors.h"
#include "base/gui_thread.h"

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QFont>
#include <QMainWindow>
#include <QPainter>
#include <QPixmap>
#include <QSplashScreen>
#include <QThread>
#include <QTimer>
#include <exception>
#include <stdexcept>

namespace {

// Kept inside a function so that it exists from the first call, whatever the order in which
// statics are set up. override_data_folder writes through the returned reference; an empty string
// means no override.
QString& data_folder_override() {
    static QString folder;
    return folder;
}

constexpr int SPLASH_WIDTH = 800;
constexpr int SPLASH_HEIGHT = 600;
const QColor SPLASH_BACKGROUND(20, 20, 20);
const QColor TEXT_COLOR(255, 255, 255);

QFont courier(int points, bool bold) {
    return QFont(QStringLiteral("Courier"), points, bold ? QFont::Bold : QFont::Normal);
}

const char* const DRAWING[] = {
    "        ___________      ", "       /           \\    ", "      |  O       O  |   ",
    "      |      ^      |   ",  "      |   \\_____/   |   ", "       \\_         _/    ",
    "         |_______|      ",
};

QPixmap dark_picture() {
    QPixmap picture(SPLASH_WIDTH, SPLASH_HEIGHT);
    picture.fill(SPLASH_BACKGROUND);
    return picture;
}

// A painter that refuses to start is a failure of the whole splash.
void begin_painting(QPainter& painter, QPixmap& picture) {
    if (!painter.begin(&picture)) {
        throw std::runtime_error("cannot paint on the splash picture");
    }
    painter.setPen(TEXT_COLOR);
}

void draw_title(QPainter& painter, int width) {
    painter.setFont(courier(38, true));
    painter.drawText(QRect(0, 40, width, 60), Qt::AlignCenter, QString::fromLatin1(APP_NAME));
}

void draw_footer(QPainter& painter, int width, int top) {
    painter.setFont(courier(14, true));
    painter.drawText(QRect(0, top, width, 50), Qt::AlignCenter, QString::fromLatin1(ORG_NAME));
}

// A picture that cannot be read falls back to the dark one, so the names are still drawn. Scaling
// keeps the proportions, so the result can be smaller than 800x600: a 1600x900 picture becomes
// 800x450 and its footer starts at 450 - 100 = 350. The drawing therefore goes by the picture's
// own size, not by the constants.
QPixmap image_splash(const QString& path) {
    QPixmap picture(path);
    if (picture.isNull()) {
        picture = dark_picture();
    }
    if (picture.size() != QSize(SPLASH_WIDTH, SPLASH_HEIGHT)) {
        picture = picture.scaled(SPLASH_WIDTH, SPLASH_HEIGHT, Qt::KeepAspectRatio,
                                 Qt::SmoothTransformation);
    }
    QPainter painter;
    begin_painting(painter, picture);
    draw_title(painter, picture.width());
    draw_footer(painter, picture.width(), picture.height() - 100);
    return picture;
}

QPixmap drawn_splash() {
    QPixmap picture = dark_picture();
    QPainter painter;
    begin_painting(painter, picture);
    draw_title(painter, SPLASH_WIDTH);
    painter.setFont(courier(14, false));
    int baseline = 250;
    // Seven rows, 25 pixels apart, have baselines from 250 to 400, well above the footer, which
    // starts at 600 - 50 = 550.
    for (const char* line : DRAWING) {
        painter.drawText(250, baseline, QString::fromLatin1(line));
        baseline += 25;
    }
    painter.setPen(TEXT_COLOR);
    draw_footer(painter, SPLASH_WIDTH, SPLASH_HEIGHT - 50);
    return picture;
}

} // namespace

// Worked out again on each call, so an override counts from the next lookup. The application
// object must exist before the executable's folder is asked for.
QString data_folder() {
    if (!data_folder_override().isEmpty()) {
        return data_folder_override();
    }
    const QDir beside_binary(QCoreApplication::applicationDirPath() +
                             QStringLiteral("/../share/quorvane"));
    if (beside_binary.exists()) {
        return beside_binary.absolutePath();
    }
    return QDir::currentPath();
}

void override_data_folder(const QString& folder) {
    data_folder_override() = folder;
}

QString resource_path(const QString& name) {
    return QDir(data_folder()).absoluteFilePath(name);
}

std::unique_ptr<QSplashScreen> create_splash() {
    threads::assert_gui_thread();
    // A painter that cannot start arrives here as an exception and ends as null, which
    // start_with_splash takes as a start without a splash.
    try {
        const QString path = resource_path(QStringLiteral("splash.png"));
        const QPixmap picture = QFileInfo::exists(path) ? image_splash(path) : drawn_splash();
        return std::make_unique<QSplashScreen>(picture, Qt::WindowStaysOnTopHint);
    } catch (const std::exception& error) {
        diag::line(QStringLiteral("Splash error: %1").arg(errors::text_of(error)));
        return nullptr;
    }
}

// start_with_splash shows these before it calls build_window, so their pace comes from the pause
// and not from the work they name. The list is built once, on the first call.
const QStringList& startup_messages() {
    static const QStringList messages = {
        QStringLiteral("Initializing Quorvane v1.0..."),
        QStringLiteral("Loading cryptographic libraries (ECDH/AES-256-GCM)..."),
        QStringLiteral("Generating elliptic curve keypair (SECP384R1)..."),
        QStringLiteral("Connecting to Tor SOCKS proxy (%1:%2)...")
            .arg(QString::fromLatin1(TOR_SOCKS_ADDR))
            .arg(TOR_SOCKS_PORT),
        QStringLiteral("Establishing control connection to Tor daemon..."),
        QStringLiteral("Creating ephemeral hidden service (.onion address)..."),
        QStringLiteral("Initializing anonymous network listener on port 8000..."),
        QStringLiteral("Loading media capture interfaces (Camera/Microphone)..."),
        QStringLiteral("Preparing secure media streaming codecs (Opus/VP9)..."),
        QStringLiteral("Configuring encrypted file transfer protocol..."),
        QStringLiteral("Finalizing end-to-end encryption handshake system..."),
        QStringLiteral("System ready! Awaiting peer connection..."),
    };
    return messages;
}

// Blocks the calling thread, so no events are handled meanwhile; twelve messages take 12 x 0.6 =
// 7.2 s.
void pause_between_messages() {
    QThread::msleep(600);
}

void show_startup_message(QSplashScreen* splash, const QString& message) {
    // The line feeds lift the text from the bottom edge onto the picture.
    splash->showMessage(QStringLiteral("\n\n\n\n\n\n\n") + message,
                        Qt::AlignBottom | Qt::AlignHCenter, TEXT_COLOR);
}

namespace {

// Runs the window's thread's events until the work has finished, the splash showing its
// message and the seconds it has taken so far.
void wait_for_startup_work(QSplashScreen* splash, StartupWork* work) {
    QEventLoop loop;
    // Painting a splash message runs the pending events, so the work may end (and be
    // deleted) before the loop below runs, when quitting the loop would be lost.
    bool done = false;
    // With the local loop as receiver, this connection and those below end when the function
    // returns, so the lambdas cannot run later on references to locals that are gone.
    QObject::connect(work, &StartupWork::finished, &loop, [&] {
        done = true;
        loop.quit();
    });
    QElapsedTimer clock;
    clock.start();
    QTimer seconds;
    // A copy, so that a timer tick does not read from a work that may already be deleted.
    QString message = work->message();
    // Whole seconds, rounded down: 2700 ms shows as "2 s".
    const auto show_progress = [&] {
        show_startup_message(splash,
                             QStringLiteral("%1 (%2 s)").arg(message).arg(clock.elapsed() / 1000));
    };
    QObject::connect(&seconds, &QTimer::timeout, &loop, show_progress);
    QObject::connect(work, &StartupWork::message_changed, &loop, [&] {
        message = work->message();
        show_progress();
    });
    show_progress();
    if (done) {
        return;
    }
    seconds.start(1000);
    loop.exec();
}

} // namespace

StartupWork::StartupWork(const QString& message, QObject* parent)
    : QObject(parent), message_(message) {}

void StartupWork::set_message(const QString& message) {
    if (finished_ || message == message_) {
        return;
    }
    // Stored before the signal, because the slot in wait_for_startup_work reads message() back.
    message_ = message;
    emit message_changed();
}

void StartupWork::finish() {
    threads::assert_gui_thread();
    if (finished_) {
        return;
    }
    // Set before the signal, so that a slot calling finish() again returns at once and one asking
    // is_finished() gets true. Deletion is left to the event loop, as the caller may still be
    // inside one of this object's methods.
    finished_ = true;
    emit finished();
    deleteLater();
}

void run_splash_sequence(QSplashScreen* splash, const SplashPause& pause) {
    threads::assert_gui_thread();
    splash->show();
    for (const QString& message : startup_messages()) {
        show_startup_message(splash, message);
        // Events are handled before the pause, since the default pause handles none.
        QApplication::processEvents();
        pause();
    }
}

std::unique_ptr<QMainWindow>
start_with_splash(const std::function<std::unique_ptr<QMainWindow>()>& build_window,
                  const SplashPause& pause) {
    threads::assert_gui_thread();
    const std::unique_ptr<QSplashScreen> splash = create_splash();
    if (splash) {
        run_splash_sequence(splash.get(), pause);
    }
    std::unique_ptr<QMainWindow> window = build_window();
    // Without a splash there is nothing to wait on: the window's status line shows the rest.
    // The end of one work may begin the next (Tor ready, then the service's publication).
    while (splash) {
        // Looked up afresh on each pass, because the work just waited for may be deleted. An ended
        // work can remain a child until its deferred deletion runs, hence the is_finished() check.
        // A work that a directly connected slot of finished() adds to the window is found here, as
        // the wait returns only after those slots have run.
        StartupWork* work = nullptr;
        for (StartupWork* child :
             window->findChildren<StartupWork*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (!child->is_finished()) {
                work = child;
                break;
            }
        }
        if (!work) {
            break;
        }
        wait_for_startup_work(splash.get(), work);
    }
    // Shown first, because QSplashScreen::finish waits for the window to appear before it closes
    // the splash.
    window->show();
    if (splash) {
        splash->finish(window.get());
    }
    return window;
}
