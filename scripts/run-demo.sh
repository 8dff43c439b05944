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
#   --rviz          also open RViz on the arm's model and TF (launch/view_arm.launch);
#                   RViz and the arm stay up after the demo until Ctrl-C
#
# Before the demo, scripts/setup.sh --demo installs the missing packages of the demo
# (scripts/deb-packages-demo.txt; with --rviz also scripts/deb-packages-rviz.txt) and
# builds only what the demo runs (node, simulator, messages); scripts/test.sh installs
# and builds the rest.
#
# Environment: ARM_SERIES (default 9), INIT_POSE (initial pose file; default
# launch/demo_pose.json, empty for none), QOR_BUILD_DIR.
# Ctrl-C (or SIGTERM) ends everything at any time, within two seconds, with status 0,
# also when the demo was started by a script in the background. When roscore, the
# simulator or the node ends under it, or a step does not end in its time, the demo
# says so and ends with status 1. Logs go to $ROS_HOME (printed at the start).
set -euo pipefail
# Started as a background job of a script (CI, a pipe, `cmd &` in a non-interactive
# shell), the demo inherits SIGINT ignored, and a shell cannot trap a signal ignored at
# its start: run again with the default dispositions, so that Ctrl-C (SIGINT to the
# process group) and SIGTERM end it however it was started. Once only.
if [ -z "${QOR_DEMO_SIGNALS:-}" ] && [ -r /proc/$$/status ]; then
  ignored=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)
  if (( (16#${ignored:-0} >> 1) & 1 || (16#${ignored:-0} >> 14) & 1 )); then  # SIGINT (2), SIGTERM (15)
    exec env --default-signal=SIGINT,SIGTERM QOR_DEMO_SIGNALS=default "$BASH" "${BASH_SOURCE[0]}" "$@"
  fi
fi
unset QOR_DEMO_SIGNALS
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
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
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
node_pid= roscore_pid= sim_pid= rviz_pid=
roscore_kids=()  # roscore's rosmaster and rosout: also ended when roscore itself has gone
step_pid=    # the example running in the current step
ending=      # how the demo ends: "over" (by itself), "signal", or empty (an error)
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
    for p in $roscore_pid $rviz_pid; do
      if kill -0 "$p" 2>/dev/null && ! ps -o pid= --ppid "$p" >/dev/null 2>&1; then
        disown "$p" 2>/dev/null || true  # no "Killed" notice from the shell
        kill -KILL "$p" 2>/dev/null || true
      fi
    done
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
# example, the monitor, the simulator, RViz and the roscore with its rosmaster and
# rosout, all at once; SIGKILL for anything still there after 1.6 s. The processes are
# the shell's jobs: also one whose pid a Ctrl-C kept from being noted.
cleanup() {
  trap '' INT TERM HUP  # a second Ctrl-C does not cut the clean-up short
  local start node=$node_pid jobs_left status=0
  start=$(ms)
  node_pid= step_pid= sim_pid=
  jobs_left=($(jobs -p) ${roscore_kids[@]+"${roscore_kids[@]}"})
  if ((${#jobs_left[@]})); then end_all $((start + 1600)) "${jobs_left[@]}"; fi
  roscore_kids=()
  roscore_pid= rviz_pid=
  if [ -n "$node" ]; then wait "$node" 2>/dev/null || status=$?; fi
  wait 2>/dev/null || true
  if [ -n "$node" ]; then
    if [ "$ending" = over ] && ((status == 0)); then
      # The node says "Ctrl-C received" for any stop signal: here the demo stopped it.
      echo "demo: the node ended with status 0, stopped by the demo at its end"
    else
      echo "demo: the node ended with status $status: $(last_line "$node_log")"
    fi
  fi
}
# last_line FILE: the last line of FILE that is not blank.
last_line() { grep -v '^[[:space:]]*$' "$1" 2>/dev/null | tail -n 1 || true; }
# The processes the demo stands on: roscore, the simulator and the node. When one of
# them ends under the demo, the demo ends too, saying which and why.
vital() { echo $roscore_pid $sim_pid $node_pid; }
# gone PID [STATUS]: the process (a job of this shell) has ended under the demo: says
# which and ends the demo with status 1. (A Ctrl-C that ended it too runs its trap first,
# at the next command: the demo then ends as stopped by a signal.)
gone() {
  local pid=$1 status=${2:-} name log
  if [ -z "$status" ]; then status=0; wait "$pid" 2>/dev/null || status=$?; fi
  case $pid in
    "$roscore_pid") name="roscore"; log=$ROS_HOME/roscore.log; roscore_pid= ;;
    "$sim_pid") name="the simulator qorsim_arm"; log=$ROS_HOME/qorsim_arm.log; sim_pid= ;;
    "$node_pid") name="the node"; log=$node_log; node_pid= ;;
    *) return 0 ;;
  esac
  step "$name ended under the demo (status $status): the demo ends; see $log"
  sleep 0.5  # the monitor shows it
  echo "demo: $name ended under the demo with status $status; the demo ends. Last lines of $log:" >&2
  tail -n 5 "$log" >&2 2>/dev/null || true
  exit 1
}
# check_vital: ends the demo when roscore, the simulator or the node has ended.
check_vital() {
  local p
  for p in $(vital); do
    if ! kill -0 "$p" 2>/dev/null; then gone "$p"; fi
  done
}
# await WHAT SECONDS PID: waits until PID (a job) ends, at most SECONDS, and leaves its
# exit status in awaited; ends the demo when roscore, the simulator or the node ends
# first, or when the time is up.
awaited=0
await() {
  local what=$1 limit=$2 pid=$3 timer ended rc started
  started=$(ms)
  sleep "$limit" &
  timer=$!
  while :; do
    ended=
    wait -n -p ended "$pid" ${timer:+"$timer"} $(vital) 2>/dev/null && rc=0 || rc=$?
    case $ended in
      "$pid") awaited=$rc; break ;;
      "") check_vital
          if ! kill -0 "$pid" 2>/dev/null; then awaited=0; wait "$pid" 2>/dev/null || awaited=$?; break; fi
          sleep 0.1 ;;
      "$timer")
        timer=
        if (($(ms) - started >= limit * 1000 - 100)); then
          echo "demo: $what did not end within $limit s; the demo ends" >&2
          exit 1
        fi ;;  # the timer was ended by a signal: the trap of that signal follows
      *) gone "$ended" "$rc" ;;
    esac
  done
  if [ -n "$timer" ]; then kill "$timer" 2>/dev/null || true; wait "$timer" 2>/dev/null || true; fi
}
# run_step WHAT SECONDS LOG PROGRAM...: runs an example in the background, its output
# into LOG, and waits for it, at most SECONDS (the redirection stays on the example: the
# trap's lines go to the terminal).
run_step() {
  local what=$1 limit=$2 log=$3
  shift 3
  "$@" </dev/null >"$log" 2>&1 &
  step_pid=$!
  await "$what" "$limit" "$step_pid"
  step_pid=
}
trap cleanup EXIT
trap 'echo; echo "demo: stopped by a signal${ROS_HOME:+ (logs in $ROS_HOME)}"; ending=signal; exit 0' INT TERM HUP

