/*
 * Carries a signal from the handler through a pipe to the event loop: the handler writes its
 * number as one byte, the notifier wakes drain, and drain calls the owner's function with it. The
 * handler finds the pipe through a global atomic, so the constructor publishes the write end
 * before it installs the handler, and the destructor withdraws it once the default actions are
 * back.
 */
#include "base/stop_signals.h"

#include <QSocketNotifier>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace {

constexpr std::array<int, 3> SIGNALS = {SIGINT, SIGTERM, SIGHUP};
// The pipe's write end for the handler; -1 while no StopSignals lives.
std::atomic<int> signal_pipe{-1};

void on_signal(int number) {
    // write may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const int fd = signal_pipe.load();
    if (fd >= 0) {
        const auto byte = static_cast<unsigned char>(number);
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

} // namespace

StopSignals::StopSignals(std::function<void(int)> on_signal_call, QObject* parent)
    : QObject(parent), on_signal_(std::move(on_signal_call)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error("cannot make the signal pipe");
    }
    read_end_.reset(fds[0]);
    write_end_.reset(fds[1]);
    signal_pipe.store(write_end_.get());
    notifier_ = new QSocketNotifier(read_end_.get(), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &StopSignals::drain);
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : SIGNALS) {
        ::sigaction(number, &action, nullptr);
    }
}

StopSignals::~StopSignals() {
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int number : SIGNALS) {
        ::sigaction(number, &action, nullptr);
    }
    signal_pipe.store(-1);
}

void StopSignals::drain() {
    unsigned char byte = 0;
    // The read end is non-blocking, so the loop ends once the pipe is empty.
    while (::read(read_end_.get(), &byte, 1) == 1) {
        on_signal_(byte);
    }
}
