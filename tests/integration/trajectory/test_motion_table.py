"""Motion that never steps: one row per situation a MoveIt-like client meets, each with a
real actionlib client against the real node driving qorsim_arm, whose record holds every
position target the device received (--ppr 1048576: one pulse is 6 microradians).

Every row checks its outcome and, from the record, the largest change of any joint
between two consecutive position targets: it must stay within the joint's velocity
limit times the 2 ms cycle (4.5 rad/s: 9 mrad), plus a margin of two encoder pulses.
A cycle that comes late (a busy machine) samples the trajectory that much later, so a
step is held against the velocity limit times the time between the two targets'
arrival at the simulator when that is longer than 2 ms, or the time between the
previous two (a stalled machine delivers the late target right behind the one before).
Rows where a joint must not go back (stops, faults, a splice onto forward motion) also
check that its targets never decrease. The simulator moves its joints at 1.5 rad/s at
most (--max-speed), which the rows on a slow arm use; every other motion stays below it.

With QOR_MOTION_FIGURES set to a file name, each row's figures (largest per-cycle
target change and largest per-cycle velocity change, per row) are written there as JSON
lines before the row's checks, so that a run against another build measures the same
rows (bench/motion_table.sh)."""
import collections
import json
import math
import os
import signal
import time

import pytest

import harness
import simdev

ACTION = "/qortopic_arm/follow_joint_trajectory"
NAMES = [f"joint_{i}" for i in range(1, 7)]
PPR = 1048576
PULSE = 2 * math.pi / PPR
CYCLE_S = 0.002
VELOCITY_LIMIT = 4.5  # rad/s, every joint of series 9
BOUND = VELOCITY_LIMIT * CYCLE_S + 2 * PULSE
MAX_SPEED = 1.5  # the simulator's, rad/s
HOME = [-1.2, 0.0, 0.2, 0.0, 0.0, 0.0]
CRUISE = 1.2  # rad/s
# actionlib_msgs/GoalStatus
PREEMPTED, SUCCEEDED, ABORTED, REJECTED = 2, 3, 4, 5


class Client:
    """rospy in this process: the action client, the joint states and a joints_cmd
    publisher."""

    def __init__(self, core):
        rospy = harness.init_rospy(core, "motion_table_test")
        import actionlib
        from control_msgs.msg import FollowJointTrajectoryAction
        from qorpkg_arm_msgs.msg import QormsgArmJointParamList
        from sensor_msgs.msg import JointState
        self.rospy = rospy
        self.latest = None
        rospy.Subscriber("/qortopic_arm/joint_states", JointState, self._on_state, queue_size=10)
        self.cmd_pub = rospy.Publisher("/qortopic_arm/joints_cmd", QormsgArmJointParamList, queue_size=10)
        self.action = actionlib.ActionClient(ACTION, FollowJointTrajectoryAction)

    def _on_state(self, msg):
        self.latest = (list(msg.position), list(msg.velocity))

    def positions(self):
        deadline = time.monotonic() + 20
        while self.latest is None:
            assert time.monotonic() < deadline, "no joint state"
            time.sleep(0.05)
        return list(self.latest[0])

    def send(self, points, stamp_in=None, goal_time=0.0):
        """points: (positions, velocities or None, time_from_start), configured order."""
        from control_msgs.msg import FollowJointTrajectoryGoal
        from trajectory_msgs.msg import JointTrajectoryPoint
        goal = FollowJointTrajectoryGoal()
        goal.trajectory.joint_names = list(NAMES)
        if stamp_in is not None:
            goal.trajectory.header.stamp = self.rospy.Time.now() + self.rospy.Duration(stamp_in)
        for positions, velocities, at in points:
            goal.trajectory.points.append(JointTrajectoryPoint(
                positions=list(positions), velocities=list(velocities or []),
                time_from_start=self.rospy.Duration(at)))
        goal.goal_time_tolerance = self.rospy.Duration(goal_time)
        return Goal(self, goal)

    def send_raw_list(self, joints):
        """A joints_cmd list of (mode, position) elements, as a stray publisher sends it."""
        from qorpkg_arm_msgs.msg import QormsgArmJointParam, QormsgArmJointParamList
        msg = QormsgArmJointParamList()
        msg.joints = [QormsgArmJointParam(mode=m, position=p, extra_param="{}") for m, p in joints]
        self.cmd_pub.publish(msg)


