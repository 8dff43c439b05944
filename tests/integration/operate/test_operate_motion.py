"""The hold service and the speed scaling acting on trajectory goals, end to end: the real
node against qorsim_arm (which records every target it receives, at a fine encoder
resolution), a real actionlib client and real service clients. One node and one
simulator serve the module; the tests run in file order, each from where the last left
the arm. What the device received is read from the simulator's record."""
import math
import time

import pytest

import motioncheck
import simdev
from operate_client import SET_BRAKES, Ops, brake_messages
from spline import Spline

ACTION = "/qortopic_arm/follow_joint_trajectory"
HOLD = "/qortopic_arm/hold"
NAMES = [f"joint_{i}" for i in range(1, 7)]
PPR = 1048576
WIDTH = 2 * math.pi / PPR
# actionlib_msgs/GoalStatus
PREEMPTED, SUCCEEDED = 2, 3


@pytest.fixture(scope="module")
def arm(core, tmp_path_factory):
    tmp = tmp_path_factory.mktemp("operate_motion")
    procs = []
    try:
        sim = simdev.Sim(["--calibrated", "--ppr", PPR], tmp, procs)
        node = simdev.start_node(core, tmp, procs, sim.ws_url)
        node.wait_for(r"^calculating joint_states\.\.\.$", "out", timeout=90)
        ops = Ops(core, "operate_motion_test")
        import actionlib
        from control_msgs.msg import FollowJointTrajectoryAction
        action = actionlib.ActionClient(ACTION, FollowJointTrajectoryAction)
        assert action.wait_for_server(ops.rospy.Duration(30)), "no action server"
        ops.wait_status(lambda s: s.motion_possible, timeout=30)
        yield sim, node, ops, action
    finally:
        for p in procs:
            p.stop()


def targets(sim, start_ns, end_ns=None):
    """(time, positions in rad) of the target lists the device received in the window."""
    return [(r["t"], [t["position"] * WIDTH - math.pi for t in r["targets"]]) for r in sim.records()
            if simdev.is_targets(r) and r["t"] >= start_ns and (end_ns is None or r["t"] <= end_ns)]


def largest_step(tg):
    return max((abs(a - b) for (_, x), (_, y) in zip(tg, tg[1:]) for a, b in zip(x, y)), default=0.0)


def check_steps(tg, points, start):
    """Every change between consecutive targets within three times the change per cycle
    at the goal's own peak speed, judged as the motion table judges it (motioncheck: a
    cycle that came late by its own arrival gap), plus two pulses."""
    speed = Spline(start, points).peak_speed()
    scaled = max(motioncheck.scaled_steps(tg))
    bound = motioncheck.step_bound(speed, WIDTH)
    assert scaled <= bound, (f"a change of {scaled * 1e3:.3f} mrad per cycle (raw {largest_step(tg) * 1e3:.3f}) "
                             f"at a peak speed of {speed:.3f} rad/s; bound {bound * 1e3:.3f} mrad")
    return scaled


def current(sim):
    tg = targets(sim, 0)
    assert tg, "no target yet"
    return tg[-1][1]


def points(start, offset, duration):
    """(positions, velocities, time_from_start) of a goal moving joint_1 by `offset` rad
    over `duration` s (raised cosine, 5 points)."""
    out = []
    for k in range(1, 6):
        s = k / 5
        pos = list(start)
        pos[0] = start[0] + offset * (1 - math.cos(math.pi * s)) / 2
        vel = [0.0] * 6
        vel[0] = 0.0 if k == 5 else offset * math.pi / duration * math.sin(math.pi * s) / 2
        out.append((pos, vel, duration * s))
    return out


def send(ops, action, start, offset, duration):
    """The goal of points(start, offset, duration)."""
    from control_msgs.msg import FollowJointTrajectoryGoal
    from trajectory_msgs.msg import JointTrajectoryPoint
    goal = FollowJointTrajectoryGoal()
    goal.trajectory.joint_names = NAMES
    for pos, vel, at in points(start, offset, duration):
        goal.trajectory.points.append(JointTrajectoryPoint(positions=pos, velocities=vel,
                                                           time_from_start=ops.rospy.Duration(at)))
    return action.send_goal(goal)


def wait_done(handle, timeout=30.0):
    from actionlib import CommState
    deadline = time.monotonic() + timeout
    while handle.get_comm_state() != CommState.DONE:
        assert time.monotonic() < deadline, "goal not done"
        time.sleep(0.01)
    return handle.get_goal_status(), handle.get_result(), time.monotonic()


def wait_active(handle):
    from actionlib_msgs.msg import GoalStatus
    deadline = time.monotonic() + 20
    while handle.get_goal_status() != GoalStatus.ACTIVE:
        assert time.monotonic() < deadline, "goal never active"
        time.sleep(0.005)
    return time.monotonic()


