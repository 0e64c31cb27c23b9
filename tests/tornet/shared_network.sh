#!/usr/bin/env bash
# One private Tor network for the test programs that run over it one after the other
# (the "tornet" fixture of ctest), so that each of them saves the network's start.
#
#   shared_network.sh up STATE_DIR     tornet.sh up; on a machine that cannot run it, the
#                                      reason goes to STATE_DIR/unavailable and the status is 77
#   shared_network.sh down STATE_DIR   tornet.sh down
#
# The programs find the network through QVN_TORNET_STATE=STATE_DIR (tests/e2e/peers.sh).
set -uo pipefail
tornet="$(cd "$(dirname "$0")" && pwd)/tornet.sh"
[ $# -eq 2 ] || {
    echo "usage: shared_network.sh up|down STATE_DIR" >&2
    exit 2
}
state="$2"
case "$1" in
    up)
        rm -rf "$state/unavailable"
        mkdir -p "$state"
        rc=0
        bash "$tornet" up "$state" 2>"$state/up.err" || rc=$?
        cat "$state/up.err" >&2
        if [ "$rc" -eq 77 ]; then
            tail -n 1 "$state/up.err" >"$state/unavailable"
        fi
        exit "$rc"
        ;;
    down) exec bash "$tornet" down "$state" ;;
    *)
        echo "usage: shared_network.sh up|down STATE_DIR" >&2
        exit 2
        ;;
esac
