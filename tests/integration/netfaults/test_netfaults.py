"""The command stream under network faults, tried as on a real network: each simulator
(the arm) sits in a network namespace of its own behind a router namespace, and the
faults act on the router's forward path (see netns.py): qor_netem (an NFQUEUE program,
this kernel has no netem) drops, loses or delays every forwarded packet, tc tbf limits
the bandwidth toward the arm. All rows run at once, each with
its own node, simulator and router, on one ROS master; one commander publishes joint
commands at 100 Hz whose positions encode their publication time, and the simulator's
record gives each target's arrival time, hence its age.

Per row: did the node survive, or did it end as documented (when, with which text); how
many older targets reached the arm after a stall before the first fresh one (checked
after the stalls the fault made: the gap overlaps it), and the oldest one's age; and that
nothing reached the arm after the node had exited. A target is fresh when its age is
within the row's added latency plus 30 ms over the usual age before the fault; a stall
is a gap of more than 50 ms between targets.

Without root or network namespaces the test is skipped with the reason; without
qor_netem (libnetfilter-queue missing at build time) blackouts and loss fall back to
iptables rules (slower to switch) and the delay row is left out. With
QOR_REQUIRE_NETFAULTS=1 (CI sets it: it runs as root with the packages installed) either
is a failure instead.

Set QOR_NETFAULT_OUT=FILE to have the figures written there as JSON."""
import json
import math
import os
import statistics
import subprocess
import threading
import time

import pytest

import harness
import netns
from simdev import COMMAND_KINDS, start_node

INIT_FINISHED = r"Arm controller Initialization finished, ready to receive commands!"
NETEM_BIN = os.environ.get("QOR_NETEM_BIN", os.path.join(harness.BUILD_DIR, "bin", "qor_netem"))
# On a machine that must run everything (CI), what would be skipped fails.
REQUIRED = os.environ.get("QOR_REQUIRE_NETFAULTS") == "1"
PPR = 4096
JOINTS = 6
RATE_HZ = 100
# A target counts as fresh when its age is within the row's added latency plus this over
# the age before the fault (the commander publishes every 10 ms, the cycle takes 2 ms).
FRESH_SLACK = 0.03
# A gap between two targets longer than this is a stall.
STALL = 0.05
# Watched after a fault's end: the link recovers, the node ends, or late bytes arrive.
AFTER = 3.0
# Every command that was in flight or unsent when a stall began, at most. The node hands a
# cycle over only while what waits unacknowledged stays within a bound that follows the
# round trip (see RELIABILITY.md): on this veth link, which acknowledges within a cycle or
# two, that is two target messages, three while acknowledgements are slow.
OLDER_BOUND_LAN = 3
# With 100 ms each way the bound is at its ceiling (1152 bytes, 28 target messages). Under
# loss the node's bursts are those of the LAN, but there are many stalls in 8 s, and on a
# loaded machine some are the simulator's own (not scheduled for 50-100 ms, it reads what
# its kernel took meanwhile all at once: up to 50 cycles) or the commander's (its lists
# reach the node late): generous.
OLDER_BOUND_MANY = 64
# At 100 kbit/s: the router's queue (0.36 s) and TCP's retries; generous.
RATE_AGE_BOUND_MS = 1500

# name, kind, argument, seconds, the latency the fault adds (fresh allowance), outcome:
# "survives", "silence" (ends by the 3 s status silence) or "either"; the most older
# targets after a stall (None: not checked).
# A blackout is survived while TCP's retry comes within the 3 s status silence: it retries
# 0.2, 0.6, 1.4 and 3.0 s after the link went down, so up to about 1.4 s.
ROWS = [
    ("blackout 0.2 s", "drop", None, 0.2, 0.0, "survives", OLDER_BOUND_LAN),
    ("blackout 0.7 s", "drop", None, 0.7, 0.0, "survives", OLDER_BOUND_LAN),
    ("blackout 1.2 s", "drop", None, 1.2, 0.0, "survives", OLDER_BOUND_LAN),
    ("blackout 2 s", "drop", None, 2.0, 0.0, "either", OLDER_BOUND_LAN),
    ("blackout 4 s", "drop", None, 4.0, 0.0, "silence", OLDER_BOUND_LAN),
    ("loss 5 %", "loss", 0.05, 8.0, 0.0, "survives", OLDER_BOUND_MANY),
    ("delay 100 ms", "delay", 100, 5.0, 0.1, "survives", OLDER_BOUND_MANY),
    # Node to arm only, behind a router queue of 4.5 kB (0.36 s at this rate); the
    # acknowledgements of the status frames (200 a second on each connection) take most
    # of the bandwidth.
    ("100 kbit/s", "rate", "100kbit", 6.0, 0.4, "survives", None),
]
SILENCE_TEXT = "capture_data_frame error: Silent"
# The first line of the node's end: the silence's WARN line, or the crash notice.
DECIDED = r"no-can-message-for-too-long|had a problem and crashed"


