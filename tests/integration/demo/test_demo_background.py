"""The demo started by a script: a background job of a non-interactive shell, so with
SIGINT ignored, in a session of its own. SIGINT to its process group at moments spread
over its life, or SIGTERM to the script alone, ends it within two seconds with status 0
and nothing left. When roscore, the simulator or the node ends under it, the demo ends
too, with a line that says which, status 1 and nothing left."""
import os
import re
import signal
import time

import pytest

import harness
from rundemo import ignored_signals, run_demo_in_background
from test_demo_ctrl_c import LIMIT, MOMENTS, holds

# The moments of the terminal Ctrl-C test at which a script's SIGINT comes here.
BACKGROUND_MOMENTS = ["roscore starting", "node starting", "position mode", "silence before the trajectory",
                      "trajectory", "demo over"]


def reach(tmp_path, shell, moment):
    """Waits until the demo is at `moment` (see MOMENTS), and checks it has not gone past it."""
    index = [m[0] for m in MOMENTS].index(moment)
    _, name, text, after = MOMENTS[index]
    started = time.monotonic()
    while name is not None and not holds(tmp_path, name, text):
        assert shell.p.poll() is None and time.monotonic() - started < 180, \
            f"{moment}: {text!r} never came\n{shell.all_text()}"
        time.sleep(0.02)
    time.sleep(after if name is not None else max(0.0, after - (time.monotonic() - started)))
    if index + 1 < len(MOMENTS):
        _, next_name, next_text, _ = MOMENTS[index + 1]
        assert not holds(tmp_path, next_name, next_text), f"{moment}: the demo had gone on to the next step"


def ended(shell, before, since, moment):
    """Waits for the shell (so the demo) to end and everything the demo started to be
    gone; returns (the demo's exit status, seconds from `since` until all had ended)."""
    status = shell.wait_exit(30)
    while (left := harness.family(os.getpid()) - before) and time.monotonic() - since < 30:
        time.sleep(0.01)
    assert not left, f"{moment}: still running: {sorted(left)}\n{shell.all_text()}"
    return status, time.monotonic() - since


@pytest.mark.parametrize("moment", BACKGROUND_MOMENTS)
def test_sigint_ends_the_demo_started_in_the_background(tmp_path, moment):
    before = harness.family(os.getpid())
    shell, pid = run_demo_in_background(tmp_path, "--duration", "1")
    try:
        # As a script starts it: its own session and process group, SIGINT ignored at
        # the start (the demo then runs itself again, in the same process, with it at
        # its default).
        st = harness.proc_stat(pid)
        assert st is not None and st[2] == pid and st[3] == pid, st
        reach(tmp_path, shell, moment)
        assert signal.SIGINT not in ignored_signals(pid)
        pressed = time.monotonic()
        os.killpg(pid, signal.SIGINT)
        status, took = ended(shell, before, pressed, moment)
        assert status == 0, f"{moment}: status {status}\n{shell.all_text()}"
        assert took <= LIMIT, f"{moment}: the demo took {took:.2f} s to end\n{shell.all_text()}"
        assert "demo: stopped by a signal (logs in %s)" % tmp_path in shell.lines["out"], shell.all_text()
    finally:
        shell.stop()


@pytest.mark.parametrize("moment", ["node starting", "speed mode"])
def test_sigterm_to_the_script_alone_ends_the_demo(tmp_path, moment):
    before = harness.family(os.getpid())
    shell, pid = run_demo_in_background(tmp_path, "--duration", "1")
    try:
        reach(tmp_path, shell, moment)
        sent = time.monotonic()
        os.kill(pid, signal.SIGTERM)
        status, took = ended(shell, before, sent, moment)
        assert status == 0, f"{moment}: status {status}\n{shell.all_text()}"
        assert took <= LIMIT, f"{moment}: the demo took {took:.2f} s to end\n{shell.all_text()}"
        assert "demo: stopped by a signal (logs in %s)" % tmp_path in shell.lines["out"], shell.all_text()
    finally:
        shell.stop()


def process_named(root, name):
    """The pid of the one running process called `name` among those `root` started."""
    found = []
    for pid, _ in harness.family(root):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() == name:
                    found.append(pid)
        except OSError:
            pass
    assert len(found) == 1, (name, found)
    return found[0]


# (what ends, the process killed, the lines that may report it: a simulator that ends
# takes the node with it, and either may be noticed first).
PARTS = [
    ("roscore", "rosmaster", r"roscore"),
    ("simulator", "qorsim_arm", r"the simulator qorsim_arm|the node"),
    ("node", "qornode_arm", r"the node"),
]


@pytest.mark.parametrize("part, process, reported", PARTS, ids=[p[0] for p in PARTS])
def test_the_demo_ends_when_a_part_ends_under_it(tmp_path, part, process, reported):
    before = harness.family(os.getpid())
    shell, pid = run_demo_in_background(tmp_path, "--duration", "3")
    try:
        reach(tmp_path, shell, "speed mode")
        victim = process_named(shell.p.pid, process)
        killed = time.monotonic()
        os.kill(victim, signal.SIGKILL)
        status, took = ended(shell, before, killed, part)
        err = shell.text("err")
        assert status == 1, f"{part}: status {status}\n{shell.all_text()}"
        assert re.search(rf"^demo: ({reported}) ended under the demo with status -?\d+; the demo ends\. "
                         r"Last lines of \S+:$", err, flags=re.M), shell.all_text()
        # roslaunch notices a dead master within a second or so and winds roscore up.
        assert took <= 15.0, f"{part}: the demo took {took:.2f} s to end\n{shell.all_text()}"
    finally:
        shell.stop()
