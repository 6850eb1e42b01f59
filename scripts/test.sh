#!/usr/bin/env bash
# Sets up everything, builds with AddressSanitizer and UBSan, runs all tests.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"

build="$root/build-test"
# The sanitizer build and its test programs take several gigabytes: say so at
# once when the disk is short, rather than after the build stops half-way.
free_kb="$(df -Pk "$root" | awk 'NR == 2 { print $4 }')"
if [ "${free_kb:-0}" -lt $((9 * 1024 * 1024)) ]; then
  echo "warning: $((free_kb / 1024)) MiB free on the disk of $root; the test build and its cache need about 9 GiB" >&2
fi
# ccache's settings come with the build tree (CMakeLists.txt).
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
jobs="${NORVIX_JOBS:-$(nproc)}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNORVIX_SANITIZE=ON -DNORVIX_TESTS=ON >/dev/null
cmake --build "$build" -j "$jobs"
cd "$build"
ctest --output-on-failure -j "$jobs" "$@"
