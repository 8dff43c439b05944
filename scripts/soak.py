#!/usr/bin/python3
"""Soak run of the node: the simulator as the arm, the node in steady state, and a ROS
client that keeps sending joint commands with bad input mixed in (NaN and infinities,
wrong list lengths, unknown modes, extra_param texts that are broken, huge or not UTF-8,
bursts at 10 kHz, pauses beyond the 1 s command timeout, publishers that come and go).
Once a second it samples the node's resident memory, threads and open files from /proc.

Passes when the node is still running at the end, resident memory after the warm-up does
not grow (the slope of a least-squares line through the samples after the first quarter,
in kB per minute, below --leak-limit: a leak of that rate or more fails, a step of the
allocator does not), and the thread and open-file counts do not grow (medians of the
second and the last quarter; open files may vary by the two XML-RPC client sockets roscpp
caches for 30 s after a publisher was asked for the topic). Prints the slope; writes the
samples as CSV.

  /usr/bin/python3 scripts/soak.py [--seconds 600] [--build-dir build] [--csv soak.csv]
                                   [--leak-limit KB_PER_MIN]
"""
import argparse
import math
import os
import random
import signal
import statistics
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The growth of resident memory (kB per minute, after the warm-up) that fails a run: a
# leak of 1 kB per second (60 kB a minute, 86 MB a day) or more. Resident memory moves in
# steps of a few hundred kB as the allocator takes and gives back memory (a 200 kB
# extra_param in flight, the bursts): a run too short to tell a leak from such steps is
# held to the slope one step of ALLOCATOR_STEP_KB in the middle of the fitted time would
# give (1.5 step / time): about 770 kB a minute for the 45 s of a 60 s run (the slopes of
# 45 s windows of a 4-minute run ranged from -160 to +400), 77 for the 7.5 minutes of a
# 10-minute run. The limit before was max(4 MiB, 10 %) between two quarters' medians:
# about 8 MB a minute on a 60 s run.
LEAK_FLOOR_KB_PER_MIN = 60.0
ALLOCATOR_STEP_KB = 384.0


