"""The node's /diagnostics against qorsim_arm, read by a rospy subscriber.

One node and one simulator play a scripted session (times from the opening of the
simulator's first connection) while every DiagnosticArray is recorded with its arrival
time; the tests then read the record:

  0 to 5 s   no status frames: the node waits at the series check, its command
             subscription already open; 20 lists are published, 5 fit the queue
  1 s        one undecodable frame on each connection
  5 to 17 s  steady state
  17 to 20 s an emergency stop, category 3, not clearable
  23 to 27 s motor 3 reports OverCurrent
  29 to 32 s frames report 5 motors for the 6 configured
"""
import os
import re
import statistics
import threading
import time

import pytest

import harness

SESSION = 33.5  # seconds of the scripted session, from the first connection
STOP = (17.0, 3.0)
MOTOR_ERROR = (23.0, 4.0)
WRONG_COUNT = (29.0, 3.0)
HOLD = 5.0
LISTS_SENT = 20
QUEUE = 5
STOP_REASON = "diagnostics test stop"
SIM_ARGS = ["--stop-status", f"0+{HOLD}", "--garbage", "1",
            "--estop", f"{STOP[0]}+{STOP[1]}", "--estop-category", "3", "--estop-reason", STOP_REASON,
            "--estop-clearable", "no",
            "--motor-error", f"3:1@{MOTOR_ERROR[0]}+{MOTOR_ERROR[1]}",
            "--motor-count", f"5@{WRONG_COUNT[0]}+{WRONG_COUNT[1]}"]
OK, WARN, ERROR = 0, 1, 2


class Diagnostics:
    """rospy side: records every /diagnostics array with its arrival time and publishes
    joint command lists. One per test module (rospy starts once per process)."""

    def __init__(self, core):
        rospy = harness.init_rospy(core, "diagnostics_test")
        from diagnostic_msgs.msg import DiagnosticArray
        from qorpkg_arm_msgs.msg import QormsgArmJointParamList
        self.cond = threading.Condition()
        self.arrays = []  # (time.monotonic() at arrival, DiagnosticArray)
        self.sub = rospy.Subscriber("/diagnostics", DiagnosticArray, self._on_array, queue_size=1000)
        self.cmd_pub = rospy.Publisher("/qortopic_arm/joints_cmd", QormsgArmJointParamList, queue_size=100)

    def _on_array(self, msg):
        with self.cond:
            self.arrays.append((time.monotonic(), msg))
            self.cond.notify_all()

    def statuses(self, node):
        """[(arrival, {short name: status})] of the arrays that node published after its
        start-up placeholders."""
        prefix = node + ": "
        out = []
        with self.cond:
            arrays = list(self.arrays)
        for t, msg in arrays:
            mine = {s.name[len(prefix):]: s for s in msg.status if s.name.startswith(prefix)}
            if mine and not all(s.message == "Node starting up" for s in mine.values()):
                out.append((t, mine))
        return out

    def wait_for(self, node, pred, timeout=20.0, what="a diagnostics array"):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for t, st in self.statuses(node):
                if pred(st):
                    return t, st
            time.sleep(0.05)
        raise AssertionError(f"no {what} from {node} within {timeout} s")

    def wait_connected(self, node, timeout=20.0):
        caller = "/" + node
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(c[1] == caller for c in self.cmd_pub.impl.get_stats_info()):
                return
            time.sleep(0.05)
        raise AssertionError(f"{caller} did not subscribe to the joint commands")

    def send_position(self, value):
        from qorpkg_arm_msgs.msg import QormsgArmJointParam, QormsgArmJointParamList
        msg = QormsgArmJointParamList()
        msg.joints = [QormsgArmJointParam(mode="position_mode", position=value, velocity=0.0, effort=0.0,
                                          extra_param='{"braking_state":false}') for _ in range(6)]
        self.cmd_pub.publish(msg)


def values(status):
    return {kv.key: kv.value for kv in status.values}


def cycle_level(share):
    """The command cycle's level for a missed share shown in percent (rounded to two
    decimals); None right at a limit, where the rounding hides the side."""
    if abs(share - 1.0) < 0.01 or abs(share - 10.0) < 0.01:
        return None
    return OK if share < 1.0 else WARN if share < 10.0 else ERROR


