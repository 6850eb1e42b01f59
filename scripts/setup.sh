#!/usr/bin/env bash
# Installs what the build and the tests need: Debian packages, the Python venv
# (.venv, from tests/requirements.txt). Idempotent and quick when all is there.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

debian_packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libsqlite3-dev sqlite3 libcurl4-openssl-dev libssl-dev
  libcli11-dev libbrotli-dev libncurses-dev libgtest-dev libgmock-dev libbenchmark-dev wrk nginx-light tmux curl pebble openssl
  python3 python3-venv python3-pip ca-certificates nodejs
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xdotool imagemagick chromium fonts-wqy-microhei
)

missing=()
for p in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing Debian packages: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The Python venv for the workers under test. Rebuilt only when the requirement
# lists change (their hash is kept inside the venv).
venv="$root/.venv"
req_hash="$(cat "$root/tests/requirements.txt" "$root/resources/python/requirements-ipc.txt" | sha256sum | cut -d' ' -f1)"
if [ ! -x "$venv/bin/python" ] || [ "$(cat "$venv/.requirements-hash" 2>/dev/null)" != "$req_hash" ]; then
  echo "setup: preparing Python venv in $venv"
  # .venv may be a link to a venv shared by several work trees: update it in place.
  python3 -m venv "$(readlink -f "$venv")"
  "$venv/bin/pip" install -q --disable-pip-version-check -r "$root/tests/requirements.txt"
  echo "$req_hash" > "$venv/.requirements-hash"
fi

# Wheels of the program's own package list, for the test that installs it
# offline (VESMAR_WHEELS_DIR). Kept outside the work tree and shared by work
# trees; fetched again only when the list changes (its hash is kept inside).
# A failed fetch is only a warning: that one test then says so and skips.
ipc_wheels="${NORVIX_IPC_WHEELS_DIR:-$HOME/.cache/norvix/ipc-wheels}"
ipc_list="$root/resources/python/requirements-ipc.txt"
ipc_hash="$(sha256sum "$ipc_list" | cut -d' ' -f1)"
if [ "$(cat "$ipc_wheels/.list-hash" 2>/dev/null)" != "$ipc_hash" ]; then
  echo "setup: downloading the wheels of requirements-ipc.txt into $ipc_wheels"
  rm -rf "$ipc_wheels" && mkdir -p "$ipc_wheels"
  if env -u PIP_NO_INDEX "$venv/bin/python" -m pip download -q --disable-pip-version-check -r "$ipc_list" -d "$ipc_wheels"; then
    echo "$ipc_hash" > "$ipc_wheels/.list-hash"
  else
    echo "setup: warning: could not download the wheels of requirements-ipc.txt" >&2
  fi
fi

# The Node client of the end-to-end tests (tests/node), installed from its lock
# file. Reinstalled only when the lock file changes (its hash is kept inside).
node_dir="$root/tests/node"
if ! command -v npm >/dev/null; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends npm
fi
lock_hash="$(sha256sum "$node_dir/package-lock.json" | cut -d' ' -f1)"
if [ "$(cat "$node_dir/node_modules/.lock-hash" 2>/dev/null)" != "$lock_hash" ]; then
  echo "setup: installing the Node test client in $node_dir"
  (cd "$node_dir" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$lock_hash" > "$node_dir/node_modules/.lock-hash"
fi

# The desktop front end (frontend/: Vite, React, its tests and Playwright),
# installed from its lock file the same way.
frontend_dir="$root/frontend"
frontend_hash="$(sha256sum "$frontend_dir/package-lock.json" | cut -d' ' -f1)"
if [ "$(cat "$frontend_dir/node_modules/.lock-hash" 2>/dev/null)" != "$frontend_hash" ]; then
  echo "setup: installing the front end's packages in $frontend_dir"
  (cd "$frontend_dir" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$frontend_hash" > "$frontend_dir/node_modules/.lock-hash"
fi
