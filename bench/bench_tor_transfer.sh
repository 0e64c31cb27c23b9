#!/usr/bin/env bash
# File transfer over the private Tor network (tests/tornet), three ways, in rounds:
#
#   Quorvane    two real windows, one per peer namespace: a dials b's onion service,
#               keys are exchanged, a sends the file; timed from the Send click to b's
#               "File Received" box. In the same session: chat latency idle and during
#               the file, both cancels, each window's longest stall, the chunks' gaps
#               (see bench_tor_transfer.cpp)
#   raw         one plain TCP stream from a's SOCKS port to an onion service of b's tor
#               with a sink behind it; timed from the first byte sent to the last received
#   onionshare  onionshare-cli serving the file through b's tor, fetched by curl through
#               a's SOCKS port; curl's time for the download (the circuit is warmed first)
#
# Every received file is checked against the source's SHA-256. Prints each round, the
# medians and the ratios, then every other figure by round; asserts nothing about speed. Needs root (network namespaces);
# installs onionshare-cli with apt-get when it is missing. The network is always taken
# down at the end. Traffic never leaves this machine.
#
#   bench_tor_transfer.sh BENCH_BINARY [WORK_DIR]
#
# BENCH_BINARY is build/bench/quorvane_bench_tor_transfer. QVN_BENCH_ROUNDS (default 3)
# and QVN_BENCH_MIB (file size in MiB, default 50) change the run. QUORVANE_BENCH_SHORT=1
# (CI) makes it one round of 2 MiB (8 MiB for the cancels), Quorvane and raw only.
# QVN_BENCH_LOWATS="16384 65536 ..." sends the file again in each Quorvane round with each
# TCP_NOTSENT_LOWAT (0: none), QVN_BENCH_LINK="..." with each bound on the bytes written
# and not yet read by the local tor (0: none). QVN_TORNET_STATE=DIR uses the private Tor network that the
# caller brought up with that state folder, and leaves it up.
set -uo pipefail
export LC_ALL=C
here="$(cd "$(dirname "$0")" && pwd)"
tornet="$here/../tests/tornet/tornet.sh"
[ $# -ge 1 ] || {
    sed -n '2,/^set -uo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
    exit 2
}
bin="$(realpath "$1")"
work="$(realpath -m "${2:-/tmp/quorvane-bench-tor}")"
short=0
[ "${QUORVANE_BENCH_SHORT:-0}" != 0 ] && short=1
if [ $short = 1 ]; then
    rounds=${QVN_BENCH_ROUNDS:-1}
    mib=${QVN_BENCH_MIB:-2}
else
    rounds=${QVN_BENCH_ROUNDS:-3}
    mib=${QVN_BENCH_MIB:-50}
fi
state="${QVN_TORNET_STATE:-$work/tornet}"
own_network=1
[ -n "${QVN_TORNET_STATE:-}" ] && own_network=0
payload="$work/payload.bin"
cancel_payload="$work/cancel.bin"
bytes=$((mib * 1048576))

say() { echo "bench: $*" >&2; }
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

[ -x "$bin" ] || {
    say "no benchmark binary at $bin"
    exit 2
}
[ "$(id -u)" -eq 0 ] || {
    say "needs root (network namespaces)"
    exit 77
}

# The tornet state is kept: its authority keys are reused by the next run.
mkdir -p "$work"
rm -rf "$work"/round* "$payload" "$cancel_payload" "$work/figures"

# Installing onionshare-cli pulls in tor, whose package would start a public tor where
# none is installed yet; tornet.sh needs tor anyway, so only add onionshare-cli beside it.
have_onionshare=1
if [ $short = 1 ]; then
    have_onionshare=0 # not this program: left out of the short run
elif ! command -v onionshare-cli >/dev/null; then
    if command -v tor >/dev/null; then
        say "installing onionshare-cli"
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
            onionshare-cli >"$work/apt.log" 2>&1 || true
    fi
    command -v onionshare-cli >/dev/null || {
        have_onionshare=0
        say "onionshare-cli is not installed (see $work/apt.log); its column stays empty"
    }
fi

started=()
stop_started() { # every process this script started and that still runs
    local p
    for p in "${started[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    for p in "${started[@]}"; do
        for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$p" 2>/dev/null || true
    done
    started=()
}
if [ $own_network = 1 ]; then
    trap 'stop_started; bash "$tornet" down "$state" >/dev/null 2>&1 || true' EXIT
else
    trap 'stop_started' EXIT
fi
trap 'exit 130' INT TERM

head -c "$bytes" /dev/urandom >"$payload"
# The cancels need a file still in flight well after its first part has arrived.
if [ "$mib" -ge 8 ]; then
    ln -s "$payload" "$cancel_payload"
