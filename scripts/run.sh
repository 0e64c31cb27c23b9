#!/usr/bin/env bash
# Installs what Quorvane needs, builds it, and starts it (with a Tor client, see launch.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)"
# The launcher starts a Tor client first when none is running.
exec bash "$root/scripts/launch.sh" "$root/build/app/quorvane" "$@"
