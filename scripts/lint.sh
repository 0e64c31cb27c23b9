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

case "${1:-}" in
    shell) lint_shell ;;
    *)
        echo "usage: lint.sh shell" >&2
        exit 2
        ;;
esac