def slope_per_minute(samples):
    """Least-squares slope of rss_kb over t, in kB per minute."""
    n = len(samples)
    mt = sum(s["t"] for s in samples) / n
    mr = sum(s["rss_kb"] for s in samples) / n
    var = sum((s["t"] - mt) ** 2 for s in samples)
    cov = sum((s["t"] - mt) * (s["rss_kb"] - mr) for s in samples)
    return 60.0 * cov / var if var > 0 else 0.0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=float, default=600)
    ap.add_argument("--build-dir", default=os.environ.get("QOR_BUILD_DIR", os.path.join(TOP, "build")))
    ap.add_argument("--csv", default=None)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--leak-limit", type=float, default=None,
                    help="kB per minute of resident memory growth that fails the run (default: "
                         "LEAK_FLOOR_KB_PER_MIN, or one allocator step over the fitted time where that is more)")
    args = ap.parse_args()

    # Started in the background of a non-interactive shell, this run inherits SIGINT
    # ignored (under nohup, SIGHUP), and so would the node, which then refuses to start:
    # its children get the default dispositions back.
    for sig in (signal.SIGINT, signal.SIGHUP):
        if signal.getsignal(sig) == signal.SIG_IGN:
            signal.signal(sig, signal.SIG_DFL)

    os.environ["QOR_BUILD_DIR"] = os.path.abspath(args.build_dir)
    sys.path.insert(0, os.path.join(TOP, "tests", "integration"))
    import harness  # noqa: E402  (reads QOR_BUILD_DIR)
    from rawpub import RawPublisher, joints_cmd_payload  # noqa: E402
    from simdev import Sim, start_node, proc_sample, is_targets  # noqa: E402

    rng = random.Random(args.seed)
    tmp = tempfile.mkdtemp(prefix="qor-soak-")
    procs = []
    core = harness.Roscore()
    samples = []
    ok = True
    try:
        sim = Sim(["--initialized", "--quiet"], tmp, procs)
        node = start_node(core, tmp, procs, sim.ws_url)
        node.wait_for(r"Arm controller Initialization finished", timeout=60)
        node.wait_for(r"\[INFO @ ros_handler:31\]: ", "out", timeout=60)
        pid = node.p.pid

        def good(p):
            return [("position_mode", p, 0.1, 0.0, '{"braking_state":false}')] * 6

        def bad_list():
            kind = rng.randrange(8)
            base = list(good(rng.uniform(-0.5, 0.5)))
            if kind == 0:
                base[rng.randrange(6)] = ("position_mode", rng.choice([math.nan, math.inf, -math.inf]), 0.0, 0.0, "")
            elif kind == 1:
                base[rng.randrange(6)] = ("speed_mode", 0.0, math.nan, 0.0, "")
            elif kind == 2:
                base = base * rng.choice([0, 2, 50])
            elif kind == 3:
                base[0] = (rng.choice(["Position_mode", "lock_mode", "", b"\xff\xfe"]), 0.0, 0.0, 0.0, "")
            elif kind == 4:
                base[1] = ("mit_mode", 0.0, 0.0, 0.0, rng.choice(["", "{", "[1,2]", '{"mit_kp":1}', b"\xc3\x28"]))
            elif kind == 5:
                base[2] = ("position_mode", 0.0, 0.0, 0.0, '{"pad":"' + "z" * 200_000 + '"}')
            elif kind == 6:
                base[3] = ("position_mode", 1e308, -1e308, 1e308, '{"mit_kp":1e39,"mit_kd":1}')
            else:
                base[4] = ("torque_mode", 0.0, 0.0, 1e300, "[true,null,null]")
            return base

        pub = RawPublisher(core.uri)
        pub.accept()
        start = time.monotonic()
        next_sample = start
        next_churn = start + 5  # the first one early: roscpp starts a thread of its own on it
        sent = bad = 0
        while time.monotonic() - start < args.seconds:
            now = time.monotonic()
            if now >= next_sample:
                if node.p.poll() is not None:
                    print(f"soak: node ended with status {node.p.returncode}")
                    ok = False
                    break
                s = proc_sample(pid)
                s["t"] = round(now - start, 1)
                samples.append(s)
                next_sample += 1.0
            if now >= next_churn:
                # A publisher leaves and another one arrives.
                pub.close()
                pub = RawPublisher(core.uri)
                pub.accept()
                next_churn += 20
            r = rng.random()
            if r < 0.002:
                time.sleep(1.3)  # beyond the command timeout: every brake engaged
            elif r < 0.004:
                burst = joints_cmd_payload(good(0.2))
                for _ in range(2000):  # about 0.2 s at 10 kHz
                    pub.publish(burst)
                sent += 2000
            elif r < 0.15:
                pub.send(bad_list())
                bad += 1
            else:
                pub.send(good(rng.uniform(-0.5, 0.5)))
            sent += 1
            time.sleep(0.01)
        pub.close()
        alive = node.p.poll() is None
        if alive:
            fds = sorted(os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd"))
            print("soak: open files at the end: " + ", ".join(fds))
        targets = sum(1 for r in sim.records()[-2000:] if is_targets(r))
        print(f"soak: {args.seconds:.0f} s, {sent} lists sent ({bad} bad), node running: {alive}, "
              f"targets in the last records: {targets}")
        ok = ok and alive and targets > 0
    finally:
        # Every one of them, also when ending one fails.
        harness.stop_each(procs + [core.proc])

    if args.csv:
        with open(args.csv, "w") as f:
            f.write("t,rss_kb,threads,fds\n")
            for s in samples:
                f.write(f"{s['t']},{s['rss_kb']},{s['threads']},{s['fds']}\n")
    if len(samples) >= 8:
        q = max(2, len(samples) // 4)
        warm = samples[q:2 * q]  # after the first quarter (start-up, allocator warm-up)
        last = samples[-q:]
        rss0 = statistics.median(s["rss_kb"] for s in warm)
        rss1 = statistics.median(s["rss_kb"] for s in last)
        fitted = samples[q:]
        span_min = (fitted[-1]["t"] - fitted[0]["t"]) / 60.0
        slope = slope_per_minute(fitted)
        limit = args.leak_limit
        if limit is None:
            limit = max(LEAK_FLOOR_KB_PER_MIN, 1.5 * ALLOCATOR_STEP_KB / span_min if span_min > 0 else math.inf)
        # Medians: a publisher connection being replaced at a sampling moment is no growth.
        th0, th1 = statistics.median(s["threads"] for s in warm), statistics.median(s["threads"] for s in last)
        fd0, fd1 = statistics.median(s["fds"] for s in warm), statistics.median(s["fds"] for s in last)
        print(f"soak: rss {rss0:.0f} -> {rss1:.0f} kB (medians of the second and last quarter); slope after the "
              f"warm-up {slope:+.1f} kB/min over {span_min:.2f} min ({len(fitted)} samples), limit {limit:.1f} kB/min; "
              f"threads {th0} -> {th1}; open files {fd0} -> {fd1}")
        if slope > limit:
            print("soak: resident memory grows")
            ok = False
        # roscpp starts some threads lazily (on the first publisher that leaves, for one),
        # which on a loaded machine can fall after the warm-up: one thread more is no leak;
        # a thread per publisher replaced or per second would show many.
        if th1 > th0 + 1:
            print("soak: thread count grows")
            ok = False
        # roscpp keeps the XML-RPC client it used to ask a publisher for the topic for 30 s
        # after its last use and closes it only at its next request: with a publisher
        # replaced every 20 s, up to two such sockets are open at any time.
        if fd1 > fd0 + 2:
            print("soak: open file count grows")
            ok = False
    else:
        print("soak: too few samples")
        ok = False
    print("soak: " + ("PASS" if ok else "FAIL"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
