#!/usr/bin/env bash
# Sets everything up, then runs the node's main job on this machine: a local
# roscore on a free port, the bundled arm controller simulator and the node.
# Ctrl-C ends all three.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QOR_BUILD_DIR:-$top/build}
"$top/scripts/setup.sh"

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ros_port=$(free_port)
sim_port=$(free_port)
export ROS_MASTER_URI=http://127.0.0.1:$ros_port ROS_IP=127.0.0.1
export ROS_HOME=${ROS_HOME:-$(mktemp -d /tmp/qor-demo-XXXXXX)}
[ -f "$build/devel/setup.bash" ] && source "$build/devel/setup.bash"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT
trap 'exit 0' INT TERM

roscore -p "$ros_port" >"$ROS_HOME/roscore.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do rosparam list >/dev/null 2>&1 && break; sleep 0.3; done
rosparam list >/dev/null 2>&1 || { echo "demo: roscore did not start, see $ROS_HOME/roscore.log" >&2; exit 1; }
echo "demo: roscore at $ROS_MASTER_URI (log $ROS_HOME/roscore.log)"

series=${ARM_SERIES:-9}
if [ -x "$build/bin/qorsim_arm" ]; then
  "$build/bin/qorsim_arm" --port "$sim_port" --robot-type "$series" >"$ROS_HOME/qorsim_arm.log" 2>&1 &
  pids+=($!)
  echo "demo: qorsim_arm on 127.0.0.1:$sim_port (log $ROS_HOME/qorsim_arm.log)"
fi
rosparam set /qornode_arm/ws_url "127.0.0.1:$sim_port"
rosparam set /qornode_arm/arm_series "$series"
[ -n "${INIT_POSE:-}" ] && rosparam set /qornode_arm/init_pose_path "$INIT_POSE"

# The node runs in the foreground: it reads this terminal for its series prompt and
# gets Ctrl-C. (A command a script starts with '&' has SIGINT ignored and standard
# input from /dev/null; the node refuses to start with SIGINT ignored.)
"$build/bin/qornode_arm" __name:=qornode_arm
