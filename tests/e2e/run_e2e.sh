#!/usr/bin/env bash
# Two real program windows, one per peer namespace of the private Tor network, each a
# separate process: both publish onion services, swap address and public key through
# files, one dials the other over Tor, both exchange keys, verify and chat. A second
# round has one side paste a wrong key.
#
#   run_e2e.sh E2E_PEER_BINARY TOR_SERVICE_TEST_BINARY WORK_DIR [SCREENSHOT_DIR]
#
# QUORVANE_E2E_SCENARIOS picks the rounds (default "good wrong-key"; "latency" times the call).
#
# Exit 77 (skip) with the reason when this machine cannot run a private Tor network.
set -uo pipefail
export LC_ALL=C # EPOCHREALTIME with a dot
here="$(cd "$(dirname "$0")" && pwd)"
tornet="$here/../tornet/tornet.sh"
peer_bin="$1"
tor_test_bin="$2"
work="$3"
shots="${4:-}"
state="$work/tornet"

rm -rf "$work"
mkdir -p "$work"
[ -n "$shots" ] && mkdir -p "$shots"
trap 'bash "$tornet" down "$state" >/dev/null 2>&1 || true' EXIT

bash "$tornet" up "$state"
rc=$?
if [ "$rc" -eq 77 ]; then
    echo "e2e: skipped, the private Tor network cannot run here (reason above)"
    exit 77
fi
if [ "$rc" -ne 0 ]; then
    echo "e2e: FAILED: the private Tor network did not come up"
    exit 1
fi

failed=0
echo "----- TorHiddenService against the real tor of peer a -----"
if ! timeout -k 5 120 bash "$tornet" exec a "$tor_test_bin" </dev/null; then
    failed=1
    echo "e2e: TorHiddenService test FAILED"
fi

for scenario in ${QUORVANE_E2E_SCENARIOS:-good wrong-key}; do
    dir="$work/$scenario"
    mkdir -p "$dir"
    start=${EPOCHREALTIME/./}
    for role in dialer listener; do
        ns=a
        [ "$role" = listener ] && ns=b
        QT_QPA_PLATFORM=offscreen QUORVANE_E2E_SHOTS="$shots" \
            timeout -k 5 240 bash "$tornet" exec "$ns" "$peer_bin" "$role" "$dir" "$scenario" \
            >"$dir/$role.log" 2>&1 </dev/null &
        echo $! >"$dir/$role.pid"
    done
    for role in dialer listener; do
        if ! wait "$(cat "$dir/$role.pid")"; then
            failed=1
            echo "e2e: $scenario: $role FAILED"
        fi
    done
    tenths=$(((${EPOCHREALTIME/./} - start) / 100000))
    echo "e2e: $scenario round took $((tenths / 10)).$((tenths % 10)) s"
    for role in dialer listener; do
        echo "----- $scenario / $role -----"
        grep -E '^\[(dialer|listener)\]|Server listening|Incoming connection|SocketListener' "$dir/$role.log" || true
        if [ "$failed" -ne 0 ]; then
            tail -n 40 "$dir/$role.log"
        fi
    done
done

if [ "$failed" -ne 0 ]; then
    echo "e2e: FAILED"
    exit 1
fi
echo "e2e: PASS"
