#!/usr/bin/python3
"""Arm monitor: a live table of the commanded and the measured joint positions.

Listens to what goes to the node (/qortopic_arm/joints_cmd, and the feedback of the
trajectory action /qortopic_arm/follow_joint_trajectory while one runs, shown as
mode "traj") and what the node publishes (/qortopic_arm/joint_states,
/qortopic_arm/json_feedback), and shows one line per joint a few times a second:

    rosrun qornode_arm arm_monitor.py

On a terminal the table is redrawn in place; into a file or a pipe a snapshot is
written every ~snapshot seconds (and whenever the step changes), so logs stay short.
A terminal narrower than 98 columns gets a narrower layout (narrower value columns,
then a shorter gauge, then none, then only the columns the modes shown use); joint,
mode and brake always show, and long step and note lines wrap.

Parameters (private): ~rate (redraws per second on a terminal, default 5),
~snapshot (seconds between snapshots when not on a terminal, default 2),
~step_file (a file whose first line names the current step of a demo and whose
further lines are shown below it; re-read at every redraw), ~log_file (a log file
whose last ~log_lines lines, default 4, are shown under the table), ~ready_file
(written once the monitor listens, for a script that waits for it).
The gauge shows the measured position on -1.6 .. 1.6 rad.
The topic names can be remapped as for any node, for example for an arm whose
topics were moved under /left:
    /qortopic_arm/joint_states:=/left/qortopic_arm/joint_states (and so on).
"""
import collections
import json
import math
import os
import sys
import threading
import time

import qor_ctrl_c
import rospy
from qorpkg_arm_msgs.msg import QormsgArmJointParamList
from sensor_msgs.msg import JointState
from std_msgs.msg import String

SHORT_MODE = {"position_mode": "position", "speed_mode": "speed", "torque_mode": "torque",
              "mit_mode": "mit", "timeout": "timeout", "trajectory": "traj"}
# What the columns mean in each mode, shown under the table for the modes in it. The
# cmd columns are what was published on /qortopic_arm/joints_cmd (or the trajectory's
# desired point), the meas columns and effort what the node publishes for the arm.
MODE_NOTES = {
    "position": ("position mode: cmd pos is the target; the arm moves toward it at its own speed",
                 "  (the simulator's --max-speed): meas vel need not follow cmd vel, unused in this mode"),
    "speed": ("speed mode: cmd vel is the target speed; meas pos is where it takes the joint",),
    "mit": ("mit mode: the node sends the torque kp (cmd pos - meas pos) + kd cmd vel + commanded effort;",
            "  the arm reports that torque as effort"),
    "torque": ("torque mode: the commanded torque (not shown) turns the joint against friction;",
               "  the arm reports it as effort; no position or speed is commanded"),
    "traj": ("traj: the trajectory's desired point, sent as a position target every 2 ms",
             "  (the arm moves toward it at its own speed, as in position mode)"),
    "timeout": ("timeout: an empty target; the joint holds",),
}
GAUGE = 25        # characters of the position gauge
GAUGE_RANGE = 1.6  # rad each side of zero; positions beyond show at the ends as < or >
WIDE = 98          # terminal columns from which the full layout shows (rows of 97 characters)
# The narrow layout's value columns: (key, label); each as wide as its label, at least 7.
NARROW_COLUMNS = [("cmd_pos", "cmd pos"), ("meas_pos", "meas pos"), ("cmd_vel", "cmd vel"),
                  ("meas_vel", "meas vel"), ("effort", "effort")]
# The value columns each mode needs (the narrowest terminals show only these); every
# mode needs the brake and the measured position.
MODE_COLUMNS = {
    "position": {"cmd_pos", "meas_pos"},
    "speed": {"cmd_vel", "meas_pos", "meas_vel"},
    "mit": {"cmd_pos", "meas_pos", "cmd_vel", "effort"},
    "torque": {"meas_pos", "effort"},
    "traj": {"cmd_pos", "meas_pos", "cmd_vel"},
    "timeout": {"meas_pos"},
}


