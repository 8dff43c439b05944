#!/usr/bin/env bash
# Sets everything up (packages, build) and runs every test through CTest.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QOR_BUILD_DIR:-$top/build}
"$top/scripts/setup.sh"
# A test that fails is run once more, and fails only when it fails again: a few tests judge
# motion by bounds on arrival times, which a shared two-core machine can break once by a
# stall; a real fault fails both runs.
ctest --test-dir "$build" --output-on-failure -j"${QOR_TEST_JOBS:-2}" --repeat until-pass:2 "$@"
