"""The README's first command, `rosrun qornode_arm move_joints.py 0.2`, from an installed
prefix against the node and the simulator: every joint goes to 0.2 rad in position mode
with its brake released and stays there while the command is published; Ctrl-C stops it,
and it shows the node's safety brake (every brake set about a second later, with the
node's timeout warning). One position per joint works the same way; bad arguments are
refused before anything starts."""
import json
import os
import shlex
import signal
import subprocess
import threading
import time

import pytest

import harness

SCRIPT = os.path.join(harness.SOURCE_DIR, "examples", "move_joints.py")
JOINTS = 6


class Listener:
    def __init__(self):
        import rospy
        from sensor_msgs.msg import JointState
        from std_msgs.msg import String
        self.lock = threading.Lock()
        self.positions = None
        self.feedback = []  # (arrival, joint entries)
        rospy.Subscriber("/qortopic_arm/joint_states", JointState, self.on_state, queue_size=10)
        rospy.Subscriber("/qortopic_arm/json_feedback", String, self.on_feedback, queue_size=100)

    def on_state(self, msg):
        with self.lock:
            self.positions = list(msg.position)

    def on_feedback(self, msg):
        with self.lock:
            self.feedback.append((time.monotonic(), json.loads(msg.data)["joint_states"]))

    def since(self, t):
        with self.lock:
            return [entries for arrival, entries in self.feedback if arrival > t]


@pytest.fixture(scope="module")
def session(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("move")
    prefix = harness.install_into(tmp / "install")
    core = harness.Roscore()
    procs = []
    try:
        sim, port = harness.start_sim(["--robot-type", 9, "--motors", JOINTS], env=core.env())
        procs.append(sim)
        core.set_params("qornode_arm", {"ws_url": f"127.0.0.1:{port}", "arm_series": 9, "ros_rate": 100})
        node = harness.start_node(harness.node_env(core, tmp))
        procs.append(node)
        node.wait_for(r"calculating joint_states\.\.\.", timeout=60)
        harness.init_rospy(core, "qor_move_listener")
        yield core, node, Listener(), prefix, tmp
    finally:
        harness.stop_each(procs + [core.proc])


def rosrun(core, prefix, tmp, *args):
    """`rosrun qornode_arm move_joints.py ARGS` in bash after sourcing the installed
    setup.bash, as a user types it."""
    env = core.env(TMPDIR=str(tmp), PATH="/usr/bin:/bin")
    for k in ("ROS_PACKAGE_PATH", "PYTHONPATH", "CMAKE_PREFIX_PATH"):
        env.pop(k, None)
    words = " ".join(shlex.quote(a) for a in args)
    return harness.Proc(["bash", "-c", f"source {shlex.quote(str(prefix / 'setup.bash'))} && "
                                       f"exec rosrun qornode_arm move_joints.py {words}"], env=env)


@pytest.mark.parametrize("args, targets", [
    (["0.2"], [0.2] * JOINTS),
    (["0.1", "-0.2", "0.3", "0", "0.5", "0"], [0.1, -0.2, 0.3, 0.0, 0.5, 0.0]),
], ids=["one position", "one per joint"])
def test_move_joints_holds_the_targets_and_ctrl_c_shows_the_safety_brake(session, args, targets):
    core, node, listener, prefix, tmp = session
    started = time.monotonic()
    move = rosrun(core, prefix, tmp, *args)
    try:
        move.wait_for(r"^move_joints: 6 joints to .* in position mode, brakes released, 50 command lists/s on "
                      r"/qortopic_arm/joints_cmd; Ctrl-C stops$", "out", timeout=60)
        move.wait_for(r"^move_joints: every joint at its target after \d+\.\d s \(within 0\.01 rad\); "
                      r"holding it there until Ctrl-C$", "out", timeout=60)
        time.sleep(1.5)  # held: the node keeps the positions, the brakes stay released
        with listener.lock:
            positions = list(listener.positions)
        assert all(abs(p - t) <= 0.01 for p, t in zip(positions, targets)), (positions, targets)
        held = listener.since(time.monotonic() - 1.2)
        assert held, "no feedback while holding"
        for entries in held:
            assert [e["control_mode"] for e in entries] == ["position_mode"] * JOINTS, entries
            assert not any(e["break_state"] for e in entries), entries
        warnings = node.count(r"joints_cmd message timeout")

        pressed = time.monotonic()
        os.killpg(move.p.pid, signal.SIGINT)  # Ctrl-C, as a terminal sends it
        assert move.wait_exit(15) == 0, move.all_text()
        took = time.monotonic() - pressed
        out = move.text("out")
        assert "move_joints: stopped publishing; the node's safety brake follows within about a second ..." in out
        assert "s after the last command list, the feedback shows every brake set (break_state true)" in out, \
            move.all_text()
        assert "move_joints: that is the node's safety brake; it warns 'joints_cmd message timeout' once a " \
               "second until the next command list" in out, move.all_text()
        assert took < 5.0, f"move_joints took {took:.1f} s to end after Ctrl-C"
        braked = listener.since(pressed)
        assert any(all(e["break_state"] for e in entries) for entries in braked), braked
        node.wait_for(r"joints_cmd message timeout", timeout=10)
        assert node.count(r"joints_cmd message timeout") > warnings
        assert node.count(r"Position was limited|invaid-joints-cmd-length") == 0, node.text("err")[-2000:]
        print(f"move_joints output ({time.monotonic() - started:.1f} s):\n{out}")
    finally:
        move.stop()


def test_bad_arguments_are_refused_before_anything_starts():
    env = {"PATH": "/usr/bin:/bin", "HOME": os.environ.get("HOME", "/tmp")}
    cases = [  # (arguments, what stderr says)
        ([], "the following arguments are required: RAD"),
        (["wide"], "positions are numbers of radians, not 'wide'"),
        (["nan"], "positions must be finite numbers"),
        (["--joints", "6", "0.1", "0.2"], "2 positions for 6 joints: give one, or one per joint"),
        (["--rate", "0", "0.2"], "--rate must be positive"),
    ]
    for args, text in cases:
        done = subprocess.run(["/usr/bin/python3", SCRIPT, *args], env=env, capture_output=True, text=True,
                              timeout=60)
        assert done.returncode == 2 and text in done.stderr, (args, done.stdout, done.stderr)
    done = subprocess.run(["/usr/bin/python3", SCRIPT, "--help"], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and done.stdout.startswith("usage: move_joints.py"), done.stderr
