#!/usr/bin/env bash
# A private Tor network on this machine, for tests and the demo.
#
# Namespace qvn-net holds a bridge with 3 directory authorities and 2 relays on its own
# addresses; peer namespaces qvn-a and qvn-b hang off the bridge by veth, each with a tor
# client on 127.0.0.1:9150 (SOCKS) and 127.0.0.1:9151 (control, cookie authentication).
# Nothing routes out of these namespaces, and every tor has TestingTorNetwork and knows only
# this network's authorities, so no tor here can reach the public Tor network.
#
#   tornet.sh up STATE_DIR        start network and peers, wait until both are bootstrapped
#   tornet.sh down STATE_DIR      stop every tor (the bridge too), delete namespaces (safe to
#                                 repeat)
#   tornet.sh exec a|b|l CMD...   run CMD inside qvn-a / qvn-b / qvn-l, environment kept
#   tornet.sh selftest STATE_DIR  up, onion service in a reached from b through SOCKS, down
#   tornet.sh addns l             namespace qvn-l on the bridge, no tor in it (launcher test)
#   tornet.sh restart-peer a|b STATE_DIR
#                                 stop that peer's tor if it runs, start it again on the same
#                                 data directory and torrc, wait until it is bootstrapped
#   tornet.sh bridge STATE_DIR    on a network that is up: an obfs4 bridge relay in qvn-net
#                                 (not in the consensus), its client line in
#                                 STATE_DIR/obfs4-bridge.line
#   tornet.sh bridgetest STATE_DIR
#                                 on a network that is up: the bridge (unless it runs), then a
#                                 tor in qvn-l that knows only its line bootstraps through it,
#                                 publishes an onion service that b reaches, and each of its
#                                 circuits starts at the bridge; that tor stops, the bridge stays
#   tornet.sh only-bridge STATE_DIR COOKIE
#                                 status 0 when every connection out of qvn-l goes to the
#                                 bridge and each circuit of the tor there (control port 9151,
#                                 that cookie) starts at it
#
# After up: peer X's data directory is STATE_DIR/X, its control cookie
# STATE_DIR/X/control_auth_cookie, its log STATE_DIR/X/notice.log, and
# STATE_DIR/client-extra.torrc holds the torrc lines a further client needs to join.
# After bridge: STATE_DIR/obfs4-bridge.line is "obfs4 IP:PORT FINGERPRINT cert=... iat-mode=0",
# and STATE_DIR/bridge-client-extra.torrc the lines for a client that goes through a bridge
# (tor refuses UseBridges without entry guards, which the other clients here turn off).
#
# Exit status 77: this machine cannot run it (not root, no ip netns, no tor, namespaces
# not permitted); the reason is one line on stderr.
#
# One network per machine (fixed names): up waits while the caller of an earlier up is
# still alive (QVN_TORNET_WAIT seconds, default 300), else clears what that run left.
# QVN_TORNET_UP_TIMEOUT: seconds for up (default 120). QVN_TORNET_DEBUG=1 (every tor) or
# =peers (peer tors only): info-level logs in DIR/info.log.
set -euo pipefail
export LC_ALL=C # EPOCHREALTIME must use a dot

SELF="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"

NET_NS=qvn-net
BRIDGE=qvn-br0
PREFIX=10.77.0
AUTHS=(1 2 3)
RELAYS=(1 2)
ORPORT=5000
DIRPORT=7000
BRIDGE_IP=$PREFIX.31
OBFS4_PORT=5300
UP_TIMEOUT=${QVN_TORNET_UP_TIMEOUT:-120}
OWNER_FILE=/run/qvn-tornet.owner
LOCK_FILE=/run/qvn-tornet.lock
CLAIM_WAIT=${QVN_TORNET_WAIT:-300}
# The owner of a network is the process that asked for it: up's caller, or selftest.
OWNER=$PPID
[ "$OWNER" -gt 1 ] || OWNER=$$

auth_ip() { echo "$PREFIX.$((10 + $1))"; }
relay_ip() { echo "$PREFIX.$((20 + $1))"; }
peer_ip() {
    case "$1" in
        a) echo "$PREFIX.101" ;;
        b) echo "$PREFIX.102" ;;
        l) echo "$PREFIX.103" ;;
        *) return 1 ;;
    esac
}

say() { echo "tornet: $*" >&2; }
skip() {
    say "skipped: $*"
    exit 77
}
fail() {
    say "FAILED: $*"
    exit 1
}

T0=${EPOCHREALTIME/./}
elapsed() { # seconds since start, one decimal
    local us=$((${EPOCHREALTIME/./} - ${1:-$T0}))
    printf '%d.%01d' $((us / 1000000)) $((us % 1000000 / 100000))
}

log_tail() { # LABEL DIR: the end of a tor's log, for a failure report
    local f
    for f in "$2/notice.log" "$2/stdout.log"; do
        if [ -s "$f" ]; then
            echo "----- $1: tail of $f" >&2
            tail -n 20 "$f" >&2
        fi
    done
}

pid_alive() { # not gone and not a zombie
    local st
    [ -r "/proc/$1/stat" ] || return 1
    st=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
    [ -n "$st" ] && [ "$st" != Z ]
}

