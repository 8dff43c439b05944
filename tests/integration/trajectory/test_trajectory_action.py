"""The FollowJointTrajectory action end to end: a real actionlib client (rospy) against
the real node driving qorsim_arm, with a real roscore. One node and one simulator serve
the whole module (the tests run in file order and each starts from wherever the arm
holds); the simulator keeps joint 6 still whatever its target (--hold-joint 6), so the
goals that must succeed leave joint 6 where it is.

What reaches the device is read from the simulator's record file and checked against
the spline the node must have sampled."""
import math
import os
import subprocess
import threading
import time

import pytest

import harness
import motioncheck
import simdev
from spline import Spline, angle_to_pulses, match_targets, wave

ACTION = "/qortopic_arm/follow_joint_trajectory"
NAMES = [f"joint_{i}" for i in range(1, 7)]
PPR = 4096
PULSE = 2 * math.pi / PPR
START_POSE = [0.1, -0.2, 0.3, -0.1, 0.2, 0.0]
# actionlib_msgs/GoalStatus
PREEMPTED, SUCCEEDED, ABORTED, REJECTED = 2, 3, 4, 5


class Client:
    """rospy in this process: the action client, /qortopic_arm/joint_states and a
    joints_cmd publisher. rospy starts once per process, so once per module."""

    def __init__(self, core):
        rospy = harness.init_rospy(core, "trajectory_test")
        import actionlib
        from control_msgs.msg import FollowJointTrajectoryAction
        from qorpkg_arm_msgs.msg import QormsgArmJointParamList
        from sensor_msgs.msg import JointState
        self.rospy = rospy
        self.cond = threading.Condition()
        self.states = []  # (monotonic time, positions)
        rospy.Subscriber("/qortopic_arm/joint_states", JointState, self._on_state, queue_size=1000)
        self.cmd_pub = rospy.Publisher("/qortopic_arm/joints_cmd", QormsgArmJointParamList, queue_size=10)
        self.action = actionlib.ActionClient(ACTION, FollowJointTrajectoryAction)

    def _on_state(self, msg):
        with self.cond:
            self.states.append((time.monotonic(), list(msg.position)))
            self.cond.notify_all()

    def positions(self):
        """The latest published joint positions (exact: the node's own doubles)."""
        deadline = time.monotonic() + 20
        with self.cond:
            while not self.states:
                assert time.monotonic() < deadline, "no joint state"
                self.cond.wait(0.2)
            return list(self.states[-1][1])

    def send(self, names, points, path_tolerance=None, goal_tolerance=None, goal_time=0.0):
        """points: (positions, velocities, time_from_start) in the order of `names`."""
        from control_msgs.msg import FollowJointTrajectoryGoal, JointTolerance
        from trajectory_msgs.msg import JointTrajectoryPoint
        goal = FollowJointTrajectoryGoal()
        goal.trajectory.joint_names = list(names)
        for positions, velocities, at in points:
            goal.trajectory.points.append(JointTrajectoryPoint(
                positions=list(positions), velocities=list(velocities), time_from_start=self.rospy.Duration(at)))
        for name, tol in (path_tolerance or {}).items():
            goal.path_tolerance.append(JointTolerance(name=name, position=tol))
        for name, tol in (goal_tolerance or {}).items():
            goal.goal_tolerance.append(JointTolerance(name=name, position=tol))
        goal.goal_time_tolerance = self.rospy.Duration(goal_time)
        return Goal(self, goal)

    def send_list(self, positions):
        from qorpkg_arm_msgs.msg import QormsgArmJointParam, QormsgArmJointParamList
        msg = QormsgArmJointParamList()
        msg.joints = [QormsgArmJointParam(mode="position_mode", position=p, extra_param="{}") for p in positions]
        self.cmd_pub.publish(msg)


class Goal:
    """One goal through actionlib's ActionClient (goal handles, so several can be followed
    at once), with its feedback."""

    def __init__(self, client, goal):
        self.feedback = []  # (monotonic time, feedback)
        self.sent_at = time.monotonic_ns()
        self.handle = client.action.send_goal(goal, feedback_cb=self._on_feedback)

    def _on_feedback(self, handle, feedback):
        self.feedback.append((time.monotonic(), feedback))

    def wait(self, timeout=30.0):
        """(status, result) once the goal has ended."""
        from actionlib import CommState
        deadline = time.monotonic() + timeout
        while self.handle.get_comm_state() != CommState.DONE:
            assert time.monotonic() < deadline, f"goal not done within {timeout} s"
            time.sleep(0.02)
        return self.handle.get_goal_status(), self.handle.get_result()

    def wait_active(self, timeout=20.0):
        from actionlib_msgs.msg import GoalStatus
        deadline = time.monotonic() + timeout
        while self.handle.get_goal_status() != GoalStatus.ACTIVE:
            assert time.monotonic() < deadline, "goal never became active"
            time.sleep(0.01)


