#!/usr/bin/env bash
# Sets up everything, builds the program (release) and runs it with the given arguments.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh" >&2

build="$root/build"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVIX_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >&2
exec "$build/vesm" "$@"