# SIGTERM, then SIGKILL after 5 s: tor 0.4.9 now and then hangs on SIGTERM.
stop_pids() {
    local p left i
    [ $# -gt 0 ] || return 0
    kill -TERM "$@" 2>/dev/null || true
    for ((i = 0; i < 50; i++)); do
        left=()
        for p in "$@"; do pid_alive "$p" && left+=("$p"); done
        [ ${#left[@]} -eq 0 ] && return 0
        sleep 0.1
    done
    say "SIGKILL to ${left[*]} (no exit 5 s after SIGTERM)"
    kill -KILL "${left[@]}" 2>/dev/null || true
    for ((i = 0; i < 20; i++)); do
        left=()
        for p in "$@"; do pid_alive "$p" && left+=("$p"); done
        [ ${#left[@]} -eq 0 ] && return 0
        sleep 0.1
    done
}

stop_ns_pids() { # NS: every process in that namespace
    local pids
    mapfile -t pids < <(ip netns pids "$1" 2>/dev/null || true)
    stop_pids "${pids[@]}"
}

# Everything of an earlier run, even a killed one: processes in our namespaces (namespaces
# outlive them), tors known by pid files under STATE_DIR, the namespaces themselves.
teardown() {
    local state="${1:-}" ns pids=() p f all_ns
    command -v ip >/dev/null || return 0
    all_ns=$( (ip netns list 2>/dev/null || true) | awk '{print $1}' | grep '^qvn-' || true)
    for ns in $all_ns; do
        for p in $(ip netns pids "$ns" 2>/dev/null || true); do pids+=("$p"); done
    done
    if [ -n "$state" ] && [ -d "$state" ]; then
        while IFS= read -r f; do
            p=$(head -n1 "$f" 2>/dev/null || true)
            [[ $p =~ ^[0-9]+$ ]] || continue
            # Only a tor whose command line names this state directory.
            if pid_alive "$p" && [ "$(cat "/proc/$p/comm" 2>/dev/null)" = tor ] &&
                tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -qF "$state"; then
                pids+=("$p")
            fi
        done < <(find "$state" -maxdepth 3 -name pid -type f 2>/dev/null)
    fi
    if [ ${#pids[@]} -gt 0 ]; then
        mapfile -t pids < <(printf '%s\n' "${pids[@]}" | sort -un)
        stop_pids "${pids[@]}"
    fi
    for ns in $all_ns; do ip netns del "$ns" 2>/dev/null || true; done
    if [ -n "$state" ]; then rm -f "$state/obfs4-bridge.line" "$state/bridge-client-extra.torrc"; fi
    # Veths are made inside the namespaces, but clear any left in the root one.
    for f in $(ip -o link show 2>/dev/null | awk -F': ' '{print $2}' | cut -d@ -f1 | grep '^qvn-' || true); do
        ip link del "$f" 2>/dev/null || true
    done
}

# Namespace names are fixed, so there is one private network per machine: up waits while
# another live process (the caller of its up) owns it, and down leaves alone a network that
# a live process owns under another STATE_DIR.
owner_of_network() { # prints "PID STATE_DIR" of a live owner, or nothing
    local o_pid o_state
    [ -r "$OWNER_FILE" ] && read -r o_pid o_state <"$OWNER_FILE" || return 0
    if [[ $o_pid =~ ^[0-9]+$ ]] && pid_alive "$o_pid"; then echo "$o_pid $o_state"; fi
    return 0
}

claim_network() {
    local L o o_pid said=0 deadline=$((SECONDS + CLAIM_WAIT))
    while :; do
        exec {L}>"$LOCK_FILE"
        flock "$L"
        o=$(owner_of_network)
        o_pid=${o%% *}
        if [ -z "$o" ] || [ "$o_pid" = "$OWNER" ] || [ "${o#* }" = "$STATE" ]; then
            echo "$OWNER $STATE" >"$OWNER_FILE"
            exec {L}>&-
            return 0
        fi
        exec {L}>&-
        if [ $said = 0 ]; then
            say "the private network is in use by pid $o_pid ($(tr '\0' ' ' <"/proc/$o_pid/cmdline" 2>/dev/null | cut -c1-120)); waiting up to ${CLAIM_WAIT}s"
            said=1
        fi
        [ $SECONDS -lt $deadline ] ||
            fail "the private network is still in use by pid $o_pid (state ${o#* }); tornet.sh down ${o#* } frees it"
        sleep 1
    done
}

release_network() { # teardown, unless a live process owns the network under another STATE_DIR
    local o
    o=$(owner_of_network)
    if [ -n "$o" ] && [ "${o%% *}" != "$OWNER" ] && [ "${o#* }" != "$STATE" ]; then
        say "not stopping the private network of pid ${o%% *} (state ${o#* })"
        return 0
    fi
    teardown "$STATE"
    rm -f "$OWNER_FILE"
}

check_machine() {
    [ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces)"
    command -v ip >/dev/null || skip "no ip command (iproute2)"
    ip netns list >/dev/null 2>&1 || skip "ip netns not supported here"
    command -v tor >/dev/null || skip "tor is not installed"
    command -v tor-gencert >/dev/null || skip "tor-gencert is not installed"
    command -v setsid >/dev/null || skip "setsid is not installed"
}

# NAME: namespace qvn-NAME with loopback and a veth to the bridge.
add_peer_ns() {
    local name="$1" ns="qvn-$1" ip
    ip=$(peer_ip "$name") || fail "unknown peer name $name"
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    ip -n "$NET_NS" link add "qvn-$name-br" type veth peer name eth0 netns "$ns"
    ip -n "$NET_NS" link set "qvn-$name-br" master "$BRIDGE" up
    ip -n "$ns" addr add "$ip/24" dev eth0
    ip -n "$ns" link set eth0 up
}

make_bridge() {
    local err i
    if ! err=$(ip netns add "$NET_NS" 2>&1); then
        skip "network namespaces not permitted: ${err//$'\n'/ }"
    fi
    ip -n "$NET_NS" link set lo up
    if ! err=$(ip -n "$NET_NS" link add "$BRIDGE" type bridge 2>&1); then
        skip "cannot make a bridge: ${err//$'\n'/ }"
    fi
    ip -n "$NET_NS" link set "$BRIDGE" up
    for i in "${AUTHS[@]}"; do ip -n "$NET_NS" addr add "$(auth_ip "$i")/24" dev "$BRIDGE"; done
    for i in "${RELAYS[@]}"; do ip -n "$NET_NS" addr add "$(relay_ip "$i")/24" dev "$BRIDGE"; done
}

# 5 nodes are too few for guard and vanguard logic. With vanguards-lite a relay picks its
# layer-2 nodes from the first, partial consensus and its circuits fail for good ("Failed
# to find node for hop #2"). With entry guards a fresh client now and then builds
# G-X-G paths (its guard also as last hop) that X refuses ("extend back to the previous
# hop"), over and over for ~20 s. Without either, each hop is a fresh random node.
small_net_paths="VanguardsLiteEnabled 0
UseEntryGuards 0"

common_torrc() { # DIR
    cat <<EOF
TestingTorNetwork 1
UseDefaultFallbackDirs 0
DataDirectory $1
PidFile $1/pid
Log notice file $1/notice.log
SafeLogging 0
$([ "${QVN_TORNET_DEBUG:-}" = 1 ] && echo "Log info file $1/info.log")
ShutdownWaitLength 0
PathsNeededToBuildCircuits 0.25
$small_net_paths
EOF
}

node_torrc() { # DIR NICK IP
    common_torrc "$1"
    cat <<EOF
Nickname $2
Address $3
ORPort $3:$ORPORT
SocksPort 0
ExitRelay 0
ExitPolicy reject *:*
AssumeReachable 1
ContactInfo qvn-tornet
# Take each new consensus at once, not at a random later point of its period.
FetchDirInfoEarly 1
FetchDirInfoExtraEarly 1
EOF
}

auth_extra_torrc() { # IP
    cat <<EOF
DirPort $1:$DIRPORT
AuthoritativeDirectory 1
V3AuthoritativeDirectory 1
TestingV3AuthInitialVotingInterval 5
TestingV3AuthInitialVoteDelay 2
TestingV3AuthInitialDistDelay 2
V3AuthVotingInterval 10
V3AuthVoteDelay 2
V3AuthDistDelay 2
TestingDirAuthVoteGuard *
TestingDirAuthVoteHSDir *
EOF
}

# NS DIR; detached, so it outlives this script and is nobody's zombie. It keeps none of our
# other descriptors: a tor left over by a killed run must not hold the caller's lock file
# (flock LOCK CMD passes its descriptor on) and so block every later run.
start_tor() {
    (
        for fd in "/proc/$BASHPID/fd"/*; do
            fd=${fd##*/}
            if [ "$fd" -gt 2 ]; then eval "exec $fd>&-"; fi
        done
        exec ip netns exec "$1" setsid -f tor --defaults-torrc /dev/null -f "$2/torrc" \
            </dev/null >>"$2/stdout.log" 2>&1
    )
}

node_pid() { # DIR
    local p
    p=$(head -n1 "$1/pid" 2>/dev/null || true)
    [[ $p =~ ^[0-9]+$ ]] && echo "$p"
}

# Fails with the log when a tor has exited, or has not written its pid file within 10 s.
check_alive() { # LABEL DIR START_US
    local p
    p=$(node_pid "$2") || true
    if [ -n "$p" ]; then
        pid_alive "$p" && return 0
        log_tail "$1" "$2"
        fail "tor $1 exited"
    fi
    if [ $((${EPOCHREALTIME/./} - $3)) -gt 10000000 ]; then
        log_tail "$1" "$2"
        fail "tor $1 did not start"
    fi
}

# 0 when the consensus file lists N relays, every one Running.
consensus_complete() { # FILE N
    [ -s "$1" ] || return 1
    awk -v want="$2" '
        /^r / { n++ }
        /^s / { if ($0 ~ / Running( |$)/) run++ }
        END { exit !(n == want && run == want) }' "$1"
}

dircache_ready() { # DIR N: a complete consensus and N microdescriptors
    consensus_complete "$1/cached-microdesc-consensus" "$2" || return 1
    [ "$(cat "$1/cached-microdescs" "$1/cached-microdescs.new" 2>/dev/null | grep -c '^onion-key')" -ge "$2" ]
}

# Runs inside a peer namespace: control-port session with cookie authentication.
# _ctl COOKIE CMD...: prints the reply lines of each command.
ctl_open() { # COOKIE; sets CTL
    local hex line
    { exec {CTL}<>/dev/tcp/127.0.0.1/9151; } 2>/dev/null || return 1
    [ -r "$1" ] || return 1
    hex=$(od -An -v -tx1 "$1" | tr -d ' \n')
    printf 'AUTHENTICATE %s\r\n' "$hex" >&"$CTL"
    IFS= read -r -t 5 line <&"$CTL" || return 1
    [[ $line == 250* ]] || {
        echo "${line%$'\r'}" >&2
        return 1
    }
}

ctl_reply() { # prints one reply's lines, events (650) skipped; status 1 unless 2xx
    local line
    while IFS= read -r -t 10 line <&"$CTL"; do
        line=${line%$'\r'}
        [[ $line == 650* ]] && continue
        echo "$line"
        if [[ $line =~ ^([0-9]{3})\  ]]; then
            if [[ $line == 2* ]]; then return 0; else return 1; fi
        fi
    done
    return 1
}

cmd_ctl() {
    local cookie="$1" c
    shift
    ctl_open "$cookie" || return 1
    for c in "$@"; do
        printf '%s\r\n' "$c" >&"$CTL"
        ctl_reply || return 1
    done
    printf 'QUIT\r\n' >&"$CTL"
}

bootstrap_percent() { # NAME: progress of peer NAME, or nothing
    local out
    out=$(timeout 5 ip netns exec "qvn-$1" bash "$SELF" _ctl "$STATE/$1/control_auth_cookie" \
        "GETINFO status/bootstrap-phase" 2>/dev/null) || true
    [[ $out =~ PROGRESS=([0-9]+) ]] && echo "${BASH_REMATCH[1]}"
    return 0
}

# Runs inside peer a: publish an onion service and keep its control connection open (the
# service ends with it). Writes ID_FILE with the service id once tor accepted it, and
# ID_FILE.uploaded once the descriptor is on an HSDir.
cmd_onion() { # COOKIE ID_FILE
    local id_file="$2" line id=""
    ctl_open "$1" || {
        echo "control connection failed" >&2
        exit 1
    }
    printf 'SETEVENTS HS_DESC\r\n' >&"$CTL"
    ctl_reply >/dev/null || exit 1
    printf 'ADD_ONION NEW:BEST Port=8000,8000\r\n' >&"$CTL"
    while IFS= read -r line <&"$CTL"; do
        line=${line%$'\r'}
        case "$line" in
            250-ServiceID=*)
                id=${line#250-ServiceID=}
                echo "$id" >"$id_file.tmp"
                mv "$id_file.tmp" "$id_file"
                ;;
            "650 HS_DESC UPLOADED $id "* | "650 HS_DESC UPLOADED $id")
                [ -n "$id" ] && [ ! -e "$id_file.uploaded" ] && echo "$line" >"$id_file.uploaded"
                ;;
            [45][0-9][0-9]*)
                echo "ADD_ONION: $line" >&2
                exit 1
                ;;
        esac
    done
}

# Runs inside peer b: SOCKS5 CONNECT (domain name) through 127.0.0.1:9150, send LINE, print
# the line that comes back. Exit 3 with the reply code when the proxy refuses.
cmd_socks() { # HOST PORT LINE
    local host="$1" port="$2" msg="$3" S r line
    exec {S}<>/dev/tcp/127.0.0.1/9150
    printf '\x05\x01\x00' >&"$S"
    r=$(dd bs=1 count=2 <&"$S" 2>/dev/null | od -An -tx1 | tr -d ' \n')
    [ "$r" = 0500 ] || {
        echo "SOCKS greeting answered $r" >&2
        exit 2
    }
    # shellcheck disable=SC2059
    printf "\\x05\\x01\\x00\\x03\\x$(printf %02x ${#host})%s\\x$(printf %02x $((port >> 8)))\\x$(printf %02x $((port & 255)))" \
        "$host" >&"$S"
    r=$(dd bs=1 count=10 <&"$S" 2>/dev/null | od -An -tx1 | tr -d ' \n')
    if [ "${r:0:4}" != 0500 ]; then
        echo "SOCKS reply ${r:2:2}" >&2
        exit 3
    fi
    printf '%s\n' "$msg" >&"$S"
    IFS= read -r -t 20 line <&"$S" || {
        echo "no line came back" >&2
        exit 4
    }
    echo "$line"
}

# Authority keys take 2-3 s each (RSA 3072): made in parallel, and kept under
# STATE_DIR/authkeys for the next up while the certificate has a week left.
make_auth_keys() {
    local i k pids=() exp
    for i in "${AUTHS[@]}"; do
        k="$STATE/authkeys/auth$i"
        if [ -s "$k/authority_certificate" ] && [ -s "$k/authority_signing_key" ] &&
            grep -q "^dir-address $(auth_ip "$i"):$DIRPORT\$" "$k/authority_certificate"; then
            exp=$(awk '/^dir-key-expires /{print $2" "$3}' "$k/authority_certificate")
            if [ -n "$exp" ] && [ "$(date -u -d "$exp" +%s 2>/dev/null || echo 0)" -gt $(($(date +%s) + 7 * 86400)) ]; then
                continue
            fi
        fi
        rm -rf "$k"
        mkdir -p -m 700 "$k"
        (cd "$k" && echo "" | tor-gencert --create-identity-key --passphrase-fd 0 -m 12 \
            -a "$(auth_ip "$i"):$DIRPORT" -i authority_identity_key -s authority_signing_key \
            -c authority_certificate >gencert.log 2>&1) &
        pids+=($!)
    done
    for i in "${pids[@]}"; do wait "$i" || fail "tor-gencert failed: $(cat "$STATE"/authkeys/*/gencert.log)"; done
}

cmd_up() {
    local i d ip t_start v3 fp extra peer deadline pct started_peers
    local -A t_done=() last=()
    check_machine
    mkdir -p "$STATE"
    STATE=$(cd "$STATE" && pwd)
    # A failed up leaves nothing behind.
    trap 'rc=$?; if [ $rc -ne 0 ]; then release_network; fi; exit $rc' EXIT
    trap 'exit 130' INT TERM
    claim_network
    teardown "$STATE"
    rm -rf "$STATE/net" "$STATE/a" "$STATE/b" "$STATE/l" "$STATE/client-extra.torrc" \
        "$STATE/obfs4-bridge.line" "$STATE/bridge-client-extra.torrc"
    deadline=$((${EPOCHREALTIME/./} + UP_TIMEOUT * 1000000))

    make_bridge
    add_peer_ns a
    add_peer_ns b

    # Authority keys, identities and DirAuthority lines.
    make_auth_keys
    extra="$STATE/client-extra.torrc.tmp"
    : >"$extra"
    for i in "${AUTHS[@]}"; do
        d="$STATE/net/auth$i"
        ip=$(auth_ip "$i")
        mkdir -p -m 700 "$d/keys"
        cp "$STATE/authkeys/auth$i"/authority_{identity_key,signing_key,certificate} "$d/keys/"
        v3=$(awk '/^fingerprint /{print $2}' "$d/keys/authority_certificate")
        {
            node_torrc "$d" "qvnauth$i" "$ip"
            echo "DirAuthority qvnfp orport=$ORPORT no-v2 v3ident=$v3 $ip:$DIRPORT 0000000000000000000000000000000000000000"
        } >"$d/torrc"
        ip netns exec "$NET_NS" tor --defaults-torrc /dev/null -f "$d/torrc" --list-fingerprint \
            >"$d/stdout.log" 2>&1 || {
            log_tail "auth$i" "$d"
            fail "tor --list-fingerprint failed for auth$i"
        }
        fp=$(awk '{print $2}' "$d/fingerprint")
        echo "DirAuthority qvnauth$i orport=$ORPORT no-v2 v3ident=$v3 $ip:$DIRPORT $fp" >>"$extra"
    done
    cat >>"$extra" <<EOF
TestingTorNetwork 1
UseDefaultFallbackDirs 0
PathsNeededToBuildCircuits 0.25
$small_net_paths
EOF
    mv "$extra" "$STATE/client-extra.torrc"

    for i in "${AUTHS[@]}"; do
        d="$STATE/net/auth$i"
        ip=$(auth_ip "$i")
        {
            node_torrc "$d" "qvnauth$i" "$ip"
            auth_extra_torrc "$ip"
            grep '^DirAuthority' "$STATE/client-extra.torrc"
        } >"$d/torrc"
        : >"$d/stdout.log"
    done
    for i in "${RELAYS[@]}"; do
        d="$STATE/net/relay$i"
        mkdir -p -m 700 "$d"
        {
            node_torrc "$d" "qvnrelay$i" "$(relay_ip "$i")"
            grep '^DirAuthority' "$STATE/client-extra.torrc"
        } >"$d/torrc"
    done
    for peer in a b; do
        d="$STATE/$peer"
        mkdir -p -m 700 "$d"
        {
            common_torrc "$d"
            cat <<EOF
SocksPort 127.0.0.1:9150
ControlPort 127.0.0.1:9151
CookieAuthentication 1
EOF
            if [ "${QVN_TORNET_DEBUG:-}" = peers ]; then echo "Log info file $d/info.log"; fi
            grep '^DirAuthority' "$STATE/client-extra.torrc"
        } >"$d/torrc"
    done

    t_start=${EPOCHREALTIME/./}
    for i in "${AUTHS[@]}"; do start_tor "$NET_NS" "$STATE/net/auth$i"; done
    for i in "${RELAYS[@]}"; do start_tor "$NET_NS" "$STATE/net/relay$i"; done

    # Peers only on a complete consensus: on a partial one they stall for tens of seconds.
    local want=$((${#AUTHS[@]} + ${#RELAYS[@]}))
    until consensus_complete "$STATE/net/auth1/cached-consensus" "$want"; do
        for i in "${AUTHS[@]}"; do check_alive "auth$i" "$STATE/net/auth$i" "$t_start"; done
        for i in "${RELAYS[@]}"; do check_alive "relay$i" "$STATE/net/relay$i" "$t_start"; done
        if [ "${EPOCHREALTIME/./}" -gt "$deadline" ]; then
            log_tail auth1 "$STATE/net/auth1"
            [ -s "$STATE/net/auth1/cached-consensus" ] &&
                grep -E '^(r|s) ' "$STATE/net/auth1/cached-consensus" >&2
            fail "no consensus listing all $want nodes Running within ${UP_TIMEOUT}s"
        fi
        sleep 0.25
    done
    # Relays are the clients' directory caches: a peer that asks one for microdescriptors
    # it has not fetched yet retries only 10 s later. And a peer whose first circuits go
    # through a relay that cannot build circuits itself yet stalls at 95% for ~20 s.
    for i in "${RELAYS[@]}"; do
        until dircache_ready "$STATE/net/relay$i" "$want" &&
            grep -q 'Bootstrapped 100%' "$STATE/net/relay$i/notice.log"; do
            check_alive "relay$i" "$STATE/net/relay$i" "$t_start"
            if [ "${EPOCHREALTIME/./}" -gt "$deadline" ]; then
                log_tail "relay$i" "$STATE/net/relay$i"
                fail "relay$i has no complete directory within ${UP_TIMEOUT}s"
            fi
            sleep 0.25
        done
    done
    say "network up: consensus lists $want nodes Running after $(elapsed "$t_start") s"

    t_start=${EPOCHREALTIME/./}
    for peer in a b; do start_tor "qvn-$peer" "$STATE/$peer"; done
    started_peers=2
    while [ ${#t_done[@]} -lt $started_peers ]; do
        for peer in a b; do
            [ -n "${t_done[$peer]:-}" ] && continue
            check_alive "peer $peer" "$STATE/$peer" "$t_start"
            pct=$(bootstrap_percent "$peer")
            if [ -n "$pct" ] && [ "$pct" != "${last[$peer]:-}" ]; then
                last[$peer]=$pct
            fi
            if [ "$pct" = 100 ]; then
                t_done[$peer]=1
                say "peer $peer bootstrapped 100% after $(elapsed "$t_start") s"
            fi
        done
        [ ${#t_done[@]} -lt $started_peers ] || break
        if [ "${EPOCHREALTIME/./}" -gt "$deadline" ]; then
            for peer in a b; do
                [ -n "${t_done[$peer]:-}" ] || log_tail "peer $peer (at ${last[$peer]:-0}%)" "$STATE/$peer"
            done
            fail "peers not bootstrapped within ${UP_TIMEOUT}s"
        fi
        sleep 0.25
    done
    say "up in $(elapsed) s; state in $STATE"
    trap - EXIT INT TERM
}

cmd_down() {
    command -v ip >/dev/null || return 0
    [ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces)"
    if [ -n "$STATE" ] && [ -d "$STATE" ]; then STATE=$(cd "$STATE" && pwd); fi
    release_network
}

# A peer's tor that went away (a crash, a cut) comes back as it was: same data directory, same
# torrc, so the same cookie path and ports.
cmd_restart_peer() { # PEER
    local peer="$1" d p t0 pct
    check_machine
    STATE=$(cd "$STATE" && pwd)
    d="$STATE/$peer"
    [ -s "$d/torrc" ] || fail "no $d/torrc (run tornet.sh up first)"
    ip netns list | awk '{print $1}' | grep -qx "qvn-$peer" || fail "no namespace qvn-$peer (run tornet.sh up first)"
    p=$(node_pid "$d") || true
    if [ -n "$p" ] && pid_alive "$p" && [ "$(cat "/proc/$p/comm" 2>/dev/null)" = tor ]; then
        stop_pids "$p"
    fi
    rm -f "$d/pid" # a killed tor leaves its pid file; check_alive waits for the new one
    t0=${EPOCHREALTIME/./}
    start_tor "qvn-$peer" "$d"
    until [ "$(bootstrap_percent "$peer")" = 100 ]; do
        check_alive "peer $peer" "$d" "$t0"
        if [ $((${EPOCHREALTIME/./} - t0)) -gt $((UP_TIMEOUT * 1000000)) ]; then
            log_tail "peer $peer" "$d"
            fail "peer $peer not bootstrapped within ${UP_TIMEOUT}s of its restart"
        fi
        sleep 0.25
    done
    say "peer $peer restarted, bootstrapped 100% after $(elapsed "$t0") s"
}

network_is_up() { # fails unless up has run under STATE and its namespace is there
    [ -s "$STATE/client-extra.torrc" ] || fail "no $STATE/client-extra.torrc (run tornet.sh up first)"
    ip netns list | awk '{print $1}' | grep -qx "$NET_NS" || fail "no namespace $NET_NS (run tornet.sh up first)"
}

# A bridge relay with obfs4proxy as its server transport. It publishes no descriptor, so it
# is in no consensus: a client learns of it only from its bridge line, and reaches the
# network only through it.
cmd_bridge() {
    local d p t0 want line fp cert
    check_machine
    command -v obfs4proxy >/dev/null || skip "obfs4proxy is not installed (bash scripts/install-deps.sh)"
    STATE=$(cd "$STATE" && pwd)
    network_is_up
    d="$STATE/net/bridge"
    p=$(node_pid "$d") || true
    if [ -n "$p" ] && pid_alive "$p" && [ "$(cat "/proc/$p/comm" 2>/dev/null)" = tor ]; then
        stop_pids "$p" # its obfs4proxy ends with it
    fi
    rm -rf "$d" "$STATE/obfs4-bridge.line" "$STATE/bridge-client-extra.torrc"
    ip -n "$NET_NS" -o addr show dev "$BRIDGE" | grep -qF " $BRIDGE_IP/" ||
        ip -n "$NET_NS" addr add "$BRIDGE_IP/24" dev "$BRIDGE"
    mkdir -p -m 700 "$d"
    {
        node_torrc "$d" qvnbridge "$BRIDGE_IP"
        cat <<EOF
BridgeRelay 1
PublishServerDescriptor 0
BridgeDistribution none
ServerTransportPlugin obfs4 exec /usr/bin/obfs4proxy
ServerTransportListenAddr obfs4 $BRIDGE_IP:$OBFS4_PORT
ExtORPort auto
EOF
        grep '^DirAuthority' "$STATE/client-extra.torrc"
    } >"$d/torrc"
    t0=${EPOCHREALTIME/./}
    start_tor "$NET_NS" "$d"
    # Ready for clients: obfs4proxy has written the line, and the bridge has what a client
    # asks its directory guard for (the consensus and every microdescriptor).
    want=$((${#AUTHS[@]} + ${#RELAYS[@]}))
    until [ -s "$d/fingerprint" ] && grep -q '^Bridge obfs4 .* cert=' "$d/pt_state/obfs4_bridgeline.txt" 2>/dev/null &&
        grep -q 'Bootstrapped 100%' "$d/notice.log" && dircache_ready "$d" "$want"; do
        check_alive bridge "$d" "$t0"
        if [ $((${EPOCHREALTIME/./} - t0)) -gt $((UP_TIMEOUT * 1000000)) ]; then
            log_tail bridge "$d"
            fail "obfs4 bridge not ready within ${UP_TIMEOUT}s"
        fi
        sleep 0.25
    done
    fp=$(awk '{print $2}' "$d/fingerprint")
    cert=$(grep -o ' cert=[^ ]* iat-mode=[0-9]' "$d/pt_state/obfs4_bridgeline.txt" | head -n1)
    line="obfs4 $BRIDGE_IP:$OBFS4_PORT $fp$cert"
    echo "$line" >"$STATE/obfs4-bridge.line.tmp"
    mv "$STATE/obfs4-bridge.line.tmp" "$STATE/obfs4-bridge.line"
    sed 's/^UseEntryGuards 0$/UseEntryGuards 1/' "$STATE/client-extra.torrc" >"$STATE/bridge-client-extra.torrc"
    say "obfs4 bridge ready after $(elapsed "$t0") s: $line"
}

# Every connection that leaves qvn-l goes to the bridge's obfs4 port, and every built
# circuit of the tor in it (control port 9151, cookie COOKIE) starts at the bridge.
cmd_only_bridge() { # COOKIE
    local cookie="$1" fp remotes circuits bad
    fp=$(awk '{print $2}' "$STATE/net/bridge/fingerprint" 2>/dev/null) || fail "no bridge runs (tornet.sh bridge first)"
    remotes=$(ip netns exec qvn-l ss -Htn state established | awk '{print $4}' | grep -v '^127\.' | sort -u || true)
    if [ "$remotes" != "$BRIDGE_IP:$OBFS4_PORT" ]; then
        say "connections out of qvn-l: ${remotes:-none}"
        return 1
    fi
    circuits=$(timeout 5 ip netns exec qvn-l bash "$SELF" _ctl "$cookie" "GETINFO circuit-status" |
        grep -E '^[0-9]+ BUILT ' || true)
    bad=$(echo "$circuits" | awk -v fp="\$$fp" '{ split($3, hops, ","); split(hops[1], first, "~"); if (first[1] != fp) print }')
    if [ -z "$circuits" ] || [ -n "$bad" ]; then
        say "built circuits: ${circuits:-none}"
        return 1
    fi
    say "$(echo "$circuits" | wc -l) built circuit(s), each from the bridge; no connection out of qvn-l but to $BRIDGE_IP:$OBFS4_PORT"
}

# A plain tor in qvn-l that is told of the network only the authorities and the bridge line.
cmd_bridgetest() {
    local d t0 pct=""
    command -v socat >/dev/null || skip "socat is not installed (bash scripts/install-deps.sh)"
    # shared_network.sh leaves the reason here when this machine cannot run the network.
    if [ -e "$STATE/unavailable" ]; then skip "$(cat "$STATE/unavailable")"; fi
    check_machine
    STATE=$(cd "$STATE" && pwd)
    network_is_up
    if ! { [ -s "$STATE/obfs4-bridge.line" ] && pid_alive "$(node_pid "$STATE/net/bridge" || echo 0)"; }; then
        cmd_bridge
    fi
    bash "$SELF" addns l
    d="$STATE/l"
    rm -rf "$d"
    mkdir -p -m 700 "$d"
    {
        cat <<EOF
DataDirectory $d
PidFile $d/pid
Log notice file $d/notice.log
SafeLogging 0
ShutdownWaitLength 0
SocksPort 127.0.0.1:9150
ControlPort 127.0.0.1:9151
CookieAuthentication 1
UseBridges 1
ClientTransportPlugin obfs4 exec /usr/bin/obfs4proxy
Bridge $(cat "$STATE/obfs4-bridge.line")
EOF
        cat "$STATE/bridge-client-extra.torrc"
    } >"$d/torrc"
    # The tor, the echo server and the onion service's control connection.
    trap 'stop_ns_pids qvn-l' EXIT
    t0=${EPOCHREALTIME/./}
    start_tor qvn-l "$d"
    until [ "$pct" = 100 ]; do
        check_alive "client in l" "$d" "$t0"
        if [ $((${EPOCHREALTIME/./} - t0)) -gt $((UP_TIMEOUT * 1000000)) ]; then
            log_tail "client in l (at ${pct:-0}%)" "$d"
            fail "the client of the bridge did not bootstrap within ${UP_TIMEOUT}s"
        fi
        sleep 0.25
        pct=$(bootstrap_percent l)
    done
    say "client in qvn-l bootstrapped 100% through the bridge after $(elapsed "$t0") s"
    grep -q "new bridge descriptor 'qvnbridge'" "$d/notice.log" ||
        fail "the client's log names no bridge descriptor of qvnbridge"
    onion_roundtrip l b
    cmd_only_bridge "$d/control_auth_cookie" || {
        log_tail "client in l" "$d"
        fail "the client reaches the network by another way than the bridge"
    }
    say "bridgetest passed"
}

# An onion service in namespace SERVICE (its tor on 9151), reached from CLIENT through its
# SOCKS port: a line goes there and back.
onion_roundtrip() { # SERVICE CLIENT
    local svc="$1" cli="$2" id t0 msg rc attempt reply
    # An echo server where the onion service leads, in peer SERVICE.
    ip netns exec "qvn-$svc" setsid -f socat TCP-LISTEN:8000,bind=127.0.0.1,reuseaddr,fork PIPE \
        </dev/null >"$STATE/$svc/echo.log" 2>&1

    t0=${EPOCHREALTIME/./}
    rm -f "$STATE/$svc/onion-id" "$STATE/$svc/onion-id.uploaded"
    ip netns exec "qvn-$svc" setsid -f bash "$SELF" _onion "$STATE/$svc/control_auth_cookie" \
        "$STATE/$svc/onion-id" </dev/null >"$STATE/$svc/onion.log" 2>&1
    until [ -s "$STATE/$svc/onion-id.uploaded" ]; do
        if [ $((${EPOCHREALTIME/./} - t0)) -gt 60000000 ]; then
            cat "$STATE/$svc/onion.log" >&2 || true
            log_tail "peer $svc" "$STATE/$svc"
            fail "onion service descriptor not uploaded within 60 s"
        fi
        sleep 0.05
    done
    id=$(cat "$STATE/$svc/onion-id")
    say "onion service $id.onion published (HS_DESC UPLOADED) after $(elapsed "$t0") s"

    msg="qvn-hello-$RANDOM$RANDOM"
    t0=${EPOCHREALTIME/./}
    for attempt in 1 2 3 4 5; do
        rc=0
        reply=$(timeout 60 ip netns exec "qvn-$cli" bash "$SELF" _socks "$id.onion" 8000 "$msg" 2>"$STATE/$cli/socks.err") || rc=$?
        [ $rc -eq 0 ] && break
        say "connect attempt $attempt: $(cat "$STATE/$cli/socks.err") (status $rc)"
        sleep 1
    done
    if [ $rc -ne 0 ]; then
        log_tail "peer $cli" "$STATE/$cli"
        fail "no connection from peer $cli to $id.onion:8000"
    fi
    [ "$reply" = "$msg" ] || fail "sent '$msg' through the onion service, got back '$reply'"
    say "peer $cli reached $id.onion:8000 through SOCKS5 and got its line back after $(elapsed "$t0") s (attempt $attempt)"
}

cmd_selftest() {
    command -v socat >/dev/null || skip "socat is not installed (bash scripts/install-deps.sh)"
    OWNER=$$
    cmd_up
    trap 'rc=$?; release_network; exit $rc' EXIT
    trap 'exit 130' INT TERM

    onion_roundtrip a b
    say "selftest passed in $(elapsed) s"
}

cmd="${1:-}"
[ $# -gt 0 ] && shift
case "$cmd" in
    up | down | selftest | bridge | bridgetest)
        [ $# -eq 1 ] || {
            echo "usage: tornet.sh $cmd STATE_DIR" >&2
            exit 2
        }
        STATE="$1"
        "cmd_$cmd"
        ;;
    exec)
        if ! { [ $# -ge 2 ] && peer_ip "$1" >/dev/null; }; then
            echo "usage: tornet.sh exec a|b|l CMD..." >&2
            exit 2
        fi
        ip netns list | awk '{print $1}' | grep -qx "qvn-$1" || fail "no namespace qvn-$1 (run tornet.sh up first)"
        ns="qvn-$1"
        shift
        exec ip netns exec "$ns" "$@"
        ;;
    addns)
        if ! { [ $# -eq 1 ] && peer_ip "$1" >/dev/null; }; then
            echo "usage: tornet.sh addns l" >&2
            exit 2
        fi
        [ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces)"
        ip netns list | awk '{print $1}' | grep -qx "$NET_NS" || fail "no namespace $NET_NS (run tornet.sh up first)"
        if ip netns list | awk '{print $1}' | grep -qx "qvn-$1"; then
            for p in $(ip netns pids "qvn-$1"); do stop_pids "$p"; done
            ip netns del "qvn-$1"
        fi
        add_peer_ns "$1"
        ;;
    only-bridge)
        [ $# -eq 2 ] || {
            echo "usage: tornet.sh only-bridge STATE_DIR COOKIE" >&2
            exit 2
        }
        STATE="$1"
        cmd_only_bridge "$2"
        ;;
    restart-peer)
        if ! { [ $# -eq 2 ] && [[ $1 == [ab] ]]; }; then
            echo "usage: tornet.sh restart-peer a|b STATE_DIR" >&2
            exit 2
        fi
        STATE="$2"
        cmd_restart_peer "$1"
        ;;
    _ctl) cmd_ctl "$@" ;;
    _onion) cmd_onion "$@" ;;
    _socks) cmd_socks "$@" ;;
    *)
        sed -n '2,/^set -euo/p' "$SELF" | sed '$d; s/^# \{0,1\}//' >&2
        exit 2
        ;;
esac
