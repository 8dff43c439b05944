"""The example commander against the node and the simulator: in every control mode
the arm reported on /qortopic_arm/joint_states moves without jumps (position, speed
and MIT mode make it follow the sine; torque mode moves it a little, bounded; in MIT
and torque mode the torque the node sends shows as the reported effort), and the
feedback document shows the mode the commander asked for."""
import json
import os
import threading
import time

import pytest

import harness

COMMANDER = os.path.join(harness.SOURCE_DIR, "examples", "example_commander.py")
JOINTS = 6


class Listener:
    """Joint states and feedback documents published by the node, with arrival times."""

    def __init__(self):
        import rospy
        from sensor_msgs.msg import JointState
        from std_msgs.msg import String
        self.lock = threading.Lock()
        self.states = []    # (monotonic time, positions, efforts)
        self.feedback = []  # (monotonic time, document)
        rospy.Subscriber("/qortopic_arm/joint_states", JointState, self.on_state, queue_size=1000)
        rospy.Subscriber("/qortopic_arm/json_feedback", String, self.on_feedback, queue_size=100)

    def on_state(self, msg):
        with self.lock:
            self.states.append((time.monotonic(), list(msg.position), list(msg.effort)))

    def on_feedback(self, msg):
        with self.lock:
            self.feedback.append((time.monotonic(), json.loads(msg.data)))

    def between(self, a, b):
        with self.lock:
            return ([(p, e) for t, p, e in self.states if a <= t <= b],
                    [d for t, d in self.feedback if a <= t <= b])