class Goal:
    def __init__(self, client, goal):
        self.sent_at = time.monotonic_ns()
        self.done_at = None
        self.handle = client.action.send_goal(goal, transition_cb=self._on_transition)

    def _on_transition(self, handle):
        from actionlib import CommState
        if self.done_at is None and handle.get_comm_state() == CommState.DONE:
            self.done_at = time.monotonic_ns()

    def wait(self, timeout=30.0):
        from actionlib import CommState
        deadline = time.monotonic() + timeout
        while self.handle.get_comm_state() != CommState.DONE:
            assert time.monotonic() < deadline, f"goal not done within {timeout} s"
            time.sleep(0.01)
        return self.handle.get_goal_status(), self.handle.get_result()

    def wait_active(self, timeout=20.0):
        from actionlib_msgs.msg import GoalStatus
        deadline = time.monotonic() + timeout
        while self.handle.get_goal_status() != GoalStatus.ACTIVE:
            assert time.monotonic() < deadline, "goal never became active"
            time.sleep(0.005)


@pytest.fixture(scope="module")
def arm(core, tmp_path_factory):
    tmp = tmp_path_factory.mktemp("motion")
    procs = []
    try:
        sim = simdev.Sim(["--ppr", PPR, "--max-speed", MAX_SPEED, "--start-pose", ",".join(map(str, HOME))],
                         tmp, procs)
        node = simdev.start_node(core, tmp, procs, sim.ws_url)
        node.wait_for(r"^calculating joint_states\.\.\.$", "out", timeout=90)
        client = Client(core)
        assert client.action.wait_for_server(client.rospy.Duration(30)), "no action server"
        yield sim, node, client
    finally:
        for p in procs:
            p.stop()


def angles(sim, start_ns, end_ns):
    """(time, angles) of the position target lists the device received in the window,
    and of the last one before it (what the row's first target follows)."""
    out = []
    before = None
    for r in sim.records():
        if not simdev.is_targets(r) or r["t"] > end_ns:
            continue
        if r["t"] < start_ns:
            before = r
            continue
        if before is not None:
            out.append(before)
            before = None
        out.append(r)
    pulses = [[t.get("position") for t in r["targets"]] for r in out]
    assert all(None not in p for p in pulses), "a joint without a position target"
    return [(r["t"], [(x - PPR / 2) / PPR * 2 * math.pi for x in p]) for r, p in zip(out, pulses)]


def figures(targets):
    """Largest change of each joint between consecutive targets (rad); the same with
    each change scaled down to 2 ms where the targets arrived further apart (the longest
    of the last four gaps; what the bound is checked against); and the largest change of
    the per-cycle velocity (rad/s, from the targets' differences over 2 ms, or over that
    gap where it is longer)."""
    steps = [0.0] * 6
    scaled = [0.0] * 6
    dv = 0.0
    previous_v = None
    # A stall of the shared machine holds the node's cycle and the simulator's reading
    # alike: targets sampled late may then arrive close behind each other, the time they
    # span showing in a gap just before them. Each change is scaled by the longest of the
    # last four gaps.
    gaps = collections.deque([0], maxlen=4)
    for (ta, a), (tb, b) in zip(targets, targets[1:]):
        gaps.append(tb - ta)
        stretch = max(1.0, max(gaps) / 1e9 / CYCLE_S)
        v = [(y - x) / (CYCLE_S * stretch) for x, y in zip(a, b)]
        steps = [max(s, abs(y - x)) for s, x, y in zip(steps, a, b)]
        scaled = [max(s, abs(y - x) / stretch) for s, x, y in zip(scaled, a, b)]
        if previous_v is not None:
            dv = max(dv, max(abs(x - y) for x, y in zip(v, previous_v)))
        previous_v = v
    return steps, scaled, dv


