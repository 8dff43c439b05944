#!/bin/sh
# The motion table (tests/integration/trajectory/test_motion_table.py) against a build,
# printing each row's largest per-cycle position target change, largest change of velocity
# between 5-cycle windows and peak acceleration, and for the rows of the output guard their
# own figures. Usage: bench/motion_table.sh [BUILD_DIR] (default: build). The rows'
# checks may fail on a build that steps; the figures are printed either way.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
figures=$(mktemp)
trap 'rm -f "$figures"' EXIT
cd "$here/tests/integration/trajectory"
QOR_BUILD_DIR="$build" QOR_SOURCE_DIR="$here" QOR_MOTION_FIGURES="$figures" \
  PYTHONPATH="$here/tests/integration:$build/devel/lib/python3/dist-packages" \
  ROS_PACKAGE_PATH="$build/devel/share:/usr/share" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider test_motion_table.py >&2 || true
/usr/bin/python3 - "$figures" <<'PY'
import json, sys
print("| row | largest per-cycle target change (mrad) | the same per 2 ms of arrival time (mrad) | largest velocity change between 5-cycle windows (rad/s) | peak acceleration (rad/s^2) | outcome |")
print("|---|---|---|---|---|---|")
guarded = []
for line in open(sys.argv[1]):
    r = json.loads(line)
    if "largest_step_rad" not in r:
        guarded.append(r)
        continue
    print(f"| {r['row']} | {r['largest_step_rad'] * 1000:.3f} | {r['largest_step_per_2ms_rad'] * 1000:.3f} | {r['largest_velocity_change_rad_s']:.2f} | {r.get('peak_acceleration_rad_s2', float('nan')):.1f} | {r['outcome']} |")
# The rows of the output guard.
print()
print("| row | per 2 ms change (mrad) | peak acceleration (rad/s²) | outcome |")
print("|---|---|---|---|")
for r in guarded:
    if "lead_rad" in r:
        print(f"| {r['row']} | {r['lead_rad'] * 1000:.3f} (ahead) | | |")
    else:
        print(f"| {r['row']} | {r['largest_step_per_2ms_rad'] * 1000:.3f} | {r['peak_acceleration_rad_s2']:.1f} | {r['outcome']} |")
PY
