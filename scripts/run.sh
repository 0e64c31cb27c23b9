#!/usr/bin/env bash
# Installs what Quorvane needs, builds the program (not its tests) and starts it. Quorvane
# uses a Tor that already runs on 127.0.0.1:9150, or starts its own (see the README).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target quorvane
exec "$root/build/app/quorvane" "$@"