def record_row(name, targets, outcome):
    steps, scaled, dv = figures(targets)
    line = {"row": name, "largest_step_rad": max(steps), "largest_step_per_2ms_rad": max(scaled),
            "step_per_joint_rad": steps, "largest_velocity_change_rad_s": dv, "targets": len(targets),
            "outcome": outcome}
    path = os.environ.get("QOR_MOTION_FIGURES")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps(line) + "\n")
    print(json.dumps(line))
    return scaled


def check_steps(steps):
    assert max(steps) <= BOUND, (steps, BOUND)


def never_back(targets, joint=0, direction=1):
    """The joint's targets never go against `direction` (by more than a pulse)."""
    worst = min((direction * (b[1][joint] - a[1][joint]) for a, b in zip(targets, targets[1:])), default=0.0)
    assert worst >= -PULSE, f"a step of {worst} rad back"


def still(point, j, value):
    p = list(point)
    p[j] = value
    return p


def home(client):
    """Back to HOME in 1.5 s (cosine, at rest at the end)."""
    start = client.positions()
    points = []
    for k in (1, 2, 3):
        s = k / 3
        pos = [a + (b - a) * (1 - math.cos(math.pi * s)) / 2 for a, b in zip(start, HOME)]
        vel = [0.0 if k == 3 else (b - a) * math.pi / 1.5 * math.sin(math.pi * s) / 2 for a, b in zip(start, HOME)]
        points.append((pos, vel, 1.5 * s))
    status, result = client.send(points).wait()
    assert status == SUCCEEDED, (status, result.error_string)
    time.sleep(0.3)


def cruise(start):
    """Joint 1 speeds up to CRUISE rad/s in 0.5 s, cruises, and stops 2.5 s in."""
    p = start[0]
    return [(still(start, 0, p + 0.3), still([0.0] * 6, 0, CRUISE), 0.5),
            (still(start, 0, p + 2.1), still([0.0] * 6, 0, CRUISE), 2.0),
            (still(start, 0, p + 2.4), [0.0] * 6, 2.5)]


def settle_and_collect(sim, name, since, outcome, wait=0.6):
    time.sleep(wait)
    targets = angles(sim, since, time.monotonic_ns())
    return targets, record_row(name, targets, outcome)


def test_a_first_point_at_time_zero_away_from_the_arm_is_bridged(arm):
    sim, node, client = arm
    home(client)
    goal = client.send([(still(HOME, 0, HOME[0] + 0.5), None, 0.0), (still(HOME, 0, HOME[0] + 0.5), None, 1.0)])
    status, result = goal.wait()
    targets, steps = settle_and_collect(sim, "t=0 point away from the current position", goal.sent_at, status)
    assert status == SUCCEEDED, result.error_string
    check_steps(steps)
    assert abs(targets[-1][1][0] - (HOME[0] + 0.5)) < 1e-5


def test_a_single_point_at_time_zero_away_from_the_arm_is_refused(arm):
    sim, node, client = arm
    home(client)
    goal = client.send([(still(HOME, 0, HOME[0] + 0.5), None, 0.0)])
    status, result = goal.wait()
    targets, steps = settle_and_collect(sim, "single point at t=0 away from the current position", goal.sent_at,
                                        status)
    assert status == REJECTED
    assert result.error_code == -1
    assert "only point" in result.error_string and "joint_1" in result.error_string, result.error_string
    check_steps(steps)