def test_hold_during_a_goal(arm):
    sim, node, ops, action = arm
    start = current(sim) if targets(sim, 0) else [0.0] * 6
    since = time.monotonic_ns()
    handle = send(ops, action, start, 0.6, 3.0)
    wait_active(handle)
    ops.wait_status(lambda s: s.command_source == "trajectory" and s.active_goal_id > 0, timeout=5)
    time.sleep(1.0)
    called = time.monotonic_ns()
    ok, text, took = ops.call(HOLD)
    answered = time.monotonic_ns()
    assert ok, text
    assert text.startswith("every joint at rest and holding after "), text
    status, result, _ = wait_done(handle, 5)
    assert status == PREEMPTED
    assert result.error_string == "preempted by the hold service /qortopic_arm/hold"
    # The targets ramp to rest within the ramp's time (0.2 s, plus a busy machine's
    # margin), never stepping, then stay where they came to rest.
    time.sleep(1.0)
    tg = targets(sim, since)
    step = check_steps(tg, points(start, 0.6, 3.0), start)
    after = [p for t, p in tg if t >= called + 400_000_000]
    assert after and all(p == after[0] for p in after), "the joints did not hold still"
    moving_until = max(t for (t, p), (_, q) in zip(tg, tg[1:]) if p != q)
    assert moving_until - called < 400_000_000, (moving_until - called) / 1e9
    print(f"hold: {text}; targets moved until {(moving_until - called) / 1e9:.3f} s after the call; "
          f"largest step {largest_step(tg) * 1e3:.3f} mrad ({step * 1e3:.3f} per cycle)")
    assert after[0][0] > start[0] + 0.05, "the hold set out backwards or from the start"
    s = ops.wait_status(lambda s: s.command_source == "hold" and s.active_goal_id == 0, timeout=2)[1]
    assert s.motion_possible
    node.wait_for(r"Service /qortopic_arm/hold called: every joint at rest", "out", timeout=5)


def test_set_brakes_holds_and_engages(arm):
    sim, node, ops, action = arm
    start = current(sim)
    handle = send(ops, action, start, -0.4, 2.0)
    wait_active(handle)
    time.sleep(0.6)
    since = time.monotonic_ns()
    ok, text, _ = ops.call(SET_BRAKES, True)
    assert (ok, text) == (True, "brakes engaged on every joint")
    status, result, _ = wait_done(handle, 5)
    assert status == PREEMPTED and result.error_string == "preempted by the hold service /qortopic_arm/hold"
    tg = targets(sim, since)
    check_steps(tg, points(start, -0.4, 2.0), start)
    assert brake_messages(sim, since)[-1][1] == [True] * 6
    ops.wait_status(lambda s: list(s.brakes) == [True] * 6, timeout=2)
    ok, text, _ = ops.call(SET_BRAKES, False)
    assert (ok, text) == (True, "brakes released on every joint")


def test_half_speed_takes_twice_as_long_along_the_same_path(arm):
    sim, node, ops, action = arm
    durations = {}
    ends = {}
    for factor in (1.0, 0.5):
        ops.publish_scaling(factor)
        ops.wait_in_use(factor)
        start = current(sim)
        since = time.monotonic_ns()
        handle = send(ops, action, start, 0.3 if factor == 1.0 else -0.3, 1.0)
        began = wait_active(handle)
        status, result, done = wait_done(handle, 10)
        assert status == SUCCEEDED, result.error_string
        durations[factor] = done - began
        tg = targets(sim, since)
        check_steps(tg, points(start, 0.3 if factor == 1.0 else -0.3, 1.0), start)
        moving = [t for (t, p), (_, q) in zip(tg, tg[1:]) if p != q]
        ends[factor] = (moving[-1] - moving[0]) / 1e9
        # Same path: monotonic from start to the goal's end.
        path = [p[0] for _, p in tg]
        sign = 1 if factor == 1.0 else -1
        back = min(sign * (b - a) for a, b in zip(path, path[1:]))
        assert back >= -1e-5, (factor, back)
        assert abs(path[-1] - (start[0] + sign * 0.3)) < 1e-4
    print("motion time (s) at 1.0 and 0.5:", ends, "goal time:", durations)
    assert 1.6 <= ends[0.5] / ends[1.0] <= 2.4, ends
    ops.publish_scaling(1.0)
    ops.wait_in_use(1.0)


def test_pause_and_resume_without_a_step(arm):
    sim, node, ops, action = arm
    start = current(sim)
    since = time.monotonic_ns()
    handle = send(ops, action, start, 0.4, 2.0)
    wait_active(handle)
    time.sleep(0.8)
    ops.publish_scaling(0.0)
    ops.wait_in_use(0.0)
    time.sleep(1.0)
    paused = [p for t, p in targets(sim, time.monotonic_ns() - 500_000_000)]
    assert paused and all(p == paused[0] for p in paused), "the goal did not pause"
    assert start[0] + 0.02 < paused[0][0] < start[0] + 0.38
    ops.publish_scaling(1.0)
    status, result, _ = wait_done(handle, 10)
    assert status == SUCCEEDED, result.error_string
    tg = targets(sim, since)
    step = check_steps(tg, points(start, 0.4, 2.0), start)
    assert abs(tg[-1][1][0] - (start[0] + 0.4)) < 1e-4
    print(f"pause and resume: largest step {largest_step(tg) * 1e3:.3f} mrad ({step * 1e3:.3f} per cycle)")
