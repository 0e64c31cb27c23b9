#!/usr/bin/env bash
# What a desktop and a Debian system see of the program once it is installed:
#   install_checks.sh desktop DESKTOP_FILE
#   install_checks.sh metainfo METAINFO_FILE VERSION
#   install_checks.sh command-line PROGRAM VERSION
#   install_checks.sh install BUILD_DIR WORK_DIR APP_ID ICON_SIZE...
#   install_checks.sh package BUILD_DIR WORK_DIR
# Each run prints what it checked and exits 0, or names the first fact that does not hold.
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok: $*"; }

# The program as a user starts it from a terminal without any display.
no_display() { env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$@"; }

check_version_run() { # PROGRAM VERSION
    local out rc=0
    out="$(no_display "$1" --version 2>&1)" || rc=$?
    [ "$rc" -eq 0 ] || fail "$1 --version exited $rc: $out"
    [ "$out" = "Quorvane $2" ] || fail "$1 --version printed '$out', not 'Quorvane $2'"
    ok "$1 --version: $out"
}

fresh_dir() { rm -rf "$1"; mkdir -p "$1"; }

mode="${1:?mode}"
shift
case "$mode" in
desktop)
    desktop-file-validate "$1" || fail "desktop-file-validate refuses $1"
    ok "desktop-file-validate $1"
    ;;
metainfo)
    appstreamcli validate --no-net "$1" || fail "appstreamcli refuses $1"
    grep -q "<release version=\"$2\"" "$1" || fail "$1 has no release $2 (the project's version)"
    ok "appstreamcli validate --no-net $1, release $2 listed"
    ;;
command-line)
    program="$1" version="$2"
    check_version_run "$program" "$version"
    rc=0
    help="$(no_display "$program" --help 2>&1)" || rc=$?
    [ "$rc" -eq 0 ] || fail "--help exited $rc: $help"
    for want in "Usage: quorvane" "--help" "--version"; do
        grep -qF -- "$want" <<<"$help" || fail "--help does not show '$want': $help"
    done
    ok "--help shows usage, --help and --version"
    rc=0
    err="$(no_display "$program" --no-such-option 2>&1 >/dev/null)" || rc=$?
    [ "$rc" -eq 2 ] || fail "an unknown option exited $rc, not 2"
    grep -qF "Unknown option 'no-such-option'" <<<"$err" || fail "unknown option said: $err"
    ok "an unknown option: exit 2, '$err'"
    ;;
install)
    build="$1" work="$2" id="$3"
    shift 3
    sizes=("$@")
    fresh_dir "$work"
    DESTDIR="$work/root" cmake --install "$build" --prefix /usr >"$work/install.log" ||
        fail "cmake --install failed: $(cat "$work/install.log")"
    usr="$work/root/usr"
    want=(
        "bin/quorvane"
        "share/applications/$id.desktop"
        "share/metainfo/$id.metainfo.xml"
        "share/icons/hicolor/scalable/apps/$id.svg"
        "share/quorvane/splash.png"
        "share/quorvane/quorvane.png"
    )
    for size in "${sizes[@]}"; do
        want+=("share/icons/hicolor/${size}x${size}/apps/$id.png")
    done
    for f in "${want[@]}"; do
        [ -f "$usr/$f" ] || fail "cmake --install did not put /usr/$f in place"
    done
    [ -x "$usr/bin/quorvane" ] || fail "/usr/bin/quorvane is not executable"
    for size in "${sizes[@]}"; do
        png="$usr/share/icons/hicolor/${size}x${size}/apps/$id.png"
        file -b "$png" | grep -q "PNG image data, $size x $size," ||
            fail "$png is not a ${size}x${size} PNG: $(file -b "$png")"
    done
    # Only the program's own files: no test, benchmark or fuzzer, nothing outside its folders.
    own="^usr/(bin/quorvane|share/(applications|metainfo)/$id\.|share/icons/hicolor/[^/]+/apps/$id\.|share/quorvane/)"
    stray="$(find "$work/root" -type f -printf '%P\n' | { grep -Ev "$own" || true; })"
    [ -z "$stray" ] || fail "cmake --install put other files in place: $stray"
    ok "installed: ${#want[@]} files, icons at ${sizes[*]} and scalable, nothing else"
    desktop-file-validate "$usr/share/applications/$id.desktop" ||
        fail "the installed .desktop file is not valid"
    grep -qx "Icon=$id" "$usr/share/applications/$id.desktop" || fail "the .desktop file's Icon is not $id"
    ;;
package)
    build="$1" work="$2"
    fresh_dir "$work"
    (cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) ||
        fail "cpack failed: $(cat "$work/cpack.log")"
    debs=("$work"/quorvane_*.deb)
    [ -f "${debs[0]}" ] || fail "cpack made no quorvane_*.deb: $(ls "$work")"
    deb="${debs[0]}"
    depends="$(dpkg-deb -f "$deb" Depends)"
    for want in tor ffmpeg obfs4proxy libqt6widgets6; do
        grep -Eq "(^|, )$want( |,|$)" <<<"$depends" || fail "Depends lacks $want: $depends"
    done
    [ "$(dpkg-deb -f "$deb" Recommends)" = "snowflake-client" ] ||
        fail "Recommends is '$(dpkg-deb -f "$deb" Recommends)'"
    [ "$(dpkg-deb -f "$deb" Section)" = "net" ] || fail "Section is '$(dpkg-deb -f "$deb" Section)'"
    ok "$(basename "$deb"): Depends: $depends"
    programs="$(dpkg-deb -c "$deb" | awk '{print $NF}' | grep '^\./usr/bin/.' || true)"
    [ "$programs" = "./usr/bin/quorvane" ] || fail "the package's programs: $programs"
    dpkg -x "$deb" "$work/root"
    check_version_run "$work/root/usr/bin/quorvane" "$(dpkg-deb -f "$deb" Version)"
    ;;
*)
    fail "unknown mode '$mode'"
    ;;
esac
