#!/usr/bin/env bash
# Demo without the Tor network: a private Tor network on this machine
# (tests/tornet/tornet.sh) and two Quorvane windows, one per peer (namespaces qvn-a, qvn-b),
# each with its own Tor client, home and settings.
#
#   sudo bash scripts/demo.sh
#
# With DISPLAY set, both windows open on that display and the demo ends when both are
# closed (or on Ctrl-C). Without a display, each window runs on its own Xvfb, a screenshot
# of each is taken after about 15 s, and the demo ends. Everything it writes (screenshots,
# program logs, Tor state) goes to a new folder under build/demo/, printed at the end.
# Needs root: network namespaces.
set -euo pipefail
export LC_ALL=C

root="$(cd "$(dirname "$0")/.." && pwd)"
TORNET="$root/tests/tornet/tornet.sh"
BIN="$root/build/app/quorvane"
SHOT_DELAY=15

say() { echo "demo: $*" >&2; }
die() {
    say "$*"
    exit 1
}

[ "$(id -u)" -eq 0 ] || die "needs root for its network namespaces: sudo bash scripts/demo.sh"

if [ ! -x "$BIN" ]; then
    say "building Quorvane first"
    bash "$root/scripts/install-deps.sh"
    cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$root/build" -j "$(nproc)"
fi
[ -x "$BIN" ] || die "no program at $BIN"

demo_root="$root/build/demo"
out="$demo_root/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$out"
state="$out/tornet"
xvfb_pids_file="$demo_root/xvfb.pids"

pid_alive() { # not gone and not a zombie
    local st
    [ -r "/proc/$1/stat" ] || return 1
    st=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
    [ -n "$st" ] && [ "$st" != Z ]
}

