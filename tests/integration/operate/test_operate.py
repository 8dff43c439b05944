"""Operating the arm while the node runs, end to end: the real node against qorsim_arm
(which starts neither initialised nor calibrated and obeys the node's requests), a real
roscore, and real ROS clients (rospy service proxies and subscribers, the rosservice and
rostopic tools). One node and one simulator serve the module; the tests run in file order."""
import math
import subprocess
import time

import pytest

import harness
import simdev
from operate_client import CALIBRATE, SCALING, SCALING_IN_USE, SET_BRAKES, STATUS, Ops, brake_messages

NAMES = [f"joint_{i}" for i in range(1, 7)]


@pytest.fixture(scope="module")
def arm(core, tmp_path_factory):
    tmp = tmp_path_factory.mktemp("operate")
    procs = []
    try:
        sim = simdev.Sim([], tmp, procs)
        node = simdev.start_node(core, tmp, procs, sim.ws_url)
        node.wait_for(r"^calculating joint_states\.\.\.$", "out", timeout=90)
        ops = Ops(core, "operate_test")
        yield sim, node, ops
    finally:
        for p in procs:
            p.stop()


def tool(core, *args):
    done = subprocess.run(list(args), env=core.env(), capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_names_on_the_master(core, arm):
    services = tool(core, "rosservice", "list").split()
    for name in (CALIBRATE, SET_BRAKES, "/qortopic_arm/hold"):
        assert name in services, services
    topics = tool(core, "rostopic", "list").split()
    for name in (STATUS, SCALING, SCALING_IN_USE):
        assert name in topics, topics
    info = tool(core, "rostopic", "type", STATUS).strip()
    assert info == "qorpkg_arm_msgs/QormsgArmStatus"
    assert tool(core, "rosservice", "type", SET_BRAKES).strip() == "std_srvs/SetBool"
    assert tool(core, "rosservice", "type", CALIBRATE).strip() == "std_srvs/Trigger"
    assert tool(core, "rosservice", "type", "/qortopic_arm/hold").strip() == "std_srvs/Trigger"


def test_late_subscriber_gets_the_status_at_once(core, arm):
    sim, node, ops = arm
    # Up and initialised, not calibrated (the node has no auto_celebrate), nothing commanded.
    ops.wait_status(lambda s: s.connected and s.api_control_initialized)
    from qorpkg_arm_msgs.msg import QormsgArmStatus
    # Right after a publication: the node republishes an unchanged status only once a
    # second, so that the next one comes well after this subscriber has joined.
    _, seen = ops.wait_status(lambda s: True, since=time.monotonic())
    joined = time.monotonic()
    joined_stamp = ops.rospy.Time.now()
    msg = ops.rospy.wait_for_message(STATUS, QormsgArmStatus, timeout=5)
    arrived = time.monotonic()
    # Latched: the message it got at once was published before it joined (stamped before
    # its subscription: the once-a-second republication would come later and be stamped
    # later), and is the latest one published.
    assert msg.header.stamp < joined_stamp, (msg.header.stamp.to_sec(), joined_stamp.to_sec())
    assert msg.header.stamp >= seen.header.stamp
    assert arrived - joined < 1.0
    assert list(msg.joint_names) == NAMES
    assert msg.connected and msg.api_control_initialized and not msg.calibrated
    assert not msg.motion_possible and msg.motion_blocked_reason == "the arm is not calibrated"
    assert msg.command_source == "none" and msg.active_goal_id == 0
    assert msg.speed_scaling == 1.0 and not msg.simulate_mode and not msg.emergency_stop
    assert list(msg.errors) == [""] * 6 and len(msg.temperatures) == 6 and len(msg.brakes) == 6
    assert msg.modes == ["lock_mode"] * 6
    assert msg.header.stamp.to_sec() > 0
    # At least once a second while nothing changes.
    first, _ = ops.wait_status(lambda s: True, since=arrived)
    second, _ = ops.wait_status(lambda s: True, since=first + 0.001)
    assert second - first < 1.5


def test_calibrate(core, arm):
    sim, node, ops = arm
    # Brakes cannot be set before anything commands the arm.
    ok, text, _ = ops.call(SET_BRAKES, True)
    assert (ok, text) == (False, "nothing has commanded the arm yet: the brake flags go out with the first command")

    before = time.monotonic_ns()
    ok, text, took = ops.call(CALIBRATE)
    assert ok, text
    assert text.startswith("calibrated after "), text
    requests = [r for r in sim.records() if r["kind"] == "calibrate" and r["t"] >= before]
    assert requests, "the device got no calibration request"
    ops.wait_status(lambda s: s.calibrated and s.motion_possible, timeout=2)
    node.wait_for(r"^\[INFO @ ros_handler:401\]: Service /qortopic_arm/calibrate called: calibrated after ", "out",
                  timeout=5)
    # The request stops once the arm is calibrated: none for more than a second after the
    # last one (the cycle would send it every 2 ms, a repetition at most once a second).
    time.sleep(0.3)
    last = max(r["t"] for r in sim.records() if r["kind"] == "calibrate")
    assert time.monotonic_ns() - last > 200_000_000
    time.sleep(1.2)
    assert [r for r in sim.records() if r["kind"] == "calibrate" and r["t"] > last] == []

    ok, text, _ = ops.call(CALIBRATE)
    assert (ok, text) == (False, "the arm is already calibrated")
    node.wait_for(r"^\[INFO @ ros_handler:402\]: Service /qortopic_arm/calibrate called and refused: "
                  r"the arm is already calibrated$", "out", timeout=5)
    # The command line tool gets the same answer.
    out = tool(core, "rosservice", "call", CALIBRATE)
    assert "success: False" in out and "already calibrated" in out, out


@pytest.mark.parametrize("engage", [True, False, True])
def test_set_brakes(arm, engage):
    sim, node, ops = arm
    if ops._streaming is None:
        # Commands flow (position 0, brake flags left as they are), so the topic's silence
        # brake never sets the flags behind the test's back.
        ops.stream_positions([0.0] * 6)
        ops.wait_status(lambda s: s.command_source == "topic")
    start = time.monotonic_ns()
    ok, text, took = ops.call(SET_BRAKES, engage)
    answered = time.monotonic_ns()
    assert ok, text
    assert text == ("brakes engaged on every joint" if engage else "brakes released on every joint")
    # The answer came after a brake message with the new flags had gone out (the
    # simulator notes a message when it has read it, which on a busy machine may be a
    # little after the answer has reached the client).
    grace = 100_000_000
    # The simulator writes its record a little after it reads a message: the record is read
    # again until it holds the message or a generous time has passed.
    wait_until = time.monotonic() + 3.0
    sent = brake_messages(sim, start, answered + grace)
    while not any(flags == [engage] * 6 for _, flags in sent) and time.monotonic() < wait_until:
        time.sleep(0.05)
        sent = brake_messages(sim, start, answered + grace)
    assert any(flags == [engage] * 6 for _, flags in sent), sent
    # ... and the flags stay (the brake message goes on at its pace).
    time.sleep(0.5)
    later = brake_messages(sim, answered + grace)
    assert later and all(flags == [engage] * 6 for _, flags in later), later
    ops.wait_status(lambda s: list(s.brakes) == [engage] * 6, timeout=2)
    node.wait_for(rf"Service /qortopic_arm/set_brakes {'true' if engage else 'false'} called: brakes "
                  rf"{'engaged' if engage else 'released'} on every joint", "out", timeout=5)


def test_speed_scaling_input(arm):
    sim, node, ops = arm
    ops.wait_in_use(1.0)
    warns = node.count(r"Speed scaling .* refused")
    for bad in (1.5, -0.1, float("nan"), float("inf")):
        ops.publish_scaling(bad)
    node.wait_for(r"^\[WARN @ ros_handler:403\]: Speed scaling inf refused: the factor must be a number "
                  r"from 0 to 1; 1 stays in use$", "err", timeout=10)
    assert node.count(r"Speed scaling .* refused") == warns + 4
    for text in ("1.5", "-0.1", "NaN"):
        assert node.count(rf"Speed scaling {text} refused") >= 1, node.text("err")
    assert ops.in_use[-1][1] == 1.0
    assert ops.latest().speed_scaling == 1.0

    ops.publish_scaling(0.5)
    ops.wait_in_use(0.5)
    ops.wait_status(lambda s: s.speed_scaling == 0.5, timeout=2)
    # A late subscriber of the factor in use gets it at once.
    from std_msgs.msg import Float64
    assert ops.rospy.wait_for_message(SCALING_IN_USE, Float64, timeout=2).data == 0.5
    ops.publish_scaling(1.0)
    ops.wait_in_use(1.0)
    ops.stop_stream()