@pytest.fixture(scope="module")
def topology():
    why = netns.unavailable()
    if why and REQUIRED:
        pytest.fail(f"network fault tests cannot run, and QOR_REQUIRE_NETFAULTS=1: {why}")
    if why:
        pytest.skip(f"network fault tests skipped: {why}")
    topo = netns.Topology(len(ROWS))
    back = netns.enter(topo.node)
    try:
        yield topo
    finally:
        netns.leave(back)
        topo.remove()


@pytest.fixture(scope="module")
def core(topology):
    c = harness.Roscore()
    yield c
    c.stop()


def encode(r):
    """Joint positions (rad) carrying the time `r` (s since the commander's start): joint 1
    the time within 4 s, joint 6 which 4 s step of 64 s."""
    pos = [0.0] * JOINTS
    pos[0] = (r % 4.0) - 2.0
    pos[5] = -1.5 + 0.2 * (int(r // 4.0) % 16)
    return pos


def decode(targets, arrival):
    """The time encoded by a target message, the one closest before `arrival`."""
    def angle(t):
        return (t["position"] - PPR // 2) * 2 * math.pi / PPR
    fine = angle(targets[0]) + 2.0
    step = round((angle(targets[5]) + 1.5) / 0.2)
    r = 4.0 * step + fine
    return r + 64.0 * math.floor((arrival - r + 0.5) / 64.0)


class Commander(threading.Thread):
    def __init__(self, core):
        super().__init__(daemon=True)
        rospy = harness.init_rospy(core, "netfault_commander")
        from qorpkg_arm_msgs.msg import QormsgArmJointParam, QormsgArmJointParamList
        self.rospy, self.Param, self.List = rospy, QormsgArmJointParam, QormsgArmJointParamList
        self.pub = rospy.Publisher("/qortopic_arm/joints_cmd", QormsgArmJointParamList, queue_size=10)
        # The command cycle's diagnostic of every node: (time, node, level, message, cycles).
        from diagnostic_msgs.msg import DiagnosticArray
        self.cycle_statuses = []
        self.diagnostics = rospy.Subscriber("/diagnostics", DiagnosticArray, self.on_diagnostics)
        self.base = time.monotonic()
        self.stopped = threading.Event()

    def on_diagnostics(self, msg):
        now = time.monotonic()
        for st in msg.status:
            node, _, what = st.name.rpartition(": ")
            if what == "command cycle":
                values = {kv.key: kv.value for kv in st.values}
                self.cycle_statuses.append((now, node, st.level, st.message, int(values.get("Cycles", "0"))))

    def run(self):
        k = 0
        while not self.stopped.is_set():
            due = self.base + k / RATE_HZ
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            now = time.monotonic()
            msg = self.List(joints=[self.Param(mode="position_mode", position=p, velocity=0.0, effort=0.0,
                                               extra_param='{"braking_state":false}') for p in encode(now - self.base)])
            self.pub.publish(msg)
            k = max(k + 1, int((time.monotonic() - self.base) * RATE_HZ))


class Row:
    def __init__(self, i, row_def, topo, core, tmp_path, procs):
        self.i = i
        self.name, self.kind, self.arg, self.seconds, self.allowance, self.expected, self.older_bound = row_def
        self.topo = topo
        self.dir = tmp_path / f"row{i}"
        self.dir.mkdir()
        self.record = str(self.dir / "record.jsonl")
        # Every packet the router forwards goes through qor_netem, which drops, loses or
        # delays at the exact moment it is told to (an iptables rule takes a good part of
        # a second to change on a loaded machine).
        self.netem = None
        if os.path.exists(NETEM_BIN):
            self.netem = harness.Proc(topo.in_router_argv(i, [NETEM_BIN, str(i)]), stdin=subprocess.PIPE)
            procs.append(self.netem)
            self.netem.wait_for("qor_netem ready", "out", timeout=20)
            topo.queue(i, i, True)
        self.acks = 0
        self.on_at = self.off_at = None
        sim_argv = [harness.SIM_BIN, "--host", topo.arm_address(i), "--port", "0", "--record", self.record,
                    "--initialized", "--calibrated", "--quiet"]
        self.sim = harness.Proc(topo.in_arm_argv(i, sim_argv))
        procs.append(self.sim)
        port = int(self.sim.wait_for(r"listening on [0-9.]+:(\d+)", "out", timeout=20).group(1))
        self.node = start_node(core, self.dir, procs, f"{topo.arm_address(i)}:{port}")
        self.node_name = next(a for a in self.node.args if a.startswith("__name:=")).split(":=")[1]
        self.exit_at = None
        self.decided_at = None  # the silence's WARN line or the crash notice, seen

    def tell(self, command):
        self.acks += 1
        self.netem.send(command + "\n")
        deadline = time.monotonic() + 10
        while self.netem.count(r"^ok$", "out") < self.acks:
            assert time.monotonic() < deadline, f"qor_netem did not answer {command!r}"
            time.sleep(0.0005)

    def fault(self, on):
        if self.kind == "rate":
            self.topo.rate(self.i, self.arg, on)
        elif self.netem:
            self.tell({"drop": "drop", "loss": f"loss {self.arg}", "delay": f"delay {self.arg}"}[self.kind]
                      if on else "pass")
        elif self.kind == "drop":
            self.topo.drop(self.i, on)
        elif self.kind == "loss":
            self.topo.loss(self.i, self.arg, on)

    def play(self, start):
        """The fault from `start` (monotonic s) for its seconds; notes when it took and left."""
        time.sleep(max(0.0, start - time.monotonic()))
        self.fault(True)
        self.on_at = time.monotonic()
        time.sleep(max(0.0, self.on_at + self.seconds - time.monotonic()))
        self.fault(False)
        self.off_at = time.monotonic()

    def crash_text(self):
        lines = self.node.text("err").splitlines()
        for k, line in enumerate(lines):
            if "crashed with reason:" in line:
                return next((l.strip() for l in lines[k + 1:] if l.strip()), "")
        return None

    def figures(self, base):
        f0, f1 = self.on_at, self.off_at
        recs = harness.read_record(self.record)
        conns = {r["conn"] for r in recs if r["kind"] == "motor_targets"}
        commands = [r for r in recs if r["kind"] in COMMAND_KINDS and r["conn"] in conns]
        arrivals = []  # (arrival, age) of target messages
        for r in commands:
            if r["kind"] == "motor_targets" and r["targets"] and "position" in r["targets"][0]:
                t = r["t"] / 1e9
                arrivals.append((t, t - (base + decode(r["targets"], t - base))))
        before = [a for t, a in arrivals if f0 - 1.0 <= t < f0]
        usual = statistics.median(before) if before else 0.0
        fresh = usual + FRESH_SLACK + self.allowance
        end = min(f1 + AFTER, self.exit_at or math.inf)
        during = [(t, a) for t, a in arrivals if f0 <= t < end]
        # Stalls: gaps between targets; after each, the older targets that came before the
        # first fresh one.
        stalls, worst_gap, bursts = 0, 0.0, []
        # The bursts after the stalls the fault made (the gap overlaps the fault); a loaded
        # machine adds stalls of its own (a simulator that was not scheduled for 100 ms
        # reads what its kernel took and acknowledged meanwhile all at once), which no
        # bound of the node's can shorten.
        fault_bursts = []
        prev = max((t for t, _ in arrivals if t < f0), default=f0)
        k = 0
        while k < len(during):
            t, _ = during[k]
            if t - prev > STALL:
                stalls += 1
                worst_gap = max(worst_gap, t - prev)
                burst = []
                while k < len(during) and during[k][1] > fresh:
                    burst.append(during[k])
                    k += 1
                if burst:
                    bursts.append(burst)
                    if prev < f1 and t > f0:
                        fault_bursts.append(burst)
                if k < len(during):
                    prev = during[k][0]
                    k += 1
                elif burst:
                    prev = burst[-1][0]
                continue
            prev = t
            k += 1
        worst = max(bursts, key=len, default=[])
        oldest = max(bursts, key=lambda b: max(a for _, a in b), default=[])
        after_exit = [r for r in commands if self.exit_at is not None and r["t"] / 1e9 > self.exit_at]
        in_fault = [a for t, a in during if t < f1]
        ms = lambda v: None if v is None else round(v * 1000)
        return {
            "row": self.name,
            "fault_s": round(f1 - f0, 3),
            "survived": self.exit_at is None,
            "ended_after_s": None if self.exit_at is None else round((self.decided_at or self.exit_at) - f0, 3),
            "exited_after_s": None if self.exit_at is None else round(self.exit_at - f0, 3),
            "text": self.crash_text(),
            "usual_age_ms": round(usual * 1000, 1),
            # Targets a second before the fault: about 500 while the link takes every cycle.
            "usual_targets_per_s": len(before),
            "targets": len(during),
            "stalls": stalls,
            "worst_gap_ms": round(worst_gap * 1000),
            "older_after_stall_max": len(worst),
            "older_after_fault_stall_max": max((len(b) for b in fault_bursts), default=0),
            "older_after_stall_total": sum(len(b) for b in bursts),
            "oldest_age_ms": round(max((a for _, a in oldest), default=0.0) * 1000),
            "burst_span_ms": round((worst[-1][0] - worst[0][0]) * 1000) if worst else 0,
            "fault_targets_per_s": round(len(in_fault) / (f1 - f0)),
            "fault_age_p50_ms": ms(statistics.median(in_fault)) if in_fault else None,
            "age_max_ms": ms(max(a for _, a in during)) if during else None,
            "after_exit": len(after_exit),
            "after_exit_last_ms": round((after_exit[-1]["t"] / 1e9 - self.exit_at) * 1000) if after_exit else 0,
        }


def test_command_stream_under_network_faults(topology, core, tmp_path, procs):
    rows = []
    for i, row_def in enumerate(ROWS):
        if row_def[1] == "delay" and not os.path.exists(NETEM_BIN):
            assert not REQUIRED, (f"row '{row_def[0]}' cannot run, and QOR_REQUIRE_NETFAULTS=1: qor_netem was "
                                  f"not built (libnetfilter-queue-dev missing)")
            print(f"row '{row_def[0]}' skipped: qor_netem was not built (libnetfilter-queue-dev missing)")
            continue
        rows.append(Row(i, row_def, topology, core, tmp_path, procs))
    for row in rows:
        row.node.wait_for(INIT_FINISHED, timeout=120)

    commander = Commander(core)
    commander.start()

    stop_watch = threading.Event()

    def watch():
        while not stop_watch.is_set():
            for row in rows:
                if row.decided_at is None and row.node.count(DECIDED, "err"):
                    row.decided_at = time.monotonic()
                if row.exit_at is None and row.node.p.poll() is not None:
                    row.exit_at = time.monotonic()
            time.sleep(0.005)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    try:
        start = time.monotonic() + 2.0
        players = [threading.Thread(target=row.play, args=(start,)) for row in rows]
        for p in players:
            p.start()
        for p in players:
            p.join()
        time.sleep(max(0.0, max(r.off_at for r in rows) + AFTER - time.monotonic()))
        # Late deliveries after an exit: the record is flushed every 10 ms.
        time.sleep(0.5)
    finally:
        commander.stopped.set()
        stop_watch.set()
        watcher.join()

    figures = [row.figures(commander.base) for row in rows]
    for row in rows:
        (row.dir / "node.log").write_text(row.node.all_text())
    print()
    for f in figures:
        print(json.dumps(f))
    if os.environ.get("QOR_NETFAULT_OUT"):
        with open(os.environ["QOR_NETFAULT_OUT"], "w") as out:
            json.dump(figures, out, indent=1)

    problems = []
    for row, f in zip(rows, figures):
        outcome = "survived" if f["survived"] else f"ended after {f['ended_after_s']} s: {f['text']}"
        if row.expected == "survives" and not f["survived"]:
            problems.append(f"{row.name}: {outcome}")
        if row.expected in ("silence", "either") and not f["survived"]:
            if f["text"] != SILENCE_TEXT or f["ended_after_s"] < 2.8:
                problems.append(f"{row.name}: {outcome}, expected the 3 s status silence")
        if row.expected == "silence" and f["survived"]:
            problems.append(f"{row.name}: survived a blackout longer than the status silence limit")
        if row.kind == "drop" and row.seconds >= 2.0:
            # While the link takes nothing the cycle goes on: its diagnostic says that the
            # commands are held back, its counter moves, the device is reported offline.
            mine = [st for st in commander.cycle_statuses if st[1].endswith(row.node_name)]
            before = [st for st in mine if st[0] < row.on_at]
            held = [st for st in mine if row.on_at + 0.5 <= st[0] < (row.decided_at or row.off_at)]
            if not before or not any(st[2] >= 1 and "commands not handed over" in st[3] for st in held):
                problems.append(f"{row.name}: no WARN/ERROR on held commands: {held}")
            elif max(st[4] for st in held) <= before[-1][4]:
                problems.append(f"{row.name}: the cycle counter stood still: {held}")
            if row.node.count(r"Device offline") == 0:
                problems.append(f"{row.name}: no device-offline report")
        if f["after_exit"]:
            problems.append(f"{row.name}: {f['after_exit']} commands reached the arm after the node exited")
        if row.kind == "rate":
            # Behind the router's queue every target is a little old; what the node adds
            # must not grow with the fault's length (it used to be seconds).
            if f["fault_age_p50_ms"] is not None and f["fault_age_p50_ms"] > RATE_AGE_BOUND_MS:
                problems.append(f"{row.name}: targets {f['fault_age_p50_ms']} ms old (median)")
        if row.older_bound is not None and f["older_after_fault_stall_max"] > row.older_bound:
            problems.append(f"{row.name}: {f['older_after_fault_stall_max']} older targets after a stall "
                            f"(at most {row.older_bound})")
    assert not problems, "\n".join(problems)