step_file= node_log=
step() { if [ -n "$step_file" ]; then printf '%s\n' "$@" ${rviz_line:+"$rviz_line"} >"$step_file"; fi; }
rviz_line=

if $setup; then
  echo "demo: setting up (missing packages, then a build of the node, the simulator and the messages)"
  setup_args=(--demo)
  if $rviz; then setup_args+=(--rviz); fi
  "$top/scripts/setup.sh" "${setup_args[@]}" &
  setup_pid=$!
  wait "$setup_pid" || { status=$?; echo "demo: the set-up failed (status $status)" >&2; exit "$status"; }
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
/usr/bin/python3 - "$ROS_MASTER_URI" <<'PY' &
import sys, time, xmlrpc.client
deadline = time.monotonic() + 30
while time.monotonic() < deadline:
    try:
        xmlrpc.client.ServerProxy(sys.argv[1]).getUri("/run_demo")
        sys.exit(0)
    except OSError:
        time.sleep(0.1)
sys.exit(1)
PY
probe_pid=$!
await "roscore's start" 40 "$probe_pid"
((awaited == 0)) || { echo "demo: roscore did not start, see $ROS_HOME/roscore.log" >&2; exit 1; }
echo "demo: roscore at $ROS_MASTER_URI (logs in $ROS_HOME)"
# note_roscore_kids: notes rosmaster and rosout, which outlive a roscore that is killed.
note_roscore_kids() {
  local p
  for p in $(ps -o pid= --ppid "$roscore_pid" 2>/dev/null); do
    if [[ " ${roscore_kids[*]-} " != *" $p "* ]]; then roscore_kids+=("$p"); fi
  done
}
note_roscore_kids

series=${ARM_SERIES:-9}
"$build/bin/qorsim_arm" --port "$sim_port" --robot-type "$series" >"$ROS_HOME/qorsim_arm.log" 2>&1 &
sim_pid=$!
echo "demo: qorsim_arm (series $series) on 127.0.0.1:$sim_port"
joints=$(/usr/bin/python3 -c "print({0: 1, 10: 7, 12: 7}.get($series, 6))")