@pytest.fixture(scope="module")
def session(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("demo")
    core = harness.Roscore()
    procs = []
    try:
        sim, port = harness.start_sim(["--robot-type", 9, "--motors", JOINTS], env=core.env())
        procs.append(sim)
        core.set_params("qornode_arm", {"ws_url": f"127.0.0.1:{port}", "arm_series": 9, "ros_rate": 100})
        node = harness.start_node(harness.node_env(core, tmp))
        procs.append(node)
        node.wait_for(r"calculating joint_states\.\.\.", timeout=60)
        harness.init_rospy(core, "qor_demo_listener")
        listener = Listener()
        yield core, node, listener, procs
    finally:
        harness.stop_each(procs + [core.proc])


FEEDBACK_MODE = {"position": "position_mode", "speed": "speed_mode", "torque": "torque_mode",
                 "mit": {"mit_mode": {"mit_param": [20.0, 0.5]}}}


def wait_for_feedback(listener, since, modes, proc, timeout=30.0):
    """Waits for a feedback document, published after `since`, that shows `modes` (one
    per joint) with every brake released; returns its arrival time."""
    deadline = time.monotonic() + timeout
    while True:
        with listener.lock:
            for t, doc in listener.feedback:
                entries = doc["joint_states"]
                if t > since and [e["control_mode"] for e in entries] == modes and \
                        not any(e["break_state"] for e in entries):
                    return t
            last = listener.feedback[-1][1] if listener.feedback else None
        assert time.monotonic() < deadline and proc.p.poll() is None, (modes, last, proc.all_text())
        time.sleep(0.1)


def wait_for_brakes(listener, since, timeout=15.0):
    """Waits for a feedback document, published after `since`, with every brake set: the
    node's answer to 1 s without commands once commands have come."""
    deadline = time.monotonic() + timeout
    while True:
        with listener.lock:
            if any(t > since and all(e["break_state"] for e in doc["joint_states"])
                   for t, doc in listener.feedback):
                return
        assert time.monotonic() < deadline, "the brakes were not set after the commands stopped"
        time.sleep(0.1)


@pytest.mark.parametrize("mode", ["position", "speed", "mit", "torque"])
def test_commander_moves_the_arm_smoothly(session, mode):
    core, node, listener, procs = session
    duration = 8.0  # two sine periods: speed mode brings the arm back to where it started
    started = time.monotonic()
    cmd = harness.Proc(["/usr/bin/python3", COMMANDER, "__name:=qor_example_commander",
                        f"_joints:={JOINTS}", f"_mode:={mode}", f"_duration:={duration}"], env=core.env())
    procs.append(cmd)
    # From the first feedback showing the mode on: the node takes the commander's lists.
    active = wait_for_feedback(listener, started, [FEEDBACK_MODE[mode]] * JOINTS, cmd)
    assert cmd.wait_exit(timeout=duration + 60) == 0, cmd.all_text()
    ended = time.monotonic()
    samples, feedback = listener.between(active, ended - 0.5)
    states = [p for p, _ in samples]
    assert ended - active > 3.0, "the node took the commands for less than 3 s"
    assert len(states) > 100, f"only {len(states)} joint states in {ended - active:.1f} s"

    # No jump between two consecutive joint states (10 ms apart at ros_rate 100): the
    # commanded sine moves at most 0.3 * 2 pi / 4 rad/s, i.e. under 0.005 rad per sample.
    for j in range(JOINTS):
        steps = [abs(b[j] - a[j]) for a, b in zip(states, states[1:])]
        assert max(steps) < 0.05, (mode, j, max(steps))
    travel = max(s[0] for s in states) - min(s[0] for s in states)
    if mode in ("position", "speed", "mit"):
        # Joint 1 sweeps most of [-0.3, +0.3] around its start in any 3 s of the motion.
        assert travel > 0.3, (mode, travel)
    else:
        # A torque of 0.2 sin(w t) against the simulator's friction (1 N m s/rad) swings
        # joint 1 by about 0.4 / w = 0.25 rad, and no further.
        assert 0.1 < travel < 0.6, (mode, travel)
    if mode in ("mit", "torque"):
        # The simulator reports the torque it gets as the joint's effort: the torque the
        # node sent (the MIT law, or the commanded effort) shows.
        peak = max(abs(e[0]) for _, e in samples)
        assert peak > 0.1, (mode, peak)

    # The commander's last list holds the arm in position mode: leave its last second out.
    _, feedback = listener.between(active, ended - 1.5)
    for doc in feedback:
        for entry in doc["joint_states"]:
            assert entry["control_mode"] == FEEDBACK_MODE[mode]
            assert entry["break_state"] is False
            assert entry["error"] == "NoError"
    assert node.count(r"Position was limited|Velocity was limited|invaid-joints-cmd-length") == 0, \
        node.text("err")[-3000:]
    # Once the commander has stopped, the node sets the brakes (and the next test starts
    # from there, so only its own commands can release them).
    wait_for_brakes(listener, ended)


def readme_commands():
    """The `rostopic pub -r` command lines of the README and of docs/topics.md, in order."""
    import re
    text = ""
    for name in ("README.md", os.path.join("docs", "topics.md")):
        with open(os.path.join(harness.SOURCE_DIR, name), encoding="utf-8") as f:
            text += f.read()
    return re.findall(r"```sh\n(rostopic pub -r \d+ .*?)\n```", text, flags=re.S)


def expected_modes(command):
    """The feedback's control_mode per joint for a README command."""
    import yaml
    body = command.split("'", 1)[1].rsplit("'", 1)[0]
    modes = []
    for j in yaml.safe_load(body)["joints"]:
        if j["mode"] == "mit_mode":
            extra = json.loads(j["extra_param"])
            modes.append({"mit_mode": {"mit_param": [float(extra["mit_kp"]), float(extra["mit_kd"])]}})
        else:
            modes.append(j["mode"])
    return modes


def test_readme_commands_are_taken_by_the_node(session):
    core, node, listener, procs = session
    commands = readme_commands()
    assert len(commands) >= 5, "the README's command examples were not found"
    for command in commands:
        # The silence between two commands brings the timeout warning (and the brakes,
        # which each command releases); anything else would be a complaint about it.
        complaints = r"\[(ERROR|WARN) @(?!.*joints_cmd message timeout)"
        errors_before = node.count(complaints)
        started = time.monotonic()
        pub = harness.Proc(["bash", "-c", command], env=core.env())
        procs.append(pub)
        wait_for_feedback(listener, started, expected_modes(command), pub)
        pub.stop()
        wait_for_brakes(listener, time.monotonic())
        assert node.count(complaints) == errors_before, (command, node.all_text()[-2000:])
