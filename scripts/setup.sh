#!/usr/bin/env bash
# Installs every Debian package the project needs (only the missing ones), then
# configures and builds the project into build/ (or $QOR_BUILD_DIR).
# Idempotent: a second run with everything in place installs nothing and only
# rebuilds what changed.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QOR_BUILD_DIR:-$top/build}

mapfile -t wanted < <(grep -v -e '^#' -e '^[[:space:]]*$' "$top/scripts/deb-packages.txt")
missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing ${#missing[@]} Debian packages: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" "${generator[@]}" -DPYTHON_EXECUTABLE=/usr/bin/python3 ${QOR_CMAKE_ARGS:-}
fi
cmake --build "$build" -j"$(nproc)"
cmake --install "$build" --prefix "${QOR_PREFIX:-$build/install}" >/dev/null
echo "setup: built in $build; installed into ${QOR_PREFIX:-$build/install} (source its setup.bash)"