def ms(text):
    assert text.endswith(" ms"), text
    return float(text[:-3])


@pytest.fixture(scope="module")
def diag(core):
    return Diagnostics(core)


@pytest.fixture(scope="module")
def session(core, diag, tmp_path_factory):
    """Runs the scripted session once; yields (node name, ws_url, start time of the
    simulator's arm clock, the node process)."""
    tmp = tmp_path_factory.mktemp("diagnostics")
    record = str(tmp / "record.jsonl")
    started = []
    try:
        sim, port = harness.start_sim(["--record", record] + SIM_ARGS)
        started.append(sim)
        name = f"qornode_diag_{os.getpid()}"
        ws_url = f"127.0.0.1:{port}"
        core.set_params(name, {"ws_url": ws_url, "arm_series": 9})
        node = harness.start_node(harness.node_env(core, tmp), name=name)
        started.append(node)
        connected = harness.wait_record(record, lambda r: r["kind"] == "connect", timeout=30)
        arm_start = connected["t"] / 1e9

        # While the node waits for the first status frame its subscription is open but
        # the intake not yet started: the queue keeps the first lists, the others drop.
        diag.wait_for(name, lambda st: "controller link" in st, what="a first array")
        diag.wait_connected(name)
        for i in range(LISTS_SENT):
            diag.send_position(0.01 * (i + 1))
            time.sleep(0.01)
        assert time.monotonic() < arm_start + HOLD, "the lists went out after the hold: the machine is too slow"

        node.wait_for(r"^calculating joint_states\.\.\.$", "out", timeout=30)
        left = arm_start + SESSION - time.monotonic()
        if left > 0:
            time.sleep(left)
        assert node.p.poll() is None, node.all_text()
        yield name, ws_url, arm_start, node
    finally:
        for p in reversed(started):
            p.stop()


def test_statuses_arrive_once_a_second_with_plausible_figures(diag, session):
    name, ws_url, arm_start, _ = session
    arrays = diag.statuses(name)
    assert len(arrays) >= SESSION - 4
    for _, st in arrays:
        assert sorted(st) == ["command cycle", "command intake", "controller link", "joints"]
        assert {s.hardware_id for s in st.values()} == {ws_url}
    gaps = [b[0] - a[0] for a, b in zip(arrays, arrays[1:])]
    assert 0.8 <= statistics.median(gaps) <= 1.2, gaps
    assert max(gaps) < 3.0, gaps

    # Steady state between the hold and the stop: the cycle keeps its 2 ms, the link is up.
    steady = [(t, st) for t, st in arrays if arm_start + HOLD + 2.5 <= t <= arm_start + STOP[0]]
    assert len(steady) >= 5
    for t, st in steady:
        cycle, link = values(st["command cycle"]), values(st["controller link"])
        # The level follows the share of missed slots (this shared machine may stall the
        # cycle now and then, which the status then reports).
        expected = cycle_level(float(cycle["Missed share (10 s)"].rstrip(" %")))
        assert expected is None or st["command cycle"].level == expected, cycle
        assert 1.9 <= ms(cycle["Period p50 (10 s)"]) <= 2.1, cycle
        assert ms(cycle["Period max (10 s)"]) >= ms(cycle["Period p99 (10 s)"]) >= ms(cycle["Period p50 (10 s)"])
        # A hand-over (encoding into a kept buffer, one getsockopt, a write the kernel
        # takes at once) takes tens of microseconds: the p99 must stay below the 2 ms
        # cycle, with 0.5 ms to spare, or the sends themselves would make the cycle miss
        # its slots. A stall of the shared machine can push it further, and then it is
        # real; such a stall holds the thread while it waits for its tick (nearly all of
        # each cycle) far more often than during a hand-over, so the same window's
        # wake-up delay p99 then shows it as long or longer. A send path that blocks
        # shows only in the send time.
        send, wake = ms(cycle["Send time p99 (10 s)"]), ms(cycle["Wake-up delay p99 (10 s)"])
        print(f"send time p99 {send:.3f} ms, wake-up delay p99 {wake:.3f} ms")
        assert send < 2.5 or send <= wake, cycle
        assert link["Both connections up"] == "true"
        assert link["API control initialised"] == "true"
        assert link["Robot type"] == "9"
        assert link["Frames refused, undecodable"] == "2"  # one on each connection during the hold
    fresh = [st["controller link"] for _, st in steady if st["controller link"].level == OK
             and float(values(st["controller link"])["Seconds since last feedback"]) < 0.5]
    assert len(fresh) >= len(steady) - 1, [st["controller link"].message for _, st in steady]
    (t1, first), (t2, last) = steady[0], steady[-1]
    cycles = int(values(last["command cycle"])["Cycles"]) - int(values(first["command cycle"])["Cycles"])
    assert 0.8 * 500 <= cycles / (t2 - t1) <= 1.2 * 500, cycles
    # Once the 10 s window no longer reaches back into the hold: the simulator's 200
    # status frames a second.
    fed = [values(st["controller link"]) for t, st in steady if t >= arm_start + HOLD + 10.2]
    assert fed
    for link in fed:
        assert 150.0 <= float(link["Status frames per second (10 s)"]) <= 250.0, link

    # Before the first status frame: the series check waits, the cycle runs but sends nothing.
    # (A slow start, under a sanitizer, may publish an array while still connecting.)
    connecting = [st for _, st in arrays if st["controller link"].message == "connecting to the arm controller"]
    assert all(st["controller link"].level == WARN for st in connecting)
    early = arrays[len(connecting)][1]
    assert early["controller link"].level == WARN
    assert early["controller link"].message == "waiting for the first status frame to check the arm series"
    assert values(early["command cycle"])["Cycles sent"] == "0"
    assert values(early["joints"])["joint_1 error"] == "none"


