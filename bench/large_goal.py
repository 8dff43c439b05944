#!/usr/bin/python3
"""A large goal from rest (run with Debian's python3; see BENCHMARKS.md).

Starts a private roscore, qorsim_arm (recording every message it receives, --ppr 1048576)
and the node, holds the arm still, then sends one FollowJointTrajectory goal of N points
(positions and velocities) moving joint 1 from rest: 10 rad/s^2 up to 1 rad/s in 0.1 s,
cruising, and 10 rad/s^2 down to rest over the last 0.1 s of 1 s. It prints, from the
simulator's record: how long the goal took from sending to acceptance, the first change
of joint 1's target (a goal whose time ran while it was received and checked starts
ahead of the arm), the largest change between two consecutive targets, and the largest
time between two consecutive targets' arrival from the goal's sending to its end (the
2 ms command stream paused while the goal was received, when that is far above 2 ms).

    bench/large_goal.py --points 100000 [--build DIR] [--runs 3]
"""
import argparse
import math
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "integration"))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--points", type=int, default=100000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--build", default=os.environ.get("QOR_BUILD_DIR", os.path.join(SOURCE_DIR, "build")))
    args = ap.parse_args()
    os.environ["QOR_BUILD_DIR"] = args.build
    os.environ.setdefault("QOR_SOURCE_DIR", SOURCE_DIR)
    sys.path.insert(0, os.path.join(args.build, "devel", "lib", "python3", "dist-packages"))
    import harness
    import simdev

    ppr = 1048576
    names = [f"joint_{i}" for i in range(1, 7)]
    home = [-1.2, 0.0, 0.2, 0.0, 0.0, 0.0]
    tmp = tempfile.mkdtemp(prefix="large_goal_")
    procs = []
    core = harness.Roscore()
    try:
        sim = simdev.Sim(["--ppr", ppr, "--max-speed", 1.5, "--start-pose", ",".join(map(str, home))], tmp,
                         procs)
        node = simdev.start_node(core, tmp, procs, sim.ws_url)
        node.wait_for(r"^calculating joint_states\.\.\.$", "out", timeout=90)
        rospy = harness.init_rospy(core, "large_goal_bench")
        import actionlib
        from actionlib import CommState
        from actionlib_msgs.msg import GoalStatus
        from control_msgs.msg import FollowJointTrajectoryAction, FollowJointTrajectoryGoal
        from trajectory_msgs.msg import JointTrajectoryPoint
        client = actionlib.ActionClient("/qortopic_arm/follow_joint_trajectory", FollowJointTrajectoryAction)
        assert client.wait_for_server(rospy.Duration(30)), "no action server"

        def angles(since):
            out = []
            for r in sim.records():
                if simdev.is_targets(r) and r["t"] >= since:
                    out.append((r["t"], [(t["position"] - ppr / 2) / ppr * 2 * math.pi for t in r["targets"]]))
            return out

        def goal_msg(start, n):
            g = FollowJointTrajectoryGoal()
            g.trajectory.joint_names = list(names)
            for k in range(1, n + 1):
                t = k / n
                if t <= 0.1:
                    p, v = 5.0 * t * t, 10.0 * t
                elif t <= 0.9:
                    p, v = 0.05 + (t - 0.1), 1.0
                else:
                    p, v = 0.9 - 5.0 * (1 - t) ** 2, 10.0 * (1 - t)
                pos = list(start)
                pos[0] += p
                vel = [0.0] * 6
                vel[0] = v
                g.trajectory.points.append(JointTrajectoryPoint(positions=pos, velocities=vel,
                                                                time_from_start=rospy.Duration(t)))
            return g

        start = list(home)
        for run in range(args.runs):
            msg = goal_msg(start, args.points)
            time.sleep(0.5)
            sent = time.monotonic_ns()
            accepted = [None]

            def on_transition(h):
                if accepted[0] is None and h.get_goal_status() == GoalStatus.ACTIVE:
                    accepted[0] = time.monotonic_ns()

            handle = client.send_goal(msg, transition_cb=on_transition)
            deadline = time.monotonic() + 60
            while handle.get_comm_state() != CommState.DONE and time.monotonic() < deadline:
                time.sleep(0.01)
            status = handle.get_goal_status()
            result = handle.get_result()
            time.sleep(0.3)
            targets = angles(sent - 50_000_000)
            steps = [abs(b[1][0] - a[1][0]) for a, b in zip(targets, targets[1:])] or [float("nan")]
            first = next((s for s in steps if s > math.pi / ppr), float("nan"))
            gaps = [(b[0] - a[0]) / 1e6 for a, b in zip(targets, targets[1:])] or [float("nan")]
            took = (accepted[0] - sent) / 1e9 if accepted[0] else float("nan")
            print(f"run {run + 1}: {args.points} points, status {status}, accepted after {took:.3f} s, "
                  f"first change of joint 1 {first * 1e3:.2f} mrad, largest change {max(steps) * 1e3:.2f} mrad, "
                  f"largest gap between targets {max(gaps):.1f} ms" + (f" ({result.error_string})" if result and result.error_string else ""), flush=True)
            # Back where it started, for the next run (2 s, at rest at both ends).
            back = FollowJointTrajectoryGoal()
            back.trajectory.joint_names = list(names)
            here = targets[-1][1] if targets else start
            for k in (1, 2, 3):
                s = k / 3
                pos = [a + (b - a) * (1 - math.cos(math.pi * s)) / 2 for a, b in zip(here, home)]
                vel = [0.0 if k == 3 else (b - a) * math.pi / 2.0 * math.sin(math.pi * s) / 2
                       for a, b in zip(here, home)]
                back.trajectory.points.append(JointTrajectoryPoint(positions=pos, velocities=vel,
                                                                   time_from_start=rospy.Duration(2.0 * s)))
            h = client.send_goal(back)
            deadline = time.monotonic() + 20
            while h.get_comm_state() != CommState.DONE and time.monotonic() < deadline:
                time.sleep(0.01)
    finally:
        for p in procs:
            p.stop()
        core.stop()


if __name__ == "__main__":
    main()