class Commanded:
    """A trajectory's desired point of one joint, shown like a joint command."""

    def __init__(self, mode, position, velocity):
        self.mode, self.position, self.velocity, self.effort = mode, position, velocity, None


class Rate:
    """Arrivals over the last second."""

    def __init__(self):
        self.times = collections.deque()

    def tick(self, now):
        self.times.append(now)

    def per_second(self, now):
        while self.times and self.times[0] < now - 1.0:
            self.times.popleft()
        return len(self.times)


class Watch:
    """The latest message of each topic, taken under one lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.cmd = None        # list of QormsgArmJointParam
        self.state = None      # JointState
        self.feedback = None   # parsed feedback document
        self.rates = {"cmd": Rate(), "state": Rate(), "feedback": Rate()}
        rospy.Subscriber("/qortopic_arm/joints_cmd", QormsgArmJointParamList, self.on_cmd, queue_size=10)
        rospy.Subscriber("/qortopic_arm/joint_states", JointState, self.on_state, queue_size=10)
        rospy.Subscriber("/qortopic_arm/json_feedback", String, self.on_feedback, queue_size=10)
        # While a trajectory runs, its feedback carries the positions the node commands.
        self.trajectory = None  # (arrival, desired positions, desired velocities)
        try:
            from control_msgs.msg import FollowJointTrajectoryActionFeedback
        except ImportError:
            pass
        else:
            rospy.Subscriber("/qortopic_arm/follow_joint_trajectory/feedback", FollowJointTrajectoryActionFeedback,
                             self.on_trajectory, queue_size=10)

    def on_cmd(self, msg):
        with self.lock:
            self.cmd = list(msg.joints)
            self.rates["cmd"].tick(time.monotonic())

    def on_state(self, msg):
        with self.lock:
            self.state = msg
            self.rates["state"].tick(time.monotonic())

    def on_trajectory(self, msg):
        desired = msg.feedback.desired
        with self.lock:
            self.trajectory = (time.monotonic(), list(desired.positions), list(desired.velocities))
            self.rates["cmd"].tick(time.monotonic())

    def on_feedback(self, msg):
        try:
            doc = json.loads(msg.data)
        except ValueError:
            return
        with self.lock:
            self.feedback = doc.get("joint_states")
            self.rates["feedback"].tick(time.monotonic())

    def copy(self):
        now = time.monotonic()
        with self.lock:
            rates = {k: r.per_second(now) for k, r in self.rates.items()}
            cmd = self.cmd
            if self.trajectory is not None and now - self.trajectory[0] < 0.5:
                _, positions, velocities = self.trajectory
                cmd = [Commanded("trajectory", p, at(velocities, i)) for i, p in enumerate(positions)]
            return cmd, self.state, self.feedback, rates


def num(value, width=8, digits=3):
    if value is None or not math.isfinite(value):
        return "-".rjust(width)
    return f"{value:{width}.{digits}f}"


def fitted(value, width):
    """A number right-aligned in `width` characters, with as many of 3 decimals as fit."""
    if value is None or not math.isfinite(value):
        return "-".rjust(width)
    for digits in (3, 2, 1, 0):
        text = f"{value:{width}.{digits}f}"
        if len(text) <= width:
            return text
    return ("<" if value < 0 else ">").rjust(width)


def gauge(position, size=GAUGE):
    """A position as a marker on a short scale around zero, `size` characters wide."""
    if position is None or not math.isfinite(position):
        return " " * size
    cells = ["-"] * size
    cells[size // 2] = "|"
    if position < -GAUGE_RANGE:
        cells[0] = "<"
    elif position > GAUGE_RANGE:
        cells[-1] = ">"
    else:
        cells[round((position + GAUGE_RANGE) / (2 * GAUGE_RANGE) * (size - 1))] = "o"
    return "".join(cells)


def gauge_scale(size):
    """The gauge's header: -1.6 at the left end, 0 over the middle, 1.6 at the right end."""
    return f"-{GAUGE_RANGE:g}".ljust(size // 2) + "0" + f"{GAUGE_RANGE:g}".rjust(size - size // 2 - 1)


def at(values, i):
    return values[i] if values is not None and i < len(values) else None


def rows(cmd, state, feedback):
    """One dict per joint: name, mode and the values of every column (None: none)."""
    names = list(state.name) if state is not None else []
    count = max(len(names), len(cmd or []), len(feedback or []))
    out = []
    for i in range(count):
        c = at(cmd, i)
        f = at(feedback, i)
        out.append({
            "name": at(names, i) or f"joint_{i + 1}",
            "mode": SHORT_MODE.get(c.mode, c.mode[:9]) if c is not None else "-",
            "cmd_pos": c.position if c is not None and c.mode in ("position_mode", "mit_mode", "trajectory")
            else None,
            "cmd_vel": c.velocity if c is not None and c.mode in ("position_mode", "speed_mode", "mit_mode",
                                                                  "trajectory") else None,
            "meas_pos": at(state.position, i) if state is not None else None,
            "meas_vel": at(state.velocity, i) if state is not None else None,
            "effort": at(state.effort, i) if state is not None else None,
            # The feedback document's key is spelled break_state (the node's fixed name).
            "brake": "-" if f is None else ("ON" if f.get("break_state") else "off"),
        })
    return out


def wide_table(joints):
    """The full layout: every column, the 25-character gauge (rows of 97 characters)."""
    lines = [f"{'joint':<9} {'cmd mode':<9} {'cmd pos':>8} {'meas pos':>8} {gauge_scale(GAUGE)} "
             f"{'cmd vel':>8} {'meas vel':>8} {'effort':>8}  brake"]
    for j in joints:
        lines.append(f"{j['name'][:9]:<9} {j['mode']:<9} {num(j['cmd_pos'])} {num(j['meas_pos'])} "
                     f"{gauge(j['meas_pos'])} {num(j['cmd_vel'])} {num(j['meas_vel'])} {num(j['effort'])}  "
                     f"{j['brake']}")
    return lines


def narrow_table(joints, modes, columns):
    """The layout for a terminal narrower than WIDE with `columns` usable characters:
    narrower value columns, then a narrower gauge, then no gauge, then only the value
    columns the modes in the table need; the joint, its mode and the brake always show."""
    name_w = min(9, max([5] + [len(j["name"]) for j in joints]))
    mode_w = 8
    keys = [k for k, _ in NARROW_COLUMNS]
    needed = set().union(*(MODE_COLUMNS.get(m, set()) for m in modes)) if modes else set(keys)

    def layout(shown):
        labels = [(k, label, max(7, len(label))) for k, label in NARROW_COLUMNS if k in shown]
        fixed = name_w + 1 + mode_w + sum(1 + w for _, _, w in labels) + 1 + len("brake")
        size = min(GAUGE, columns - fixed - 1)
        return labels, fixed, size - (1 - size % 2)  # odd: the middle mark centred

    labels, fixed, size = layout(keys)
    if size < 9 and fixed > columns:
        shown = [k for k in keys if k in needed or k == "meas_pos"]
        labels, fixed, size = layout(shown)
    else:
        shown = keys
    if size < 9:
        size = 0  # no gauge
    split = 2 if "meas_pos" in shown else 1  # the gauge follows the positions

    def line(name, mode, values, scale):
        cells = [f"{name[:name_w]:<{name_w}}", f"{mode[:mode_w]:<{mode_w}}"] + values[:split]
        if size:
            cells.append(scale)
        return " ".join(cells + values[split:])

    lines = [line("joint", "cmd mode", [label.rjust(w) for _, label, w in labels],
                  gauge_scale(size) if size else "") + " brake"]
    for j in joints:
        lines.append(line(j["name"], j["mode"], [fitted(j[k], w) for k, _, w in labels],
                          gauge(j["meas_pos"], size) if size else "") + " " + j["brake"])
    return lines


def table(cmd, state, feedback, columns=None):
    """The lines of the joint table, for a terminal of `columns` characters (None: no
    terminal; the full layout)."""
    joints = rows(cmd, state, feedback)
    modes = []
    for c in cmd or []:
        mode = SHORT_MODE.get(c.mode, c.mode)
        if mode in MODE_NOTES and mode not in modes:
            modes.append(mode)
    if columns is None or columns >= WIDE:
        lines = wide_table(joints)
    else:
        lines = narrow_table(joints, modes, columns - 1)
    if not joints:
        lines.append("(no joint states yet)")
    notes = [line for m in modes for line in MODE_NOTES[m]]
    if columns is not None and any(len(n) > columns - 1 for n in notes):
        # Each mode's note as one paragraph, wrapped to the terminal.
        notes = [line for m in modes
                 for line in wrap(" ".join(n.strip() for n in MODE_NOTES[m]), columns - 1)]
    return lines + notes


def wrap(text, width, indent="  "):
    """`text` in lines of at most `width` characters, the following ones indented."""
    import textwrap
    return textwrap.wrap(text, width=max(20, width), subsequent_indent=indent, break_on_hyphens=False) or [""]


def read_lines(path, last=None):
    if not path:
        return []
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    except OSError:
        return []
    return lines[-last:] if last else lines


class Screen:
    """Redraws a block of lines in place on a terminal; writes snapshots otherwise."""

    def __init__(self, out):
        self.out = out
        self.tty = out.isatty()
        self.drawn = 0

    def columns(self):
        """The terminal's width, or None when not on a terminal."""
        if not self.tty:
            return None
        try:
            return os.get_terminal_size(self.out.fileno()).columns
        except OSError:
            return None

    def show(self, lines):
        if self.tty:
            width = self.columns() or 80
            # Back to the first line of the previous frame, then overwrite it line by line.
            text = f"\x1b[{self.drawn}F" if self.drawn else ""
            text += "".join(line[:width - 1] + "\x1b[K\n" for line in lines) + "\x1b[J"
            self.drawn = len(lines)
        else:
            text = "\n".join(lines) + "\n\n"
        self.out.write(text)
        self.out.flush()


def main():
    qor_ctrl_c.init_node("qor_arm_monitor", anonymous=True)
    rate = float(rospy.get_param("~rate", 5.0))
    snapshot = float(rospy.get_param("~snapshot", 2.0))
    step_file = rospy.get_param("~step_file", "")
    log_file = rospy.get_param("~log_file", "")
    log_lines = int(rospy.get_param("~log_lines", 4))
    watch = Watch()
    ready_file = rospy.get_param("~ready_file", "")
    if ready_file:
        with open(ready_file, "w") as f:
            f.write(f"{os.getpid()}\n")
    screen = Screen(sys.stdout)
    started = time.monotonic()
    last_step, step_since, last_written = None, started, 0.0
    period = 1.0 / rate if screen.tty else 0.2
    while not rospy.is_shutdown():
        now = time.monotonic()
        step = read_lines(step_file)
        title = step[0] if step else ""
        if title != last_step:
            last_step, step_since = title, now
            changed = True
        else:
            changed = False
        if screen.tty or changed or now - last_written >= snapshot:
            cmd, state, feedback, rates = watch.copy()
            columns = screen.columns()
            head = f"[{now - started:6.1f} s] " + (f"step: {title}  ({now - step_since:.0f} s)" if title else "")
            lines = [head] + [f"  {line}" for line in step[1:]]
            if columns is not None:
                # Step lines wider than the terminal are wrapped rather than cut.
                lines = [part for line in lines for part in
                         (wrap(line, columns - 1, " " * (len(line) - len(line.lstrip()) + 2))
                          if len(line) > columns - 1 else [line])]
            lines += table(cmd, state, feedback, columns)
            lines.append(f"joint states {rates['state']}/s   commands {rates['cmd']}/s   "
                         f"feedback {rates['feedback']}/s")
            tail = read_lines(log_file, log_lines)
            if tail:
                lines.append(f"--- {os.path.basename(log_file)} (last {len(tail)} lines) ---")
                lines += tail
            screen.show(lines)
            last_written = now
        time.sleep(period)


if __name__ == "__main__":
    try:
        main()
    except rospy.ROSException:  # rospy's shutdown, started by Ctrl-C, ended a wait
        if not qor_ctrl_c.interrupted():
            raise
    finally:
        qor_ctrl_c.finish()
