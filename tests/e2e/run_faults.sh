#!/usr/bin/env bash
# Sessions that break over the private Tor network: two real program windows, one per peer
# namespace, connect over Tor, exchange keys, verify, chat and hold a call; then
#
#   peer-quits  the listener closes its window; it starts again (a new program: new address
#               and key), and the dialer's user connects to it without restarting
#   tor-cut     with a file under way from the dialer, the dialer's tor is killed (SIGKILL,
#               as a crash would), and started again 20 s later on the same data directory;
#               the session comes back by itself
#
# Each peer checks what its user sees (faults_peer.cpp) and prints its times.
#
#   run_faults.sh FAULTS_PEER_BINARY WORK_DIR peer-quits|tor-cut
#
# Exit 77 (skip) with the reason when this machine cannot run a private Tor network.
set -uo pipefail
export LC_ALL=C # EPOCHREALTIME with a dot
peer_bin="$1"
work="$2"
scenario="$3"
label=faults
peer_timeout=360
# shellcheck source=peers.sh
source "$(dirname "$0")/peers.sh"

dir="$work/$scenario"
round_start=$(now_ms)
case "$scenario" in
    peer-quits)
        start_peers "$dir" "$peer_bin" "$scenario"
        # The listener's user quits; the program is started again.
        first=$(first_to_end "$dir" dialer listener)
        if [ "$first" = listener ] && wait_peer "$dir" listener; then
            echo "faults: listener closed; started again"
            start_peer "$dir" listener-again b "$peer_bin" "$scenario"
            end_together "$dir" 30 dialer listener-again
            wait_peer "$dir" dialer || true
            wait_peer "$dir" listener-again || true
        else
            stop_peers "$dir" 0 dialer listener
            wait_peer "$dir" dialer || true
            [ "$first" = listener ] || wait_peer "$dir" listener || true
        fi
        ;;
    tor-cut)
        start_peers "$dir" "$peer_bin" "$scenario"
        # Once both sides have the file under way, the dialer's tor goes.
        for ((i = 0; i < 3000; i++)); do
            [ -e "$dir/dialer.ready" ] && [ -e "$dir/listener.ready" ] && break
            kill -0 "$(cat "$dir/dialer.pid")" 2>/dev/null || break
            kill -0 "$(cat "$dir/listener.pid")" 2>/dev/null || break
            sleep 0.1
        done
        tor_pid=$(head -n1 "$state/a/pid" 2>/dev/null || true)
        if [ -e "$dir/dialer.ready" ] && [ -e "$dir/listener.ready" ] && [[ $tor_pid =~ ^[0-9]+$ ]]; then
            kill -KILL "$tor_pid"
            now_ms >"$dir/tor-killed.tmp" && mv "$dir/tor-killed.tmp" "$dir/tor-killed"
            echo "faults: killed tor $tor_pid of peer a"
            sleep 20
            now_ms >"$dir/tor-restarted.tmp" && mv "$dir/tor-restarted.tmp" "$dir/tor-restarted"
            if ! bash "$tornet" restart-peer a "$state"; then
                failed=1
                echo "faults: the tor of peer a did not come back"
            fi
        else
            failed=1
            echo "faults: the session did not come up"
        fi
        end_together "$dir" 30 dialer listener
        wait_peers "$dir"
        ;;
    *)
        echo "usage: run_faults.sh FAULTS_PEER_BINARY WORK_DIR peer-quits|tor-cut" >&2
        exit 2
        ;;
esac
tenths=$((($(now_ms) - round_start) / 100))
echo "faults: $scenario round took $((tenths / 10)).$((tenths % 10)) s"
show_peers "$dir" '^\[|SocketListener|Socket receive error|Peer disconnected|Reconnect|Session resumed|Crossing|Already connected|Replacing|taking the new one'

if [ "$failed" -ne 0 ]; then
    echo "faults: $scenario FAILED"
    exit 1
fi
echo "faults: $scenario PASS"
