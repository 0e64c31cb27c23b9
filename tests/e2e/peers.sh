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

# start_peer DIR ROLE a|b BINARY [ARGS...]: runs "BINARY ROLE DIR ARGS..." in that peer
# namespace in the background, log in DIR/ROLE.log, process id in DIR/ROLE.pid. Each peer
# process is given peer_timeout seconds (default 240).
start_peer() {
    local dir="$1" role="$2" ns="$3" bin="$4"
    shift 4
    mkdir -p "$dir"
    QT_QPA_PLATFORM=offscreen timeout -k 5 "${peer_timeout:-240}" bash "$tornet" exec "$ns" \
        "$bin" "$role" "$dir" "$@" >"$dir/$role.log" 2>&1 </dev/null &
    echo $! >"$dir/$role.pid"
}

# start_peers DIR BINARY [ARGS...]: the dialer in namespace a, the listener in b.
start_peers() {
    local dir="$1" bin="$2"
    shift 2
    start_peer "$dir" dialer a "$bin" "$@"
    start_peer "$dir" listener b "$bin" "$@"
}

# wait_peer DIR ROLE [NAME]: waits for that one; failing sets failed=1 (and returns 1).
wait_peer() {
    local dir="$1" role="$2" name="${3:+$3: }"
    if ! wait "$(cat "$dir/$role.pid")"; then
        failed=1
        echo "$label: $name$role FAILED"
        return 1
    fi
}

# stop_peers DIR SECONDS ROLE...: gives those still running SECONDS to end by themselves, then
# stops them (a peer left waiting for one that failed would wait out its long time limits).
stop_peers() {
    local dir="$1" seconds="$2" role i alive
    shift 2
    for ((i = 0; i < seconds * 10; i++)); do
        alive=0
        for role in "$@"; do
            kill -0 "$(cat "$dir/$role.pid")" 2>/dev/null && alive=1
        done
        [ "$alive" -eq 1 ] || return 0
        sleep 0.1
    done
    for role in "$@"; do
        if kill -TERM "$(cat "$dir/$role.pid")" 2>/dev/null; then
            echo "$label: $role stopped, still running ${seconds}s after the other peer ended"
        fi
    done
}

# first_to_end DIR ROLE...: waits until one of them has ended and prints its role.
first_to_end() {
    local dir="$1" role
    shift
    while :; do
        for role in "$@"; do
            if ! kill -0 "$(cat "$dir/$role.pid")" 2>/dev/null; then
                echo "$role"
                return 0
            fi
        done
        sleep 0.2
    done
}

# end_together DIR SECONDS ROLE...: once one of them has ended, the others get SECONDS.
end_together() {
    local dir="$1" seconds="$2"
    shift 2
    first_to_end "$dir" "$@" >/dev/null
    stop_peers "$dir" "$seconds" "$@"
}

# wait_peers DIR [NAME]: waits for the dialer and the listener.
wait_peers() {
    wait_peer "$1" dialer "${2:-}" || true
    wait_peer "$1" listener "${2:-}" || true
}

# show_peers DIR PATTERN: the lines of each peer's log that match; the log's end after a
# failure.
show_peers() {
    local dir="$1" pattern="$2" log
    for log in "$dir"/*.log; do
        [ -e "$log" ] || continue
        echo "----- $(basename "$dir") / $(basename "$log" .log) -----"
        grep -E "$pattern" "$log" || true
        if [ "$failed" -ne 0 ]; then
            tail -n 40 "$log"
        fi
    done
}

# now_ms: milliseconds since the epoch, as the peers' clocks tell them.
now_ms() {
    local us=${EPOCHREALTIME/[.,]/}
    echo $((us / 1000))
}