stop_pids() { # SIGTERM, SIGKILL after 5 s
    local p i left
    [ $# -gt 0 ] || return 0
    kill -TERM "$@" 2>/dev/null || true
    for ((i = 0; i < 50; i++)); do
        left=0
        for p in "$@"; do pid_alive "$p" && left=1; done
        [ $left = 0 ] && break
        sleep 0.1
    done
    kill -KILL "$@" 2>/dev/null || true
    for p in "$@"; do wait "$p" 2>/dev/null || true; done
}

# Xvfb servers of an earlier demo that was killed.
if [ -s "$xvfb_pids_file" ]; then
    while read -r p; do
        if pid_alive "$p" && [ "$(cat "/proc/$p/comm" 2>/dev/null)" = Xvfb ]; then stop_pids "$p"; fi
    done <"$xvfb_pids_file"
    rm -f "$xvfb_pids_file"
fi

app_pids=()
xvfb_pids=()
cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    stop_pids "${app_pids[@]}"
    stop_pids "${xvfb_pids[@]}"
    rm -f "$xvfb_pids_file"
    bash "$TORNET" down "$state" || true
    say "output in $out"
    exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

rc=0
bash "$TORNET" up "$state" || rc=$?
if [ $rc -eq 77 ]; then die "this machine cannot run the private Tor network (see above)"; fi
[ $rc -eq 0 ] || die "the private Tor network did not come up (see above)"

# Separate home, settings and runtime directory per window, so their settings don't collide.
peer_env() { # PEER DISPLAY: prints NAME=VALUE lines for env
    local h="$out/home-$1"
    mkdir -p "$h/.config" "$h/.local/share" "$h/.cache"
    mkdir -p -m 700 "$out/run-$1"
    printf '%s\n' "HOME=$h" "XDG_CONFIG_HOME=$h/.config" "XDG_DATA_HOME=$h/.local/share" \
        "XDG_CACHE_HOME=$h/.cache" "XDG_RUNTIME_DIR=$out/run-$1" "DISPLAY=$2" \
        "QT_QPA_PLATFORM=xcb"
    if [ -n "${XAUTH_FILE:-}" ]; then echo "XAUTHORITY=$XAUTH_FILE"; fi
}

start_app() { # PEER DISPLAY
    local envs
    mapfile -t envs < <(peer_env "$1" "$2")
    env "${envs[@]}" bash "$TORNET" exec "$1" "$BIN" >"$out/peer-$1.log" 2>&1 </dev/null &
    app_pids+=($!)
    say "peer $1: window on display $2, log $out/peer-$1.log"
}

# A display the namespaces can reach: X11 abstract sockets are per network namespace, the
# file socket /tmp/.X11-unix/XN is not.
use_current=0
if [ -n "${DISPLAY:-}" ]; then
    if [[ $DISPLAY =~ ^(unix)?:([0-9]+)(\.[0-9]+)?$ ]] && [ -S "/tmp/.X11-unix/X${BASH_REMATCH[2]}" ]; then
        use_current=1
        XAUTH_FILE="${XAUTHORITY:-}"
        if [ -z "$XAUTH_FILE" ] && [ -n "${SUDO_USER:-}" ]; then
            XAUTH_FILE="$(getent passwd "$SUDO_USER" | cut -d: -f6)/.Xauthority"
        fi
        [ -z "$XAUTH_FILE" ] && XAUTH_FILE="$HOME/.Xauthority"
        [ -r "$XAUTH_FILE" ] || XAUTH_FILE=""
    else
        say "DISPLAY=$DISPLAY has no socket under /tmp/.X11-unix that the peer namespaces" \
            "can reach (a forwarded or TCP display?): using Xvfb instead"
    fi
fi

if [ $use_current = 1 ]; then
    start_app a "$DISPLAY"
    start_app b "$DISPLAY"
    say "two Quorvane windows are open; close both (or press Ctrl-C) to end the demo"
    for p in "${app_pids[@]}"; do wait "$p" || true; done
    exit 0
fi

command -v Xvfb >/dev/null || die "Xvfb is not installed (bash scripts/install-deps.sh)"
command -v ffmpeg >/dev/null || die "ffmpeg is not installed (bash scripts/install-deps.sh)"

free_display() { # first display number from $1 up with no lock or socket
    local n=$1
    while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
    echo "$n"
}

# No window manager under Xvfb: the windows would overlap, so one display per window.
displays=()
n=90
for peer in a b; do
    n=$(free_display "$n")
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >"$out/xvfb-$peer.log" 2>&1 </dev/null &
    xvfb_pids+=($!)
    echo "$!" >>"$xvfb_pids_file"
    for _ in $(seq 100); do
        [ -S "/tmp/.X11-unix/X$n" ] && break
        pid_alive "${xvfb_pids[-1]}" || break
        sleep 0.05
    done
    [ -S "/tmp/.X11-unix/X$n" ] || die "Xvfb :$n did not start: $(tail -n 5 "$out/xvfb-$peer.log")"
    displays+=(":$n")
    n=$((n + 1))
done

start_app a "${displays[0]}"
start_app b "${displays[1]}"
say "screenshots in $SHOT_DELAY s"
sleep "$SHOT_DELAY"

i=0
for peer in a b; do
    d=${displays[$i]}
    if ! pid_alive "${app_pids[$i]}"; then
        say "peer $peer: the program has exited; end of its log:"
        tail -n 20 "$out/peer-$peer.log" >&2
    fi
    screen="$out/peer-$peer-screen.png"
    ffmpeg -loglevel error -y -f x11grab -video_size 1280x1024 -i "$d" -frames:v 1 "$screen" </dev/null ||
        die "screenshot of $d failed"
    # Cut the black screen around the window.
    # (cropdetect ignores the first frames: feed it the picture a few times.)
    crop=$(ffmpeg -loop 1 -i "$screen" -frames:v 4 -vf cropdetect=limit=0:round=2:reset=0 -f null - </dev/null 2>&1 |
        grep -o 'crop=[0-9]*:[0-9]*:[0-9]*:[0-9]*' | tail -n 1 || true)
    if [[ $crop =~ ^crop=([0-9]+):([0-9]+): ]] && [ "${BASH_REMATCH[1]}" -gt 16 ] && [ "${BASH_REMATCH[2]}" -gt 16 ]; then
        ffmpeg -loglevel error -y -i "$screen" -vf "$crop" "$out/peer-$peer.png" </dev/null
        rm -f "$screen"
        say "peer $peer: screenshot $out/peer-$peer.png (${crop#crop=})"
    else
        mv "$screen" "$out/peer-$peer.png"
        say "peer $peer: screenshot $out/peer-$peer.png (whole screen; no window found on it)"
    fi
    i=$((i + 1))
done
