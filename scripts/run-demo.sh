#!/usr/bin/env bash
# Sets up what the demo needs, then shows the node's main job on this machine: a local
# roscore on a free port, the bundled arm controller simulator and the node, the example
# commander driving the simulated arm through every control mode, then the trajectory
# example, with a live table of the commanded and the measured joint positions in this
# terminal.
#
#   scripts/run-demo.sh [--keep-up] [--duration SECONDS] [--no-setup] [--rviz]
#
#   --keep-up       after the demo, keep roscore, the simulator and the node up (the
#                   table goes on showing what arrives) until Ctrl-C, for rostopic use
#   --duration S    seconds per control mode of the example commander, and of the
#                   trajectory example's motion (default 6)
#   --no-setup      skip scripts/setup.sh (packages and build are already there)
#   --rviz          also open RViz on the arm's model and TF (launch/view_arm.launch)
#
# Before the demo, scripts/setup.sh --demo installs the missing packages and builds
# only what the demo runs (node, simulator, messages); scripts/test.sh builds the rest.
#
# Environment: ARM_SERIES (default 9), INIT_POSE (initial pose file; default
# launch/demo_pose.json, empty for none), QOR_BUILD_DIR.
# Ctrl-C ends everything at any time, within two seconds, with status 0. Logs go to
# $ROS_HOME (printed at the start).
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
    -h|--help) sed -n '2,24s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "demo: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

if $rviz && [ -z "${DISPLAY:-}" ]; then
  echo "demo: --rviz needs a display (DISPLAY is not set)" >&2
  exit 2
fi