def test_a_preempting_goal_sets_out_from_the_running_goal_at_speed(arm):
    sim, node, client = arm
    home(client)
    first = client.send(cruise(HOME))
    first.wait_active()
    time.sleep(0.8)
    # On from wherever joint 1 is, 0.9 rad further, at rest 1.5 s later: spliced onto the
    # motion at 1.2 rad/s, joint 1 slows down without ever going back.
    here = client.positions()
    second = client.send([(still(here, 0, here[0] + 0.9), [0.0] * 6, 1.5)])
    assert first.wait()[0] == PREEMPTED
    status, result = second.wait()
    targets, steps = settle_and_collect(sim, "preemption at speed, now", first.sent_at, status)
    assert status == SUCCEEDED, result.error_string
    check_steps(steps)
    never_back(targets)


def test_a_preempting_goal_stamped_in_the_future_lets_the_running_one_go_on(arm):
    sim, node, client = arm
    home(client)
    first = client.send(cruise(HOME))
    first.wait_active()
    time.sleep(0.8)
    here = client.positions()
    # Starts 1 s from now: until then joint 1 cruises on (about 1.2 rad), then 0.9 rad more.
    second = client.send([(still(here, 0, here[0] + CRUISE + 0.9), [0.0] * 6, 1.5)], stamp_in=1.0)
    assert first.wait()[0] == PREEMPTED
    status, result = second.wait()
    targets, steps = settle_and_collect(sim, "preemption at speed, stamped 1 s in the future", first.sent_at,
                                        status)
    assert status == SUCCEEDED, result.error_string
    check_steps(steps)
    never_back(targets)
    # The running goal went on during that second.
    during = [p[0] for t, p in targets if second.sent_at + 100_000_000 <= t <= second.sent_at + 900_000_000]
    assert during and during[-1] - during[0] > 0.6, (during[:1], during[-1:])


def test_a_cancel_at_speed_ramps_to_rest(arm):
    sim, node, client = arm
    home(client)
    goal = client.send(cruise(HOME))
    goal.wait_active()
    time.sleep(0.8)
    cancelled_at = time.monotonic_ns()
    goal.handle.cancel()
    status, result = goal.wait()
    targets, steps = settle_and_collect(sim, "cancel at speed", goal.sent_at, status, wait=0.8)
    assert status == PREEMPTED
    check_steps(steps)
    never_back(targets)
    # At rest after the ramp: one position from then on.
    after = [p for t, p in targets if t > cancelled_at + 400_000_000]
    assert after and all(p == after[0] for p in after)


def test_an_empty_trajectory_stops_the_running_goal(arm):
    sim, node, client = arm
    home(client)
    goal = client.send(cruise(HOME))
    goal.wait_active()
    time.sleep(0.8)
    stopped_at = time.monotonic_ns()
    empty = client.send([])
    status, result = empty.wait()
    first_status = goal.wait()[0]
    targets, steps = settle_and_collect(sim, "empty trajectory", goal.sent_at, (status, first_status), wait=0.8)
    assert status == SUCCEEDED, result.error_string
    assert first_status == PREEMPTED
    check_steps(steps)
    never_back(targets)
    after = [p for t, p in targets if t > stopped_at + 400_000_000]
    assert after and all(p == after[0] for p in after)


def test_an_offline_controller_never_sends_the_arm_back(arm):
    sim, node, client = arm
    home(client)
    goal = client.send(cruise(HOME))
    goal.wait_active()
    time.sleep(0.6)
    # The controller falls silent for 1.5 s (no status, no reading), then comes back.
    os.kill(sim.proc.p.pid, signal.SIGSTOP)
    try:
        time.sleep(1.5)
    finally:
        os.kill(sim.proc.p.pid, signal.SIGCONT)
    status, result = goal.wait()
    targets, steps = settle_and_collect(sim, "offline for 1.5 s during a goal", goal.sent_at, status, wait=1.0)
    assert status == ABORTED
    assert "offline" in result.error_string, result.error_string
    check_steps(steps)
    never_back(targets)