else
    head -c $((8 * 1048576)) /dev/urandom >"$cancel_payload"
fi
want_sha=$(sha256sum "$payload" | cut -c1-64)
say "payload: $mib MiB of random bytes, sha256 $want_sha"

if [ $own_network = 1 ]; then
    bash "$tornet" up "$state"
    rc=$?
    [ $rc -eq 0 ] || {
        say "the private Tor network did not come up (status $rc)"
        exit "$rc"
    }
fi

# In a peer namespace, detached from this shell's stdin, with a time limit.
in_ns() { # NS LOG CMD...
    local ns="$1" log="$2"
    shift 2
    timeout 900 bash "$tornet" exec "$ns" "$@" >"$log" 2>&1 </dev/null &
    started+=($!)
}

wait_started() { # status 1 unless every started process succeeded
    local p rc=0
    for p in "${started[@]}"; do wait "$p" || rc=1; done
    started=()
    return $rc
}

# Sets secs (and gap) from a receiver's lines once the file it saved matched the source.
checked_result() { # LOG
    local s got saved sha
    read -r s got < <(awk '/^RESULT /{print $2, $3}' "$1")
    saved=$(sed -n 's/^SAVED //p' "$1")
    gap=$(sed -n 's/^LONGEST_GAP //p' "$1")
    [ -n "${s:-}" ] && [ -f "$saved" ] || return 1
    sha=$(sha256sum "$saved" | cut -c1-64)
    rm -f "$saved"
    if [ "$sha" != "$want_sha" ] || [ "$got" != "$bytes" ]; then
        say "received $got bytes with sha256 $sha, not the source's"
        return 1
    fi
    secs=$s
}

run_quorvane() { # DIR
    local dir="$1" rc=0
    mkdir -p "$dir"
    in_ns b "$dir/receive.log" "$bin" window-receive "$dir" "$bytes"
    in_ns a "$dir/send.log" "$bin" window-send "$dir" "$payload" "$cancel_payload"
    wait_started || rc=1
    [ $rc -eq 0 ] && checked_result "$dir/receive.log" && return 0
    tail -n 15 "$dir/send.log" "$dir/receive.log" >&2
    return 1
}

run_raw() { # DIR
    local dir="$1" rc=0
    mkdir -p "$dir"
    in_ns b "$dir/sink.log" "$bin" raw-sink "$dir" "$bytes"
    in_ns a "$dir/source.log" "$bin" raw-source "$dir" "$payload"
    wait_started || rc=1
    [ $rc -eq 0 ] && checked_result "$dir/sink.log" && return 0
    tail -n 15 "$dir/source.log" "$dir/sink.log" >&2
    return 1
}

run_onionshare() { # DIR
    local dir="$1" url="" t0 code out sha got s
    mkdir -p "$dir/config" "$dir/home"
    # b's tor through its control port (cookie authentication), never a tor of its own.
    cat >"$dir/onionshare.json" <<'EOF'
{
  "connection_type": "control_port",
  "control_port_address": "127.0.0.1",
  "control_port_port": 9151,
  "socks_address": "127.0.0.1",
  "socks_port": 9150,
  "auth_type": "no_auth",
  "use_autoupdate": false,
  "bridges_enabled": false
}
EOF
    in_ns b "$dir/onionshare.log" env XDG_CONFIG_HOME="$dir/config" HOME="$dir/home" \
        PYTHONUNBUFFERED=1 onionshare-cli --config "$dir/onionshare.json" --public \
        --no-autostop-sharing "$payload"
    t0=$SECONDS
    until url=$(grep -m1 -oE 'http://[a-z2-7]{56}\.onion' "$dir/onionshare.log"); do
        if ! kill -0 "${started[0]}" 2>/dev/null || [ $((SECONDS - t0)) -gt 180 ]; then
            say "onionshare-cli published no address"
            tail -n 15 "$dir/onionshare.log" >&2
            stop_started
            return 1
        fi
        sleep 0.2
    done
    for _ in 1 2 3 4 5; do
        code=$(bash "$tornet" exec a curl -sS --socks5-hostname 127.0.0.1:9150 --max-time 60 \
            -o /dev/null -w '%{http_code}' "$url/" 2>>"$dir/curl.err") || true
        [ "$code" = 200 ] && break
        sleep 1
    done
    out=$(bash "$tornet" exec a curl -sS --socks5-hostname 127.0.0.1:9150 --max-time 900 \
        -o "$dir/received.bin" -w '%{http_code} %{size_download} %{time_total}' \
        "$url/download" 2>>"$dir/curl.err") || true
    stop_started
    read -r code got s <<<"$out"
    sha=$(sha256sum "$dir/received.bin" 2>/dev/null | cut -c1-64)
    rm -f "$dir/received.bin"
    if [ "${code:-}" != 200 ] || [ "$sha" != "$want_sha" ]; then
        say "onionshare download: '$out', sha256 ${sha:-none}"
        tail -n 5 "$dir/curl.err" "$dir/onionshare.log" >&2
        return 1
    fi
    secs=$s
}