# Every program runs in the background and the script waits for it with the wait
# builtin: bash runs a trap only between two commands, and a foreground program would
# hold Ctrl-C's trap until it ends, while wait returns at once on a trapped signal.
node_pid= roscore_pid=
step_pid=    # the example running in the current step
ms() { local t=$EPOCHREALTIME; t=${t/./}; echo $((t / 1000)); }
# end_all DEADLINE PID...: SIGTERM to each process and to every process they start
# (roscore's rosmaster and rosout live in sessions of their own), until none is left or
# DEADLINE (ms()) has come; then SIGKILL to any still there.
end_all() {
  local deadline=$1 p kids left
  shift
  local procs=("$@")
  kill -TERM "${procs[@]}" 2>/dev/null || true
  while :; do
    # Children started meanwhile (a roscore that was starting) get the same.
    mapfile -t kids < <(ps -o pid= --ppid "$(IFS=,; echo "${procs[*]}")" 2>/dev/null | tr -d " " || true)
    for p in ${kids[@]+"${kids[@]}"}; do
      if [[ " ${procs[*]} " != *" $p "* ]]; then procs+=("$p"); kill -TERM "$p" 2>/dev/null || true; fi
    done
    # roslaunch takes two more seconds to wind up its process monitor once rosmaster
    # and rosout have gone; there is nothing left for it to do.
    if [ -n "$roscore_pid" ] && kill -0 "$roscore_pid" 2>/dev/null &&
       ! ps -o pid= --ppid "$roscore_pid" >/dev/null 2>&1; then
      disown "$roscore_pid" 2>/dev/null || true  # no "Killed" notice from the shell
      kill -KILL "$roscore_pid" 2>/dev/null || true
    fi
    left=()
    for p in "${procs[@]}"; do if kill -0 "$p" 2>/dev/null; then left+=("$p"); fi; done
    if ((${#left[@]} == 0)); then return 0; fi
    if (($(ms) >= deadline)); then break; fi
    sleep 0.05
  done
  for p in "${left[@]}"; do disown "$p" 2>/dev/null || true; done
  kill -KILL "${left[@]}" 2>/dev/null || true
}
# Ends everything the demo started, within two seconds whatever happens: SIGTERM to
# the node (which logs its shutdown line and ends with status 0, as on Ctrl-C), the
# example, the monitor, the simulator and the roscore with its rosmaster and rosout,
# all at once; SIGKILL for anything still there after 1.6 s. The processes are the
# shell's jobs: also one whose pid a Ctrl-C kept from being noted.
cleanup() {
  trap '' INT TERM HUP  # a second Ctrl-C does not cut the clean-up short
  local start node=$node_pid jobs_left status=0
  start=$(ms)
  node_pid= step_pid=
  jobs_left=($(jobs -p))
  if ((${#jobs_left[@]})); then end_all $((start + 1600)) "${jobs_left[@]}"; fi
  if [ -n "$node" ]; then wait "$node" 2>/dev/null || status=$?; fi
  wait 2>/dev/null || true
  if [ -n "$node" ]; then
    echo "demo: the node ended with status $status: $(tail -n 1 "$node_log" 2>/dev/null)"
  fi
}
# run_step LOG PROGRAM...: runs an example in the background, its output into LOG, and
# waits for it (the redirection stays on the example: the trap's lines go to the terminal).
run_step() {
  local log=$1
  shift
  "$@" </dev/null >"$log" 2>&1 &
  step_pid=$!
  wait "$step_pid" || true
  step_pid=
}
trap cleanup EXIT
trap 'echo; echo "demo: stopped by a signal${ROS_HOME:+ (logs in $ROS_HOME)}"; exit 0' INT TERM HUP

if $setup; then
  echo "demo: setting up (missing packages, then a build of the node, the simulator and the messages)"
  "$top/scripts/setup.sh" --demo
fi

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

roscore -p "$ros_port" >"$ROS_HOME/roscore.log" 2>&1 &
roscore_pid=$!
# The master answers: asked every 0.1 s by one Python process, for at most 30 s.
/usr/bin/python3 - "$ROS_MASTER_URI" <<'EOF' || { echo "demo: roscore did not start, see $ROS_HOME/roscore.log" >&2; exit 1; }
import sys, time, xmlrpc.client
deadline = time.monotonic() + 30
while time.monotonic() < deadline:
    try:
        xmlrpc.client.ServerProxy(sys.argv[1]).getUri("/run_demo")
        sys.exit(0)
    except OSError:
        time.sleep(0.1)
sys.exit(1)
EOF
echo "demo: roscore at $ROS_MASTER_URI (logs in $ROS_HOME)"

series=${ARM_SERIES:-9}
"$build/bin/qorsim_arm" --port "$sim_port" --robot-type "$series" >"$ROS_HOME/qorsim_arm.log" 2>&1 &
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
  :  # a job of the shell: the clean-up ends it with the rest
fi

# The example commander: position, speed, MIT and torque mode, one after the other.
step "example commander: position, speed, mit and torque mode, ${duration} s each" \
     "(examples/example_commander.py _mode:=all _duration:=$duration)"
run_step "$ROS_HOME/example_commander.log" /usr/bin/python3 -u "$top/examples/example_commander.py" \
  __name:=qor_example_commander "_joints:=$joints" _mode:=all "_duration:=$duration"

# The trajectory example. While it starts, nothing commands the arm: the node's
# silence brake shows (on purpose, and the step says so) until its goal arrives.
step "the commander has stopped; the trajectory example starts (1-3 s)" \
     "meanwhile, on purpose: 1 s without a command list sets every brake (brake ON)" \
     "and the node warns 'joints_cmd message timeout' once a second, until the next command"
traj_log=$ROS_HOME/trajectory_client.log
/usr/bin/python3 -u "$top/examples/trajectory_client.py" __name:=qor_trajectory_client --duration "$duration" \
  </dev/null >"$traj_log" 2>&1 &
step_pid=$!
for _ in $(seq 300); do
  grep -q '^trajectory_client: [0-9]* points' "$traj_log" 2>/dev/null && break
  kill -0 "$step_pid" 2>/dev/null || break
  sleep 0.1
done
step "trajectory example: a joint trajectory through the node's action, out and back in ${duration} s" \
     "(examples/trajectory_client.py --duration $duration)"
wait "$step_pid" || true
step_pid=

if $keep_up; then
  step "demo over; the arm stays up until Ctrl-C" \
       "in another terminal: export ROS_MASTER_URI=$ROS_MASTER_URI; source $build/install/setup.bash" \
       "then: rostopic echo /qortopic_arm/joint_states, rostopic pub /qortopic_arm/joints_cmd ... (docs/topics.md)"
  wait "$node_pid" || true
  echo "demo: the node ended by itself: $(tail -n 1 "$node_log")"
  node_pid=
else
  step "demo over"
  sleep 1.5  # the monitor shows the last step
  cleanup
  echo "demo: over; logs in $ROS_HOME"
fi