def test_an_emergency_stop_shows_as_error_within_two_seconds(diag, session):
    name, _, arm_start, node = session
    begin, end = arm_start + STOP[0], arm_start + STOP[0] + STOP[1]
    stopped = [(t, st["controller link"]) for t, st in diag.statuses(name)
               if st["controller link"].level == ERROR and "emergency stop" in st["controller link"].message]
    assert stopped, node.text("err")[-2000:]
    t, link = stopped[0]
    assert begin <= t <= begin + 2.0, f"first ERROR {t - begin:.2f} s after the stop began"
    assert link.message == f"emergency stop: {STOP_REASON} (category 3, not clearable)"
    v = values(link)
    assert (v["Emergency stop"], v["Stop category"], v["Stop reason"], v["Stop clearable"]) == \
        ("active", "3", STOP_REASON, "false")
    # Once the controller drops the stop, the link is fine again.
    after = [st["controller link"] for t, st in diag.statuses(name) if end + 1.2 <= t <= arm_start + MOTOR_ERROR[0]]
    assert after and all(s.level == OK for s in after), [s.message for s in after]


def test_a_motor_error_shows_on_its_joint(diag, session):
    name, _, arm_start, _ = session
    begin, end = arm_start + MOTOR_ERROR[0], arm_start + MOTOR_ERROR[0] + MOTOR_ERROR[1]
    during = [st["joints"] for t, st in diag.statuses(name) if begin + 1.5 <= t <= end - 0.5]
    assert during
    for joints in during:
        assert joints.level == ERROR
        assert joints.message == "motor error on joint 3 (joint_3): OverCurrent"
        v = values(joints)
        assert v["joint_3 error"] == "OverCurrent"
        assert [v[f"joint_{i} error"] for i in (1, 2, 4, 5, 6)] == ["none"] * 5
    before = [st["joints"] for t, st in diag.statuses(name) if arm_start + HOLD + 2 <= t <= begin]
    assert before and all(s.level == OK and s.message == "6 joints, no motor error" for s in before)


