#!/usr/bin/python3
"""Soak run of the node: the simulator as the arm, the node in steady state, and a ROS
client that keeps sending joint commands with bad input mixed in (NaN and infinities,
wrong list lengths, unknown modes, extra_param texts that are broken, huge or not UTF-8,
bursts at 10 kHz, pauses beyond the 1 s command timeout, publishers that come and go).
Once a second it samples the node's resident memory, threads and open files from /proc.

Passes when the node is still running at the end, resident memory after the warm-up stays
flat (growth under max(4 MiB, 10 %) between the first and the last quarter's medians) and
the thread and open-file counts do not grow (medians of the same quarters; open files may
vary by the two XML-RPC client sockets roscpp caches for 30 s after a publisher was asked
for the topic). Writes the samples as CSV.

  /usr/bin/python3 scripts/soak.py [--seconds 600] [--build-dir build] [--csv soak.csv]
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


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=float, default=600)
    ap.add_argument("--build-dir", default=os.environ.get("QOR_BUILD_DIR", os.path.join(TOP, "build")))
    ap.add_argument("--csv", default=None)
    ap.add_argument("--seed", type=int, default=1)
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
        growth = rss1 - rss0
        limit = max(4096, rss0 * 0.10)
        # Medians: a publisher connection being replaced at a sampling moment is no growth.
        th0, th1 = statistics.median(s["threads"] for s in warm), statistics.median(s["threads"] for s in last)
        fd0, fd1 = statistics.median(s["fds"] for s in warm), statistics.median(s["fds"] for s in last)
        print(f"soak: rss {rss0:.0f} -> {rss1:.0f} kB (growth {growth:+.0f} kB, limit {limit:.0f}); "
              f"threads {th0} -> {th1}; open files {fd0} -> {fd1}")
        if growth > limit:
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
