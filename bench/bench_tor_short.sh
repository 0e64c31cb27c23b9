#!/usr/bin/env bash
# The short run of the two benchmarks over the private Tor network (bench_tor_transfer.sh and
# bench_call_tor.sh), for CI: one network start serves both. Figures are printed, not
# judged; the status is 1 when either could not do its work, 77 when this machine cannot run
# the network (not root, no namespaces, no tor).
#
#   bench/bench_tor_short.sh BUILD_DIR WORK_DIR
set -uo pipefail
bench_dir="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"
# shellcheck disable=SC2034 # read by peers.sh
label=bench
work="$(realpath -m "$2")"
# Brings the network up (and down at exit) and sets state to its folder.
# shellcheck source=tests/e2e/peers.sh
source "$bench_dir/../tests/e2e/peers.sh"

export QUORVANE_BENCH_SHORT=1 QVN_TORNET_STATE="$state"
failed=0
echo "----- file transfer over Tor -----"
bash "$bench_dir/bench_tor_transfer.sh" "$build/bench/quorvane_bench_tor_transfer" "$work/transfer" ||
    failed=1
echo "----- mouth-to-ear over Tor -----"
bash "$bench_dir/bench_call_tor.sh" "$build" || failed=1
exit "$failed"
