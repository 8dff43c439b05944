"""Ctrl-C ends the demo wherever it lands: SIGINT to the demo's process group, as a
terminal sends it, at moments spread over the whole run (roscore starting, the node
starting, its initial pose, each mode of the example commander, the silence before the
trajectory, the trajectory, the end), each in a run of its own at a fast pace. Every
time the demo ends with status 0 within two seconds, and no process it started, in its
process group or not (roscore's rosmaster and rosout have sessions of their own), is
left. And each example ends on Ctrl-C while the master cannot be reached."""
import os
import signal
import time

import pytest

import harness
from rundemo import run_demo

LIMIT = 2.0  # seconds from Ctrl-C until the demo and everything it started have ended

# (moment, log file under ROS_HOME, the text it must hold, seconds to wait after that).
# Each moment lies inside a step: when Ctrl-C comes, the next moment's text is not there yet.
MOMENTS = [
    ("roscore starting", None, None, 0.4),
    ("node starting", "demo-step.txt", "starting the node", 0.0),
    ("initial pose", "qornode_arm.log", "Moving to initial position", 0.0),
    ("position mode", "example_commander.log", "position mode", 0.4),
    ("speed mode", "example_commander.log", "speed mode", 0.4),
    ("mit mode", "example_commander.log", "mit mode", 0.4),
    ("torque mode", "example_commander.log", "torque mode", 0.4),
    ("silence before the trajectory", "demo-step.txt", "the commander has stopped", 0.2),
    ("trajectory", "trajectory_client.log", "points over", 0.3),
    ("demo over", "demo-step.txt", "demo over", 0.0),
]


def holds(tmp_path, name, text):
    try:
        return text in (tmp_path / name).read_text(errors="replace")
    except OSError:
        return False


@pytest.mark.parametrize("index", range(len(MOMENTS)), ids=[m[0] for m in MOMENTS])
def test_ctrl_c_ends_the_demo_at_once(tmp_path, index):
    moment, name, text, after = MOMENTS[index]
    # This process reaps the orphans of what it starts (see harness): every process the
    # demo starts stays among its descendants, also once its parent has gone.
    before = harness.family(os.getpid())
    demo = run_demo(tmp_path, "--duration", "1")
    try:
        deadline = time.monotonic() + 180
        started = time.monotonic()
        while name is not None and not holds(tmp_path, name, text):
            assert demo.p.poll() is None and time.monotonic() < deadline, \
                f"{moment}: {text!r} never came\n{demo.all_text()}"
            time.sleep(0.02)
        time.sleep(after if name is not None else max(0.0, after - (time.monotonic() - started)))
        if index + 1 < len(MOMENTS):
            _, next_name, next_text, _ = MOMENTS[index + 1]
            assert not holds(tmp_path, next_name, next_text), f"{moment}: the demo had gone on to the next step"
        pressed = time.monotonic()
        os.killpg(demo.p.pid, signal.SIGINT)
        status = demo.wait_exit(30)
        while (left := harness.family(os.getpid()) - before) and time.monotonic() - pressed < 30:
            time.sleep(0.01)
        took = time.monotonic() - pressed
        assert status == 0, f"{moment}: status {status}\n{demo.all_text()}"
        assert not left, f"{moment}: still running: {sorted(left)}\n{demo.all_text()}"
        assert took <= LIMIT, f"{moment}: the demo took {took:.2f} s to end\n{demo.all_text()}"
        assert "demo: stopped by a signal (logs in %s)" % tmp_path in demo.lines["out"], demo.all_text()
    finally:
        demo.stop()


@pytest.mark.parametrize("script, status", [("example_commander.py", 0), ("arm_monitor.py", 0),
                                            ("trajectory_client.py", 1)])
def test_an_example_ends_on_ctrl_c_while_the_master_is_away(tmp_path, script, status):
    # rospy retries registering a topic while holding the topic manager's lock, and its
    # shutdown needs that lock: the example still ends within a second or so.
    env = dict(os.environ, ROS_MASTER_URI=f"http://127.0.0.1:{harness.free_port()}", ROS_HOME=str(tmp_path),
               PYTHONPATH=os.path.join(harness.BUILD_DIR, "devel", "lib", "python3", "dist-packages"))
    example = harness.Proc(["/usr/bin/python3", "-u", os.path.join(harness.SOURCE_DIR, "examples", script)],
                           env=env)
    try:
        example.wait_for(r"Unable to register with master", timeout=60)
        pressed = time.monotonic()
        example.signal(signal.SIGINT)
        assert example.wait_exit(30) == status, example.all_text()
        took = time.monotonic() - pressed
        assert took <= LIMIT, f"{script} took {took:.2f} s to end\n{example.all_text()}"
    finally:
        example.stop()
