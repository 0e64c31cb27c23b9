#pragma once

// The short run: with QUORVANE_BENCH_SHORT=1 in the environment every benchmark does the
// same work on a small scale and ends within seconds, so that CI runs each of them and a
// benchmark that stops working shows at once. Its figures are printed but mean little.

#include <QtGlobal>

#include <atomic>
#include <cstdio>

namespace bench_support {

inline bool short_run() {
    return qEnvironmentVariableIntValue("QUORVANE_BENCH_SHORT") > 0;
}

// `full` normally, `brief` in the short run.
template <typename T> T full_or_short(T full, T brief) {
    return short_run() ? brief : full;
}

// A step that could not do its work (as opposed to a slow one): printed at once, and the
// program's exit status is then 1.
inline std::atomic<bool>& any_failure() {
    static std::atomic<bool> failed{false};
    return failed;
}

inline void note_failure(const char* what) {
    std::printf("  FAILED: %s\n", what);
    any_failure() = true;
}

inline int exit_status() {
    std::fflush(stdout);
    return any_failure() ? 1 : 0;
}

} // namespace bench_support
