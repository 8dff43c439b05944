#!/usr/bin/python3
"""Live loop benchmark of qornode_arm (run with Debian's python3; see BENCHMARKS.md).

For each load (idle, busy = `stress-ng --cpu 2`) it starts a private roscore, the arm
controller simulator qorsim_arm (status at 200 Hz, recording every message it receives
with its CLOCK_MONOTONIC time) and the node (`ros_rate` 100), and beside them, in the
same run, the floor: loop_floor, the least a program must do for the same job (the same
I/O and nothing else), on a simulator of its own. It brings both to steady state, then
for the given duration:

- a ROS client (live_client.py) publishes a 6-joint position command at 100 Hz, each
  with a fresh value at a random phase of the 2 ms cycle, to the node and the floor
  alike (both subscribe to the one topic), noting the monotonic time right before each
  publish, and counts the joint states of each;
- cycle_probe, a bare loop sleeping to absolute 2 ms deadlines, runs beside them;
- the processor time (schedstat) and the voluntary and involuntary context switches of
  every thread of the node and of the floor are read from /proc before and after.

It then prints the node beside the floor: processor use (percent of one core, in all and
per thread), context switches per second, the command cycle as each device saw it
(inter-arrival times of target messages, missed 2 ms slots), the latency from publish to
the first target message carrying the command, the joint state rate, and the ratio node
CPU / floor CPU, and checks them against the goals. With --repeat it alternates the loads
and ends with the spread of the headline figures.
"""
import argparse
import json
import math
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)

PERIOD_NS = 2_000_000
STATUS_RATE = 200
COMMAND_RATE = 100
ROS_RATE = 100
ARM_SERIES = 9  # six joints
SIM_PRIORITY = 30
FLOOR_STATES = "/qor_floor/joint_states"


def FLOOR_BIN(args):
    return os.path.join(args.build_dir, "bin", "loop_floor")


# What else the run puts the node through, beside the commands and joint states:
#   normal           nothing;
#   motor-error      every joint reports a motor error, so the node writes six error
#                    lines every 2 ms (a console that keeps up reads them);
#   stalled-console  the same, and the node's standard output and standard error are
#                    not read during the measured window (a paused terminal).
SCENARIOS = ("normal", "motor-error", "stalled-console")
MOTOR_ERRORS = [f"{joint}:{joint}" for joint in range(1, 7)]  # codes 1 to 6
DROP_NOTICE = r"Console output fell behind: (\d+) lines were dropped\."

GOALS = {
    "cpu_ratio": 1.25,  # node CPU / floor CPU, same run
    "missed_idle": 0.001,
    "missed_busy": 0.01,
    "missed_ratio": 1.5,  # node missed slots / floor's, same run
    "latency_p99_ms": 2.5,
    "rss_mb": 40.0,
}


# ---------------------------------------------------------------- statistics

def percentile(sorted_values, q):
    """Nearest-rank percentile of an already sorted list (q in [0, 100])."""
    if not sorted_values:
        return float("nan")
    k = max(0, min(len(sorted_values) - 1, math.ceil(q / 100.0 * len(sorted_values)) - 1))
    return sorted_values[k]


