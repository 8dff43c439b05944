#!/usr/bin/env bash
# Live loop benchmark: roscore, the arm simulator and the node at steady state, once
# with the machine idle and once with both cores kept busy by stress-ng; prints the
# command cycle, latency, processor and memory figures (see BENCHMARKS.md).
#   scripts/bench-live.sh [--duration SECONDS] [--load idle|busy|both] [--json FILE] [--keep]
# Builds nothing: run scripts/setup.sh first (or set QOR_BUILD_DIR to a built tree).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export QOR_BUILD_DIR=${QOR_BUILD_DIR:-$top/build}
exec /usr/bin/python3 "$top/bench/live_loop.py" --build-dir "$QOR_BUILD_DIR" "$@"
