// A program that owns a Tor and nothing else, for the test that kills it outright:
//   own_tor_owner STATE_DIR TORRC_EXTRA PID_FILE
// starts its own tor through TorSupervisor and, once it has taken ownership of it (the first
// bootstrap report comes after that), writes the tor's process id to PID_FILE.

#include "tor/tor_supervisor.h"

#include <QCoreApplication>
#include <QSaveFile>
#include <cstdio>

// Under ThreadSanitizer: QProcess starts its child the vfork way, which leaves the race
// detector believing this process is a child of a multi-threaded fork (the next thread it
// started would end it), and what the child does before exec can disturb the detector's
// view of this process's locks. The supervisor's code runs, with reports on, in
// test_tor_supervisor itself; this helper only has to live until it is killed.
extern "C" const char* __tsan_default_options() {
    return "die_after_fork=0:report_bugs=0";
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: own_tor_owner STATE_DIR TORRC_EXTRA PID_FILE\n");
        return 2;
    }
    TorSupervisor::Options options;
    options.state_dir = args[1];
    options.torrc_extra_file = args[2];
    TorSupervisor supervisor(options);
    bool written = false;
    const auto write_pid = [&] {
        if (written || supervisor.tor_pid() == 0) {
            return;
        }
        QSaveFile file(args[3]);
        if (file.open(QIODevice::WriteOnly) &&
            file.write(QByteArray::number(supervisor.tor_pid())) > 0 && file.commit()) {
            written = true;
        }
    };
    QObject::connect(&supervisor, &TorSupervisor::progress, &app, write_pid);
    QObject::connect(&supervisor, &TorSupervisor::stuck, &app, write_pid);
    QObject::connect(&supervisor, &TorSupervisor::failed, &app, [](const QString& error) {
        std::fprintf(stderr, "own_tor_owner: %s\n", qPrintable(error));
        QCoreApplication::exit(1);
    });
    QObject::connect(&supervisor, &TorSupervisor::external_tor, &app, [] {
        std::fprintf(stderr, "own_tor_owner: a Tor runs already\n");
        QCoreApplication::exit(1);
    });
    supervisor.start(TorNetworkSettings{});
    return app.exec();
}
