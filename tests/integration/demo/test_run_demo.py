"""The README's first command, scripts/run-demo.sh, run without a terminal (as CI or a
pipe runs it): it brings up roscore, the simulator and the node, drives the arm with the
example commander while its monitor shows the joint table, and ends cleanly at the end
or on Ctrl-C, leaving no process behind."""
import os
import re
import signal
import time

from rundemo import group_left, run_demo

ROW = re.compile(r"^joint_(\d)\s+(\S+)\s+(\S+)\s+(-?\d+\.\d+|-)\s")


def measured(lines, mode):
    """Measured positions of joint 1 in the table snapshots whose commanded mode is `mode`."""
    return [float(m.group(4)) for m in map(ROW.match, lines) if m and m.group(1) == "1" and m.group(2) == mode
            and m.group(4) != "-"]


def test_demo_drives_the_arm_and_ends_by_itself(tmp_path):
    demo = run_demo(tmp_path, "--duration", "4")
    try:
        assert demo.wait_exit(240) == 0, demo.all_text()
        out = demo.lines["out"]
        assert out[0] == f"demo: roscore at {out[0].split(' at ')[1].split(' ')[0]} (logs in {tmp_path})"
        steps = [re.sub(r"\s+\(\d+ s\)$", "", l.split("step: ", 1)[1]) for l in out if "step: " in l]
        assert steps[0].startswith("starting the node")
        assert "example commander: position, speed, mit and torque mode, 4 s each" in steps
        assert steps[-1] == "demo over"
        header = [l for l in out if l.startswith("joint ")]
        assert header and header[0].split()[:4] == ["joint", "cmd", "mode", "cmd"]
        # The arm moved: joint 1 swept back and forth in position mode, as the table shows it.
        swept = measured(out, "position")
        assert len(swept) >= 2 and max(swept) - min(swept) > 0.1, "\n".join(out)
        for mode in ("speed", "mit", "torque"):
            assert measured(out, mode), mode
        # A normal end says so: nobody pressed Ctrl-C (the node's own log says that for any stop signal).
        assert out[-2] == "demo: the node ended with status 0, stopped by the demo at its end"
        assert not any("Ctrl-C" in l for l in out if l.startswith("demo: ")), out[-5:]
        assert out[-1] == f"demo: over; logs in {tmp_path}"
        assert not group_left(demo)
        node_log = (tmp_path / "qornode_arm.log").read_text()
        assert "calculating joint_states..." in node_log
        assert not re.search(r"\[ERROR @|Position was limited|Velocity was limited", node_log), node_log
    finally:
        demo.stop()


def test_ctrl_c_ends_the_demo_and_everything_it_started(tmp_path):
    demo = run_demo(tmp_path, "--keep-up", "--duration", "30")
    try:
        demo.wait_for(r"step: example commander", "out", timeout=180)
        time.sleep(2.0)
        # As a terminal does: SIGINT to the whole foreground process group.
        os.killpg(demo.p.pid, signal.SIGINT)
        assert demo.wait_exit(60) == 0, demo.all_text()
        out = demo.lines["out"]
        assert "demo: stopped by a signal (logs in %s)" % tmp_path in out
        assert out[-1] in ("demo: the node ended with status 0: [INFO @ main:246]: Ctrl-C received, exiting...",
                           "demo: stopped by a signal (logs in %s)" % tmp_path)
        assert (tmp_path / "qornode_arm.log").read_text().rstrip("\n").endswith(
            "[INFO @ main:246]: Ctrl-C received, exiting...")
        assert not group_left(demo)
    finally:
        demo.stop()


def test_keep_up_keeps_the_arm_up_after_the_demo(tmp_path):
    demo = run_demo(tmp_path, "--keep-up", "--duration", "1")
    try:
        demo.wait_for(r"step: demo over; the arm stays up until Ctrl-C", "out", timeout=180)
        time.sleep(3.0)
        assert demo.p.poll() is None, demo.all_text()
        node_log = (tmp_path / "qornode_arm.log").read_text()
        assert "Ctrl-C received" not in node_log
        demo.signal(signal.SIGTERM)
        assert demo.wait_exit(60) == 0, demo.all_text()
        assert not group_left(demo)
    finally:
        demo.stop()