@pytest.fixture(scope="module")
def arm(core, tmp_path_factory):
    """The simulator (joint 6 held still, a start pose), the node against it and the client."""
    tmp = tmp_path_factory.mktemp("trajectory")
    procs = []
    try:
        sim = simdev.Sim(["--hold-joint", "6", "--start-pose", ",".join(map(str, START_POSE)), "--ppr", PPR],
                         tmp, procs)
        node = simdev.start_node(core, tmp, procs, sim.ws_url)
        node.wait_for(r"^calculating joint_states\.\.\.$", "out", timeout=90)
        client = Client(core)
        assert client.action.wait_for_server(client.rospy.Duration(30)), "no action server"
        yield sim, node, client
    finally:
        for p in procs:
            p.stop()


def targets_between(sim, start_ns, end_ns=None):
    """(time, pulses) of the target lists the device received in the window; every
    joint must have a position target (None marks one that has not)."""
    return [(r["t"], [t.get("position") for t in r["targets"]]) for r in sim.records()
            if simdev.is_targets(r) and r["t"] >= start_ns and (end_ns is None or r["t"] <= end_ns)]


def brakes_between(sim, start_ns, end_ns=None):
    return [[t["brake"] for t in r["targets"]] for r in sim.records()
            if r["kind"] == "motor_targets" and r["targets"] and "brake" in r["targets"][0]
            and r["t"] >= start_ns and (end_ns is None or r["t"] <= end_ns)]


def largest_step(targets):
    """Largest change of any joint between consecutive target lists, rad (raw: the figure
    the failure messages show)."""
    assert all(None not in p for _, p in targets), "a joint without a position target"
    width = 2 * math.pi / PPR
    return max((abs(a - b) * width for (_, x), (_, y) in zip(targets, targets[1:]) for a, b in zip(x, y)),
               default=0.0)


def check_steps(targets, *goals):
    """Every change between consecutive target lists within a few times the change per
    cycle at the goals' own peak speed (their splines' largest velocity, each from its
    start at rest; a splice onto a running goal starts at the speed of that goal, which is
    among them), judged as the motion table judges it (motioncheck: a cycle that came late
    by its own arrival gap), plus two pulses. `goals`: (start, points) of the goals the
    window covers."""
    assert all(None not in p for _, p in targets), "a joint without a position target"
    speed = max(Spline(start, points).peak_speed() for start, points in goals)
    rad = [(t, [p * PULSE - math.pi for p in pulses]) for t, pulses in targets]
    steps = motioncheck.scaled_steps(rad)
    bound = motioncheck.step_bound(speed, PULSE)
    print(f"largest change {max(steps) * 1e3:.2f} mrad per cycle, bound {bound * 1e3:.2f} mrad ({speed:.3f} rad/s)")
    assert max(steps) <= bound, (f"a change of {max(steps) * 1e3:.2f} mrad per cycle (raw: "
                                 f"{largest_step(targets) * 1e3:.2f} mrad) at a peak speed of {speed:.3f} rad/s; "
                                 f"bound {bound * 1e3:.2f} mrad")


def move(start, offsets, duration, points):
    """`points` points over `duration` s: start + offsets * (1 - cos(pi s)) / 2, with
    velocities, at rest at the end (configured joint order)."""
    out = []
    for k in range(1, points + 1):
        t = duration * k / points
        s = t / duration
        pos = [p + o * (1 - math.cos(math.pi * s)) / 2 for p, o in zip(start, offsets)]
        vel = [0.0 if k == points else o * math.pi / duration * math.sin(math.pi * s) / 2 for o in offsets]
        out.append((pos, vel, t))
    return out


def reordered(points, order):
    """Names and points in the order `order` (indices into the configured joints)."""
    return ([NAMES[i] for i in order],
            [([p[i] for i in order], [v[i] for i in order], t) for p, v, t in points])


