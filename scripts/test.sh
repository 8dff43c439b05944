#!/usr/bin/env bash
# Sets everything up (packages, build) and runs every test through CTest.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QOR_BUILD_DIR:-$top/build}
"$top/scripts/setup.sh"
ctest --test-dir "$build" --output-on-failure -j"${QOR_TEST_JOBS:-2}" "$@"
