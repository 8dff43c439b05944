#!/usr/bin/python3
"""Spline against device targets (run with Debian's python3; see BENCHMARKS.md).

Starts a private roscore, qorsim_arm (recording every message it receives) and the node,
sends one FollowJointTrajectory goal (cubic segments: positions and velocities at every
point, joints in shuffled order) and waits for its result. Then it takes every position
target list the simulator received from the goal on, and for each looks for the instant
at which the node's spline, turned into encoder pulses as a position-mode command would
be, gives exactly those pulses for all joints at once (the joints swing a different
number of times, so that their positions together tell the instant). It
prints how many lists match, how far each list's instant lies from its arrival time
(arrival minus the trajectory's start on the same clock: the time from the cycle's
sample to the simulator reading the list), and the largest difference between a
target's angle and the spline at its instant, in encoder pulses: the quantisation of
the position target and nothing more means below 1.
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
os.environ.setdefault("QOR_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
os.environ.setdefault("QOR_SOURCE_DIR", SOURCE_DIR)

import harness  # noqa: E402
import simdev  # noqa: E402
from spline import Spline, match_targets, wave  # noqa: E402

NAMES = [f"joint_{i}" for i in range(1, 7)]


def percentile(values, q):
    """Nearest-rank percentile."""
    s = sorted(values)
    return s[min(len(s) - 1, int(q / 100.0 * len(s)))] if s else float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--duration", type=float, default=4.0, help="seconds of motion (default 4)")
    parser.add_argument("--points", type=int, default=8, help="trajectory points (default 8)")
    parser.add_argument("--amplitude", type=float, default=0.5, help="largest excursion, rad (default 0.5)")
    parser.add_argument("--ppr", type=int, default=4096, help="encoder pulses per revolution (default 4096)")
    args = parser.parse_args()

    devel = os.path.join(os.environ["QOR_BUILD_DIR"], "devel")
    sys.path.insert(0, os.path.join(devel, "lib", "python3", "dist-packages"))
    tmp = tempfile.mkdtemp(prefix="qor-trajectory-bench-")
    core = harness.Roscore()
    procs = []
    try:
        sim = simdev.Sim(["--ppr", args.ppr, "--quiet"], tmp, procs)
        node = simdev.start_node(core, tmp, procs, sim.ws_url)
        node.wait_for(r"^calculating joint_states\.\.\.$", "out", timeout=90)

        rospy = harness.init_rospy(core, "trajectory_bench")
        import actionlib
        from control_msgs.msg import FollowJointTrajectoryAction, FollowJointTrajectoryGoal
        from sensor_msgs.msg import JointState
        from trajectory_msgs.msg import JointTrajectoryPoint
        start = list(rospy.wait_for_message("/qortopic_arm/joint_states", JointState, timeout=20).position)
        client = actionlib.SimpleActionClient("/qortopic_arm/follow_joint_trajectory", FollowJointTrajectoryAction)
        assert client.wait_for_server(rospy.Duration(30)), "no action server"

        # Joint j makes k_j half swings: start + a_j (1 - cos(pi k_j s)) / 2.
        amplitudes = [args.amplitude * (1.0 - 0.15 * j) * (1 if j % 2 == 0 else -1) for j in range(6)]
        points = wave(start, amplitudes, [1, 2, 3, 4, 2, 1], args.duration, args.points)
        order = [4, 1, 5, 0, 3, 2]
        goal = FollowJointTrajectoryGoal()
        goal.trajectory.joint_names = [NAMES[i] for i in order]
        for pos, vel, t in points:
            goal.trajectory.points.append(JointTrajectoryPoint(
                positions=[pos[i] for i in order], velocities=[vel[i] for i in order],
                time_from_start=rospy.Duration(t)))
        sent = time.monotonic_ns()
        client.send_goal(goal)
        assert client.wait_for_result(rospy.Duration(args.duration + 30)), "no result"
        result = client.get_result()
        time.sleep(0.5)
        done = time.monotonic_ns()

        targets = [(r["t"] / 1e9, [t["position"] for t in r["targets"]]) for r in sim.records()
                   if simdev.is_targets(r) and sent <= r["t"] <= done]
        check = match_targets(Spline(start, points), targets, args.ppr, after=1.0)
        late = [abs(r) * 1e3 for r in check["residuals"]]
        width_mrad = 2 * math.pi / args.ppr * 1000
        print(f"goal: {args.points} points over {args.duration} s, result error_code {result.error_code}")
        print(f"target lists from the goal on: {len(targets)}, equal to the spline's pulses at one instant: "
              f"{check['matched']}, not: {len(check['unmatched'])}")
        print(f"|arrival - start - instant| (ms): p50 {percentile(late, 50):.2f}, p99 {percentile(late, 99):.2f}, "
              f"max {max(late, default=float('nan')):.2f}")
        print(f"largest |target - spline| at the instant: {check['worst_pulses']:.5f} pulse "
              f"({check['worst_pulses'] * width_mrad:.3f} mrad; 1 pulse = {width_mrad:.3f} mrad at ppr {args.ppr})")
        return 0 if not check["unmatched"] and check["worst_pulses"] < 1.0 else 1
    finally:
        for p in procs:
            p.stop()
        core.stop()


if __name__ == "__main__":
    sys.exit(main())
