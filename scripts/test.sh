#!/usr/bin/env bash
# Sets up everything, builds with AddressSanitizer and UBSan, runs all tests.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"

build="$root/build-test"
# ccache's settings come with the build tree (CMakeLists.txt).
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
jobs="${NORVIX_JOBS:-$(nproc)}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNORVIX_SANITIZE=ON -DNORVIX_TESTS=ON >/dev/null
cmake --build "$build" -j "$jobs"
cd "$build"
ctest --output-on-failure -j "$jobs" "$@"
