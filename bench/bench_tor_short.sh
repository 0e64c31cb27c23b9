#!/usr/bin/env bash
# The short run of the two benchmarks over the private Tor network (bench_tor_transfer.sh and
# bench_call_tor.sh), for CI: one network start serves both. Figures are printed, not
# judged; the status is 1 when either could not do its work, 77 when this machine cannot run
# the network (not root, no namespaces, no tor).
#
#   bench/bench_tor_short.sh BUILD_DIR WORK_DIR
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tornet="$here/../tests/tornet/tornet.sh"
build="$(cd "$1" && pwd)"
work="$(realpath -m "$2")"
state="$work/tornet"
mkdir -p "$work"
trap 'bash "$tornet" down "$state" >/dev/null 2>&1 || true' EXIT

bash "$tornet" up "$state"
rc=$?
if [ "$rc" -eq 77 ]; then
    echo "bench: skipped, the private Tor network cannot run here (reason above)"
    exit 77
fi
if [ "$rc" -ne 0 ]; then
    echo "bench: FAILED: the private Tor network did not come up"
    exit 1
fi

export QUORVANE_BENCH_SHORT=1 QVN_TORNET_STATE="$state"
failed=0
echo "----- file transfer over Tor -----"
bash "$here/bench_tor_transfer.sh" "$build/bench/quorvane_bench_tor_transfer" "$work/transfer" ||
    failed=1
echo "----- mouth-to-ear over Tor -----"
bash "$here/bench_call_tor.sh" "$build" || failed=1
exit "$failed"