def test_a_refused_list_leaves_the_goal_alone(arm):
    sim, node, client = arm
    home(client)
    timeouts = node.count(r"joints_cmd message timeout")
    goal = client.send(cruise(HOME))
    goal.wait_active()
    time.sleep(0.5)
    client.send_raw_list([("position_mode", 0.0)] * 5)  # wrong length
    client.send_raw_list([("bogus_mode", 0.0)] * 6)     # every joint refused
    client.send_raw_list([("position_mode", float("nan"))] * 6)
    status, result = goal.wait()
    targets, steps = settle_and_collect(sim, "refused lists during a goal", goal.sent_at, status, wait=1.5)
    assert status == SUCCEEDED, result.error_string
    check_steps(steps)
    never_back(targets)
    # The refusals' lines as ever; no silence brake a second later.
    node.wait_for(r"invaid-joints-cmd-length|length", "any", timeout=5)
    assert node.count(r"joints_cmd message timeout") == timeouts


def test_a_slow_arm_succeeds_only_once_it_has_arrived(arm):
    sim, node, client = arm
    home(client)
    target = HOME[0] + 2.0
    # 2 rad in 1 s: the simulator's arm needs 1.33 s at least.
    goal = client.send([(still(HOME, 0, HOME[0] + 1.0), still([0.0] * 6, 0, 3.0), 0.5),
                        (still(HOME, 0, target), [0.0] * 6, 1.0)])
    status, result = goal.wait()
    at_end = client.positions()
    took = (goal.done_at - goal.sent_at) / 1e9
    targets, steps = settle_and_collect(sim, "slow arm arrives late (goal_time_tolerance 1 s)", goal.sent_at,
                                        (status, took))
    assert status == SUCCEEDED, result.error_string
    assert took > 1.3, took
    assert abs(at_end[0] - target) < 0.02, at_end
    check_steps(steps)


def test_a_slow_arm_not_there_in_time_fails_naming_the_joint(arm):
    sim, node, client = arm
    home(client)
    goal = client.send([(still(HOME, 0, HOME[0] + 1.0), still([0.0] * 6, 0, 3.0), 0.5),
                        (still(HOME, 0, HOME[0] + 2.0), [0.0] * 6, 1.0)], goal_time=0.1)
    status, result = goal.wait()
    targets, steps = settle_and_collect(sim, "slow arm, goal_time_tolerance 0.1 s", goal.sent_at, status)
    assert status == ABORTED
    assert result.error_code == -5
    text = result.error_string
    assert text.startswith("joint_1: ") and "rad/s" in text and "position error" in text, text
    check_steps(steps)


def test_a_spline_beyond_a_velocity_limit_is_refused(arm):
    sim, node, client = arm
    home(client)
    since = time.monotonic_ns()
    cases = [
        # 1 rad in 0.2 s, linear: 5 rad/s.
        [(still(HOME, 0, HOME[0] + 1.0), None, 0.2)],
        # Points within every limit; the bridge from the arm to the first point after a
        # point at time 0 is not.
        [(HOME, None, 0.0), (still(HOME, 0, HOME[0] + 1.0), None, 0.2), (still(HOME, 0, HOME[0] + 1.0), None, 1.0)],
    ]
    outcomes = []
    for points in cases:
        status, result = client.send(points).wait()
        outcomes.append((status, result.error_code, result.error_string))
    targets, steps = settle_and_collect(sim, "spline beyond a velocity limit", since, [o[0] for o in outcomes])
    for status, code, text in outcomes:
        assert (status, code) == (REJECTED, -1), text
        assert text.startswith("joint_1 would move at ") and "velocity limit 4.5 rad/s" in text, text
    check_steps(steps)


