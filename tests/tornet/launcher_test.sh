#!/usr/bin/env bash
# Tests scripts/launch.sh on the private Tor network, never the public one: the launcher runs
# in namespace qvn-l on the private bridge (its own free 9150/9151), with
# QUORVANE_TORRC_EXTRA naming only the private authorities, and a stand-in for the program.
#
#   launcher_test.sh LAUNCH_SH STATE_DIR
#
# Exit 77 when this machine cannot run the private network.
set -euo pipefail
export LC_ALL=C

[ $# -eq 2 ] || {
    echo "usage: launcher_test.sh LAUNCH_SH STATE_DIR" >&2
    exit 2
}
LAUNCH=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
STATE=$2
TORNET="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/tornet.sh"
command -v socat >/dev/null || {
    echo "launcher_test: skipped: socat is not installed (bash scripts/install-deps.sh)" >&2
    exit 77
}

mkdir -p "$STATE"
STATE=$(cd "$STATE" && pwd)
trap 'rc=$?; bash "$TORNET" down "$STATE" || true; exit $rc' EXIT
trap 'exit 130' INT TERM

failures=0
check() { # DESCRIPTION COMMAND...: records a failure without stopping the other cases
    if "${@:2}"; then
        echo "  ok: $1"
    else
        echo "  FAIL: $1"
        failures=$((failures + 1))
    fi
}
has() { grep -qE -- "$1" "$2"; }
lacks() { ! grep -qE -- "$1" "$2"; }
ns_empty() { [ -z "$(ip netns pids qvn-l)" ]; }
no_tor_in_ns() {
    local p
    for p in $(ip netns pids qvn-l); do
        [ "$(cat "/proc/$p/comm" 2>/dev/null)" != tor ] || return 1
    done
}
socks_free() { ! bash "$TORNET" exec l timeout 2 bash -c 'exec 3<>/dev/tcp/127.0.0.1/9150' 2>/dev/null; }
clear_ns() { # stop whatever a case left in qvn-l
    local p
    for p in $(ip netns pids qvn-l); do kill -KILL "$p" 2>/dev/null || true; done
    sleep 0.2
}
listen_in_l() { # PORT: a stand-in for a running Tor Browser
    bash "$TORNET" exec l setsid -f socat "TCP-LISTEN:$1,bind=127.0.0.1,reuseaddr,fork" /dev/null \
        </dev/null >/dev/null 2>&1
    for _ in $(seq 50); do
        bash "$TORNET" exec l timeout 1 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# A fresh user: own HOME and state directory per case.
run_launcher() { # CASE_NAME [ENV=VALUE...] -- PROGRAM...; output in $STATE/CASE_NAME.out
    local name=$1 envs=()
    shift
    while [ "$1" != -- ]; do
        envs+=("$1")
        shift
    done
    shift
    mkdir -p "$STATE/$name/home"
    rm -rf "$STATE/$name/state"
    set +e
    env HOME="$STATE/$name/home" XDG_STATE_HOME="$STATE/$name/state" "${envs[@]}" \
        timeout 60 bash "$TORNET" exec l bash "$LAUNCH" "$@" >"$STATE/$name.out" 2>&1 </dev/null
    RC=$?
    set -e
    sed 's/^/    | /' "$STATE/$name.out"
}

rc=0
bash "$TORNET" up "$STATE" || rc=$?
[ $rc -eq 0 ] || exit $rc
bash "$TORNET" addns l
EXTRA="$STATE/client-extra.torrc"
STANDIN=(/bin/sh -c 'echo RUNNING; sleep 1')

echo "== No Tor running: the launcher starts one, shows progress, runs the program, stops tor"
t0=$SECONDS
run_launcher bootstrap "QUORVANE_TORRC_EXTRA=$EXTRA" -- "${STANDIN[@]}"
echo "  (took $((SECONDS - t0)) s)"
check "exit status 0 (was $RC)" [ "$RC" -eq 0 ]
check "shows a percentage" has '[0-9]+%' "$STATE/bootstrap.out"
check "reaches 100%" has '100%' "$STATE/bootstrap.out"
check "the program ran" has '^RUNNING$' "$STATE/bootstrap.out"
check "the program ran after 100%" \
    [ "$(grep -n 'RUNNING' "$STATE/bootstrap.out" | head -1 | cut -d: -f1)" -gt \
    "$(grep -n '100%' "$STATE/bootstrap.out" | head -1 | cut -d: -f1)" ]
check "torrc has the generated settings" has '^CookieAuthentication 1$' "$STATE/bootstrap/state/quorvane/torrc"
check "data directory is mode 700" [ "$(stat -c %a "$STATE/bootstrap/state/quorvane/tor")" = 700 ]
check "tor log in the data directory" has 'Bootstrapped 100%' "$STATE/bootstrap/state/quorvane/tor/tor.log"
check "no process left in qvn-l" ns_empty
check "nothing on 9150 afterwards" socks_free
clear_ns

echo "== A Tor already answers on 9150 and 9151: the program runs at once, no tor started"
listen_in_l 9150
listen_in_l 9151
t0=${EPOCHREALTIME/./}
run_launcher running -- "${STANDIN[@]}"
ms=$(((${EPOCHREALTIME/./} - t0) / 1000))
echo "  (took $ms ms, 1000 of them the stand-in's sleep)"
check "exit status 0 (was $RC)" [ "$RC" -eq 0 ]
check "the program ran" has '^RUNNING$' "$STATE/running.out"
check "at once (under 3 s)" [ "$ms" -lt 3000 ]
check "no progress shown" lacks '%' "$STATE/running.out"
check "no tor started" no_tor_in_ns
check "no data directory made" [ ! -e "$STATE/running/state/quorvane/tor" ]
clear_ns

echo "== Only 9150 answers: a plain warning, the program still runs"
listen_in_l 9150
run_launcher socks_only -- "${STANDIN[@]}"
check "exit status 0 (was $RC)" [ "$RC" -eq 0 ]
check "the program ran" has '^RUNNING$' "$STATE/socks_only.out"
check "says the control port 9151 does not answer" has 'nothing answers on the control port 127.0.0.1:9151' "$STATE/socks_only.out"
check "no tor started" no_tor_in_ns
clear_ns

echo "== 9150 free but 9151 taken: a plain message, nothing runs"
listen_in_l 9151
run_launcher control_taken "QUORVANE_TORRC_EXTRA=$EXTRA" -- "${STANDIN[@]}"
check "non-zero exit status (was $RC)" [ "$RC" -ne 0 ]
check "says 9150 is free and 9151 taken" has 'Port 9150 \(Tor SOCKS\) is free but port 9151 \(Tor control\) is taken' "$STATE/control_taken.out"
check "the program did not run" lacks RUNNING "$STATE/control_taken.out"
check "no tor started" no_tor_in_ns
clear_ns

echo "== Tor cannot reach its network: stopped after the time-out, a plain message"
# Authorities that do not exist: an address on the private bridge where nobody answers.
cat >"$STATE/nowhere.torrc" <<EOF
TestingTorNetwork 1
UseDefaultFallbackDirs 0
DirAuthority qvnnowhere orport=5000 no-v2 v3ident=0123456789ABCDEF0123456789ABCDEF01234567 10.77.0.250:7000 89ABCDEF0123456789ABCDEF0123456789ABCDEF
EOF
t0=$SECONDS
run_launcher unreachable "QUORVANE_TORRC_EXTRA=$STATE/nowhere.torrc" QUORVANE_BOOTSTRAP_TIMEOUT=3 -- "${STANDIN[@]}"
took=$((SECONDS - t0))
echo "  (took $took s)"
check "non-zero exit status (was $RC)" [ "$RC" -ne 0 ]
check "says Tor could not reach the network" has 'Tor could not reach the network within 3 s' "$STATE/unreachable.out"
check "points to the demo" has 'bash scripts/demo.sh' "$STATE/unreachable.out"
check "the program did not run" lacks RUNNING "$STATE/unreachable.out"
check "gave up in time (took $took s)" [ "$took" -le 12 ]
check "tor was stopped" ns_empty
clear_ns

echo "== SIGTERM to the launcher while the program runs: both the program and tor end"
mkdir -p "$STATE/sigterm/home"
HOME="$STATE/sigterm/home" XDG_STATE_HOME="$STATE/sigterm/state" QUORVANE_TORRC_EXTRA="$EXTRA" \
    bash "$TORNET" exec l bash "$LAUNCH" /bin/sh -c 'echo RUNNING; exec sleep 60' \
    >"$STATE/sigterm.out" 2>&1 </dev/null &
lpid=$!
for _ in $(seq 300); do
    grep -q RUNNING "$STATE/sigterm.out" && break
    sleep 0.1
done
check "the program ran" has '^RUNNING$' "$STATE/sigterm.out"
kill -TERM "$lpid"
t0=$SECONDS
wait "$lpid" || true
sed 's/^/    | /' "$STATE/sigterm.out"
check "launcher ended within 8 s" [ $((SECONDS - t0)) -le 8 ]
check "program and tor ended" ns_empty
clear_ns

if [ "$failures" -ne 0 ]; then
    echo "launcher_test: $failures check(s) failed"
    exit 1
fi
echo "launcher_test: all checks passed"
