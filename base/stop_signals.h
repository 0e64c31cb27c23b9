#pragma once

#include "base/unique_fd.h"

#include <QObject>
#include <functional>

class QSocketNotifier;

// Turns SIGINT, SIGTERM and SIGHUP into a call on the owner's thread, so that Ctrl-C or a
// session's logout ends the program as closing its window would: the onion service is
// removed and the program's own Tor stops. The handler only writes a byte to a pipe that
// the owner's event loop reads. One at a time; the default actions come back when it goes.
class StopSignals : public QObject {
    Q_OBJECT

public:
    explicit StopSignals(std::function<void(int signal)> on_signal, QObject* parent = nullptr);
    ~StopSignals() override;
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    void drain();

    std::function<void(int)> on_signal_;
    UniqueFd read_end_;
    UniqueFd write_end_;
    QSocketNotifier* notifier_ = nullptr;
};