# ---- One guard before the wire: rows on acceleration -----------------------------------
#
# The rows below also hold the targets against the joints' maximum acceleration
# (~limits/max_acceleration, 20 rad/s² by default), from the simulator's record: the
# velocity of each joint over windows of ACCEL_WINDOW targets (20 ms), and its change
# from one window to the next (see peak_acceleration: a late cycle is not an
# acceleration). The margin is half the limit again: the node's cycles themselves come
# up to a millisecond early or late, which moves a 20 ms velocity by 5 % of itself. The rows' figures (largest per-cycle change, peak
# acceleration) go to QOR_MOTION_FIGURES like the others'.

MAX_ACCELERATION = 20.0  # rad/s², the node's default for every joint
ACCEL_WINDOW = 10        # targets (2 ms each)
ACCEL_BOUND = MAX_ACCELERATION * 1.5


def peak_acceleration(targets, joints=range(6)):
    """The largest change of a joint's velocity between two consecutive windows of
    ACCEL_WINDOW targets (rad/s²), and the joint. Each change is taken twice, over the
    node's cycles (one target per 2 ms cycle) and over the targets' arrival times (a
    window over ACCEL_WINDOW * 2 ms or the time its targets took to arrive, where longer),
    and the smaller counts: a late cycle of the node shows in the arrival times, a
    stall of the simulator's reading (targets arriving in a bunch) in the count only, and
    a real acceleration in both."""
    span = ACCEL_WINDOW * CYCLE_S
    peak, where = 0.0, None
    for j in joints:
        for i in range(len(targets) - 2 * ACCEL_WINDOW):
            (t0, a), (t1, b), (t2, c) = targets[i], targets[i + ACCEL_WINDOW], targets[i + 2 * ACCEL_WINDOW]
            by_count = abs((c[j] - b[j]) - (b[j] - a[j])) / span / span
            va = (b[j] - a[j]) / max(span, (t1 - t0) / 1e9)
            vb = (c[j] - b[j]) / max(span, (t2 - t1) / 1e9)
            by_arrival = abs(vb - va) / max(span, (t2 - t0) / 2e9)
            acc = min(by_count, by_arrival)
            if acc > peak:
                peak, where = acc, j
    return peak, where


def record_guarded_row(name, targets, outcome, joints=range(6)):
    """The row's figures on the joints checked: largest per-cycle change (scaled to 2 ms
    of arrival time, as check_steps holds it) and peak acceleration."""
    _, scaled, dv = figures(targets)
    steps = [s for j, s in enumerate(scaled) if j in joints]
    peak, joint = peak_acceleration(targets, joints)
    line = {"row": name, "largest_step_per_2ms_rad": max(steps), "peak_acceleration_rad_s2": peak,
            "peak_joint": None if joint is None else NAMES[joint], "largest_velocity_change_rad_s": dv,
            "targets": len(targets), "outcome": outcome}
    path = os.environ.get("QOR_MOTION_FIGURES")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps(line) + "\n")
    print(json.dumps(line))
    return steps, peak


def check_guarded(steps, peak):
    assert max(steps) <= BOUND, (steps, BOUND)
    assert peak <= ACCEL_BOUND, (peak, ACCEL_BOUND)


def all_joints_cruise(start, speed, stop_at):
    """Every joint speeds up to `speed` rad/s in 0.5 s, cruises, and slows down to rest at
    `stop_at` s (0.5 s again)."""
    cruising = speed * (stop_at - 1.0)
    return [([p + speed * 0.25 for p in start], [speed] * 6, 0.5),
            ([p + speed * 0.25 + cruising for p in start], [speed] * 6, stop_at - 0.5),
            ([p + speed * 0.5 + cruising for p in start], [0.0] * 6, stop_at)]