def test_refused_goals_move_nothing(arm):
    sim, node, client = arm
    start = client.positions()
    since = time.monotonic_ns()
    good = move(start, [0.1] * 5 + [0.0], 1.0, 2)
    cases = [
        ("unknown joint", [n if n != "joint_4" else "wrist" for n in NAMES], good, -2,
         "joint_names has 'wrist', which is not a joint of this arm (joint_1, joint_2, joint_3, joint_4, joint_5, "
         "joint_6)"),
        ("missing joint", NAMES[:5], [(p[:5], v[:5], t) for p, v, t in good], -2,
         "joint_names lacks 'joint_6': the goal must name every joint of this arm"),
        ("beyond a limit", NAMES, [good[0], ([3.5] + good[1][0][1:], good[1][1], good[1][2])], -1,
         "points[1] joint_1: position 3.5 is outside the joint's position limits [-2.967, 2.967]"),
        ("time going backwards", NAMES, [good[0], (good[1][0], good[1][1], 0.25)], -1,
         "points[1]: time_from_start 0.25 s is not after points[0] (0.5 s); times must strictly increase"),
    ]
    for name, names, points, code, text in cases:
        status, result = client.send(names, points).wait()
        assert status == REJECTED, name
        assert result.error_code == code, name
        assert result.error_string.startswith(text), (name, result.error_string)
    time.sleep(0.5)
    # Nothing was ever commanded: the node still only asks for control, no target went out.
    assert targets_between(sim, since) == []
    assert sim.commands()[-1]["kind"] == "init_request"
    assert client.positions() == start


