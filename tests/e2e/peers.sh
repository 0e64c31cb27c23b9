# shellcheck shell=bash disable=SC2154 # label and work come from the sourcing script
# Sourced by the scripts that run two peer processes over the private Tor network: the
# dialer in namespace a, the listener in namespace b.
#
# Before sourcing, set: label (prefix of the messages), work (a folder it empties).
# Sets: tornet (the network script), state (its folder), failed=0. With QVN_TORNET_STATE
# set, the network the caller brought up with that state folder is used and left up.

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
tornet="$here/../tornet/tornet.sh"
state="${QVN_TORNET_STATE:-$work/tornet}"
failed=0

rm -rf "$work"
mkdir -p "$work"
rc=0
if [ -n "${QVN_TORNET_STATE:-}" ] && [ -e "$state/unavailable" ]; then
    cat "$state/unavailable" >&2 # the shared network could not start here
    rc=77
elif [ -z "${QVN_TORNET_STATE:-}" ]; then
    trap 'bash "$tornet" down "$state" >/dev/null 2>&1 || true' EXIT
    bash "$tornet" up "$state"
    rc=$?
fi
if [ "$rc" -eq 77 ]; then
    echo "$label: skipped, the private Tor network cannot run here (reason above)"
    exit 77
fi
if [ "$rc" -ne 0 ]; then
    echo "$label: FAILED: the private Tor network did not come up"
    exit 1
fi

# start_peers DIR BINARY [ARGS...]: runs "BINARY ROLE DIR ARGS..." for both roles in the
# background, logs in DIR/ROLE.log, process ids in DIR/ROLE.pid.
start_peers() {
    local dir="$1" bin="$2" role ns
    shift 2
    mkdir -p "$dir"
    for role in dialer listener; do
        ns=a
        [ "$role" = listener ] && ns=b
        QT_QPA_PLATFORM=offscreen timeout -k 5 240 bash "$tornet" exec "$ns" "$bin" "$role" \
            "$dir" "$@" >"$dir/$role.log" 2>&1 </dev/null &
        echo $! >"$dir/$role.pid"
    done
}

# wait_peers DIR [NAME]: waits for both; a failing one sets failed=1.
wait_peers() {
    local dir="$1" name="${2:+$2: }" role
    for role in dialer listener; do
        if ! wait "$(cat "$dir/$role.pid")"; then
            failed=1
            echo "$label: $name$role FAILED"
        fi
    done
}

# show_peers DIR PATTERN: the lines of each log that match; the log's end after a failure.
show_peers() {
    local dir="$1" pattern="$2" role
    for role in dialer listener; do
        echo "----- $(basename "$dir") / $role -----"
        grep -E "$pattern" "$dir/$role.log" || true
        if [ "$failed" -ne 0 ]; then
            tail -n 40 "$dir/$role.log"
        fi
    done
}
