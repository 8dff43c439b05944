"""A console that stops taking output (a paused terminal, a pipe into a busy program) while
every joint reports a motor error, the node's noisiest steady state (six error lines every
2 ms): the command stream to the arm goes on at its 2 ms rate, and once the console reads
again the lines come out whole and in order up to a notice that counts the lost ones."""
import os
import re
import signal
import subprocess
import threading
import time

import harness
from rawpub import RawPublisher
from simdev import Sim, is_targets

ERROR_NAMES = {1: "OverCurrent", 2: "OverVoltage", 3: "UnderVoltage", 4: "MotorOverTemperature",
               5: "DriverOverTemperature", 6: "GeneralError"}
MOTOR_ERROR = re.compile(r"^\[ERROR @ websocket_handler:184\]: Motor error occur: id: (\d+) error: Some\((\w+)\) $")
DROP_NOTICE = re.compile(r"^\[WARN @ console:1\]: Console output fell behind: (\d+) lines were dropped\.$")
# Any other whole line the node may write on standard error: a node log line, or a line of
# the general logging facility.
OTHER_LINE = re.compile(r"^(\[(INFO|WARN|ERROR) @ [\w:]+:\d+\]: |\[\d{4}-\d\d-\d\dT[\d:.]+Z (INFO|WARN|ERROR) )")
STARTUP_OUT = ["ROS initialization started.", "ROS initialization finished!", "calculating joint_states..."]

WINDOW_S = 5.0
MIN_RATE = 400.0  # target messages a second at the device; the cycle sends 500


class StalledNode:
    """The node with standard output and standard error on pipes that nobody reads until
    `read_all` is called."""

    def __init__(self, core, tmp_path, ws_url):
        self.name = f"qornode_stall_{id(self)}"
        core.set_params(self.name, {"arm_series": 9, "ws_url": ws_url})
        self.args = [harness.NODE_BIN, f"__name:={self.name}"]
        self.p = subprocess.Popen(self.args,
                                  env=harness.node_env(core, tmp_path), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        self.out, self.err = [], []
        self.readers = []

    def read_all(self):
        def drain(stream, into):
            into.append(stream.read())
        self.readers = [threading.Thread(target=drain, args=(self.p.stdout, self.out), daemon=True),
                        threading.Thread(target=drain, args=(self.p.stderr, self.err), daemon=True)]
        for t in self.readers:
            t.start()

    def lines(self, which):
        data = b"".join(self.out if which == "out" else self.err)
        return data.decode("utf-8", "replace").split("\n")

    def stop(self, timeout=10.0):
        if self.p.poll() is None:
            try:
                os.killpg(self.p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.p.wait(timeout)
        if not self.readers:
            self.read_all()
        for t in self.readers:
            t.join(timeout)


class Commander(threading.Thread):
    """Publishes the six joints at 0 rad, position mode, at 100 Hz until stopped."""

    def __init__(self, pub):
        super().__init__(daemon=True)
        self.pub = pub
        self.halt = threading.Event()

    def run(self):
        while not self.halt.is_set():
            self.pub.send([("position_mode", 0.0, 0.0, 0.0, "")] * 6)
            time.sleep(0.01)


def check_stderr(lines):
    """Every line is whole; between drop notices the motor error reports follow one
    another joint by joint (1 to 6, again and again) with none missing. Returns the
    number of motor error reports before the first notice and the notices' counts."""
    dropped = []
    before_first_notice = 0
    previous = None  # joint of the last report since the last notice
    i = 0
    while i < len(lines):
        line = lines[i]
        if i == len(lines) - 1 and line == "":
            break  # the end of the last line
        m = MOTOR_ERROR.match(line)
        if m:
            joint = int(m.group(1))
            assert m.group(2) == ERROR_NAMES.get(joint), f"line {i}: {line!r}"
            # The report text ends with a newline of its own: an empty line follows.
            assert i + 1 < len(lines) and lines[i + 1] == "", f"line {i + 1} should be empty: {lines[i + 1:i + 2]!r}"
            if previous is not None:
                assert joint == previous % 6 + 1, f"line {i}: joint {joint} after joint {previous}: {line!r}"
            previous = joint
            if not dropped:
                before_first_notice += 1
            i += 2
            continue
        m = DROP_NOTICE.match(line)
        if m:
            dropped.append(int(m.group(1)))
            previous = None
            i += 1
            continue
        assert OTHER_LINE.match(line), f"line {i} is not a whole line of the node: {line!r}"
        i += 1
    return before_first_notice, dropped


def test_stalled_console_keeps_the_command_stream_and_loses_lines_only_whole(core, tmp_path, procs):
    errors = []
    for joint in range(1, 7):
        errors += ["--motor-error", f"{joint}:{joint}"]
    sim = Sim(["--initialized"] + errors, tmp_path, procs)
    node = StalledNode(core, tmp_path, sim.ws_url)
    procs.append(node)
    pub = RawPublisher(core.uri)
    commander = None
    try:
        pub.accept()
        commander = Commander(pub)
        commander.start()
        first = sim.wait_records(lambda recs: any(is_targets(r) for r in recs), timeout=60)
        t_first = next(r["t"] for r in first if is_targets(r))
        # By now the standard error pipe (64 KiB) is full: six reports every 2 ms fill
        # it within a second. The measured window starts a second later.
        start = t_first + 1_000_000_000
        end = start + int(WINDOW_S * 1e9)
        while time.monotonic_ns() < end + 200_000_000:
            assert node.p.poll() is None, f"node ended with status {node.p.returncode}"
            time.sleep(0.1)
        times = sorted(r["t"] for r in sim.records() if is_targets(r) and start <= r["t"] <= end)
        rate = len(times) / WINDOW_S
        gaps = [b - a for a, b in zip(times, times[1:])]
        longest_gap_ms = max(gaps) / 1e6 if gaps else float("inf")

        # The console reads again; a moment later the node is stopped.
        node.read_all()
        time.sleep(1.5)
    finally:
        if commander:
            commander.halt.set()
            commander.join(5)
        pub.close()
    node.p.send_signal(signal.SIGINT)
    status = node.p.wait(60)
    for t in node.readers:
        t.join(30)

    assert rate >= MIN_RATE, f"{rate:.0f} target messages a second at the device while the console was stalled"
    assert longest_gap_ms < 500, f"the device got no target message for {longest_gap_ms:.0f} ms"
    assert status == 0, f"exit status {status}"

    err = node.lines("err")
    before, dropped = check_stderr(err)
    # The stall outlasted the queue: lines were dropped and counted, once the queue had
    # written everything it held.
    assert dropped and all(n > 0 for n in dropped), dropped
    assert before >= 1000, f"only {before} reports before the first drop notice"

    out = [l for l in node.lines("out") if l]
    seen = [l for l in out if l in STARTUP_OUT]
    assert seen[:2] == STARTUP_OUT[:2], out[:10]
    assert seen == sorted(seen, key=STARTUP_OUT.index), seen
    assert out[-1] == "[INFO @ main:246]: Ctrl-C received, exiting...", out[-5:]
