#pragma once

// Measuring helpers for the benchmarks and the latency measurements: the steady clock, the
// median/p99 of a set of samples, and this process's memory figures.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

namespace testing_support {

using Clock = std::chrono::steady_clock;

inline double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

inline double seconds_of(Clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The sample at rank q (0..1, nearest rank) of samples already sorted; 0 for none.
inline double quantile_of_sorted(const std::vector<double>& v, double q) {
    if (v.empty()) {
        return 0;
    }
    const auto i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
    return v[std::min(v.size() - 1, i == 0 ? 0 : i - 1)];
}

inline double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return quantile_of_sorted(v, q);
}

struct Summary {
    double median = 0, p99 = 0, min = 0, max = 0, mean = 0;
    std::size_t n = 0;
};

inline Summary summarise(std::vector<double> v) {
    Summary s;
    s.n = v.size();
    if (v.empty()) {
        return s;
    }
    std::sort(v.begin(), v.end());
    s.median = quantile_of_sorted(v, 0.5);
    s.p99 = quantile_of_sorted(v, 0.99);
    s.min = v.front();
    s.max = v.back();
    s.mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
    return s;
}

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS"); -1 when missing.
inline long status_kib(const char* field) {
    std::ifstream f("/proc/self/status");
    const std::string prefix = std::string(field) + ':';
    for (std::string line; std::getline(f, line);) {
        if (line.rfind(prefix, 0) == 0) {
            return std::stol(line.substr(prefix.size()));
        }
    }
    return -1;
}

// One line of a benchmark's report: the samples' summary, in milliseconds.
inline void print_ms(const char* what, const std::vector<double>& samples) {
    const Summary s = summarise(samples);
    std::printf(
        "  %-34s median %7.3f ms | p99 %7.3f | mean %7.3f | min %7.3f | max %7.3f  (n=%zu)\n", what,
        s.median, s.p99, s.mean, s.min, s.max, s.n);
}

} // namespace testing_support
