/*
 * Times redials after a dropped link with one single-shot timer. begin() notes the time of the
 * drop and starts either the first wait or, when not dialling, the whole limit. A timeout asks the
 * owner to dial, and a failure it reports back leads to a longer wait or to gave_up.
 */
#include "session/reconnect.h"

#include <algorithm>

namespace reconnect {

std::chrono::milliseconds delay_before(const Schedule& schedule, int attempt) {
    std::chrono::milliseconds delay = schedule.first;
    // Stopping at longest also keeps a high attempt number from overflowing. By default attempt 6
    // doubles 1000 to 32000, which the min cuts to 30000.
    for (int i = 1; i < attempt && delay < schedule.longest; ++i) {
        delay *= 2;
    }
    return std::min(delay, schedule.longest);
}

bool within_limit(const Schedule& schedule, std::chrono::milliseconds at) {
    return at <= schedule.limit;
}

namespace {
QString normalized(const QString& address) {
    return address.trimmed().toLower();
}
} // namespace

std::optional<bool> keeps_own_dial(const QString& own_address, const QString& peer_address) {
    const QString own = normalized(own_address);
    const QString peer = normalized(peer_address);
    const QString suffix = QStringLiteral(".onion");
    if (!own.endsWith(suffix) || !peer.endsWith(suffix) || own == peer) {
        return std::nullopt;
    }
    // The peer compares the same pair swapped, so exactly one side gets true.
    return own < peer;
}

} // namespace reconnect

Reconnector::Reconnector(reconnect::Schedule schedule_, QObject* parent)
    : QObject(parent), schedule(schedule_) {
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] {
        if (!active_) {
            return;
        }
        if (!dialling_) {
            give_up_(QStringLiteral("the peer did not come back"));
            return;
        }
        emit dial_now(attempt_);
    });
}

void Reconnector::begin(bool dialling) {
    timer_.stop();
    active_ = true;
    dialling_ = dialling;
    attempt_ = 0;
    dropped_at_ = std::chrono::steady_clock::now();
    if (dialling_) {
        schedule_next_();
    } else {
        timer_.start(schedule.limit);
    }
}

void Reconnector::attempt_failed(const QString& error) {
    if (!active_ || !dialling_) {
        return;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - dropped_at_);
    // Counts the coming wait too: 580 s after the drop, a 30 s wait would end at 610 s, past the
    // default 600, so it gives up now.
    if (!reconnect::within_limit(schedule,
                                 elapsed + reconnect::delay_before(schedule, attempt_ + 1))) {
        give_up_(error);
        return;
    }
    schedule_next_();
}

void Reconnector::finish() {
    timer_.stop();
    active_ = false;
}

void Reconnector::schedule_next_() {
    ++attempt_;
    const std::chrono::milliseconds delay = reconnect::delay_before(schedule, attempt_);
    timer_.start(delay);
    emit waiting(attempt_, delay.count());
}

void Reconnector::give_up_(const QString& error) {
    // Goes inactive before emitting, so a directly connected slot may call begin() without it
    // being undone.
    finish();
    emit gave_up(error);
}
