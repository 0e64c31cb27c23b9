#!/usr/bin/env bash
# The linters of CI, callable on their own:
#
#   lint.sh shell            shellcheck on every tracked shell script
#   lint.sh tidy BUILD_DIR   clang-tidy (.clang-tidy) on the production folders, using
#                            BUILD_DIR/compile_commands.json of a configured normal build
#
# LINT_JOBS: clang-tidy processes at once (default: the number of cores).
# Fails on any finding.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

shell_scripts() { # tracked *.sh, and files without extension that start with a sh shebang
    local f
    while IFS= read -r -d '' f; do
        if [ ! -f "$f" ]; then
            continue
        elif [[ $f == *.sh ]]; then
            printf '%s\0' "$f"
        elif [[ ${f##*/} != *.* ]] && head -n 1 "$f" | grep -aqE '^#!.*[/ ](ba|da)?sh([[:space:]]|$)'; then
            printf '%s\0' "$f"
        fi
    done < <(git ls-files -z)
}

lint_shell() {
    local scripts=()
    mapfile -d '' scripts < <(shell_scripts)
    echo "shellcheck: ${#scripts[@]} scripts"
    shellcheck "${scripts[@]}"
}

lint_tidy() { # BUILD_DIR
    local build_dir="$1" jobs="${LINT_JOBS:-$(nproc)}" tidy log db
    local folders="^$root/(base|session|tor|media|transfer|ui|app)/"
    if [ ! -f "$build_dir/compile_commands.json" ]; then
        echo "lint.sh: no $build_dir/compile_commands.json; configure a normal build there" >&2
        exit 2
    fi
    tidy=$(command -v run-clang-tidy || command -v run-clang-tidy-14) || {
        echo "lint.sh: run-clang-tidy not found (Debian package clang-tidy)" >&2
        exit 2
    }
    log="$(mktemp "${TMPDIR:-/tmp}/quorvane-tidy.XXXXXX")"
    # The compile commands without gcc's precompiled headers, which clang cannot read: each
    # file includes its headers itself, the precompiled one only saves parsing them again.
    db="$(mktemp -d "${TMPDIR:-/tmp}/quorvane-tidy-db.XXXXXX")"
    sed -E 's# -include [^ ]*/cmake_pch\.hxx##g; s# -Winvalid-pch##g' \
        "$build_dir/compile_commands.json" >"$db/compile_commands.json"
    # The build's own -Werror would turn clang's compiler warnings into errors here; they are
    # the compilers' business, not this check's. The log is kept quiet unless it fails.
    if "$tidy" -p "$db" -j "$jobs" -quiet -header-filter="$folders" \
        -extra-arg=-Wno-error "$folders" >"$log" 2>&1; then
        echo "clang-tidy: no finding"
        rm -rf "$log" "$db"
        return 0
    fi
    sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -v -e '^clang-tidy-[0-9]* ' -e ' warnings\? generated\.$' \
        -e '^Suppressed [0-9]* warnings' -e '^Use -header-filter=' || true
    rm -rf "$log" "$db"
    echo "clang-tidy: FINDINGS (above)"
    return 1
}

case "${1:-}" in
    shell) lint_shell ;;
    tidy)
        [ $# -eq 2 ] || {
            echo "usage: lint.sh tidy BUILD_DIR" >&2
            exit 2
        }
        lint_tidy "$(cd "$2" && pwd)"
        ;;
    *)
        echo "usage: lint.sh shell | lint.sh tidy BUILD_DIR" >&2
        exit 2
        ;;
esac
