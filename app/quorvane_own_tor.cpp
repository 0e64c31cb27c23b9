#include "app/quorvane.h"
#include "ui/splash.h"
#include "ui/tor_network_view.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

void Quorvane::_follow_own_tor() {
    TorSupervisor* tor = _own_tor.get();
    connect(tor, &TorSupervisor::external_tor, this, &Quorvane::_own_tor_usable);
    connect(tor, &TorSupervisor::ready, this, &Quorvane::_own_tor_usable);
    // Only a Tor that is already running was to be used, and none is: the probe says so.
    connect(tor, &TorSupervisor::not_running, this, [this] {
        _end_tor_startup_work();
        check_tor_connection(true);
    });
    connect(tor, &TorSupervisor::progress, this, &Quorvane::_own_tor_progress);
    connect(tor, &TorSupervisor::stuck, this, &Quorvane::_own_tor_stuck);
    connect(tor, &TorSupervisor::failed, this, &Quorvane::_own_tor_failed);

    // What happened before the window existed (the splash ran meanwhile) is in the state.
    switch (tor->state()) {
    case TorSupervisor::State::External:
    case TorSupervisor::State::Ready:
        _own_tor_usable();
        break;
    case TorSupervisor::State::NotRunning:
        check_tor_connection(true);
        break;
    case TorSupervisor::State::Stuck:
        _own_tor_stuck(tor->last_status(), tor->last_reason());
        break;
    case TorSupervisor::State::Failed:
        _own_tor_failed(tor->last_reason());
        break;
    case TorSupervisor::State::Idle:
    case TorSupervisor::State::Probing:
    case TorSupervisor::State::Bootstrapping:
        _own_tor_progress(tor->last_status());
        break;
    }
}

void Quorvane::_own_tor_progress(const BootstrapStatus& status) {
    const QString text = tor_progress_text(status);
    set_status(QStringLiteral("Status: ⏳ %1").arg(text));
    // Until the window is first shown, the splash carries the progress too.
    if (isVisible()) {
        return;
    }
    if (!_tor_startup_work) {
        _tor_startup_work = new StartupWork(text, this);
        // The work is the timer's context: once it has ended, the timer is gone too.
        QTimer::singleShot(endpoints.own_tor_splash_limit, _tor_startup_work.data(),
                           [this] { _end_tor_startup_work(); });
    } else {
        _tor_startup_work->set_message(text);
    }
}

void Quorvane::_own_tor_stuck(const BootstrapStatus& status, const QString& reason) {
    set_status(QStringLiteral("Status: ⚠️ %1").arg(tor_stuck_text(status, reason)));
    // The window opens and stays usable; Tor keeps trying, and progress comes back here.
    _end_tor_startup_work();
}

void Quorvane::_own_tor_failed(const QString& error) {
    _end_tor_startup_work();
    set_status(QStringLiteral("Status: ❌ Tor could not start: %1").arg(error));
    my_onion_address_display->setText(QStringLiteral("❌ Tor not available"));
}

void Quorvane::_own_tor_usable() {
    // The publication's own start-up work follows at once, so the splash stays up.
    check_tor_connection(true);
    _end_tor_startup_work();
}

void Quorvane::_end_tor_startup_work() {
    if (_tor_startup_work) {
        _tor_startup_work->finish();
    }
}

std::optional<QString> Quorvane::_own_tor_pending_text() const {
    if (!_own_tor) {
        return std::nullopt;
    }
    switch (_own_tor->state()) {
    case TorSupervisor::State::Idle:
    case TorSupervisor::State::Probing:
    case TorSupervisor::State::Bootstrapping:
        return QStringLiteral("⏳ %1").arg(tor_progress_text(_own_tor->last_status()));
    case TorSupervisor::State::Stuck:
        return QStringLiteral("⚠️ %1")
            .arg(tor_stuck_text(_own_tor->last_status(), _own_tor->last_reason()));
    default:
        return std::nullopt;
    }
}

void Quorvane::_forget_hidden_service() {
    _stop_publication();
    tor_service->remove_hidden_service();
    tor_service->disconnect();
    // A stopped publication leaves its service unable to wait on Tor again.
    tor_service = std::make_unique<TorHiddenService>(endpoints.control_addr, endpoints.control_port,
                                                     endpoints.publish_limit);
    my_onion_address_display->setText(QStringLiteral("Initializing..."));
}

bool Quorvane::apply_tor_network(const TorNetworkSettings& network, QString* error) {
    threads::assert_gui_thread();
    if (network.mode == TorNetworkMode::Obfs4) {
        const BridgeLines bridges = parse_obfs4_bridges(network.bridge_lines);
        if (!bridges.ok()) {
            if (error) {
                *error = bridges.error;
            }
            return false;
        }
    }
    const TorNetworkSettings before = load_tor_network_settings(settings);
    store_tor_network_settings(settings, network);
    settings.sync();
    if (network == before || !_own_tor) {
        return true;
    }
    if (_own_tor->state() == TorSupervisor::State::External && network.mode != before.mode) {
        // Someone else's Tor holds the ports; it is not ours to restart.
        set_status(
            QStringLiteral("Status: ℹ️ Tor network saved: it applies when Quorvane starts "
                           "its own Tor (a Tor already runs on %1:%2)")
                .arg(_own_tor->options().socks_addr)
                .arg(_own_tor->options().socks_port));
        return true;
    }
    _forget_hidden_service();
    _own_tor->start(network);
    _own_tor_progress(_own_tor->last_status());
    return true;
}

void Quorvane::show_tor_network_dialog() {
    const TorNetworkView view = build_tor_network_view(this);
    const TorNetworkSettings current = load_tor_network_settings(settings);
    view.bridge_lines->setPlainText(current.bridge_lines);
    switch (current.mode) {
    case TorNetworkMode::Direct:
        view.direct->setChecked(true);
        break;
    case TorNetworkMode::Obfs4:
        view.obfs4->setChecked(true);
        break;
    case TorNetworkMode::Snowflake:
        view.snowflake->setChecked(true);
        break;
    case TorNetworkMode::Existing:
        view.existing->setChecked(true);
        break;
    }
    // OK closes the dialog only for a choice that can be taken; else it says why.
    connect(view.buttons, &QDialogButtonBox::accepted, view.dialog, [this, view] {
        TorNetworkSettings chosen;
        chosen.bridge_lines = view.bridge_lines->toPlainText();
        chosen.mode = view.obfs4->isChecked()       ? TorNetworkMode::Obfs4
                      : view.snowflake->isChecked() ? TorNetworkMode::Snowflake
                      : view.existing->isChecked()  ? TorNetworkMode::Existing
                                                    : TorNetworkMode::Direct;
        QString error;
        if (!apply_tor_network(chosen, &error)) {
            view.error->setText(error);
            view.error->show();
            view.bridge_lines->setFocus();
            return;
        }
        view.dialog->accept();
    });
    view.dialog->open();
}
