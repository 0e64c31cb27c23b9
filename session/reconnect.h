#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <optional>

// When a session's connection drops while both programs run, the side that dialled dials
// the same address again, waiting longer after each failure, until a time limit.
namespace reconnect {

struct Schedule {
    std::chrono::milliseconds first{1000};    // before the first attempt
    std::chrono::milliseconds longest{30000}; // no wait is longer
    std::chrono::milliseconds limit{600000};  // no attempt starts later than this after the drop
};

// The wait before attempt n (from 1): first, doubled for each attempt before it, at most
// longest. 1, 2, 4, 8, 16, 30, 30 ... s by default.
std::chrono::milliseconds delay_before(const Schedule& schedule, int attempt);

// Whether an attempt that would start `at` after the drop is still made.
bool within_limit(const Schedule& schedule, std::chrono::milliseconds at);

// Both peers dialled each other before either had a session: each keeps the connection
// dialled by the side whose onion address sorts lower, so both keep the same one. True when
// that is ours; nullopt when either address is unknown (no ".onion" name) or both are the
// same. Case and blanks are ignored.
std::optional<bool> keeps_own_dial(const QString& own_address, const QString& peer_address);

} // namespace reconnect

// The timing of the attempts after a drop, on its owner's thread. The owner dials when told
// (dial_now), reports each failure (attempt_failed) and ends it once the session is back or
// the user takes over (finish). Without dialling it only waits, up to the same limit, for the
// peer to come back.
class Reconnector : public QObject {
    Q_OBJECT

public:
    explicit Reconnector(reconnect::Schedule schedule = {}, QObject* parent = nullptr);

    reconnect::Schedule schedule;

    // The link dropped: the first attempt is scheduled (dialling) or the wait begins.
    void begin(bool dialling);
    // The attempt under way failed: the next is scheduled, or gave_up follows.
    void attempt_failed(const QString& error);
    // No more attempts; nothing is emitted.
    void finish();

    bool active() const { return active_; }
    bool dialling() const { return dialling_; }
    int attempt() const { return attempt_; }

signals:
    // Attempt `attempt` starts once `delay` has passed.
    void waiting(int attempt, qint64 delay_ms);
    // Dial now; report the outcome with attempt_failed or finish.
    void dial_now(int attempt);
    // The limit passed. last_error: the last attempt's failure, or why there was none.
    void gave_up(QString last_error);

private:
    void schedule_next_();
    void give_up_(const QString& error);

    QTimer timer_;
    std::chrono::steady_clock::time_point dropped_at_;
    bool active_ = false;
    bool dialling_ = false;
    int attempt_ = 0;
};
