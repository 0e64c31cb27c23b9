#!/usr/bin/env bash
# The program's own Tor over the private Tor network: a real program window in namespace
# qvn-l, where no Tor runs, starts its own (the private network's torrc lines through
# QUORVANE_TORRC_EXTRA), shows its bootstrap, publishes, and a window in namespace a (with
# that namespace's tor) connects to it; both exchange keys, verify and chat.
#
#   run_own_tor.sh OWN_TOR_PEER_BINARY WORK_DIR direct|obfs4
#
# obfs4: the network's obfs4 bridge (tornet.sh bridge) is stored as the window's only bridge,
# and once the two have chatted, every connection out of qvn-l must go to the bridge and
# every circuit of the window's Tor must start at it.
#
# Exit 77 (skip) with the reason when this machine cannot run a private Tor network.
set -uo pipefail
export LC_ALL=C # EPOCHREALTIME with a dot
peer_bin="$1"
work="$2"
scenario="$3"
label="own-tor $scenario"
# shellcheck source=peers.sh
source "$(dirname "$0")/peers.sh"

case "$scenario" in
    direct) extra="$state/client-extra.torrc" ;;
    obfs4)
        command -v obfs4proxy >/dev/null || {
            echo "$label: skipped, obfs4proxy is not installed (bash scripts/install-deps.sh)"
            exit 77
        }
        bridge_pid=$(head -n1 "$state/net/bridge/pid" 2>/dev/null || true)
        if ! { [ -s "$state/obfs4-bridge.line" ] && [[ $bridge_pid =~ ^[0-9]+$ ]] && kill -0 "$bridge_pid" 2>/dev/null; }; then
            bash "$tornet" bridge "$state" || {
                echo "$label: FAILED: the obfs4 bridge did not start"
                exit 1
            }
        fi
        # Tor takes bridges only with entry guards, which the network's other clients leave off.
        extra="$state/bridge-client-extra.torrc"
        ;;
    *)
        echo "usage: run_own_tor.sh OWN_TOR_PEER_BINARY WORK_DIR direct|obfs4" >&2
        exit 2
        ;;
esac
# A fresh namespace: nothing of an earlier test answers on its 9150.
bash "$tornet" addns l || {
    echo "$label: FAILED: no namespace qvn-l"
    exit 1
}

dir="$work/$scenario"
mkdir -p "$dir"
# The window's Tor logs to its supervisor only; a file of its own tells what went wrong.
{
    cat "$extra"
    echo "Log notice file $dir/own-tor.log"
    if [ "${QVN_TORNET_DEBUG:-}" = 1 ] || [ "${QVN_TORNET_DEBUG:-}" = peers ]; then echo "Log info file $dir/own-tor-info.log"; fi
} >"$dir/extra.torrc"
start=$(now_ms)
QUORVANE_TORRC_EXTRA="$dir/extra.torrc" start_peer "$dir" own l "$peer_bin" "$scenario" "$state/obfs4-bridge.line"
start_peer "$dir" dialer a "$peer_bin" "$scenario"

if [ "$scenario" = obfs4 ]; then
    while [ ! -e "$dir/own.chatted" ] && kill -0 "$(cat "$dir/own.pid")" 2>/dev/null; do sleep 0.2; done
    if [ -e "$dir/own.chatted" ]; then
        cookie=$(find "$dir/own-state" -name control_auth_cookie -type f | head -n1)
        if [ -n "$cookie" ] && bash "$tornet" only-bridge "$state" "$cookie"; then
            echo ok >"$dir/routes.tmp"
        else
            echo "FAIL: another way out of qvn-l than the bridge (see above)" >"$dir/routes.tmp"
        fi
        mv "$dir/routes.tmp" "$dir/routes"
    fi
fi
end_together "$dir" 30 own dialer
wait_peer "$dir" own "$scenario" || true
wait_peer "$dir" dialer "$scenario" || true
tenths=$((($(now_ms) - start) / 100))
echo "$label: round took $((tenths / 10)).$((tenths % 10)) s"
show_peers "$dir" '^\[(own|dialer)\]'
if [ "$failed" -ne 0 ]; then
    # What the window's Tor was told, and what it said.
    find "$dir" -type f \( -name torrc -o -name 'own-tor*.log' \) 2>/dev/null | while read -r f; do
        echo "----- $f"
        tail -n 30 "$f"
    done
    echo "$label: FAILED"
    exit 1
fi
echo "$label: PASS"
