#!/usr/bin/env bash
# Sets everything up, then shows the node's main job on this machine: a local roscore
# on a free port, the bundled arm controller simulator and the node, and then the
# example commander driving the simulated arm through every control mode (and the
# trajectory example, when there is one), with a live table of the commanded and the
# measured joint positions in this terminal.
#
#   scripts/run-demo.sh [--keep-up] [--duration SECONDS] [--no-setup] [--rviz]
#
#   --keep-up       after the demo, keep roscore, the simulator and the node up (the
#                   table goes on showing what arrives) until Ctrl-C, for rostopic use
#   --duration S    seconds per control mode of the example commander (default 6)
#   --no-setup      skip scripts/setup.sh (packages and build are already there)
#   --rviz          also open RViz on the arm's model and TF (launch/view_arm.launch)
#
# Environment: ARM_SERIES (default 9), INIT_POSE (initial pose file; default
# launch/demo_pose.json, empty for none), QOR_BUILD_DIR.
# Ctrl-C ends everything at any time. Logs go to $ROS_HOME (printed at the start).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QOR_BUILD_DIR:-$top/build}

keep_up=false
duration=6
setup=true
rviz=false
while (($#)); do
  case $1 in
    --keep-up) keep_up=true ;;
    --duration) duration=${2:?--duration needs a number of seconds}; shift ;;
    --no-setup) setup=false ;;
    --rviz) rviz=true ;;
    -h|--help) sed -n '2,18s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "demo: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

if $rviz && [ -z "${DISPLAY:-}" ]; then
  echo "demo: --rviz needs a display (DISPLAY is not set)" >&2
  exit 2
fi

$setup && "$top/scripts/setup.sh"

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ros_port=$(free_port)
sim_port=$(free_port)
export ROS_MASTER_URI=http://127.0.0.1:$ros_port ROS_IP=127.0.0.1
unset ROS_HOSTNAME
export ROS_HOME=${ROS_HOME:-$(mktemp -d /tmp/qor-demo-XXXXXX)}
export ROS_LOG_DIR=$ROS_HOME/log
if [ -f "$build/install/setup.bash" ]; then
  set +u; source "$build/install/setup.bash"; set -u
elif [ -f "$build/devel/setup.bash" ]; then
  set +u; source "$build/devel/setup.bash"; set -u
fi

# Children started with '&' by a script have SIGINT ignored, and under nohup SIGHUP is
# ignored too; the node refuses to start with any of its shutdown signals ignored, so
# env gives it the default dispositions back (and execs it: $! is the node's pid).
default_signals=(env --default-signal=SIGINT,SIGTERM,SIGHUP)

pids=()
node_pid=
stop_node() {
  # SIGTERM, as Ctrl-C: the node logs its shutdown line and ends with status 0.
  [ -n "$node_pid" ] || return 0
  kill -TERM "$node_pid" 2>/dev/null || true
  local status=0
  wait "$node_pid" 2>/dev/null || status=$?
  node_pid=
  echo "demo: the node ended with status $status: $(tail -n 1 "$node_log" 2>/dev/null)"
}
cleanup() {
  trap - INT TERM HUP
  stop_node
  # Everything else the demo started, the roscore last.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
}
trap cleanup EXIT
trap 'echo; echo "demo: stopped by a signal (logs in $ROS_HOME)"; exit 0' INT TERM HUP

roscore -p "$ros_port" >"$ROS_HOME/roscore.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do rosparam list >/dev/null 2>&1 && break; sleep 0.3; done
rosparam list >/dev/null 2>&1 || { echo "demo: roscore did not start, see $ROS_HOME/roscore.log" >&2; exit 1; }
echo "demo: roscore at $ROS_MASTER_URI (logs in $ROS_HOME)"

