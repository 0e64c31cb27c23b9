#!/usr/bin/env bash
# Two real program windows, one per peer namespace of the private Tor network, each a
# separate process: both publish onion services, swap address and public key through
# files, one dials the other over Tor, both exchange keys, verify and chat. A second
# round has one side paste a wrong key.
#
#   run_e2e.sh E2E_PEER_BINARY TOR_SERVICE_TEST_BINARY WORK_DIR [SCREENSHOT_DIR]
#
# QUORVANE_E2E_SCENARIOS picks the rounds (default "good wrong-key"; "latency" times the call);
# QUORVANE_E2E_SERVICE_TEST=0 leaves out the test of TorHiddenService against the real tor.
#
# Exit 77 (skip) with the reason when this machine cannot run a private Tor network.
set -uo pipefail
export LC_ALL=C # EPOCHREALTIME with a dot
peer_bin="$1"
tor_test_bin="$2"
work="$3"
shots="${4:-}"
label=e2e
# shellcheck source=peers.sh
source "$(dirname "$0")/peers.sh"
[ -n "$shots" ] && mkdir -p "$shots"
export QUORVANE_E2E_SHOTS="$shots"

# Its last check waits for Tor to give up on the removed service (up to two minutes), so
# the benchmarks, which only need the rounds, leave it out.
if [ "${QUORVANE_E2E_SERVICE_TEST:-1}" != 0 ]; then
    echo "----- TorHiddenService against the real tor of peer a -----"
    if ! timeout -k 5 120 bash "$tornet" exec a "$tor_test_bin" </dev/null; then
        failed=1
        echo "e2e: TorHiddenService test FAILED"
    fi
fi

for scenario in ${QUORVANE_E2E_SCENARIOS:-good wrong-key}; do
    dir="$work/$scenario"
    start=${EPOCHREALTIME/./}
    start_peers "$dir" "$peer_bin" "$scenario"
    wait_peers "$dir" "$scenario"
    tenths=$(((${EPOCHREALTIME/./} - start) / 100000))
    echo "e2e: $scenario round took $((tenths / 10)).$((tenths % 10)) s"
    show_peers "$dir" '^\[(dialer|listener)\]|Server listening|Incoming connection|SocketListener'
done

if [ "$failed" -ne 0 ]; then
    echo "e2e: FAILED"
    exit 1
fi
echo "e2e: PASS"
