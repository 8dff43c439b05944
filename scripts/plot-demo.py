#!/usr/bin/python3
"""Runs a real demo session and plots commanded against measured joint positions.

    /usr/bin/python3 scripts/plot-demo.py [--out docs/demo-plot.png] [--duration 4]

Starts a private roscore on a free port, the arm controller simulator qorsim_arm,
the node (series 9, launch/demo_pose.json as initial pose) and the example
commander, which moves the arm through a sine motion in each control mode in
turn. Meanwhile this script listens on /qortopic_arm/joints_cmd (what the
commander asked for) and /qortopic_arm/joint_states (what the arm reports through
the node), then writes one panel per joint. Needs a build (scripts/setup.sh).
"""
import argparse
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import xmlrpc.client

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests", "integration"))
import harness  # noqa: E402  (ends processes by pid)
MODE_COLOURS = {"position_mode": "#dbe9f6", "speed_mode": "#e2f3df", "mit_mode": "#f9e5d0",
                "torque_mode": "#eee0f3"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(what, check, timeout, procs=()):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return
        for name, p in procs:
            if p.poll() is not None:
                sys.exit(f"plot-demo: {name} ended early (exit {p.returncode}) while waiting for {what}")
        time.sleep(0.2)
    sys.exit(f"plot-demo: timed out waiting for {what}")


class Session:
    """The processes of one demo run; ends them (by pid) on exit."""

    def __init__(self, build, logdir):
        self.build = build
        self.logdir = logdir
        self.procs = []

    def start(self, name, args, env):
        log = open(os.path.join(self.logdir, name + ".log"), "wb")
        p = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=log,
                             stderr=subprocess.STDOUT, start_new_session=True)
        self.procs.append((name, p))
        return p

    def log(self, name):
        with open(os.path.join(self.logdir, name + ".log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        for name, p in reversed(self.procs):
            # Everything it started, by pid: roslaunch puts rosmaster and rosout in
            # sessions of their own.
            started = harness.family(p.pid) if p.returncode is None else set()
            if p.poll() is None:
                p.send_signal(signal.SIGINT)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait(5)
            harness.end_processes(started)


def record(args):
    build = os.path.abspath(args.build)
    node_bin = os.path.join(build, "bin", "qornode_arm")
    sim_bin = os.path.join(build, "bin", "qorsim_arm")
    for b in (node_bin, sim_bin):
        if not os.access(b, os.X_OK):
            sys.exit(f"plot-demo: {b} is missing: build first (scripts/setup.sh)")
    devel_py = os.path.join(build, "devel", "lib", "python3", "dist-packages")
    sys.path.insert(0, devel_py)

    ros_port, sim_port = free_port(), free_port()
    logdir = tempfile.mkdtemp(prefix="qor-plot-demo-")
    env = dict(os.environ)
    env.update({"ROS_MASTER_URI": f"http://127.0.0.1:{ros_port}", "ROS_IP": "127.0.0.1",
                "ROS_HOME": logdir, "ROS_LOG_DIR": os.path.join(logdir, "log"), "NO_COLOR": "1",
                "TMPDIR": logdir,
                "PYTHONPATH": devel_py + os.pathsep + env.get("PYTHONPATH", "")})
    env.pop("ROS_HOSTNAME", None)
    os.environ.update({k: env[k] for k in ("ROS_MASTER_URI", "ROS_IP", "ROS_HOME", "ROS_LOG_DIR")})
    os.environ.pop("ROS_HOSTNAME", None)

    s = Session(build, logdir)
    try:
        s.start("roscore", ["roscore", "-p", str(ros_port)], env)
        master = xmlrpc.client.ServerProxy(env["ROS_MASTER_URI"])

        def master_up():
            try:
                return master.getSystemState("/plot")[0] == 1
            except OSError:
                return False
        wait_until("roscore", master_up, 30, s.procs)

        s.start("qorsim_arm", [sim_bin, "--port", str(sim_port), "--robot-type", "9", "--motors", "6"],
                env)
        pose = os.path.join(TOP, "launch", "demo_pose.json")
        for key, value in {"ws_url": f"127.0.0.1:{sim_port}", "arm_series": 9, "ros_rate": 100,
                           "init_pose_path": pose}.items():
            master.setParam("/plot", f"/qornode_arm/{key}", value)

        import rospy
        from qorpkg_arm_msgs.msg import QormsgArmJointParamList
        from sensor_msgs.msg import JointState

        lock = threading.Lock()
        measured = []   # (t, positions, efforts)
        commanded = []  # (t, modes, positions, efforts)
        rospy.init_node("qor_plot_demo", anonymous=True, disable_signals=True)

        def on_state(msg):
            with lock:
                measured.append((time.monotonic(), list(msg.position), list(msg.effort)))

        def on_cmd(msg):
            with lock:
                commanded.append((time.monotonic(), [j.mode for j in msg.joints],
                                  [j.position for j in msg.joints], [j.effort for j in msg.joints]))
        rospy.Subscriber("/qortopic_arm/joint_states", JointState, on_state, queue_size=1000)
        rospy.Subscriber("/qortopic_arm/joints_cmd", QormsgArmJointParamList, on_cmd, queue_size=1000)

        t_node = time.monotonic()
        s.start("qornode_arm", [node_bin, "__name:=qornode_arm"], env)
        wait_until("the node's first joint state", lambda: bool(measured), 120, s.procs)

        t_cmd = time.monotonic()
        commander = s.start("example_commander", [
            "/usr/bin/python3", os.path.join(TOP, "examples", "example_commander.py"),
            "__name:=qor_example_commander", "_joints:=6", "_mode:=all",
            f"_duration:={args.duration}"], env)
        budget = 4 * args.duration + 30
        wait_until("the example commander", lambda: commander.poll() is not None, budget, s.procs)
        time.sleep(1.0)
        rospy.signal_shutdown("done")
        with lock:
            data = (list(measured), list(commanded))
        if not data[1]:
            sys.exit("plot-demo: no command was seen on /qortopic_arm/joints_cmd\n"
                     + s.log("example_commander"))
        return data, t_node, t_cmd, logdir, s
    finally:
        s.stop()


def plot(data, t0, out, duration):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.patches import Patch

    measured, commanded = data
    n = max(len(m[1]) for m in measured)
    cols = 2
    rows = (n + cols - 1) // cols
    fig = plt.figure(figsize=(12, 2.4 * (rows + 1) + 0.8))
    grid = fig.add_gridspec(rows + 1, cols)
    effort_ax = fig.add_subplot(grid[rows, :])
    axes = [fig.add_subplot(grid[j // cols, j % cols], sharex=effort_ax) for j in range(n)]

    # Mode segments from the commands (all joints share the mode in the example).
    segments = []
    for t, modes, _, _ in commanded:
        m = modes[0] if modes else ""
        if segments and segments[-1][2] == m:
            segments[-1][1] = t
        else:
            segments.append([t, t, m])

    def shade(ax):
        for a, b, m in segments:
            ax.axvspan(a - t0, b - t0, color=MODE_COLOURS.get(m, "#eeeeee"), lw=0)
        ax.grid(True, alpha=0.3)

    def column(rows_, k, j):
        return [r[k][j] if j < len(r[k]) else float("nan") for r in rows_]

    tm = [m[0] - t0 for m in measured]
    tc = [c[0] - t0 for c in commanded]
    for j, ax in enumerate(axes):
        shade(ax)
        ax.plot(tm, column(measured, 1, j), color="#1f4e9c", lw=1.4,
                label="measured position (/qortopic_arm/joint_states)")
        # Commanded positions exist only in position and MIT mode; gaps elsewhere.
        yc = [c[2][j] if j < len(c[2]) and c[1][j] in ("position_mode", "mit_mode") else float("nan")
              for c in commanded]
        ax.plot(tc, yc, color="#d9480f", lw=1.1, ls="--",
                label="commanded position (/qortopic_arm/joints_cmd)")
        ax.set_ylabel(f"joint_{j + 1} [rad]")
        ax.tick_params(labelbottom=True, labelsize=8)

    # In torque and MIT mode the node sends torques, which the simulator reports back as
    # the joints' effort: joint 1's effort shows the torque the node computed and sent.
    shade(effort_ax)
    effort_ax.plot(tm, column(measured, 2, 0), color="#1f4e9c", lw=1.4)
    ye = [c[3][0] if c[3] and c[1][0] == "torque_mode" else float("nan") for c in commanded]
    effort_ax.plot(tc, ye, color="#d9480f", lw=1.1, ls="--")
    effort_ax.set_ylabel("joint_1 effort")
    effort_ax.set_xlabel("time since node start [s]")
    effort_ax.set_title("joint_1: torque the node sent (reported back by the simulator as effort; "
                        "dashed: commanded effort in torque mode)", fontsize=9)

    handles, _ = axes[0].get_legend_handles_labels()
    handles += [Patch(color=c, label=m) for m, c in MODE_COLOURS.items()]
    fig.legend(handles=handles, loc="upper center", ncol=3, fontsize=9, frameon=False,
               bbox_to_anchor=(0.5, 0.975))
    fig.suptitle(f"qornode_arm driving qorsim_arm (series 9) from its initial pose: the example "
                 f"commander, {duration:g} s per mode (time axis: seconds since the node started)",
                 y=0.995, fontsize=11)
    fig.tight_layout(rect=(0, 0, 1, 0.94))
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    fig.savefig(out, dpi=80)
    print(f"plot-demo: wrote {out} ({len(measured)} joint states, {len(commanded)} commands)")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.environ.get("QOR_BUILD_DIR", os.path.join(TOP, "build")))
    ap.add_argument("--out", default=os.path.join(TOP, "docs", "demo-plot.png"))
    ap.add_argument("--duration", type=float, default=4.0, help="seconds per control mode")
    args = ap.parse_args()
    data, t_node, _, logdir, _ = record(args)
    plot(data, t_node, args.out, args.duration)
    print(f"plot-demo: logs of the session in {logdir}")


if __name__ == "__main__":
    main()