two() { awk -v v="$1" 'BEGIN { if (v == "-") print v; else printf "%.2f", v }'; }
rate() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.2f", b / 1048576 / s }'; }
median() { # values, "-" ignored
    printf '%s\n' "$@" | grep -v '^-$' | sort -g |
        awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) printf "%.2f\n", v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2f", a / b }'; }

q_rates=()
raw_rates=()
os_rates=()
failed=0
secs=""
rows=()
for ((r = 1; r <= rounds; r++)); do
    q="-" raw="-" os="-" qs="-" raws="-" oss="-" gap=""
    if run_quorvane "$work/round$r/quorvane"; then
        qs=$secs
        q=$(rate "$bytes" "$qs")
    else
        failed=1
    fi
    say "round $r: Quorvane $(two "$qs") s, $q MB/s, longest gap between arrivals ${gap:--} s"
    gap=""
    if run_raw "$work/round$r/raw"; then
        raws=$secs
        raw=$(rate "$bytes" "$raws")
    else
        failed=1
    fi
    say "round $r: raw stream $(two "$raws") s, $raw MB/s, longest gap between arrivals ${gap:--} s"
    if [ $have_onionshare = 1 ]; then
        if run_onionshare "$work/round$r/onionshare"; then
            oss=$secs
            os=$(rate "$bytes" "$oss")
        else
            failed=1
        fi
        say "round $r: onionshare $(two "$oss") s, $os MB/s"
    fi
    # The other figures, as "round name value".
    for log in "$work/round$r"/*/*.log; do
        awk -v r="$r" '/^FIG /{ print r, $2, $3 }' "$log" >>"$work/figures"
    done
    q_rates+=("$q")
    raw_rates+=("$raw")
    os_rates+=("$os")
    rows+=("$(printf '%-7s %8s %9s %8s %9s %8s %9s %9s %9s' "$r" "$(two "$qs")" "$q" \
        "$(two "$raws")" "$raw" "$(two "$oss")" "$os" "$(ratio "$q" "$raw")" "$(ratio "$q" "$os")")")
done

mq=$(median "${q_rates[@]}")
mraw=$(median "${raw_rates[@]}")
mos=$(median "${os_rates[@]}")
echo
echo "File transfer over the private Tor network: $mib MiB, $rounds rounds (MB = 1048576 bytes)"
printf '%-7s %8s %9s %8s %9s %8s %9s %9s %9s\n' round "Q s" "Q MB/s" "raw s" "raw MB/s" \
    "os s" "os MB/s" "Q/raw" "Q/os"
printf '%s\n' "${rows[@]}"
printf '%-7s %8s %9s %8s %9s %8s %9s %9s %9s\n' median "" "$mq" "" "$mraw" "" "$mos" \
    "$(ratio "$mq" "$mraw")" "$(ratio "$mq" "$mos")"
echo "Quorvane/raw (medians) $(ratio "$mq" "$mraw"), goal >= 0.9; Quorvane/onionshare $(ratio "$mq" "$mos"), goal >= 1.0"
if [ -s "$work/figures" ]; then
    echo
    echo "Figures by round (seconds unless the name says ms; see bench_tor_transfer.cpp)"
    awk -v rounds="$rounds" '
        !($2 in seen) { seen[$2] = 1; order[++n] = $2 }
        { v[$2, $1] = $3 }
        END {
            printf "%-34s", "figure"
            for (r = 1; r <= rounds; r++) printf " %9s", "round " r
            printf " %9s\n", "median"
            for (i = 1; i <= n; i++) {
                k = order[i]; m = 0
                printf "%-34s", k
                for (r = 1; r <= rounds; r++) {
                    if ((k, r) in v) { printf " %9s", v[k, r]; s[++m] = v[k, r] + 0 }
                    else printf " %9s", "-"
                }
                for (a = 1; a <= m; a++) for (b = a + 1; b <= m; b++) if (s[b] < s[a]) { t = s[a]; s[a] = s[b]; s[b] = t }
                if (m == 0) printf " %9s\n", "-"
                else if (m % 2) printf " %9.3f\n", s[(m + 1) / 2]
                else printf " %9.3f\n", (s[m / 2] + s[m / 2 + 1]) / 2
            }
        }' "$work/figures"
fi
[ $failed -eq 0 ] || say "some transfers failed (logs under $work)"
exit $failed
