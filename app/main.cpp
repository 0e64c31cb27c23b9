#include "app/command_line.h"
#include "app/constants.h"
#include "app/desktop_identity.h"
#include "app/quorvane.h"
#include "base/allocator.h"
#include "base/stop_signals.h"
#include "ui/splash.h"

#include <QApplication>
#include <opencv2/core/utility.hpp>

int main(int argc, char* argv[]) {
    if (const std::optional<int> exit_code = command_line::handle(argc, argv)) {
        return *exit_code;
    }
    tune_allocator_for_frames();
    // Every picture here is small (480x360): spreading one over a worker pool costs more in
    // hand-offs than it saves, and on a busy machine it turns a 1 ms resize into 30 ms.
    cv::setNumThreads(1);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(APP_NAME));
    QApplication::setOrganizationName(QString::fromLatin1(ORG_NAME));
    use_desktop_identity();

    // Our own Tor (when none runs) connects to the network while the splash runs.
    auto own_tor = std::make_unique<TorSupervisor>();
    own_tor->start(load_tor_network_settings(
        QSettings(QString::fromLatin1(ORG_NAME), QString::fromLatin1(APP_NAME))));

    const std::unique_ptr<QMainWindow> window = start_with_splash([&own_tor] {
        return std::make_unique<Quorvane>(NetworkEndpoints{}, media::system_devices(),
                                          std::move(own_tor));
    });
    // Ctrl-C or a logout closes the window as the user would: service removed, Tor stopped.
    const StopSignals stop_signals([&window](int) { window->close(); });
    return QApplication::exec();
}
