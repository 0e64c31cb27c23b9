#pragma once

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

// What the sequence does after each message; the program waits 0.6 s.
using SplashPause = std::function<void()>;
void pause_between_messages();

// Shows the splash and the start-up messages over it, one after the other.
void run_splash_sequence(QSplashScreen* splash, const SplashPause& pause = pause_between_messages);

// The start of the program: the splash and its messages when a splash can be made, then the
// window from build_window, shown, with the splash closing once the window is up.
std::unique_ptr<QMainWindow>
start_with_splash(const std::function<std::unique_ptr<QMainWindow>()>& build_window,
                  const SplashPause& pause = pause_between_messages);
