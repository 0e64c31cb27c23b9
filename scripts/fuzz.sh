#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) if needed and runs each one for the given
# number of seconds (default 60) from a copy of its seed corpus, so runs never grow the
# repository. Fails on any finding; the failing input is kept and its path printed.
#
# FUZZ_BUILD_DIR: build folder (default build-fuzz in the repository).
# FUZZ_PARALLEL: targets run at once (default: the number of cores, at most 5).
# FUZZ_TARGETS: space-separated subset of the targets to run.
# FUZZ_FORK: worker processes per target (libFuzzer's fork mode: one run, one shared
#   corpus); unset, each target runs in one process.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
build_dir="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
all_targets="fuzz_frame_reader fuzz_media_payload fuzz_file_start fuzz_crypto fuzz_tor_control"
targets="${FUZZ_TARGETS:-$all_targets}"
parallel="${FUZZ_PARALLEL:-$(nproc)}"
if [ "$parallel" -gt 5 ]; then
    parallel=5
fi

cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DQUORVANE_FUZZ=ON \
    -DBUILD_TESTING=OFF -DQUORVANE_WERROR=ON >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target fuzz_targets

work="$(mktemp -d "${TMPDIR:-/tmp}/quorvane-fuzz.XXXXXX")"
findings="$root/build-fuzz-findings"
run_one() {
    local t="$1" dir="$work/$1"
    mkdir -p "$dir/artifacts"
    cp -r "$root/fuzz/corpus/$t" "$dir/corpus"
    # Product code logs to standard output; libFuzzer reports on standard error. A leak
    # check after every new input costs these targets 25x their speed (the decoders behind
    # them allocate caches on first use); LeakSanitizer still checks the whole run at exit.
    if ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1" \
        UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" QT_QPA_PLATFORM=offscreen \
        "$build_dir/fuzz/$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 \
        -detect_leaks=0 -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$dir/artifacts/" \
        ${FUZZ_FORK:+-fork="$FUZZ_FORK"} "$dir/corpus" >"$dir/log" 2>&1; then
        local runs
        if [ -n "${FUZZ_FORK:-}" ]; then # the last status line counts every worker
            runs=$(grep -o '^#[0-9]*' "$dir/log" | tail -n 1 | tr -d '#')
        else
            runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/log" | grep -o '[0-9]*$')
        fi
        echo "$t: $runs runs, no finding"
        return 0
    fi
    echo "$t: FINDING"
    tail -n 60 "$dir/log"
    mkdir -p "$findings/$t"
    cp "$dir/artifacts/"* "$findings/$t/" 2>/dev/null || true
    echo "$t: failing input kept in $findings/$t"
    return 1
}

status=0
pids=()
names=()
for t in $targets; do
    run_one "$t" &
    pids+=("$!")
    names+=("$t")
    if [ "${#pids[@]}" -ge "$parallel" ]; then
        wait "${pids[0]}" || status=1
        pids=("${pids[@]:1}")
        names=("${names[@]:1}")
    fi
done
for p in "${pids[@]}"; do
    wait "$p" || status=1
done
rm -rf "$work"
exit "$status"
