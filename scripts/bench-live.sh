#!/usr/bin/env bash
# Live loop benchmark: roscore, the arm simulator and the node at steady state, beside the
# floor (bench/loop_floor.cpp: the same I/O and nothing else) in the same run, once with
# the machine idle and once with both cores kept busy by stress-ng; prints node and floor
# side by side (processor use in all and per thread, context switches, missed slots, cycle
# period, publish -> target latency) with the ratio node CPU / floor CPU (see BENCHMARKS.md).
#   scripts/bench-live.sh [--duration SECONDS] [--load idle|busy|both] [--repeat N]
#                         [--node-bin FILE] [--json FILE] [--perf PREFIX] [--keep]
# Builds nothing: run scripts/setup.sh first (or set QOR_BUILD_DIR to a built tree).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export QOR_BUILD_DIR=${QOR_BUILD_DIR:-$top/build}
exec /usr/bin/python3 "$top/bench/live_loop.py" --build-dir "$QOR_BUILD_DIR" "$@"
