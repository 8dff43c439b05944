#!/usr/bin/env bash
# Installs the Debian packages the project needs (only the missing ones), then
# configures and builds the project into build/ (or $QOR_BUILD_DIR) and installs it
# into build/install (or $QOR_PREFIX).
#
#   scripts/setup.sh [--demo [--rviz]]
#
#   --demo   only the packages of the demo (scripts/deb-packages-demo.txt), and build
#            only what scripts/run-demo.sh runs (the CMake target `demo`: the node, the
#            simulator and the messages); without it, every package
#            (deb-packages-demo.txt, deb-packages-rviz.txt, deb-packages.txt) and
#            everything, tests too
#   --rviz   with --demo: also RViz (scripts/deb-packages-rviz.txt), for run-demo.sh --rviz
#
# Idempotent: a second run with everything in place installs nothing and only
# rebuilds what changed.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QOR_BUILD_DIR:-$top/build}
target=all
lists=(deb-packages-demo.txt deb-packages-rviz.txt deb-packages.txt)
rviz=false
while (($#)); do
  case $1 in
    --demo) target=demo ;;
    --rviz) rviz=true ;;
    *) echo "setup: unknown option $1 (--demo, --demo --rviz or nothing)" >&2; exit 2 ;;
  esac
  shift
done
if [ "$target" = demo ]; then
  lists=(deb-packages-demo.txt)
  if $rviz; then lists+=(deb-packages-rviz.txt); fi
fi

# "3 min 12 s" for a number of seconds.
took() { if (($1 >= 60)); then echo "$(($1 / 60)) min $(($1 % 60)) s"; else echo "$1 s"; fi; }

mapfile -t wanted < <(cd "$top/scripts" && cat "${lists[@]}" | grep -v -e '^#' -e '^[[:space:]]*$')
missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing ${#missing[@]} Debian packages with their dependencies (on a fresh machine about" \
       "a thousand packages, 1 to 15 minutes depending on the network): ${missing[*]}"
  started=$SECONDS
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
  echo "setup: packages installed in $(took $((SECONDS - started)))"
fi

# Object files are cached under paths relative to the source tree, so that clones and
# work trees in other folders share them (scripts/ci-sanitize.sh does the same).
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$top}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "setup: configuring the build in $build"
  cmake -S "$top" -B "$build" "${generator[@]}" ${QOR_CMAKE_ARGS:-}
fi
jobs=$(nproc)
# A first build without a compiler cache compiles for about 4 minutes of one core (the
# demo's part) or 10 (everything); a busy machine takes longer. Said only when the build
# is cold: hardly any object file in the build tree yet.
objects=$(find "$build" -name '*.o' 2>/dev/null | head -n 50 | wc -l || true)
if ((objects < 50)); then
  if [ "$target" = demo ]; then what="the node, the simulator and the messages" cpu=4
  else what="everything, tests included" cpu=10; fi
  echo "setup: building $what: a first build takes about $(((cpu + jobs - 1) / jobs)) minutes on $jobs" \
       "idle cores ($cpu minutes of CPU time; less with a filled compiler cache, more on a busy machine)"
elif [ "$target" = demo ]; then
  echo "setup: building the node, the simulator and the messages (only what changed)"
else
  echo "setup: building everything, tests included (only what changed)"
fi
started=$SECONDS
cmake --build "$build" -j"$jobs" --target "$target"
echo "setup: build done in $(took $((SECONDS - started)))"
cmake --install "$build" --prefix "${QOR_PREFIX:-$build/install}" >/dev/null
echo "setup: built in $build; installed into ${QOR_PREFIX:-$build/install} (source its setup.bash)"