# RViz beside the table: the model on robot_description, robot_state_publisher, RViz.
# Up once its node has registered with the master (at most 60 s).
if $rviz; then
  rviz_log=$ROS_HOME/rviz.log
  roslaunch qornode_arm view_arm.launch model:=true "arm_series:=$series" </dev/null >"$rviz_log" 2>&1 &
  rviz_pid=$!
  echo "demo: starting RViz (its log: $rviz_log)"
  /usr/bin/python3 - "$ROS_MASTER_URI" <<'PY' &
import sys, time, xmlrpc.client
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    try:
        if xmlrpc.client.ServerProxy(sys.argv[1]).lookupNode("/run_demo", "/qornode_arm_rviz")[0] == 1:
            sys.exit(0)
    except OSError:
        pass
    time.sleep(0.2)
sys.exit(1)
PY
  probe_pid=$!
  await "RViz's start" 70 "$probe_pid"
  if ((awaited == 0)); then
    echo "demo: RViz is up (its log: $rviz_log)"
    rviz_line="RViz is up beside this table (its log: $rviz_log)"
  else
    echo "demo: RViz did not come up within 60 s; the demo goes on without it (see $rviz_log)" >&2
  fi
fi

step_file=$ROS_HOME/demo-step.txt
node_log=$ROS_HOME/qornode_arm.log
init_pose=${INIT_POSE-$top/launch/demo_pose.json}

# The live table; its output is this terminal's from here on.
step "starting the node: series check, first feedback${init_pose:+, initial pose}"
/usr/bin/python3 "$top/examples/arm_monitor.py" __name:=qor_arm_monitor "_step_file:=$step_file" \
  "_log_file:=$node_log" "_ready_file:=$ROS_HOME/arm_monitor.ready" </dev/null 2>"$ROS_HOME/arm_monitor.log" &
for _ in $(seq 100); do
  [ -f "$ROS_HOME/arm_monitor.ready" ] && break
  check_vital
  sleep 0.2
done

# The node, with its parameters on the command line as with rosrun.
node_args=(__name:=qornode_arm "_ws_url:=127.0.0.1:$sim_port" "_arm_series:=$series")
[ -n "$init_pose" ] && node_args+=("_init_pose_path:=$init_pose")
"${default_signals[@]}" "$build/bin/qornode_arm" "${node_args[@]}" </dev/null >"$node_log" 2>&1 &
node_pid=$!

for _ in $(seq 600); do
  grep -q '^calculating joint_states\.\.\.' "$node_log" 2>/dev/null && break
  kill -0 "$node_pid" 2>/dev/null || break
  check_vital
  sleep 0.2
done
[ -z "$roscore_pid" ] || note_roscore_kids  # rosout has started by now
if ! grep -q '^calculating joint_states\.\.\.' "$node_log"; then
  step "the node did not come up: see $node_log"
  sleep 1
  echo "demo: the node did not come up; its output:" >&2
  tail -n 30 "$node_log" >&2
  exit 1
fi

# The example commander: position, speed, MIT and torque mode, one after the other.
step "example commander: position, speed, mit and torque mode, ${duration} s each" \
     "(examples/example_commander.py _mode:=all _duration:=$duration)"
run_step "the example commander" "$(awk -v d="$duration" 'BEGIN { printf "%d", 4 * d + 60 }')" \
  "$ROS_HOME/example_commander.log" /usr/bin/python3 -u "$top/examples/example_commander.py" \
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
  check_vital
  sleep 0.1
done
step "trajectory example: a joint trajectory through the node's action, out and back in ${duration} s" \
     "(examples/trajectory_client.py --duration $duration)"
await "the trajectory example" "$(awk -v d="$duration" 'BEGIN { printf "%d", d + 60 }')" "$step_pid"
step_pid=

if $keep_up || $rviz; then
  if $keep_up; then
    step "demo over; the arm stays up until Ctrl-C" \
         "in another terminal: export ROS_MASTER_URI=$ROS_MASTER_URI; source $build/install/setup.bash" \
         "then: rostopic echo /qortopic_arm/joint_states, rostopic pub /qortopic_arm/joints_cmd ... (docs/topics.md)"
  else
    step "demo over; RViz and the arm stay up until Ctrl-C"
  fi
  # Until Ctrl-C, or until roscore, the simulator or the node ends.
  while :; do
    ended=
    wait -n -p ended $(vital) 2>/dev/null && rc=0 || rc=$?
    if [ -n "$ended" ]; then gone "$ended" "$rc"; else check_vital; sleep 0.2; fi
  done
else
  step "demo over"
  sleep 1.5  # the monitor shows the last step
  ending=over
  cleanup
  echo "demo: over; logs in $ROS_HOME"
fi
