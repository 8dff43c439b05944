"""The demo in a terminal, as a person sees it: in tmux, on a default 80x24 terminal, the
table shows every column, the brake included, on lines that fit; widened to 120 columns
it shows the full layout; Ctrl-C typed in the terminal ends the demo with status 0 and
nothing left."""
import os
import re
import shlex
import shutil
import subprocess
import time

import pytest

import harness
from rundemo import SCRIPT

pytestmark = pytest.mark.skipif(shutil.which("tmux") is None,
                                reason="tmux is not installed (scripts/deb-packages.txt)")

WIDE_HEADER = ("joint     cmd mode   cmd pos meas pos -1.6        0         1.6  cmd vel meas vel   effort  brake")
COLUMNS = ["joint", "cmd mode", "cmd pos", "meas pos", "cmd vel", "meas vel", "effort", "brake"]
ROW = re.compile(r"^(joint_\d)\s+(position|speed|mit|torque|traj|timeout|-)\s.*\s(ON|off|-)$")


class Terminal:
    """A tmux server of the test's own (private socket, no configuration) with one
    session running `command` in a terminal of `width` x `height`."""

    def __init__(self, tmp_path, command, env, width, height):
        self.socket = str(tmp_path / "tmux.sock")
        self.env = env
        self.tmux("new-session", "-d", "-s", "demo", "-x", str(width), "-y", str(height), command)
        self.tmux("set-option", "-t", "demo", "remain-on-exit", "on")

    def tmux(self, *args):
        done = subprocess.run(["tmux", "-S", self.socket, "-f", "/dev/null", *args], env=self.env,
                              capture_output=True, text=True, timeout=30)
        assert done.returncode == 0, (args, done.stderr)
        return done.stdout

    def screen(self):
        """The lines the terminal shows now (trailing blanks left out)."""
        return self.tmux("capture-pane", "-p", "-t", "demo").rstrip("\n").split("\n")

    def wait_for(self, predicate, what, timeout=120.0):
        deadline = time.monotonic() + timeout
        while True:
            lines = self.screen()
            if predicate(lines):
                return lines
            assert time.monotonic() < deadline, f"{what} never showed:\n" + "\n".join(lines)
            time.sleep(0.2)

    def close(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], env=self.env, capture_output=True, timeout=30)


def table(lines):
    """The header and the joint rows on the screen."""
    header = [l for l in lines if l.startswith("joint ")]
    return (header[0] if header else None), [l for l in lines if l.startswith("joint_")]


def showing(mode, joints=6):
    def predicate(lines):
        header, rows = table(lines)
        return header is not None and len(rows) == joints and all(f" {mode} " in r for r in rows)
    return predicate


def test_the_table_fits_an_80_column_terminal_and_ctrl_c_ends_the_demo(tmp_path):
    env = {k: v for k, v in os.environ.items()
           if k not in ("ROS_MASTER_URI", "ROS_HOSTNAME", "ROS_IP", "ARM_SERIES", "INIT_POSE", "TMUX")}
    env.update({"QOR_BUILD_DIR": harness.BUILD_DIR, "ROS_HOME": str(tmp_path), "TMPDIR": str(tmp_path),
                "TERM": "xterm"})
    status_file = tmp_path / "status"
    # The demo as typed at a prompt; its exit status is kept in a file.
    command = (f"cd {shlex.quote(harness.SOURCE_DIR)} && bash {shlex.quote(SCRIPT)} --no-setup --duration 8; "
               f"echo $? > {shlex.quote(str(status_file))}")
    before = harness.family(os.getpid())
    term = Terminal(tmp_path, f"bash -c {shlex.quote(command)}", env, 80, 24)
    try:
        lines = term.wait_for(showing("position"), "the table in position mode")
        header, rows = table(lines)
        print(f"80-column header: {header}")
        assert all(len(l) <= 80 for l in lines), lines
        for column in COLUMNS:
            assert column in header, (column, header)
        assert header.endswith(" brake"), header
        for row in rows:
            m = ROW.match(row)
            assert m and m.group(2) == "position" and m.group(3) == "off", (row, lines)
        # The position mode's note, wrapped rather than cut.
        assert any(l.startswith("position mode: cmd pos is the target") for l in lines), lines
        assert any("this mode" in l for l in lines), lines

        # Wider: the full layout, as before.
        term.tmux("resize-window", "-t", "demo", "-x", "120", "-y", "30")
        lines = term.wait_for(lambda ls: table(ls)[0] == WIDE_HEADER and len(table(ls)[1]) == 6,
                              "the full layout at 120 columns", timeout=30)
        assert all(ROW.match(r) for r in table(lines)[1]), lines

        # Ctrl-C typed in the terminal.
        pressed = time.monotonic()
        term.tmux("send-keys", "-t", "demo", "C-c")
        while not status_file.exists() and time.monotonic() - pressed < 30:
            time.sleep(0.02)
        took = time.monotonic() - pressed
        assert status_file.exists(), "\n".join(term.screen())
        assert status_file.read_text().strip() == "0", "\n".join(term.screen())
        assert took <= 2.0, f"the demo took {took:.2f} s to end"
        assert any(l.startswith("demo: stopped by a signal") for l in term.screen()), term.screen()
    finally:
        term.close()
        # The tmux server ends a moment after kill-server; the demo ended before it.
        deadline = time.monotonic() + 10
        while (left := harness.family(os.getpid()) - before) and time.monotonic() < deadline:
            time.sleep(0.05)
        harness.end_processes(left)
    assert not left, f"still running: {sorted(left)}"
