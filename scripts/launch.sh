#!/usr/bin/env bash
# Runs Quorvane with a Tor client beside it.
#
#   scripts/launch.sh PROGRAM [ARGS...]        (scripts/run.sh calls it with build/app/quorvane)
#
# If something already answers on 127.0.0.1:9150 (Tor Browser, a system tor), PROGRAM runs at
# once. Otherwise this starts /usr/bin/tor as the current user (SOCKS 127.0.0.1:9150, control
# 127.0.0.1:9151 with cookie authentication, data in
# ${XDG_STATE_HOME:-~/.local/state}/quorvane/tor), shows its bootstrap progress, runs PROGRAM
# once Tor has reached the network, and stops that tor when PROGRAM ends or on Ctrl-C/SIGTERM.
#
# Environment, for tests only (normal use sets neither):
#   QUORVANE_TORRC_EXTRA        a file whose lines are appended to the generated torrc (a
#                               private test network's DirAuthority lines, TestingTorNetwork)
#   QUORVANE_BOOTSTRAP_TIMEOUT  seconds Tor may take to reach 100% (default 120)
# With CI set, the launcher refuses to start a tor without QUORVANE_TORRC_EXTRA: tests and CI
# must never reach the public Tor network.
set -euo pipefail

SOCKS_PORT=9150
CONTROL_PORT=9151
TOR_BIN=/usr/bin/tor
TIMEOUT=${QUORVANE_BOOTSTRAP_TIMEOUT:-120}

say() { echo "quorvane: $*" >&2; }
die() {
    say "$*"
    exit 1
}