def test_frames_with_the_wrong_motor_count_make_the_link_offline(diag, session):
    name, _, arm_start, _ = session
    begin, end = arm_start + WRONG_COUNT[0], arm_start + WRONG_COUNT[0] + WRONG_COUNT[1]
    offline = [st["controller link"] for t, st in diag.statuses(name)
               if begin + 1.5 <= t <= end and st["controller link"].level == ERROR]
    assert offline
    link = offline[-1]
    assert link.message.startswith("offline: no usable status frame for ")
    assert link.message.endswith(" (the controller reports 5 motors, 6 configured)")
    assert int(values(link)["Frames refused, wrong motor count"]) > 100


def test_lists_dropped_while_the_queue_is_full_are_counted(diag, session):
    name, _, arm_start, _ = session
    arrays = diag.statuses(name)
    dropped = LISTS_SENT - QUEUE
    # The drops happened during the hold: counted, and a warning for the next 10 s.
    t, st = next((t, st) for t, st in arrays if values(st["command intake"])["Lists dropped, queue full"] != "0")
    intake = st["command intake"]
    assert values(intake)["Lists dropped, queue full"] == str(dropped)
    assert intake.level == WARN
    assert re.fullmatch(f"{dropped} lists dropped in the last [0-9]+ s: the intake's queue was full", intake.message)
    # The intake took the five that fitted once start-up went on.
    _, last = arrays[-1]
    v = values(last["command intake"])
    assert v["Lists taken"] == str(QUEUE)
    assert v["Lists dropped, queue full"] == str(dropped)
    assert v["Lists dropped, queue full (10 s)"] == "0"
    assert last["command intake"].level == OK
    assert values(last["joints"])["joint_1 mode"] == "position_mode"


def test_simulation_mode_publishes_only_what_applies(core, diag, tmp_path):
    name = f"qornode_diag_sim_{os.getpid()}"
    core.set_params(name, {"ws_url": "127.0.0.1:9", "arm_series": 9, "simulate_mode": True})
    # Its trajectory action under a name of its own, apart from the session's node.
    action = f"/diag_sim_{os.getpid()}/follow_joint_trajectory"
    remaps = [f"/qortopic_arm/follow_joint_trajectory/{t}:={action}/{t}"
              for t in ("goal", "cancel", "status", "feedback", "result")]
    node = harness.start_node(harness.node_env(core, tmp_path), name=name, args=remaps)
    try:
        node.wait_for(r"^calculating joint_states\.\.\.$", "out", timeout=30)
        _, st = diag.wait_for(name, lambda st: len(st) == 2, what="simulation statuses")
        assert sorted(st) == ["command intake", "joints"]
        assert st["joints"].hardware_id == "127.0.0.1:9"
        assert st["joints"].message == "6 joints, simulation: positions from /joint_states"
        v = values(st["joints"])
        assert "joint_1 mode" in v and "joint_1 error" not in v
        assert all(len(s) == 2 for _, s in diag.statuses(name))
        assert values(st["command intake"])["Active goal"] == "none"

        # A running trajectory goal shows on the intake's status, and is gone once it ends.
        import actionlib
        import rospy
        from control_msgs.msg import FollowJointTrajectoryAction, FollowJointTrajectoryGoal
        from trajectory_msgs.msg import JointTrajectoryPoint
        client = actionlib.SimpleActionClient(action, FollowJointTrajectoryAction)
        assert client.wait_for_server(rospy.Duration(20)), "no trajectory action server"
        goal = FollowJointTrajectoryGoal()
        goal.trajectory.joint_names = [f"joint_{j}" for j in range(1, 7)]
        goal.trajectory.points = [JointTrajectoryPoint(positions=[0.1 * k] * 6, time_from_start=rospy.Duration(2 * k))
                                  for k in (1, 2)]
        client.send_goal(goal)
        _, st = diag.wait_for(name, lambda st: values(st["command intake"])["Active goal"].startswith("goal "),
                              what="an active goal")
        assert re.fullmatch(r"goal \d+: 2 points, last in \d\.\d s",
                            values(st["command intake"])["Active goal"])
        assert client.wait_for_result(rospy.Duration(20))
        done = time.monotonic()
        deadline = done + 10
        while not any(t > done and values(st["command intake"])["Active goal"] == "none"
                      for t, st in diag.statuses(name)):
            assert time.monotonic() < deadline, "the ended goal still shows"
            time.sleep(0.1)
    finally:
        node.stop()