def test_a_partial_takeover_ramps_the_joints_it_does_not_take(arm):
    sim, node, client = arm
    home(client)
    # Every joint at 1.12 rad/s; 0.8 s in, a list takes joints 1-3 (position mode, where
    # they are) and leaves 4-6 (an unknown mode): those slow down along the stop ramp.
    goal = client.send(all_joints_cruise(HOME, 1.12, 1.6))
    goal.wait_active()
    time.sleep(0.8)
    here = client.positions()
    client.send_raw_list([("position_mode", p) for p in here[:3]] + [("bogus_mode", 0.0)] * 3)
    status, result = goal.wait()
    targets, _ = settle_and_collect(sim, "partial takeover at 1.12 rad/s", goal.sent_at, status, wait=0.8)
    steps, peak = record_guarded_row("partial takeover at 1.12 rad/s: joints 4-6", targets, status,
                                     joints=range(3, 6))
    assert status == ABORTED
    assert "topic took over" in result.error_string, result.error_string
    check_guarded(steps, peak)
    for j in range(3, 6):
        never_back(targets, j)
    # Joints 4-6 went on after the takeover (a ramp, not a dead stop) and came to rest.
    last = targets[-1][1]
    assert all(last[j] > here[j] + 0.05 for j in range(3, 6)), (last, here)
    assert targets[-1][1][3:] == targets[-20][1][3:]
    home(client)


def test_a_goal_ending_at_speed_stops_within_the_acceleration(arm):
    sim, node, client = arm
    home(client)
    # Joint 1 at 1.5 rad/s at the last point: the arm cannot stop there within 20 rad/s².
    goal = client.send([(still(HOME, 0, HOME[0] + 0.375), still([0.0] * 6, 0, 1.5), 0.5),
                        (still(HOME, 0, HOME[0] + 1.125), still([0.0] * 6, 0, 1.5), 1.0)])
    status, result = goal.wait()
    targets, _ = settle_and_collect(sim, "goal ending at 1.5 rad/s", goal.sent_at, status, wait=1.0)
    steps, peak = record_guarded_row("goal ending at 1.5 rad/s", targets, (status, result.error_string))
    # Refused up front (it cannot be followed within the acceleration), or followed with
    # the stop shaped by the guard; either way nothing beyond the limits reaches the arm.
    if status == REJECTED:
        assert result.error_code == -1, result.error_string
    else:
        assert status in (SUCCEEDED, ABORTED), (status, result.error_string)
        assert abs(targets[-1][1][0] - (HOME[0] + 1.125)) < 1e-3, targets[-1][1][0]
    check_guarded(steps, peak)


def test_a_preemption_storm_stays_within_the_limits(arm):
    sim, node, client = arm
    home(client)
    # 20 goals a second for 2 s, each reversing the last: 0.3 rad either side in 0.5 s.
    since = time.monotonic_ns()
    goals = []
    for k in range(40):
        here = client.positions()
        side = 0.3 if k % 2 == 0 else -0.3
        goals.append(client.send([(still(here, 0, HOME[0] + side), [0.0] * 6, 0.5)]))
        time.sleep(0.05)
    results = [g.wait() for g in goals]
    targets, _ = settle_and_collect(sim, "preemption storm", since, [r[0] for r in results], wait=1.0)
    steps, peak = record_guarded_row("preemption storm, 20 goals/s reversing", targets,
                                     sorted({r[0] for r in results}))
    # Each goal preempted by the next (or refused for a spliced bridge beyond a limit);
    # the last one arrives.
    assert all(s in (PREEMPTED, REJECTED, SUCCEEDED) for s, _ in results), [r[0] for r in results]
    assert results[-1][0] in (SUCCEEDED, REJECTED), results[-1][1].error_string
    check_guarded(steps, peak)


ESTOP_AT = 14.0  # s after the node's first connection
ESTOP_FOR = 1.5


