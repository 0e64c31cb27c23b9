#!/usr/bin/env bash
# A Tor client that dies in the middle of a session: two real program windows, one per
# peer namespace of the private Tor network, connect over Tor, exchange keys, chat and
# hold a call; then the dialer's tor is killed (SIGKILL) and each side checks that it
# keeps running, shows the failure where the user meets it, and closes cleanly.
#
#   run_faults.sh FAULTS_PEER_BINARY WORK_DIR
#
# Exit 77 (skip) with the reason when this machine cannot run a private Tor network.
set -uo pipefail
peer_bin="$1"
work="$2"
label=faults
# shellcheck source=peers.sh
source "$(dirname "$0")/peers.sh"

dir="$work/tor-killed"
start_peers "$dir" "$peer_bin"

# Once both sides report a running session, the dialer's tor goes, as a crash would.
for ((i = 0; i < 1800; i++)); do
    [ -e "$dir/dialer.ready" ] && [ -e "$dir/listener.ready" ] && break
    kill -0 "$(cat "$dir/dialer.pid")" 2>/dev/null || break
    kill -0 "$(cat "$dir/listener.pid")" 2>/dev/null || break
    sleep 0.1
done
tor_pid=$(head -n1 "$state/a/pid" 2>/dev/null || true)
if [ -e "$dir/dialer.ready" ] && [ -e "$dir/listener.ready" ] && [[ $tor_pid =~ ^[0-9]+$ ]]; then
    kill -KILL "$tor_pid"
    echo "faults: killed tor $tor_pid of peer a"
    echo 1 >"$dir/tor-killed"
else
    failed=1
    echo "faults: the session did not come up"
fi

wait_peers "$dir"
show_peers "$dir" '^\[(dialer|listener)\]|SocketListener|Socket receive error'

if [ "$failed" -ne 0 ]; then
    echo "faults: FAILED"
    exit 1
fi
echo "faults: PASS"