series=${ARM_SERIES:-9}
"$build/bin/qorsim_arm" --port "$sim_port" --robot-type "$series" >"$ROS_HOME/qorsim_arm.log" 2>&1 &
pids+=($!)
echo "demo: qorsim_arm (series $series) on 127.0.0.1:$sim_port"
joints=$(/usr/bin/python3 -c "print({0: 1, 10: 7, 12: 7}.get($series, 6))")

step_file=$ROS_HOME/demo-step.txt
node_log=$ROS_HOME/qornode_arm.log
step() { printf '%s\n' "$@" >"$step_file"; }
init_pose=${INIT_POSE-$top/launch/demo_pose.json}

# The live table; its output is this terminal's from here on.
step "starting the node: series check, first feedback${init_pose:+, initial pose}"
/usr/bin/python3 "$top/examples/arm_monitor.py" __name:=qor_arm_monitor "_step_file:=$step_file" \
  "_log_file:=$node_log" "_ready_file:=$ROS_HOME/arm_monitor.ready" </dev/null 2>"$ROS_HOME/arm_monitor.log" &
pids+=($!)
for _ in $(seq 100); do [ -f "$ROS_HOME/arm_monitor.ready" ] && break; sleep 0.2; done

# The node, with its parameters on the command line as with rosrun.
node_args=(__name:=qornode_arm "_ws_url:=127.0.0.1:$sim_port" "_arm_series:=$series")
[ -n "$init_pose" ] && node_args+=("_init_pose_path:=$init_pose")
"${default_signals[@]}" "$build/bin/qornode_arm" "${node_args[@]}" </dev/null >"$node_log" 2>&1 &
node_pid=$!

for _ in $(seq 600); do
  grep -q '^calculating joint_states\.\.\.' "$node_log" 2>/dev/null && break
  kill -0 "$node_pid" 2>/dev/null || break
  sleep 0.2
done
if ! grep -q '^calculating joint_states\.\.\.' "$node_log"; then
  step "the node did not come up: see $node_log"
  sleep 1
  echo "demo: the node did not come up; its output:" >&2
  tail -n 30 "$node_log" >&2
  exit 1
fi

# RViz beside the table: the model on robot_description, robot_state_publisher, RViz.
if $rviz; then
  roslaunch qornode_arm view_arm.launch model:=true "arm_series:=$series" </dev/null >"$ROS_HOME/rviz.log" 2>&1 &
  pids+=($!)
fi

# The example commander: position, speed, MIT and torque mode, one after the other.
step "example commander: position, speed, mit and torque mode, ${duration} s each" \
     "(examples/example_commander.py _mode:=all _duration:=$duration)"
/usr/bin/python3 "$top/examples/example_commander.py" __name:=qor_example_commander "_joints:=$joints" \
  _mode:=all "_duration:=$duration" </dev/null >"$ROS_HOME/example_commander.log" 2>&1 || true

# The trajectory example, when the node offers the trajectory action.
trajectory=$top/examples/trajectory_client.py
if [ -f "$trajectory" ] && rostopic list 2>/dev/null | grep -qx /qortopic_arm/follow_joint_trajectory/status; then
  step "trajectory example: a joint trajectory through the node's action" \
       "(examples/trajectory_client.py)"
  timeout --foreground 300 /usr/bin/python3 "$trajectory" __name:=qor_trajectory_client \
    </dev/null >"$ROS_HOME/trajectory_client.log" 2>&1 || true
fi

if $keep_up; then
  step "demo over; the arm stays up until Ctrl-C" \
       "in another terminal: export ROS_MASTER_URI=$ROS_MASTER_URI; source $build/install/setup.bash" \
       "then: rostopic echo /qortopic_arm/joint_states, rostopic pub /qortopic_arm/joints_cmd ... (README)"
  wait "$node_pid" || true
  echo "demo: the node ended by itself: $(tail -n 1 "$node_log")"
  node_pid=
else
  step "demo over"
  sleep 1.5  # the monitor shows the last step
  cleanup
  echo "demo: over; logs in $ROS_HOME"
fi
