#!/usr/bin/env bash
# Mouth-to-ear latency of a call over the private Tor network: two program instances, one
# per peer namespace, each with its own sound server; clicks fed into the dialer's microphone
# are timed at the listener's speaker. Needs root (network namespaces).
#
#   bench/bench_call_tor.sh BUILD_DIR [ROUNDS]
#
# QUORVANE_BENCH_SHORT=1 (CI): one round of two clicks unless ROUNDS is given. With
# QVN_TORNET_STATE=DIR each round uses the network the caller brought up with that state
# folder instead of starting its own. Exits 1 when a round failed or heard no click, 77 when
# this machine cannot run the network.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"
if [ "${QUORVANE_BENCH_SHORT:-0}" != 0 ]; then
    rounds="${2:-1}"
else
    rounds="${2:-3}"
fi
mkdir -p "$build/bench-call-tor"
failed=0
for round in $(seq 1 "$rounds"); do
    work="$build/bench-call-tor/$round"
    rc=0
    QUORVANE_E2E_SCENARIOS=latency QUORVANE_E2E_SERVICE_TEST=0 bash "$here/../tests/e2e/run_e2e.sh" \
        "$build/tests/e2e_peer" "$build/tests/tor_service_real" "$work" >"$work.log" 2>&1 ||
        rc=$?
    if [ "$rc" -eq 77 ]; then
        echo "skipped: the private Tor network cannot run here (see $work.log)"
        exit 77
    fi
    figure=$(grep -m1 -o 'mouth-to-ear over Tor: .*' "$work.log" || true)
    if [ "$rc" -ne 0 ] || [ -z "$figure" ] || [[ "$figure" == *": 0 of "* ]]; then
        echo "round $round failed${figure:+ ($figure)}, see $work.log"
        failed=1
        continue
    fi
    echo "round $round: $figure"
done
exit "$failed"