def cycle_stats(times_ns, period_ns=PERIOD_NS, window=None):
    """Figures of a periodic stream given its arrival times.

    Intervals are consecutive differences; jitter is |interval - period|. A gap of about
    k periods (rounded) counts k - 1 missed slots; the share is taken of all slots of the
    span from the first to the last arrival. With `window` (start, end), the span is the
    window instead, cut into slots of one period from its start, and the slots before the
    first arrival's and after the last arrival's count as missed too: a stream that stops
    early misses the rest of the window."""
    times_ns = sorted(times_ns)
    if len(times_ns) < 3:
        return {"n": len(times_ns), "error": "too few arrivals"}
    iv = [b - a for a, b in zip(times_ns, times_ns[1:])]
    jit = sorted(abs(x - period_ns) for x in iv)
    missed = sum(max(0, round(x / period_ns) - 1) for x in iv)
    slots = max(1, round((times_ns[-1] - times_ns[0]) / period_ns))
    if window is not None:
        start, end = window
        missed += max(0, (times_ns[0] - start) // period_ns)
        missed += max(0, math.ceil((end - times_ns[-1]) / period_ns) - 1)
        slots = max(1, round((end - start) / period_ns))
    s = sorted(iv)
    ms = 1e-6
    return {
        "n": len(times_ns),
        "p50_ms": percentile(s, 50) * ms,
        "p99_ms": percentile(s, 99) * ms,
        "p999_ms": percentile(s, 99.9) * ms,
        "max_ms": s[-1] * ms,
        "min_ms": s[0] * ms,
        "jitter_p99_ms": percentile(jit, 99) * ms,
        "missed_slots": missed,
        "slots": slots,
        "missed_share": missed / slots,
    }


# ---------------------------------------------------------------- device record

def _find_targets(obj):
    """The motor target list inside a decoded downstream message, or None."""
    if isinstance(obj, dict):
        for k, v in obj.items():
            if k in ("motor_targets", "targets") and isinstance(v, list):
                return v
            if k in ("motor_targets",) and isinstance(v, dict) and isinstance(v.get("targets"), list):
                return v["targets"]
            found = _find_targets(v)
            if found is not None:
                return found
    return None


def _time_of(rec):
    for k in ("t_ns", "time_ns", "mono_ns", "monotonic_ns", "t"):
        if k in rec:
            return int(rec[k])
    raise KeyError("record line without a time: %r" % (rec,))


def read_target_messages(path):
    """(time_ns, [pulses per joint]) of every target message, i.e. a motor target list
    whose every entry is a position target, in arrival order."""
    out = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            try:
                rec = json.loads(line)
            except ValueError:
                continue
            targets = _find_targets(rec)
            if not targets:
                continue
            pulses = []
            for t in targets:
                if not isinstance(t, dict) or "position" not in t:
                    pulses = None
                    break
                pulses.append(int(t["position"]))
            if pulses:
                out.append((_time_of(rec), pulses))
    out.sort(key=lambda x: x[0])
    return out


# Must match live_client.py.
BASE = -0.99
STEP = 0.02
DIGITS = 100


def decode_seq(pulses, pprs):
    """Sequence number carried by a target message, or None when its joints do not hold
    one whole command (a command applied to some joints only, or a warm-up command)."""
    if len(pulses) != 6 or len(pprs) != 6:
        return None
    idx = []
    for j in range(6):
        ppr = pprs[j]
        angle = (pulses[j] - ppr * 0.5) / ppr * 2 * math.pi
        if j >= 3:
            angle = -angle
        x = (angle - BASE) / STEP
        r = round(x)
        if abs(x - r) > 0.45 or not 0 <= r < DIGITS:
            return None
        idx.append(r)
    if idx[:3] != idx[3:]:
        return None
    return idx[0] + DIGITS * idx[1] + DIGITS * DIGITS * idx[2]


# ---------------------------------------------------------------- processes

def proc_cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        data = f.read()
    rest = data[data.rfind(")") + 2:].split()
    return int(rest[11]) + int(rest[12])


def proc_mem_kb(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmRSS", "VmHWM"):
                out[k] = int(v.split()[0])
    return out


def thread_counters(pid):
    """Per thread: name, processor time (ns, from schedstat), voluntary and involuntary
    context switches so far."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                run_ns = int(f.read().split()[0])
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                status = f.read()
        except OSError:
            continue
        sw = {}
        for line in status.splitlines():
            k, _, v = line.partition(":")
            if k in ("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"):
                sw[k] = int(v)
        out[tid] = (name, run_ns, sw.get("voluntary_ctxt_switches", 0), sw.get("nonvoluntary_ctxt_switches", 0))
    return out


def thread_load(before, after, secs):
    """Per thread over a window (busiest first), and the whole process: percent of one core
    and context switches per second."""
    per_thread = []
    for tid, (name, run_ns, vol, invol) in after.items():
        _, run0, vol0, invol0 = before.get(tid, (name, 0, 0, 0))
        per_thread.append({"tid": int(tid), "name": name, "cpu_percent": (run_ns - run0) / 1e9 / secs * 100.0,
                           "voluntary_per_s": (vol - vol0) / secs, "involuntary_per_s": (invol - invol0) / secs})
    per_thread.sort(key=lambda x: (-x["cpu_percent"], x["tid"]))
    total = {"cpu_percent": sum(t["cpu_percent"] for t in per_thread),
             "voluntary_per_s": sum(t["voluntary_per_s"] for t in per_thread),
             "involuntary_per_s": sum(t["involuntary_per_s"] for t in per_thread)}
    return per_thread, total


def can_raise():
    """Whether this process may start programs with real-time scheduling."""
    try:
        return subprocess.run(["chrt", "-f", "1", "true"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0
    except OSError:
        return False


def thread_sched(pid):
    """Name, scheduling policy and real-time priority of each thread of a process."""
    out = []
    for tid in sorted(os.listdir(f"/proc/{pid}/task"), key=int):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                data = f.read()
        except OSError:
            continue
        rest = data[data.rfind(")") + 2:].split()
        policy = {0: "other", 1: "fifo", 2: "rr", 3: "batch", 5: "idle"}.get(int(rest[38]), rest[38])
        out.append({"name": name, "policy": policy, "rt_priority": int(rest[37])})
    return out


def stallable_proc(h):
    """A harness process whose output readers can be held (the pipes then fill up and
    the process's writes find them full) and let go again."""
    import threading

    class StallableProc(h.Proc):
        def __init__(self, *a, **kw):
            self.reading = threading.Event()
            self.reading.set()
            super().__init__(*a, **kw)

        def _read(self, stream, name):
            while True:
                self.reading.wait()
                raw = stream.readline()
                if not raw:
                    break
                with self.cond:
                    self.lines[name].append(raw.decode("utf-8", "replace").rstrip("\n"))
                    self.cond.notify_all()
            with self.cond:
                self.cond.notify_all()

    return StallableProc


def run_scenario(load, scenario, args, h, workdir):
    """One run at the given load and scenario; returns the figures as a dict."""
    tag = f"{load}-{scenario}"
    rec_path = os.path.join(workdir, f"{tag}-record.jsonl")
    probe_path = os.path.join(workdir, f"{tag}-probe.txt")
    client_path = os.path.join(workdir, f"{tag}-client.json")
    floor_rec_path = os.path.join(workdir, f"{tag}-floor-record.jsonl")
    started = []
    res = {"load": load, "scenario": scenario, "duration_s": args.duration}
    core = h.Roscore()
    try:
        env = core.env()
        devel = os.path.join(args.build_dir, "devel")
        env["PYTHONPATH"] = os.path.join(devel, "lib", "python3", "dist-packages") + \
            (":" + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
        env["ROS_PACKAGE_PATH"] = os.path.join(devel, "share") + ":/usr/share"

        # The simulator stands for a device on another machine: when allowed it runs at a
        # real-time priority, so that the load on this machine does not delay its clock
        # readings of what the node sent.
        sim_cmd = ["chrt", "-f", SIM_PRIORITY] if can_raise() else []
        res["sim_scheduling"] = f"fifo {SIM_PRIORITY}" if sim_cmd else "other"
        faults = []
        if scenario != "normal":
            for e in MOTOR_ERRORS:
                faults += ["--motor-error", e]
        sim = h.Proc(sim_cmd + [h.SIM_BIN, "--port", 0, "--robot-type", ARM_SERIES, "--rate", STATUS_RATE,
                      "--record", rec_path, "--quiet"] + faults, env=env)
        started.append(sim)
        sim_port = int(sim.wait_for(r"qorsim_arm listening on [0-9.]+:(\d+)", which="out").group(1))

        core.set_params("qornode_arm", {"ws_url": f"127.0.0.1:{sim_port}", "arm_series": ARM_SERIES,
                                        "ros_rate": ROS_RATE})
        node_env = h.node_env(core, workdir)
        node = stallable_proc(h)([h.NODE_BIN, "__name:=qornode_arm"], env=node_env)
        started.append(node)
        node.wait_for(r"calculating joint_states", timeout=60)
        pid = node.p.pid
        print(f"live_loop: {load}, {scenario}: node pid {pid}", file=sys.stderr, flush=True)

        # The floor: the same I/O and nothing else, beside the node on a simulator of its
        # own (the same status stream, already initialised), with the command cycle's
        # real-time priority when the node's got one. Its joint states go to a topic of
        # their own, which the client counts too.
        floor_sim = h.Proc(sim_cmd + [h.SIM_BIN, "--port", 0, "--robot-type", ARM_SERIES, "--rate", STATUS_RATE,
                            "--record", floor_rec_path, "--quiet", "--initialized"] + faults, env=env)
        started.append(floor_sim)
        floor_port = int(floor_sim.wait_for(r"qorsim_arm listening on [0-9.]+:(\d+)", which="out").group(1))
        fifo = [t["rt_priority"] for t in thread_sched(pid) if t["policy"] == "fifo"]
        floor = h.Proc([FLOOR_BIN(args), f"127.0.0.1:{floor_port}", max(fifo) if fifo else 0,
                        f"/qortopic_arm/joint_states:={FLOOR_STATES}", "__name:=qor_loop_floor"], env=env)
        started.append(floor)
        floor_pid = floor.p.pid
        res["floor_scheduling"] = f"fifo {max(fifo)}" if fifo else "other"

        if load == "busy":
            stress = h.Proc(["stress-ng", "--cpu", "2", "--timeout", f"{int(args.duration + args.warmup + 60)}s"],
                            env=env)
            started.append(stress)
            time.sleep(0.5)

        client = h.Proc(["/usr/bin/python3", os.path.join(HERE, "live_client.py"), "--rate", COMMAND_RATE,
                         "--warmup", args.warmup, "--duration", args.duration, "--out", client_path,
                         "--subscribers", 2, "--floor-states", FLOOR_STATES], env=env)
        started.append(client)
        client.wait_for(r"^measuring (\d+)", which="out", timeout=60 + args.warmup)
        if scenario == "stalled-console":
            # Nobody reads the node's output from here to the end of the window.
            node.reading.clear()
        hz = os.sysconf("SC_CLK_TCK")
        cpu0, t0 = proc_cpu_ticks(pid), time.monotonic_ns()
        threads0 = thread_counters(pid)
        floor_threads0 = thread_counters(floor_pid)
        # The floor runs with the scheduling of the node's best thread: with a real-time
        # command cycle, a bare loop at normal priority would be no floor.
        fifo = [t["rt_priority"] for t in thread_sched(pid) if t["policy"] == "fifo"]
        probe_cmd = [os.path.join(args.build_dir, "bin", "cycle_probe"), probe_path, args.duration]
        if fifo:
            probe_cmd = ["chrt", "-f", max(fifo)] + probe_cmd
        res["probe_scheduling"] = f"fifo {max(fifo)}" if fifo else "other"
        probe = h.Proc(probe_cmd)
        started.append(probe)
        probe_cpu0 = proc_cpu_ticks(probe.p.pid)
        if args.perf:
            # Samples of the node's threads (with call graphs) over the measured window.
            # The floor's too, into PREFIX.floor.LOAD.
            out = f"{args.perf}.{load}" if scenario == "normal" else f"{args.perf}.{tag}"
            perfs = [h.Proc(["perf", "record", "-q", "-F", "997", "-g", "-o", o, "-p", p, "--", "sleep", args.duration])
                     for o, p in ((out, pid), (out.replace(args.perf, args.perf + ".floor", 1), floor_pid))]
            started.extend(perfs)
        rss = []
        while client.p.poll() is None:
            mem = proc_mem_kb(pid)
            rss.append((time.monotonic_ns(), mem["VmRSS"]))
            if node.p.poll() is not None:
                raise RuntimeError("node ended during the run:\n" + node.all_text())
            if floor.p.poll() is not None:
                raise RuntimeError("loop_floor ended during the run:\n" + floor.all_text())
            time.sleep(1.0)
        cpu1, t1 = proc_cpu_ticks(pid), time.monotonic_ns()
        threads1 = thread_counters(pid)
        floor_threads1 = thread_counters(floor_pid)
        try:
            probe_cpu1 = proc_cpu_ticks(probe.p.pid)
        except OSError:
            probe_cpu1 = None  # already ended
        mem = proc_mem_kb(pid)
        rss.append((t1, mem["VmRSS"]))
        if client.p.returncode != 0:
            raise RuntimeError("client failed:\n" + client.all_text())
        if probe.wait_exit(args.duration + 30) != 0:
            raise RuntimeError("cycle_probe failed:\n" + probe.all_text())
        if node.p.poll() is not None:
            raise RuntimeError("node ended during the run:\n" + node.all_text())
        if args.perf:
            for perf in perfs:
                perf.wait_exit(30)
        res["threads"] = thread_sched(pid)

        secs = (t1 - t0) / 1e9
        res["cpu_percent"] = (cpu1 - cpu0) / hz / secs * 100.0
        if probe_cpu1 is not None:
            res["bare_cpu_percent"] = (probe_cpu1 - probe_cpu0) / hz / secs * 100.0
        # Where the processor time and the wake-ups go, per thread (busiest first).
        res["thread_load"], res["node_total"] = thread_load(threads0, threads1, secs)
        res["floor_thread_load"], res["floor_total"] = thread_load(floor_threads0, floor_threads1, secs)
        res["cpu_ratio"] = (res["node_total"]["cpu_percent"] / res["floor_total"]["cpu_percent"]
                            if res["floor_total"]["cpu_percent"] > 0 else float("nan"))
        res["rss_start_mb"] = rss[0][1] / 1024.0
        res["rss_end_mb"] = rss[-1][1] / 1024.0
        res["rss_max_mb"] = max(r for _, r in rss) / 1024.0
        res["peak_rss_mb"] = mem["VmHWM"] / 1024.0
        if len(rss) >= 3:
            # Least-squares slope of the resident size, MB per minute.
            xs = [(t - rss[0][0]) / 60e9 for t, _ in rss]
            ys = [r / 1024.0 for _, r in rss]
            mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
            den = sum((x - mx) ** 2 for x in xs)
            res["rss_slope_mb_per_min"] = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / den if den else 0.0
        with open("/proc/loadavg") as f:
            res["loadavg"] = f.read().split()[0]

        # The console reads again; then the node is stopped first, so that the simulator
        # records everything it was sent.
        node.reading.set()
        time.sleep(1.0)
        node.signal(signal.SIGINT)
        node.wait_exit(20)
        import re
        notices = [int(m.group(1)) for m in (re.search(DROP_NOTICE, l) for l in node.text("err").split("\n")) if m]
        res["console"] = {"lines_dropped": sum(notices), "drop_notices": len(notices),
                          "motor_error_lines": node.count(r"Motor error occur: id: ", "err")}
        floor.signal(signal.SIGINT)
        floor.wait_exit(20)
        for device in (sim, floor_sim):
            device.signal(signal.SIGINT)
            try:
                device.wait_exit(20)
            except AssertionError:
                device.stop()
    finally:
        # Every one of them, also when ending one fails.
        h.stop_each(list(reversed(started)) + [core.proc])

    with open(client_path) as f:
        client_res = json.load(f)
    start, end = client_res["start_ns"], client_res["end_ns"]
    pub = client_res["published_ns"]
    res["device"], res["latency"] = device_figures(rec_path, start, end, pub)
    res["floor_device"], res["floor_latency"] = device_figures(floor_rec_path, start, end, pub)
    with open(probe_path) as f:
        res["bare"] = cycle_stats([int(x) for x in f if x.strip()])
    nj, bj = res["device"].get("jitter_p99_ms"), res["bare"].get("jitter_p99_ms")
    res["jitter_ratio"] = nj / bj if nj is not None and bj else float("nan")
    res["joint_state_hz"] = rate_of(client_res["joint_state_ns"])
    res["floor_joint_state_hz"] = rate_of(client_res.get("floor_joint_state_ns", []))
    return res


def rate_of(times):
    return (len(times) - 1) / ((times[-1] - times[0]) / 1e9) if len(times) > 1 else 0.0


def device_figures(rec_path, start, end, pub):
    """The command cycle (target messages within the window) and the latency from each
    publish to the first target message carrying it, from one simulator's record."""
    targets = read_target_messages(rec_path)
    if not targets:
        raise RuntimeError(f"no target messages in the simulator's record {rec_path}")

    # Pulses per revolution of each motor, from the warm-up commands at 0 rad
    # (0 rad is half a revolution: pulses = ppr / 2, truncated).
    warm = [p for t, p in targets if t < start]
    if not warm:
        raise RuntimeError("no target message during the warm-up")
    pprs = [2 * x for x in warm[-1]]

    window = [(t, p) for t, p in targets if start <= t <= end]
    device = cycle_stats([t for t, _ in window], window=(start, end))

    first_seen = {}
    for t, p in window:
        seq = decode_seq(p, pprs)
        if seq is not None and seq not in first_seen:
            first_seen[seq] = t
    lat = sorted(first_seen[s] - pub[s] for s in range(len(pub)) if s in first_seen)
    latency = {
        "n": len(lat), "commands": len(pub), "lost": len(pub) - len(lat),
        "negative": sum(1 for x in lat if x < 0),
        "p50_ms": percentile(lat, 50) * 1e-6, "p99_ms": percentile(lat, 99) * 1e-6,
        "max_ms": (lat[-1] if lat else float("nan")) * 1e-6,
    }
    return device, latency


# ---------------------------------------------------------------- report

def fmt_cycle(c):
    if "error" in c:
        return c["error"]
    return (f"n {c['n']:6d}  p50 {c['p50_ms']:.3f}  p99 {c['p99_ms']:.3f}  p99.9 {c['p999_ms']:.3f}  "
            f"max {c['max_ms']:.3f} ms  |  jitter p99 {c['jitter_p99_ms']:.3f} ms  "
            f"missed slots {c['missed_slots']}/{c['slots']} ({100 * c['missed_share']:.3f} %)")


def goals(res):
    """(label, met) pairs for one run."""
    miss_goal = GOALS["missed_idle"] if res["load"] == "idle" else GOALS["missed_busy"]
    node_miss = res["device"].get("missed_share", 1)
    floor_miss = res["floor_device"].get("missed_share", 1)
    out = [
        (f"cpu ratio {res['cpu_ratio']:.2f} <= {GOALS['cpu_ratio']}", res["cpu_ratio"] <= GOALS["cpu_ratio"]),
        (f"missed slots {100 * node_miss:.3f} % < {100 * miss_goal:g} %", node_miss < miss_goal),
        (f"missed slots {100 * node_miss:.3f} % <= {GOALS['missed_ratio']} x floor's {100 * floor_miss:.3f} %",
         node_miss <= GOALS["missed_ratio"] * floor_miss),
        (f"latency p99 {res['latency']['p99_ms']:.3f} ms <= {GOALS['latency_p99_ms']} ms",
         res["latency"]["p99_ms"] <= GOALS["latency_p99_ms"]),
        (f"peak rss {res['peak_rss_mb']:.1f} MB <= {GOALS['rss_mb']} MB",
         res["peak_rss_mb"] <= GOALS["rss_mb"]),
    ]
    return out


def fmt_threads(threads):
    return ", ".join(
        f"{t['name']}/{t['tid']} {t['cpu_percent']:.2f} % {t['voluntary_per_s']:.0f}+{t['involuntary_per_s']:.0f}/s"
        for t in threads if t["cpu_percent"] >= 0.01 or t["voluntary_per_s"] + t["involuntary_per_s"] >= 1)


def report(res):
    n, f = res["node_total"], res["floor_total"]
    nd, fd = res["device"], res["floor_device"]
    nl, fl = res["latency"], res["floor_latency"]

    def row(label, node, floor, ratio=None):
        r = f"  {ratio:.2f}" if ratio is not None else ""
        return f"  {label:<34} {node:>22} {floor:>22}{r}"

    def div(a, b):
        return a / b if b else float("nan")

    def cyc(c, key):
        return f"{c[key]:.3f} ms" if key in c else c.get("error", "?")

    lines = [
        f"== live loop, {res['load']}, {res['scenario']}: {res['duration_s']:g} s, commands {COMMAND_RATE} Hz, "
        f"status {STATUS_RATE} Hz, ros_rate {ROS_RATE} (load average {res.get('loadavg', '?')}, simulators "
        f"{res['sim_scheduling']}, floor cycle {res['floor_scheduling']})",
        f"  {'':<34} {'node':>22} {'floor':>22}  node/floor",
        row("CPU, % of one core", f"{n['cpu_percent']:.2f}", f"{f['cpu_percent']:.2f}",
            div(n["cpu_percent"], f["cpu_percent"])),
        row("voluntary switches /s", f"{n['voluntary_per_s']:.0f}", f"{f['voluntary_per_s']:.0f}",
            div(n["voluntary_per_s"], f["voluntary_per_s"])),
        row("involuntary switches /s", f"{n['involuntary_per_s']:.0f}", f"{f['involuntary_per_s']:.0f}",
            div(n["involuntary_per_s"], f["involuntary_per_s"])),
        row("missed slots", f"{nd.get('missed_slots', '?')}/{nd.get('slots', '?')} ({100 * nd.get('missed_share', 1):.3f} %)",
            f"{fd.get('missed_slots', '?')}/{fd.get('slots', '?')} ({100 * fd.get('missed_share', 1):.3f} %)"),
        row("cycle period p50 / p99 at device", f"{cyc(nd, 'p50_ms')} / {cyc(nd, 'p99_ms')}",
            f"{cyc(fd, 'p50_ms')} / {cyc(fd, 'p99_ms')}"),
        row("cycle period p99.9 / max", f"{cyc(nd, 'p999_ms')} / {cyc(nd, 'max_ms')}",
            f"{cyc(fd, 'p999_ms')} / {cyc(fd, 'max_ms')}"),
        row("publish -> target p50 / p99", f"{nl['p50_ms']:.3f} / {nl['p99_ms']:.3f} ms",
            f"{fl['p50_ms']:.3f} / {fl['p99_ms']:.3f} ms"),
        row("publish -> target max, never seen", f"{nl['max_ms']:.2f} ms, {nl['lost']}",
            f"{fl['max_ms']:.2f} ms, {fl['lost']}"),
        row("joint states at a subscriber", f"{res['joint_state_hz']:.1f} Hz", f"{res['floor_joint_state_hz']:.1f} Hz"),
        f"  bare 2 ms loop (cycle_probe)       {fmt_cycle(res['bare'])}  [{res['probe_scheduling']}]",
        f"  console                            {res['console']['motor_error_lines']} motor error lines read, "
        f"{res['console']['lines_dropped']} lines dropped ({res['console']['drop_notices']} notices)",
        f"  node resident memory               start {res['rss_start_mb']:.1f} MB, end {res['rss_end_mb']:.1f} MB, "
        f"peak {res['peak_rss_mb']:.1f} MB, slope {res.get('rss_slope_mb_per_min', 0.0):+.3f} MB/min",
        "  node threads (% of one core, voluntary+involuntary switches/s): " + fmt_threads(res["thread_load"]),
        "  floor threads: " + fmt_threads(res["floor_thread_load"]),
        "  goals: " + "; ".join(f"{label} {'OK' if ok else 'MISSED'}" for label, ok in goals(res)),
    ]
    return "\n".join(lines)


def spread(results):
    """Lowest, median and highest of the headline figures over the repeated runs."""
    def mmm(xs):
        xs = sorted(xs)
        return f"{xs[0]:.2f} / {xs[len(xs) // 2]:.2f} / {xs[-1]:.2f}"

    lines = ["== spread over the runs (lowest / median / highest)"]
    keys = sorted({(r["scenario"], r["load"]) for r in results})
    for scenario, load in keys:
        rs = [r for r in results if r["scenario"] == scenario and r["load"] == load]
        lines.append(
            f"  {load}, {scenario} ({len(rs)} runs): cpu ratio {mmm([r['cpu_ratio'] for r in rs])}; "
            f"node cpu {mmm([r['node_total']['cpu_percent'] for r in rs])} %; "
            f"floor cpu {mmm([r['floor_total']['cpu_percent'] for r in rs])} %; "
            f"missed node {mmm([100 * r['device'].get('missed_share', 1) for r in rs])} %, "
            f"floor {mmm([100 * r['floor_device'].get('missed_share', 1) for r in rs])} %; "
            f"latency p99 node {mmm([r['latency']['p99_ms'] for r in rs])} ms, "
            f"floor {mmm([r['floor_latency']['p99_ms'] for r in rs])} ms; "
            f"load average {', '.join(r.get('loadavg', '?') for r in rs)}")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--duration", type=float, default=60.0, help="measured seconds per load (default 60)")
    ap.add_argument("--load", choices=["idle", "busy", "both"], default="both")
    ap.add_argument("--scenario", default="normal",
                    help="comma-separated list of: " + ", ".join(SCENARIOS) + " (default normal)")
    ap.add_argument("--warmup", type=float, default=3.0, help="seconds of warm-up commands (default 3)")
    ap.add_argument("--build-dir", default=os.environ.get("QOR_BUILD_DIR", os.path.join(SOURCE_DIR, "build")))
    ap.add_argument("--json", help="also write the figures to this file")
    ap.add_argument("--perf", metavar="PREFIX",
                    help="also profile the node with perf record into PREFIX.idle / PREFIX.busy "
                         "(PREFIX.LOAD-SCENARIO for the other scenarios), and the floor into PREFIX.floor.*")
    ap.add_argument("--keep", action="store_true", help="keep the records in the work folder")
    ap.add_argument("--node-bin", help="the node binary to measure (default: the build's); "
                    "for comparing two builds against the floor of the same machine")
    ap.add_argument("--repeat", type=int, default=1,
                    help="runs of each load, alternating the loads (default 1); the spread is printed at the end")
    args = ap.parse_args()
    args.build_dir = os.path.abspath(args.build_dir)

    os.environ["QOR_BUILD_DIR"] = args.build_dir
    sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "integration"))
    import harness as h  # noqa: E402  (reads QOR_BUILD_DIR)
    if args.node_bin:
        h.NODE_BIN = os.path.abspath(args.node_bin)

    for b in (h.NODE_BIN, h.SIM_BIN, os.path.join(args.build_dir, "bin", "cycle_probe"), FLOOR_BIN(args)):
        if not os.access(b, os.X_OK):
            print(f"live_loop: {b} is missing; build the project first", file=sys.stderr)
            return 2
    loads = ["idle", "busy"] if args.load == "both" else [args.load]
    scenarios = [x.strip() for x in args.scenario.split(",") if x.strip()]
    for x in scenarios:
        if x not in SCENARIOS:
            print(f"live_loop: unknown scenario {x!r} (one of {', '.join(SCENARIOS)})", file=sys.stderr)
            return 2
    if "busy" in loads and not shutil.which("stress-ng"):
        print("live_loop: stress-ng is not installed (apt-get install stress-ng)", file=sys.stderr)
        return 2

    workdir = tempfile.mkdtemp(prefix="qor-live-")
    results = []
    try:
        for scenario in scenarios:
            for run in range(args.repeat):
                for load in loads:
                    res = run_scenario(load, scenario, args, h, workdir)
                    res["run"] = run + 1
                    results.append(res)
                    print(report(res), flush=True)
        if args.repeat > 1:
            print(spread(results), flush=True)
    finally:
        if args.keep:
            print(f"records kept in {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
