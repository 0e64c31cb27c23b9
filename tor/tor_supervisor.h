#pragma once

// The program's own Tor: when nothing answers on the SOCKS port at start, starts Debian's
// tor (QProcess, no shell) with a generated torrc, takes ownership of it over the control
// port (it ends when this object, or the whole program, does) and reports its bootstrap
// as Tor reports it. A Tor that already runs is used as it is and never stopped.

#include "base/constants.h"
#include "tor/bootstrap.h"
#include "tor/tor_network.h"

#include <QObject>
#include <QString>
#include <chrono>
#include <memory>

class TorSupervisor : public QObject {
    Q_OBJECT

public:
    struct Options {
        // Empty: "tor" from /usr/bin, /usr/sbin or PATH.
        QString tor_binary;
        // Empty: $XDG_STATE_HOME/quorvane (default ~/.local/state/quorvane); the torrc and
        // the DataDirectory "tor" (mode 0700) live there.
        QString state_dir;
        QString socks_addr = QString::fromLatin1(TOR_SOCKS_ADDR);
        quint16 socks_port = TOR_SOCKS_PORT;
        quint16 control_port = TOR_CONTROL_PORT;
        // A file whose lines end the torrc; empty: $QUORVANE_TORRC_EXTRA (tests only).
        QString torrc_extra_file;
        // The transport plugins the bridge modes need.
        QString obfs4proxy = QStringLiteral("/usr/bin/obfs4proxy");
        QString snowflake_client = QStringLiteral("/usr/bin/snowflake-client");
        // With CI set in the environment and no extra torrc lines, no tor is started (tests
        // and CI must never reach the public Tor network): failed() says so.

        // No new percentage for this long counts as stuck.
        std::chrono::seconds stall_limit{60};
    };

    enum class State {
        Idle,          // before start(), or after stop()
        Probing,       // asking whether something answers on the SOCKS port
        External,      // something answers: it is used as it is
        NotRunning,    // mode Existing and nothing answers
        Bootstrapping, // our tor runs and connects to the network
        Stuck,         // ... and has made no progress (Tor's warning, or the stall limit)
        Ready,         // our tor reached 100 %
        Failed,        // our tor could not start, or ended by itself
    };

    // (Two constructors: a nested struct with member defaults cannot be a default argument
    // inside its own class.)
    explicit TorSupervisor(QObject* parent = nullptr);
    explicit TorSupervisor(Options options, QObject* parent = nullptr);
    // stop().
    ~TorSupervisor() override;

    // Returns at once; the outcome comes as signals on this object's thread. With our tor
    // running, it is stopped first and started again with the new settings (a Tor that
    // already runs is still used as it is).
    void start(const TorNetworkSettings& network);
    // Our tor ends: the owning control connection is closed, and the process killed if it
    // has not exited 5 s later. The object's thread waits only for that kill.
    void stop();

    State state() const;
    // The last bootstrap report of our tor (progress 0, summary "Starting" before any).
    BootstrapStatus last_status() const;
    // What the last stuck() or failed() report said (empty before any): for a window made
    // after the report.
    QString last_reason() const;
    // The process id of our tor, or 0.
    qint64 tor_pid() const;
    const Options& options() const;

signals:
    // Something answers on the SOCKS port: used as it is.
    void external_tor();
    // Mode Existing and nothing answers on the SOCKS port.
    void not_running();
    // Our tor reported a new percentage or phase (also after it was stuck).
    void progress(const BootstrapStatus& status);
    // No progress: Tor's "Problem bootstrapping" warning (recommendation "warn"), or the
    // stall limit without a new percentage; `reason` is Tor's warning, or a text saying how
    // long nothing happened. Tor keeps trying; progress() follows if it gets further.
    void stuck(const BootstrapStatus& status, const QString& reason);
    // Our tor reached 100 %: the SOCKS and control ports are ready.
    void ready();
    // Our tor could not be started (no tor binary, control port taken, bad bridge lines,
    // missing transport plugin, the CI guard) or ended by itself: one sentence for the user,
    // with Tor's last warning or error line when it logged one.
    void failed(const QString& error);

private:
    // Runs the reports the workers queued (invoked by name: no payload crosses threads
    // outside the queue's lock).
    Q_INVOKABLE void take_reports();

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Texts the window shows for the supervisor's reports (status line and splash).
// "Tor is connecting to the network: 45% (Loading relay descriptors)"
QString tor_progress_text(const BootstrapStatus& status);
// "Tor is stuck at 14% (Handshaking with a relay): No route to host. Check the network
//  connection, or use a bridge (File > Tor Network...). Still trying..."
QString tor_stuck_text(const BootstrapStatus& status, const QString& reason);
