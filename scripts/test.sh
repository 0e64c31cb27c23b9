#!/usr/bin/env bash
# Installs what Quorvane needs, builds it, and runs the whole test suite three times:
# a normal build, an AddressSanitizer+UndefinedBehaviorSanitizer build, and a
# ThreadSanitizer build of the threaded tests, then a minute of fuzzing per libFuzzer
# target; shellcheck and clang-tidy (scripts/lint.sh) beside them. Any failure, sanitizer
# report, fuzzing finding or linter finding fails. The normal build's tests
# include every benchmark once in its short form (label "bench", QUORVANE_BENCH_SHORT=1):
# a few seconds each, figures printed but not judged, so that none stops working unnoticed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

# Each step's heading says when it began, so a run's log shows what each one costs.
step() { echo "=== $1 (at $((SECONDS / 60)) min $((SECONDS % 60)) s) ==="; }

bash scripts/install-deps.sh

step "Format and shellcheck"
# Every tracked C++ file laid out as .clang-format says (under a second), and every tracked
# shell script clean under shellcheck and .shellcheckrc (a few seconds).
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
    bash scripts/lint.sh shell
fi

jobs="$(nproc)"
export QT_QPA_PLATFORM=offscreen
unset DISPLAY WAYLAND_DISPLAY

configure() {
    local dir="$1"
    shift
    cmake -S . -B "$dir" -G Ninja -DQUORVANE_WERROR=ON "$@"
}
build() {
    configure "$@"
    cmake --build "$1" -j "$jobs"
}

step "Build and test"
# Line tables only: a fifth less build time than full debug information, same code.
configure build -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
# clang-tidy needs only the compile commands of the normal build, so it starts now and runs
# in the background until the end, at low priority: it takes what the builds leave of the
# cores, mostly while tests wait on sockets and timers. Its report comes last. In its own
# process group, so that a failing run takes its clang-tidy processes down with it, but in
# this session: the kernel shares the cores fairly between sessions, whatever their nice.
tidy_log="$(mktemp "${TMPDIR:-/tmp}/quorvane-tidy.XXXXXX")"
set -m
nice -n 19 env LINT_JOBS="$jobs" bash scripts/lint.sh tidy build >"$tidy_log" 2>&1 &
tidy_pid=$!
set +m
trap 'kill -- "-$tidy_pid" 2>/dev/null || true; rm -f "$tidy_log"' EXIT
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

step "AddressSanitizer + UndefinedBehaviorSanitizer"
build build-asan -DQUORVANE_SANITIZER=address -DQUORVANE_BENCH=OFF
# The frame-pointer unwinder on every allocation: the slow one made the window tests six
# times slower, for leak reports whose stacks only went deeper into Qt.
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1" \
LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" \
        -E 'core_libraries_reject_widgets|core_libraries_include_downward|views_include_only_base|tornet_selftest'

step "ThreadSanitizer"
build build-tsan -DQUORVANE_SANITIZER=thread -DQUORVANE_BENCH=OFF -DQUORVANE_THREADED_TESTS_ONLY=ON
# TSan cannot map its shadow memory with high address randomisation; run without it.
run_tsan=()
if command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then
    run_tsan=(setarch "$(uname -m)" -R)
fi
TSAN_OPTIONS="suppressions=$root/tests/sanitizers/tsan.supp:second_deadlock_stack=1:halt_on_error=1:exitcode=66" \
    "${run_tsan[@]}" ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L threaded

step "Fuzzing"
# libFuzzer targets (clang, ASan+UBSan) over the core libraries, a minute each, all five at
# once: a minute of wall time each whatever the number of cores.
FUZZ_BUILD_DIR="$root/build-fuzz" FUZZ_PARALLEL=5 bash scripts/fuzz.sh 60

step "clang-tidy"
tidy_status=0
wait "$tidy_pid" || tidy_status=$?
cat "$tidy_log"
[ "$tidy_status" -eq 0 ]

step "All tests passed"
