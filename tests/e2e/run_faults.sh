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
here="$(cd "$(dirname "$0")" && pwd)"
tornet="$here/../tornet/tornet.sh"
peer_bin="$1"
work="$2"
state="$work/tornet"

rm -rf "$work"
mkdir -p "$work"
trap 'bash "$tornet" down "$state" >/dev/null 2>&1 || true' EXIT

bash "$tornet" up "$state"
rc=$?
if [ "$rc" -eq 77 ]; then
    echo "faults: skipped, the private Tor network cannot run here (reason above)"
    exit 77
fi
if [ "$rc" -ne 0 ]; then
    echo "faults: FAILED: the private Tor network did not come up"
    exit 1
fi

dir="$work/tor-killed"
mkdir -p "$dir"
for role in dialer listener; do
    ns=a
    [ "$role" = listener ] && ns=b
    QT_QPA_PLATFORM=offscreen timeout -k 5 240 bash "$tornet" exec "$ns" "$peer_bin" "$role" "$dir" \
        >"$dir/$role.log" 2>&1 </dev/null &
    echo $! >"$dir/$role.pid"
done

failed=0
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

for role in dialer listener; do
    if ! wait "$(cat "$dir/$role.pid")"; then
        failed=1
        echo "faults: $role FAILED"
    fi
done
for role in dialer listener; do
    echo "----- $role -----"
    grep -E '^\[(dialer|listener)\]|SocketListener|Socket receive error' "$dir/$role.log" || true
    [ "$failed" -ne 0 ] && tail -n 40 "$dir/$role.log"
done

if [ "$failed" -ne 0 ]; then
    echo "faults: FAILED"
    exit 1
fi
echo "faults: PASS"
