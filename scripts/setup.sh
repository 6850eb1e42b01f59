#!/usr/bin/env bash
# Installs what the build and the tests need: Debian packages, the Python venv
# (.venv, from tests/requirements.txt). Idempotent and quick when all is there.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

debian_packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libsqlite3-dev sqlite3 libcurl4-openssl-dev libssl-dev
  libcli11-dev libbrotli-dev libgtest-dev libgmock-dev libbenchmark-dev wrk nginx-light
  python3 python3-venv python3-pip ca-certificates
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
