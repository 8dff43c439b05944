"""`scripts/run-demo.sh --rviz` on a virtual screen (Xvfb): the demo says when RViz is
up and where its log is, keeps RViz (and the arm) up after the demo until Ctrl-C, and
Ctrl-C then ends everything, RViz included, with status 0."""
import os
import signal
import time

import pytest

import harness
from rundemo import group_left, run_demo

INSTALLED = os.path.join(harness.BUILD_DIR, "install", "setup.bash")


@pytest.fixture
def display():
    """A virtual screen on a free display number; its name (":N")."""
    xvfb = harness.Proc(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-br"])
    try:
        yield ":" + xvfb.wait_for(r"^(\d+)$", "out", timeout=30).group(1)
    finally:
        xvfb.stop()


def rviz_running(root):
    for pid, _ in harness.family(root):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() == "rviz":
                    return True
        except OSError:
            pass
    return False


@pytest.mark.skipif(not os.path.exists(INSTALLED),
                    reason="the demo's RViz runs from the installed build (scripts/setup.sh installs it)")
def test_rviz_says_it_is_up_and_stays_up_until_ctrl_c(tmp_path, display):
    before = harness.family(os.getpid())
    demo = run_demo(tmp_path, "--rviz", "--duration", "1", DISPLAY=display, LIBGL_ALWAYS_SOFTWARE="1")
    try:
        demo.wait_for(rf"^demo: RViz is up \(its log: {tmp_path}/rviz\.log\)$", "out", timeout=120)
        demo.wait_for(r"step: demo over; RViz and the arm stay up until Ctrl-C", "out", timeout=180)
        time.sleep(3.0)
        assert demo.p.poll() is None, demo.all_text()
        assert rviz_running(demo.p.pid), demo.all_text()
        pressed = time.monotonic()
        os.killpg(demo.p.pid, signal.SIGINT)
        assert demo.wait_exit(30) == 0, demo.all_text()
        while (left := harness.family(os.getpid()) - before) and time.monotonic() - pressed < 30:
            time.sleep(0.05)
        took = time.monotonic() - pressed
        assert not left, f"still running: {sorted(left)}\n{demo.all_text()}"
        assert took <= 2.0, f"the demo took {took:.2f} s to end\n{demo.all_text()}"
        assert "demo: stopped by a signal (logs in %s)" % tmp_path in demo.lines["out"]
        assert not group_left(demo, timeout=0)
    finally:
        demo.stop()
