#!/usr/bin/python3
"""Live loop benchmark of qornode_arm (run with Debian's python3; see BENCHMARKS.md).

For each load (idle, busy = `stress-ng --cpu 2`) it starts a private roscore, the arm
controller simulator qorsim_arm (status at 200 Hz, recording every message it receives
with its CLOCK_MONOTONIC time) and the node (`ros_rate` 100), brings the arm to steady
state, then for the given duration:

- a ROS client (live_client.py) publishes a 6-joint position command at 100 Hz, each
  with a fresh value, noting the monotonic time right before each publish, and counts
  the joint states it receives;
- cycle_probe, a bare loop sleeping to absolute 2 ms deadlines, runs beside the node as
  the floor of this machine;
- the node's processor time and resident memory are sampled from /proc.

It then prints the command cycle as the device saw it (inter-arrival times of target
messages, missed 2 ms slots), the same figures for the bare loop, the end-to-end latency
from publish to the first target message carrying the command, processor use, memory
and the joint state rate, and checks them against the goals.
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
    "jitter_ratio": 1.5,
    "missed_idle": 0.001,
    "missed_busy": 0.01,
    "latency_p99_ms": 2.5,
    "cpu_percent": 3.0,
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
    """Per thread: name, processor ticks and context switches so far."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                data = f.read()
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                status = f.read()
        except OSError:
            continue
        name = data[data.index("(") + 1:data.rfind(")")]
        rest = data[data.rfind(")") + 2:].split()
        switches = sum(int(line.split()[1]) for line in status.splitlines()
                       if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
        out[tid] = (name, int(rest[11]) + int(rest[12]), switches)
    return out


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

        if load == "busy":
            stress = h.Proc(["stress-ng", "--cpu", "2", "--timeout", f"{int(args.duration + args.warmup + 60)}s"],
                            env=env)
            started.append(stress)
            time.sleep(0.5)

        client = h.Proc(["/usr/bin/python3", os.path.join(HERE, "live_client.py"), "--rate", COMMAND_RATE,
                         "--warmup", args.warmup, "--duration", args.duration, "--out", client_path], env=env)
        started.append(client)
        client.wait_for(r"^measuring (\d+)", which="out", timeout=60 + args.warmup)
        if scenario == "stalled-console":
            # Nobody reads the node's output from here to the end of the window.
            node.reading.clear()
        hz = os.sysconf("SC_CLK_TCK")
        cpu0, t0 = proc_cpu_ticks(pid), time.monotonic_ns()
        threads0 = thread_counters(pid)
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
            perf = h.Proc(["perf", "record", "-q", "-F", "997", "-g", "-o", f"{args.perf}.{load}" if scenario == "normal" else f"{args.perf}.{tag}",
                           "-p", pid, "--", "sleep", args.duration])
            started.append(perf)
        rss = []
        while client.p.poll() is None:
            mem = proc_mem_kb(pid)
            rss.append((time.monotonic_ns(), mem["VmRSS"]))
            if node.p.poll() is not None:
                raise RuntimeError("node ended during the run:\n" + node.all_text())
            time.sleep(1.0)
        cpu1, t1 = proc_cpu_ticks(pid), time.monotonic_ns()
        threads1 = thread_counters(pid)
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
            perf.wait_exit(30)
        res["threads"] = thread_sched(pid)

        secs = (t1 - t0) / 1e9
        res["cpu_percent"] = (cpu1 - cpu0) / hz / secs * 100.0
        if probe_cpu1 is not None:
            res["bare_cpu_percent"] = (probe_cpu1 - probe_cpu0) / hz / secs * 100.0
        # Where the processor time and the wake-ups go, per thread (busiest first).
        per_thread = []
        for tid, (name, ticks, sw) in threads1.items():
            _, ticks0, sw0 = threads0.get(tid, (name, 0, 0))
            per_thread.append({"tid": int(tid), "name": name, "cpu_percent": (ticks - ticks0) / hz / secs * 100.0,
                               "switches_per_s": (sw - sw0) / secs})
        per_thread.sort(key=lambda x: (-x["switches_per_s"], x["tid"]))
        res["thread_load"] = per_thread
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
        sim.signal(signal.SIGINT)
        try:
            sim.wait_exit(20)
        except AssertionError:
            sim.stop()
    finally:
        # Every one of them, also when ending one fails.
        h.stop_each(list(reversed(started)) + [core.proc])

    with open(client_path) as f:
        client_res = json.load(f)
    start, end = client_res["start_ns"], client_res["end_ns"]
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
    res["device"] = cycle_stats([t for t, _ in window], window=(start, end))
    with open(probe_path) as f:
        res["bare"] = cycle_stats([int(x) for x in f if x.strip()])
    nj, bj = res["device"].get("jitter_p99_ms"), res["bare"].get("jitter_p99_ms")
    res["jitter_ratio"] = nj / bj if nj is not None and bj else float("nan")

    first_seen = {}
    for t, p in window:
        seq = decode_seq(p, pprs)
        if seq is not None and seq not in first_seen:
            first_seen[seq] = t
    pub = client_res["published_ns"]
    lat = sorted(first_seen[s] - pub[s] for s in range(len(pub)) if s in first_seen)
    res["latency"] = {
        "n": len(lat), "commands": len(pub), "lost": len(pub) - len(lat),
        "negative": sum(1 for x in lat if x < 0),
        "p50_ms": percentile(lat, 50) * 1e-6, "p99_ms": percentile(lat, 99) * 1e-6,
        "max_ms": (lat[-1] if lat else float("nan")) * 1e-6,
    }
    js = client_res["joint_state_ns"]
    res["joint_state_hz"] = (len(js) - 1) / ((js[-1] - js[0]) / 1e9) if len(js) > 1 else 0.0
    return res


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
    out = [
        (f"jitter ratio {res['jitter_ratio']:.2f} <= {GOALS['jitter_ratio']}",
         res["jitter_ratio"] <= GOALS["jitter_ratio"]),
        (f"missed slots {100 * res['device'].get('missed_share', 1):.3f} % < {100 * miss_goal:g} %",
         res["device"].get("missed_share", 1) < miss_goal),
        (f"latency p99 {res['latency']['p99_ms']:.3f} ms <= {GOALS['latency_p99_ms']} ms",
         res["latency"]["p99_ms"] <= GOALS["latency_p99_ms"]),
        (f"cpu {res['cpu_percent']:.2f} % <= {GOALS['cpu_percent']} %",
         res["cpu_percent"] <= GOALS["cpu_percent"]),
        (f"peak rss {res['peak_rss_mb']:.1f} MB <= {GOALS['rss_mb']} MB",
         res["peak_rss_mb"] <= GOALS["rss_mb"]),
    ]
    return out


def report(res):
    lines = [
        f"== live loop, {res['load']}, {res['scenario']}: {res['duration_s']:g} s, commands {COMMAND_RATE} Hz, "
        f"status {STATUS_RATE} Hz, ros_rate {ROS_RATE} (load average {res.get('loadavg', '?')}, simulator {res['sim_scheduling']})",
        f"command cycle at the device  {fmt_cycle(res['device'])}",
        f"bare 2 ms loop (floor)       {fmt_cycle(res['bare'])}  [{res['probe_scheduling']}]",
        f"jitter ratio (node p99 / bare p99)  {res['jitter_ratio']:.2f}",
        f"end-to-end latency           p50 {res['latency']['p50_ms']:.3f} ms  p99 {res['latency']['p99_ms']:.3f} ms  "
        f"max {res['latency']['max_ms']:.3f} ms  (commands {res['latency']['commands']}, "
        f"never seen {res['latency']['lost']})",
        f"node processor use           {res['cpu_percent']:.2f} % of one core  "
        f"(bare loop {res.get('bare_cpu_percent', float('nan')):.2f} %)",
        f"console                      {res['console']['motor_error_lines']} motor error lines read, "
        f"{res['console']['lines_dropped']} lines dropped ({res['console']['drop_notices']} notices)",
        f"node resident memory         start {res['rss_start_mb']:.1f} MB, end {res['rss_end_mb']:.1f} MB, "
        f"peak {res['peak_rss_mb']:.1f} MB, slope {res.get('rss_slope_mb_per_min', 0.0):+.3f} MB/min",
        f"joint states at a subscriber {res['joint_state_hz']:.1f} Hz",
        "node threads (context switches/s, cpu %): " + ", ".join(
            f"{t['name']}/{t['tid']} {t['switches_per_s']:.0f} {t['cpu_percent']:.1f}"
            for t in res["thread_load"] if t["switches_per_s"] >= 1),
        "goals: " + "; ".join(f"{label} {'OK' if ok else 'MISSED'}" for label, ok in goals(res)),
    ]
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
                         "(PREFIX.LOAD-SCENARIO for the other scenarios)")
    ap.add_argument("--keep", action="store_true", help="keep the records in the work folder")
    args = ap.parse_args()
    args.build_dir = os.path.abspath(args.build_dir)

    os.environ["QOR_BUILD_DIR"] = args.build_dir
    sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "integration"))
    import harness as h  # noqa: E402  (reads QOR_BUILD_DIR)

    for b in (h.NODE_BIN, h.SIM_BIN, os.path.join(args.build_dir, "bin", "cycle_probe")):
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
            for load in loads:
                res = run_scenario(load, scenario, args, h, workdir)
                results.append(res)
                print(report(res), flush=True)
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