def test_shuffled_goal_reaches_its_goal_and_the_device_gets_the_spline(arm):
    sim, node, client = arm
    start = client.positions()
    assert all(abs(a - b) < 1e-3 for a, b in zip(start, START_POSE)), start
    # Each joint its own number of half swings (joint 6 stays: the simulator holds it).
    points = wave(start, [0.4, -0.3, 0.25, 0.35, -0.2, 0.0], [1, 2, 3, 4, 2, 1], 2.4, 6)
    names, shuffled = reordered(points, [3, 0, 5, 2, 4, 1])
    goal = client.send(names, shuffled, goal_tolerance={n: 0.01 for n in NAMES}, goal_time=1.0)
    status, result = goal.wait()
    done = time.monotonic_ns()
    assert (status, result.error_code, result.error_string) == (SUCCEEDED, 0, "")

    # The arm is where the last point says.
    time.sleep(0.3)
    assert all(abs(a - b) < 0.01 for a, b in zip(client.positions(), points[-1][0]))

    # Feedback in the configured joint order, at 50 Hz or more (here: at least half of
    # that, the machine may be busy).
    assert len(goal.feedback) >= 0.5 * 50 * 2.4, len(goal.feedback)
    last = goal.feedback[-1][1]
    assert list(last.joint_names) == NAMES
    assert all(abs(e) < 0.05 for e in last.error.positions)

    # Every target list the device received equals the spline's pulses at one instant,
    # that instant follows its arrival, and the angles differ from the spline by less
    # than one encoder pulse.
    targets = targets_between(sim, goal.sent_at, done + 200_000_000)
    assert len(targets) >= 300, len(targets)
    check = match_targets(Spline(start, points), [(t / 1e9, p) for t, p in targets], PPR)
    assert check["unmatched"] == [], check["unmatched"][:5]
    late = sorted(abs(r) for r in check["residuals"])
    assert late[len(late) // 2] < 0.005, late[len(late) // 2]
    assert check["worst_pulses"] < 1.0
    # Every brake released from the first target on.
    assert brakes_between(sim, goal.sent_at) and all(b == [False] * 6 for b in brakes_between(sim, goal.sent_at))


def test_a_new_goal_preempts_and_a_cancel_ramps_to_rest(arm):
    sim, node, client = arm
    start = client.positions()
    goals = [(start, move(start, [0.8, 0, 0, 0, 0, 0], 4.0, 2))]
    first = client.send(NAMES, goals[-1][1])
    first.wait_active()
    time.sleep(1.0)
    here = client.positions()
    goals.append((here, move(here, [-0.5, 0.2, 0, 0, 0, 0], 1.5, 3)))
    second = client.send(NAMES, goals[-1][1])
    assert first.wait()[0] == PREEMPTED
    assert second.wait()[0] == SUCCEEDED
    # From one goal to the next without a jump: the new one set out from where the arm was.
    check_steps(targets_between(sim, first.sent_at), *goals)

    here = client.positions()
    goals.append((here, move(here, [0.6, -0.4, 0, 0, 0, 0], 4.0, 2)))
    third = client.send(NAMES, goals[-1][1])
    third.wait_active()
    time.sleep(1.0)
    measured_at_cancel = client.positions()
    cancelled_at = time.monotonic_ns()
    third.handle.cancel()
    status, result = third.wait()
    assert status == PREEMPTED  # actionlib's name for a running goal that was cancelled
    time.sleep(1.0)
    # After the stop ramp (0.2 s) one fixed position, a little past the one measured at
    # that moment (the ramp from about 0.17 rad/s adds 17 mrad, and the arm moves on
    # while the request travels), brakes released.
    after = targets_between(sim, cancelled_at + 400_000_000)
    assert len(after) > 100
    assert all(p == after[0][1] for _, p in after)
    held = [(p - PPR / 2) / PPR * 2 * math.pi for p in after[0][1]]
    assert all(abs(h - m) < 0.05 for h, m in zip(held, measured_at_cancel)), (held, measured_at_cancel)
    assert brakes_between(sim, cancelled_at)[-1] == [False] * 6
    check_steps(targets_between(sim, third.sent_at), goals[-1])


def test_path_tolerance_violation_aborts_and_ramps_to_rest(arm):
    sim, node, client = arm
    start = client.positions()
    # Joint 6 stands still in the simulator while the goal moves it.
    points = move(start, [0.1, 0, 0, 0, 0, 0.5], 2.0, 2)
    goal = client.send(NAMES, points, path_tolerance={"joint_6": 0.05})
    status, result = goal.wait()
    ended = time.monotonic_ns()
    assert status == ABORTED
    assert result.error_code == -4
    assert result.error_string.startswith("joint_6: position error 0.0"), result.error_string
    assert result.error_string.endswith("exceeds the path tolerance 0.05")
    time.sleep(0.6)
    after = targets_between(sim, ended + 300_000_000)
    assert after and all(p == after[0][1] for _, p in after)
    # Joint 6 comes to rest from its desired state at the abort (0.05 rad away from where
    # it stood, at about 0.24 rad/s), never from the measured position: a little past it.
    held_6 = (after[0][1][5] - PPR / 2) / PPR * 2 * math.pi
    assert 0.04 < held_6 < 0.15, held_6
    check_steps(targets_between(sim, goal.sent_at), (start, points))
    node.wait_for(r"^\[WARN @ ros_handler:\d+\]: Trajectory goal \d+ aborted: joint_6: position error", "err")


def test_the_topic_takes_over_and_the_silence_brake_follows_the_source(arm):
    sim, node, client = arm
    timeouts = lambda: node.count(r"joints_cmd message timeout")
    assert timeouts() == 0
    start = client.positions()
    points = move(start, [-0.5, 0, 0, 0, 0, 0], 4.0, 2)
    goal = client.send(NAMES, points)
    goal.wait_active()
    time.sleep(0.8)
    here = client.positions()
    took_over = time.monotonic_ns()
    client.send_list(here)
    status, result = goal.wait()
    assert status == ABORTED
    assert "the topic took over" in result.error_string
    node.wait_for(r"^\[INFO @ ros_handler:58\]: Connected$", "out")
    # The list holds; no jump on the way from the trajectory to the topic: up to the list
    # the goal's own motion, then the list's positions (the measured ones, a little behind
    # the goal's targets: the one change the goal's speed does not bound), then nothing.
    time.sleep(0.3)
    tg = targets_between(sim, goal.sent_at)
    listed = [angle_to_pulses(a, PPR) for a in here]
    first_listed = next(i for i, (_, p) in enumerate(tg) if p == listed)
    check_steps(tg[:first_listed], (start, points))
    assert largest_step(tg[first_listed - 1:first_listed + 1]) < 0.05
    assert all(p == listed for _, p in tg[first_listed:])
    # The list armed the silence brake: a second later the intake brakes every joint.
    node.wait_for(r"joints_cmd message timeout", timeout=5)
    time.sleep(0.3)
    assert brakes_between(sim, took_over)[-1] == [True] * 6

    # A goal disarms it: brakes released at once, and no timeout while it runs or after.
    count = timeouts()
    goal = client.send(NAMES, move(client.positions(), [0.3, 0, 0, 0, 0, 0], 1.5, 2))
    assert goal.wait()[0] == SUCCEEDED
    time.sleep(2.0)
    assert timeouts() == count
    assert brakes_between(sim, goal.sent_at)[-1] == [False] * 6


def test_the_example_client_drives_the_arm(arm, core, tmp_path):
    sim, node, client = arm
    env = core.env()
    env["PYTHONPATH"] = os.path.join(harness.BUILD_DIR, "devel", "lib", "python3", "dist-packages")
    env["ROS_PACKAGE_PATH"] = os.path.join(harness.BUILD_DIR, "devel", "share") + ":/usr/share"
    script = os.path.join(harness.SOURCE_DIR, "examples", "trajectory_client.py")
    done = subprocess.run(["/usr/bin/python3", script, "--duration", "2", "--points", "4", "--shuffle",
                           "--amplitude", "0.15", "--goal-tolerance", "0.05"],
                          env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "trajectory_client: SUCCEEDED" in done.stdout.splitlines()