[ $# -ge 1 ] || die "usage: launch.sh PROGRAM [ARGS...]"
[[ $TIMEOUT =~ ^[0-9]+$ ]] || die "QUORVANE_BOOTSTRAP_TIMEOUT must be a number of seconds"

port_answers() { # PORT on 127.0.0.1
    timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null
}

if port_answers "$SOCKS_PORT"; then
    if ! port_answers "$CONTROL_PORT"; then
        say "A Tor SOCKS port answers on 127.0.0.1:$SOCKS_PORT, but nothing answers on the control" \
            "port 127.0.0.1:$CONTROL_PORT: Quorvane can connect to others but cannot publish its own" \
            "onion address. Start Tor with ControlPort $CONTROL_PORT to be reachable."
    fi
    exec "$@"
fi

if port_answers "$CONTROL_PORT"; then
    die "Port $SOCKS_PORT (Tor SOCKS) is free but port $CONTROL_PORT (Tor control) is taken by" \
        "another program, so Quorvane cannot start its own Tor. Stop that program, or run a Tor" \
        "with SocksPort $SOCKS_PORT and ControlPort $CONTROL_PORT, then try again."
fi

[ -x "$TOR_BIN" ] || die "Tor is not installed ($TOR_BIN is missing). Install it" \
    "(sudo apt-get install tor) or start Tor Browser, then try again."
if [ -n "${CI:-}" ] && [ -z "${QUORVANE_TORRC_EXTRA:-}" ]; then
    die "CI is set: refusing to start a Tor on the public network (set QUORVANE_TORRC_EXTRA)."
fi

state_dir="${XDG_STATE_HOME:-${HOME:?HOME is not set}/.local/state}/quorvane"
data_dir="$state_dir/tor"
mkdir -p "$data_dir"
chmod 700 "$data_dir" # tor refuses a DataDirectory that others can read
torrc="$state_dir/torrc"
{
    echo "# Written by scripts/launch.sh at each start."
    echo "SocksPort 127.0.0.1:$SOCKS_PORT"
    echo "ControlPort 127.0.0.1:$CONTROL_PORT"
    echo "CookieAuthentication 1"
    echo "DataDirectory $data_dir"
    echo "Log notice file $data_dir/tor.log"
    # Tor exits by itself within 15 s should this launcher be killed outright.
    echo "__OwningControllerProcess $$"
    if [ -n "${QUORVANE_TORRC_EXTRA:-}" ]; then
        [ -r "$QUORVANE_TORRC_EXTRA" ] || die "QUORVANE_TORRC_EXTRA: cannot read $QUORVANE_TORRC_EXTRA"
        echo "# From $QUORVANE_TORRC_EXTRA"
        cat "$QUORVANE_TORRC_EXTRA"
    fi
} >"$torrc"
cookie="$data_dir/control_auth_cookie"
rm -f "$cookie" # a stale cookie would fail authentication until tor writes the new one

tor_pid=""
prog_pid=""
CTL=""
progress_open=0

pid_alive() { # not gone and not a zombie
    local st
    [ -r "/proc/$1/stat" ] || return 1
    st=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
    [ -n "$st" ] && [ "$st" != Z ]
}

end_progress_line() {
    if [ "$progress_open" = 1 ]; then
        echo >&2
        progress_open=0
    fi
}

stop_tor() { # SIGTERM, then SIGKILL after 5 s: tor sometimes hangs on SIGTERM
    local i
    if [ -n "$CTL" ]; then
        exec {CTL}>&-
        CTL=""
    fi
    [ -n "$tor_pid" ] || return 0
    kill -TERM "$tor_pid" 2>/dev/null || true
    for ((i = 0; i < 50; i++)); do
        pid_alive "$tor_pid" || break
        sleep 0.1
    done
    if pid_alive "$tor_pid"; then
        kill -KILL "$tor_pid" 2>/dev/null || true
    fi
    wait "$tor_pid" 2>/dev/null || true
    tor_pid=""
}

# shellcheck disable=SC2317 # called by the EXIT trap
on_exit() {
    end_progress_line
    stop_tor
}

# shellcheck disable=SC2317 # called by the INT, TERM and HUP traps
on_signal() { # NUMBER: stop the program first, then tor (on exit)
    local i
    if [ -n "$prog_pid" ] && pid_alive "$prog_pid"; then
        kill -TERM "$prog_pid" 2>/dev/null || true
        for ((i = 0; i < 50; i++)); do
            pid_alive "$prog_pid" || break
            sleep 0.1
        done
        pid_alive "$prog_pid" && kill -KILL "$prog_pid" 2>/dev/null
        wait "$prog_pid" 2>/dev/null || true
    fi
    exit $((128 + $1))
}

trap on_exit EXIT
trap 'on_signal 2' INT
trap 'on_signal 15' TERM
trap 'on_signal 1' HUP

"$TOR_BIN" --defaults-torrc /dev/null -f "$torrc" --RunAsDaemon 0 </dev/null >/dev/null 2>&1 &
tor_pid=$!

tor_failed() {
    end_progress_line
    say "$*"
    if [ -s "$data_dir/tor.log" ]; then
        say "last lines of $data_dir/tor.log:"
        tail -n 10 "$data_dir/tor.log" >&2
    fi
    exit 1
}

# Opens the control connection with cookie authentication; status 1 while tor is not ready.
ctl_open() {
    local hex line
    [ -s "$cookie" ] || return 1
    { exec {CTL}<>"/dev/tcp/127.0.0.1/$CONTROL_PORT"; } 2>/dev/null || {
        CTL=""
        return 1
    }
    hex=$(od -An -v -tx1 "$cookie" | tr -d ' \n')
    printf 'AUTHENTICATE %s\r\n' "$hex" >&"$CTL"
    if IFS= read -r -t 5 line <&"$CTL" && [[ $line == 250* ]]; then
        return 0
    fi
    exec {CTL}>&-
    CTL=""
    return 1
}

# Prints "PERCENT SUMMARY" from GETINFO status/bootstrap-phase.
bootstrap_phase() {
    local line pct="" summary=""
    printf 'GETINFO status/bootstrap-phase\r\n' >&"$CTL" || return 1
    while IFS= read -r -t 5 line <&"$CTL"; do
        line=${line%$'\r'}
        [[ $line =~ PROGRESS=([0-9]+) ]] && pct=${BASH_REMATCH[1]}
        [[ $line =~ SUMMARY=\"([^\"]*)\" ]] && summary=${BASH_REMATCH[1]}
        [[ $line =~ ^[0-9]{3}\  ]] && break
    done
    [ -n "$pct" ] || return 1
    echo "$pct $summary"
}

show_progress() { # PERCENT SUMMARY
    if [ -t 2 ]; then
        printf '\rquorvane: Tor is connecting to the network: %3s%% %-50.50s' "$1" "$2" >&2
        progress_open=1
    else
        echo "quorvane: Tor is connecting to the network: $1% $2" >&2
    fi
}

start_s=$SECONDS
last="0 Starting"
pct=0
summary="Starting"
show_progress 0 "$summary"
while :; do
    pid_alive "$tor_pid" || tor_failed "Tor stopped while starting."
    if [ $((SECONDS - start_s)) -ge "$TIMEOUT" ]; then
        end_progress_line
        stop_tor
        say "Tor could not reach the network within $TIMEOUT s (it got to $pct%: $summary)."
        say "Check the internet connection, or whether Tor is blocked here (Tor Browser can use bridges)."
        say "To try Quorvane without the Tor network, run everything on a private Tor network on this"
        say "machine: bash scripts/demo.sh"
        exit 1
    fi
    if [ -z "$CTL" ]; then
        ctl_open || {
            sleep 0.2
            continue
        }
    fi
    if ! phase=$(bootstrap_phase); then
        exec {CTL}>&-
        CTL=""
        sleep 0.2
        continue
    fi
    pct=${phase%% *}
    summary=${phase#* }
    if [ "$phase" != "$last" ]; then
        show_progress "$pct" "$summary"
        last=$phase
    fi
    [ "$pct" = 100 ] && break
    sleep 0.25
done
end_progress_line
say "Tor is ready after $((SECONDS - start_s)) s."

# Tor also ends if this connection closes, that is when this launcher dies.
printf 'TAKEOWNERSHIP\r\n' >&"$CTL"
IFS= read -r -t 5 line <&"$CTL" || true

# In the background so that a signal reaches the trap at once; stdin kept for the program.
"$@" <&0 {CTL}>&- &
prog_pid=$!
rc=0
wait "$prog_pid" || rc=$?
prog_pid=""
exit "$rc"
