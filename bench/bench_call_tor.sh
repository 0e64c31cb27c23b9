#!/usr/bin/env bash
# Mouth-to-ear latency of a call over the private Tor network: two program instances, one
# per peer namespace, each with its own sound server; clicks fed into the dialer's microphone
# are timed at the listener's speaker. Needs root (network namespaces).
#
#   bench/bench_call_tor.sh BUILD_DIR [ROUNDS]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"
rounds="${2:-3}"
mkdir -p "$build/bench-call-tor"
for round in $(seq 1 "$rounds"); do
    work="$build/bench-call-tor/$round"
    QUORVANE_E2E_SCENARIOS=latency bash "$here/../tests/e2e/run_e2e.sh" \
        "$build/tests/e2e_peer" "$build/tests/tor_service_real" "$work" >"$work.log" 2>&1 ||
        { echo "round $round failed, see $work.log"; continue; }
    echo "round $round: $(grep -m1 -o 'mouth-to-ear over Tor: .*' "$work.log")"
done