def test_an_emergency_stop_during_a_topic_stream_with_the_topic_guard(roscore, tmp_path, procs):
    # Its own master, simulator and node (~output_guard/topic_commands on): the module's
    # node keeps the topics of the module's master. The simulator reports an emergency
    # stop (category 3, not cleared by request) from ESTOP_AT for ESTOP_FOR seconds.
    from rawpub import RawPublisher
    sim = simdev.Sim(["--ppr", PPR, "--max-speed", MAX_SPEED, "--start-pose", ",".join(map(str, HOME)),
                      "--estop", f"{ESTOP_AT}+{ESTOP_FOR}", "--estop-category", 3], tmp_path, procs)
    node = simdev.start_node(roscore, tmp_path, procs, sim.ws_url, **{"output_guard/topic_commands": True})
    node.wait_for(r"^calculating joint_states\.\.\.$", "out", timeout=90)
    pub = RawPublisher(roscore.uri)
    try:
        pub.accept()
        first = min(r["t"] for r in sim.records())  # the node's first connection
        stop_ns, release_ns = first + int(ESTOP_AT * 1e9), first + int((ESTOP_AT + ESTOP_FOR) * 1e9)
        assert time.monotonic_ns() < stop_ns - 3_000_000_000, "the node came up too late for the stop"
        # Joint 1 streamed as a 0.5 rad/s ramp at 100 Hz from 3 s before the stop until
        # 2 s after the release (3.25 rad in all, within the joint's limits).
        pub.send([("position_mode", x, 0.0, 0.0, "{}") for x in HOME])
        while time.monotonic_ns() < stop_ns - 3_000_000_000:
            time.sleep(0.1)
            pub.send([("position_mode", x, 0.0, 0.0, "{}") for x in HOME])
        t0 = time.monotonic()
        since = time.monotonic_ns()
        newest = HOME[0]
        while time.monotonic_ns() < release_ns + 2_000_000_000:
            newest = HOME[0] + 0.5 * (time.monotonic() - t0)
            pub.send([("position_mode", x, 0.0, 0.0, "{}") for x in still(HOME, 0, newest)])
            time.sleep(0.01)
        time.sleep(1.0)
    finally:
        pub.close()
    targets = angles(sim, since, time.monotonic_ns())
    # At the stop the targets go over to the measured position (the controller has
    # stopped the arm); the limits hold before it, and from the release on.
    before = [x for x in targets if x[0] < stop_ns]
    after = [x for x in targets if x[0] >= release_ns - 100_000_000]
    steps, peak = record_guarded_row("emergency stop during a topic stream, topic guard on: after the release",
                                     after, "stream", joints=[0])
    steps_before, peak_before = record_guarded_row(
        "emergency stop during a topic stream, topic guard on: before the stop", before, "stream", joints=[0])
    # How far the first target after the release lies from where the arm stood (the last
    # target before the stop: the simulator's arm follows its targets closely at 0.5 rad/s).
    stood = before[-1][1][0]
    first_after = next(p[0] for t, p in targets if t >= release_ns + 20_000_000)
    lead = {"row": "emergency stop during a topic stream, topic guard on: first target after the release, "
                   "ahead of where the arm stood", "lead_rad": first_after - stood}
    if os.environ.get("QOR_MOTION_FIGURES"):
        with open(os.environ["QOR_MOTION_FIGURES"], "a") as f:
            f.write(json.dumps(lead) + "\n")
    print(json.dumps(lead))
    check_guarded(steps_before, peak_before)
    assert abs(first_after - stood) < 0.05, lead
    # During the stop the targets held the measured position: the arm stood, so they did
    # not move (the stop's edges are a status report apart: 0.1 s of margin).
    during = [p[0] for t, p in targets if stop_ns + 100_000_000 <= t <= release_ns - 100_000_000]
    assert during and max(during) - min(during) < 1e-4, (min(during), max(during))
    # After the release joint 1 set off from there within the limits, and it reaches the
    # newest command (0.75 rad further by then).
    check_guarded(steps, peak)
    assert abs(targets[-1][1][0] - newest) < 0.02, (targets[-1][1][0], newest)
