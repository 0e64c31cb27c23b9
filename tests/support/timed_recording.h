#pragma once

// Sound recorded with the time each sample was taken, so clicks can be timed from a
// microphone's sink to a speaker's monitor, also across two processes on one machine (the
// steady clock is the machine's monotonic clock).

#include "support/pulse_fixture.h"
#include "support/stats.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numeric>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

// parec on one source, read on a thread of its own, each chunk stamped on arrival. A sample's
// time is the recording's start plus its index over the rate; the start is the earliest that
// the arrivals allow (a chunk never comes before its last sample was taken), so parec's
// smallest delivery delay is in it and its buffering jitter is not.
class TimedRecording {
public:
    TimedRecording(const QString& source, int rate)
        : rate_(rate), parec_(QStringLiteral("parec"), parec_args(source, rate), stdout_piped()) {
        thread_ = std::thread([this] { run(); });
    }
    ~TimedRecording() { stop(); }

    void stop() {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
            parec_.kill();
        }
    }
    bool started(int timeout_ms) {
        const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (Clock::now() < until) {
            {
                std::lock_guard l(mutex_);
                if (!samples_.empty()) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // After stop(): the samples and the time of the first, in steady-clock seconds.
    const std::vector<float>& samples() const { return samples_; }
    double start_seconds() const { return seconds_of(start_); }
    // How much the earliest-arrival start moved between the first and the last few seconds:
    // a clock drift between the sound server and this process, or a start-up delay.
    double start_drift_ms() const { return ms_between(early_start_, late_start_); }
    // Largest and median arrival delay behind the earliest-arrival line.
    Summary delivery_delay_ms() const { return summarise(delays_ms_); }

private:
    void run() {
        QByteArray pending;
        std::vector<std::pair<Clock::time_point, std::size_t>> arrivals;
        while (!stop_) {
            const QByteArray got = parec_.read_stdout(8192, 100);
            if (got.isEmpty()) {
                if (!parec_.running()) {
                    break;
                }
                continue;
            }
            const auto now = Clock::now();
            pending += got;
            const qsizetype whole = pending.size() / 2 * 2;
            std::lock_guard l(mutex_);
            for (qsizetype i = 0; i < whole; i += 2) {
                std::int16_t s;
                std::memcpy(&s, pending.constData() + i, 2);
                samples_.push_back(static_cast<float>(s) / 32768.0f);
            }
            pending.remove(0, whole);
            arrivals.emplace_back(now, samples_.size());
        }
        const auto start_of = [this](const std::pair<Clock::time_point, std::size_t>& a) {
            return a.first -
                   std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>(static_cast<double>(a.second) / rate_));
        };
        if (arrivals.empty()) {
            return;
        }
        start_ = start_of(arrivals.front());
        for (const auto& a : arrivals) {
            start_ = std::min(start_, start_of(a));
        }
        // The earliest-arrival line over the first and over the last 3 s.
        const double span = static_cast<double>(rate_) * 3;
        early_start_ = late_start_ = start_of(arrivals.front());
        bool late_set = false;
        for (const auto& a : arrivals) {
            if (static_cast<double>(a.second) <= span) {
                early_start_ = std::min(early_start_, start_of(a));
            }
            if (static_cast<double>(a.second) >= static_cast<double>(samples_.size()) - span) {
                late_start_ = late_set ? std::min(late_start_, start_of(a)) : start_of(a);
                late_set = true;
            }
            delays_ms_.push_back(ms_between(start_, start_of(a)));
        }
    }

    const int rate_;
    Spawned parec_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<float> samples_;
    Clock::time_point start_, early_start_, late_start_;
    std::vector<double> delays_ms_;
};

// Times (steady-clock seconds) where the sound first rises past a third of its loudest
// sample, at least `gap` seconds apart.
inline std::vector<double> onsets(const TimedRecording& r, int rate, double gap) {
    const std::vector<float>& x = r.samples();
    float peak = 0;
    for (const float v : x) {
        peak = std::max(peak, std::abs(v));
    }
    std::vector<double> out;
    if (peak < 0.01f) {
        return out;
    }
    const float threshold = peak / 3;
    std::ptrdiff_t last = -static_cast<std::ptrdiff_t>(gap * rate) - 1;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const auto at = static_cast<std::ptrdiff_t>(i);
        if (std::abs(x[i]) >= threshold && at - last > static_cast<std::ptrdiff_t>(gap * rate)) {
            out.push_back(r.start_seconds() + static_cast<double>(i) / rate);
            last = at;
        }
    }
    return out;
}

// The first onset in [from, to), or NaN.
inline double onset_in(const std::vector<double>& list, double from, double to) {
    for (const double t : list) {
        if (t >= from && t < to) {
            return t;
        }
    }
    return std::nan("");
}

} // namespace testing_support
