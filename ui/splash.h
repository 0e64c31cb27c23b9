#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class QMainWindow;
class QSplashScreen;

// The folder of the program's data files: <folder of the executable>/../share/quorvane,
// where the installation and the build tree both keep them; when that folder is missing,
// the current working directory.
QString data_folder();
// Lets tests use a folder of their own; an empty folder brings back the rule above.
void override_data_folder(const QString& folder);
// The absolute path of a data file.
QString resource_path(const QString& name);

// The splash window: "splash.png" of the data folder with the names drawn over it, or the
// drawn splash when that file does not exist. None when it could not be made.
std::unique_ptr<QSplashScreen> create_splash();

// The twelve start-up messages, in the order shown.
const QStringList& startup_messages();

// Puts one message on the splash, in the place and colour every start-up message has.
void show_startup_message(QSplashScreen* splash, const QString& message);

// What the sequence does after each message; the program waits 0.6 s.
using SplashPause = std::function<void()>;
void pause_between_messages();

// Shows the splash and the start-up messages over it, one after the other.
void run_splash_sequence(QSplashScreen* splash, const SplashPause& pause = pause_between_messages);

// Start-up work that goes on after the window is built, on other threads (Tor connecting to
// the network, the onion service's publication): the window holds one as a direct child
// while the work runs. The splash stays up over it with its message and the seconds waited
// so far, the window's thread keeps handling events, and the window shows once every such
// work has finished (one may begin as another ends).
class StartupWork : public QObject {
    Q_OBJECT

public:
    StartupWork(const QString& message, QObject* parent);
    const QString& message() const { return message_; }
    // What the work is at now (Tor's bootstrap phase): the splash shows it at once.
    void set_message(const QString& message);
    bool is_finished() const { return finished_; }
    // The window may show now. The object deletes itself soon after.
    void finish();

signals:
    void finished();
    void message_changed();

private:
    QString message_;
    bool finished_ = false;
};

// The start of the program: the splash and its messages when a splash can be made, then the
// window from build_window, shown once its start-up work (if any) has finished, with the
// splash closing once the window is up.
std::unique_ptr<QMainWindow>
start_with_splash(const std::function<std::unique_ptr<QMainWindow>()>& build_window,
                  const SplashPause& pause = pause_between_messages);
