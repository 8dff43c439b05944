"""The ROS bridge against the arm controller simulator: the real node, a real roscore,
qorsim_arm over WebSocket and a rospy client. Joint commands arrive at the controller
as the right motor targets, silence brakes every joint, joint states and the feedback
document reflect the controller's reports."""
import contextlib
import itertools
import math
import time

import pytest

import harness
from bridge_client import Listener
from test_bridge_sim import start as start_simulation

SERIES = 9  # six joints joint_1..joint_6, joint 1 within [-2.967, 2.967]
NAMES = [f"joint_{i}" for i in range(1, 7)]
PPR = 4096
FREE = "[false, null, null]"  # brake released, no gains
_names = itertools.count(1)


# Angles as position targets at 4096 pulses a turn, worked out by hand:
# 2048 + angle / (2 pi) * 4096, truncated.
PULSES = {0.1: 2113, 0.2: 2178, 0.3: 2243, 0.4: 2308, 0.5: 2373, 0.6: 2439, 2.967: 3982}


class Rig:
    def __init__(self, sim, node, record):
        self.sim, self.node, self.record = sim, node, record

    def lines(self, kind=None):
        return [l for l in harness.read_record(self.record) if kind is None or l["kind"] == kind]

    def connect_time(self):
        return min(l["t"] for l in self.lines("connect")) / 1e9


def start(core, bridge, tmp_path, procs, sim_args=(), **params):
    record = tmp_path / "record.jsonl"
    sim, port = harness.start_sim(["--record", record, "--ppr", PPR] + list(sim_args))
    procs.append(sim)
    name = f"qornode_dev_{next(_names)}"
    core.set_params(name, {"ws_url": f"127.0.0.1:{port}", "arm_series": SERIES, "ros_rate": 50, **params})
    bridge.clear()
    node = harness.start_node(harness.node_env(core, tmp_path), name=name)
    procs.append(node)
    node.wait_for(r"^calculating joint_states\.\.\.$", "out", timeout=60)
    bridge.wait_publishers(name, js=False)
    return Rig(sim, node, record)


def target_lists(rig, since=0):
    """Target messages (not brake messages) received at or after monotonic time `since`."""
    return [l["targets"] for l in rig.lines("motor_targets")
            if l["t"] / 1e9 >= since and not any("brake" in t for t in l["targets"])]


def brake_lists(rig, since=0):
    return [[t["brake"] for t in l["targets"]] for l in rig.lines("motor_targets")
            if l["t"] / 1e9 >= since and l["targets"] and all("brake" in t for t in l["targets"])]


def wait(pred, timeout=10.0, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        r = pred()
        if r:
            return r
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def test_each_mode_reaches_the_controller_as_its_target(core, bridge, tmp_path, procs):
    # Joints 4 and 5 (MIT mode) are held still, so the torque the node sends for them
    # stays that of angle 0.
    rig = start(core, bridge, tmp_path, procs, sim_args=["--hold-joint", 4, "--hold-joint", 5])
    # Before any command: no target message at all.
    time.sleep(0.5)
    assert target_lists(rig) == []

    mit = '{"braking_state": false, "mit_kp": 20, "mit_kd": 0.5}'
    sent = time.monotonic()
    bridge.send([("position_mode", 0.5, 0.0, 0.0, FREE),
                 ("speed_mode", 0.0, 0.3, 0.0, FREE),
                 ("torque_mode", 0.0, 0.0, 0.2, FREE),
                 ("mit_mode", 0.2, 0.1, 0.05, mit),
                 ("mit_mode", -0.3, 0.0, 0.0, mit),
                 ("position_mode", 3.5, 0.0, 0.0, FREE)])
    # Joints 4 and 5 stand at angle 0 (ppr / 2 pulses), held there by the simulator, so the
    # impedance law gives effort + (pos - 0) * kp + vel * kd: 0.05 + 0.2 * 20 + 0.1 * 0.5 = 4.1
    # and 0 - 0.3 * 20 + 0 = -6. Joint 6 is limited to 2.967 rad.
    expected = [{"position": 2373},
                {"speed": 0.3},
                {"torque": 0.2},
                {"torque": 4.1},
                {"torque": -6.0},
                {"position": 3982}]
    got = wait(lambda: target_lists(rig, sent), what="a target message")
    last = got[-1]
    assert [list(t) for t in last] == [list(t) for t in expected]
    for g, e in zip(last, expected):
        for k in e:
            assert g[k] == pytest.approx(e[k], abs=1e-12), (g, e)
    rig.node.wait_for(r"^\[WARN @ ros_handler:105\]: Motor 6: Position was limited in \[-2\.967, 2\.967\]$", "err")
    # The brake message goes out about every 100 ms with the commanded flags.
    wait(lambda: brake_lists(rig, sent) and brake_lists(rig, sent)[-1] == [False] * 6, what="brake message")

    # Joint states: the configured names at ros_rate, positions converted from pulses;
    # joint 1 moves to 0.5 rad.
    state = bridge.wait_until(lambda: bridge.states and abs(bridge.states[-1][1].position[0] - 0.5) < 2 * math.pi / PPR
                              and bridge.states[-1][1], timeout=15, what="joint 1 at 0.5 rad")
    assert list(state.name) == NAMES
    assert state.header.frame_id == "base_link"
    bridge.clear()
    time.sleep(3.0)
    with bridge.cond:
        n = len(bridge.states)
        seqs = [m.header.seq for _, m in bridge.states]
    assert 100 <= n <= 200, n
    assert seqs == list(range(seqs[0], seqs[0] + n))

    # Feedback shows the commanded modes (MIT with its gains).
    doc = bridge.wait_until(lambda: bridge.feedback and bridge.feedback[-1][1], what="feedback")
    assert [j["control_mode"] for j in doc["joint_states"]] == [
        "position_mode", "speed_mode", "torque_mode",
        {"mit_mode": {"mit_param": [20.0, 0.5]}}, {"mit_mode": {"mit_param": [20.0, 0.5]}}, "position_mode"]
    assert rig.node.p.poll() is None


def device_commands_then_silence(core, bridge, tmp_path, procs):
    """With the simulator as the device: the refused list sends nothing, lists that keep
    coming hold the timeout off and reach the device; silence sets every brake at the device
    within about a second, the targets keep flowing beside, a warning about every second."""
    rig = start(core, bridge, tmp_path, procs)
    refused = [("position_mode", 1.0, 0.0, 0.0, FREE)] * 5

    def after_refusal():
        time.sleep(0.5)
        assert target_lists(rig) == []  # nothing of the list was applied
        # Keep commanding for a while: no timeout while lists keep coming.
        bridge.send([("position_mode", 0.1, 0.0, 0.0, FREE)] * 6)
        time.sleep(0.1)
        before = rig.node.count("joints_cmd message timeout")
        for _ in range(20):
            bridge.send([("position_mode", 0.1, 0.0, 0.0, FREE)] * 6)
            time.sleep(0.1)
        assert rig.node.count("joints_cmd message timeout") == before
        last_sent = time.monotonic()
        wait(lambda: target_lists(rig), what="targets")
        assert target_lists(rig)[-1] == [{"position": PULSES[0.1]}] * 6
        return last_sent

    def after_timeout(last_sent):
        wait(lambda: [True] * 6 in brake_lists(rig, last_sent), what="brake-on message")
        first_on = min(l["t"] / 1e9 for l in rig.lines("motor_targets")
                       if l["targets"] and all(t.get("brake") is True for t in l["targets"]))
        assert 0.9 <= first_on - last_sent <= 3.0, first_on - last_sent
        return first_on

    def after_brakes(first_on):
        # The targets keep flowing beside the brake messages.
        assert target_lists(rig, first_on)
        # The warning repeats while the silence lasts (about once a second).
        wait(lambda: rig.node.count(r"joints_cmd message timeout$") >= 3, timeout=10,
             what="the third timeout warning")

    return rig.node, refused, after_refusal, after_timeout, after_brakes


def simulation_commands_then_silence(core, bridge, tmp_path, procs, controller):
    """In simulation mode (no device at all): quiet before the first list, each bad entry
    of a list reported or limited, then about one warning a second; the device's address
    is never contacted."""
    node = start_simulation(core, bridge, controller, tmp_path, procs)
    node.wait_for(r"^\[INFO @ ros_handler:31\]: Waiting the commander to connect to the arm controller\.\.\.\.$",
                  "out")
    # No list yet: no timeout warning however long it stays quiet.
    time.sleep(2.5)
    assert node.count("joints_cmd message timeout") == 0
    refused = [("position_mode", 0.0, 0.0, 0.0, '{"braking_state":false}')] * 5

    def after_refusal():
        t_last = time.monotonic()
        bridge.send([("position_mode", 3.5, 10.0, 0.0, "{}"), ("bogus", 0.0, 0.0, 0.0, "{}"),
                     ("position_mode", float("nan"), 0.0, 0.0, "{}")] +
                    [("speed_mode", 0.0, -10.0, 0.0, "{}")] * 3)
        node.wait_for(r"^\[WARN @ ros_handler:105\]: Motor 1: Position was limited in \[-2\.967, 2\.967\]$", "err")
        node.wait_for(r"^\[WARN @ ros_handler:118\]: Motor 1: Velocity was limited in \[4\.5\]$", "err")
        node.wait_for(r"^\[ERROR @ ros_handler:\d+\]: Invalid ControlMode value: bogus$", "err")
        node.wait_for(r"^\[ERROR @ ros_handler:\d+\]: Motor 3: position is NaN; the joint command is ignored$", "err")
        for motor in (4, 5, 6):
            node.wait_for(rf"^\[WARN @ ros_handler:124\]: Motor {motor}: Velocity was limited in \[-4\.5\]$", "err")
        return t_last

    def after_timeout(t_last):
        return t_last

    def after_brakes(t_last):
        time.sleep(3.0)
        n = node.count(r"joints_cmd message timeout$")
        elapsed = time.monotonic() - t_last
        assert elapsed - 2.5 <= n <= elapsed + 0.5, (n, elapsed)
        assert controller.accepted == 0

    return node, refused, after_refusal, after_timeout, after_brakes


@pytest.mark.parametrize("story", [device_commands_then_silence, simulation_commands_then_silence],
                         ids=["device", "simulation"])
def test_wrong_length_is_refused_and_silence_brakes_every_joint(core, bridge, tmp_path, procs, story):
    with contextlib.ExitStack() as stack:
        extra = []
        if story is simulation_commands_then_silence:
            controller = Listener()  # where ws_url points: never contacted in simulation
            stack.callback(controller.close)
            extra.append(controller)
        node, refused, after_refusal, after_timeout, after_brakes = story(core, bridge, tmp_path, procs, *extra)
        # Wrong length: Connected (the first list), then refused whole.
        bridge.send(refused)
        node.wait_for(r"^\[INFO @ ros_handler:58\]: Connected$", "out")
        node.wait_for(r"^\[ERROR @ ros_handler:65\]: invaid-joints-cmd-length$", "err")
        last = after_refusal()
        # Silence: within about a second every brake flag is set, shown by the feedback.
        node.wait_for(r"^\[WARN @ ros_handler:153\]: joints_cmd message timeout$", "err", timeout=5)
        mark = after_timeout(last)
        bridge.wait_until(lambda: bridge.feedback
                          and all(j["break_state"] for j in bridge.feedback[-1][1]["joint_states"])
                          and bridge.feedback[-1][1], what="every brake flag in the feedback")
        after_brakes(mark)
        assert node.p.poll() is None


def test_feedback_lock_mode_then_timeout_when_status_stops(core, bridge, tmp_path, procs):
    rig = start(core, bridge, tmp_path, procs, sim_args=["--stop-status", "12"])
    doc = bridge.wait_until(lambda: bridge.feedback and bridge.feedback[-1][1], what="feedback")
    assert doc == {"joint_states": [{"control_mode": "lock_mode", "break_state": False, "motor_temperature":
                                     doc["joint_states"][i]["motor_temperature"], "error": "NoError"}
                                    for i in range(6)]}
    bridge.send([("speed_mode", 0.0, 0.0, 0.0, FREE)] * 6)
    bridge.wait_until(lambda: bridge.feedback[-1][1]["joint_states"][0]["control_mode"] == "speed_mode",
                      what="speed_mode in the feedback")
    stop = rig.connect_time() + 12.0
    assert time.monotonic() < stop, "the node took too long to come up for this test"
    # Status frames stop at `stop`: "timeout" after 1000 ms, shown by the next document.
    bridge.wait_until(lambda: any(t > stop and all(j["control_mode"] == "timeout" for j in d["joint_states"])
                                  for t, d in bridge.feedback), timeout=stop - time.monotonic() + 10,
                      what="timeout in the feedback")
    with bridge.cond:
        first = min(t for t, d in bridge.feedback
                    if t > stop and all(j["control_mode"] == "timeout" for j in d["joint_states"]))
        before = [d for t, d in bridge.feedback if t < stop + 0.9]
    assert 0.9 <= first - stop <= 2.5, first - stop
    assert all(j["control_mode"] == "speed_mode" for j in before[-1]["joint_states"])


def test_commands_sent_before_the_arm_is_ready_wait_five_deep(core, bridge, tmp_path, procs):
    # The controller sends no status for its first 10 s: the node holds at the wait for
    # the first feedback with its command subscription already open.
    record = tmp_path / "record.jsonl"
    sim, port = harness.start_sim(["--record", record, "--ppr", PPR, "--stop-status", "0+10"])
    procs.append(sim)
    name = f"qornode_dev_{next(_names)}"
    core.set_params(name, {"ws_url": f"127.0.0.1:{port}", "arm_series": SERIES, "ros_rate": 50})
    node = harness.start_node(harness.node_env(core, tmp_path), name=name)
    procs.append(node)
    rig = Rig(sim, node, record)
    node.wait_for(r"Waiting for feedback from the arm controller to init", "any", timeout=60)
    # This node's own connection (a previous test's node may still be listed for a while).
    bridge.wait_until(lambda: any(getattr(c, "endpoint_id", "") == "/" + name
                                  for c in bridge.cmd_pub.impl.connections),
                      what="this node's joints_cmd subscription")
    positions = [0.1, 0.2, 0.3, 0.4, 0.5, 0.6]
    for p in positions:
        bridge.send([("position_mode", p, 0.0, 0.0, FREE)] * 6)
        time.sleep(0.05)
    assert "calculating joint_states..." not in node.text("out")

    node.wait_for(r"^calculating joint_states\.\.\.$", "out", timeout=30)
    # The first five lists are taken after start-up goes on; the sixth was dropped.
    wait(lambda: target_lists(rig) and target_lists(rig)[-1] == [{"position": PULSES[0.5]}] * 6,
         what="the fifth list's targets")
    time.sleep(0.5)
    seen = {t[0]["position"] for t in target_lists(rig)}
    assert PULSES[0.6] not in seen
    assert seen <= {PULSES[p] for p in positions[:5]}
    assert node.count(r"Connected$") == 1


def test_silence_brakes_every_joint_also_those_the_node_holds(core, bridge, tmp_path, procs):
    # The node holds every joint (the hold service), then a list takes joints 1-3 and
    # refuses 4-6 (an unknown mode): the node keeps holding 4-6. A second of silence
    # then sets the brake flag of every joint at the device, the held ones too.
    rig = start(core, bridge, tmp_path, procs)
    bridge.send([("position_mode", 0.1, 0.0, 0.0, FREE)] * 6)
    wait(lambda: target_lists(rig) and target_lists(rig)[-1] == [{"position": PULSES[0.1]}] * 6,
         what="the first targets")
    from std_srvs.srv import Trigger
    bridge.rospy.wait_for_service("/qortopic_arm/hold", timeout=15)
    answer = bridge.rospy.ServiceProxy("/qortopic_arm/hold", Trigger)()
    assert answer.success, answer.message
    bridge.send([("position_mode", 0.2, 0.0, 0.0, FREE)] * 3 + [("bogus_mode", 0.0, 0.0, 0.0, FREE)] * 3)
    last_sent = time.monotonic()
    wait(lambda: target_lists(rig, last_sent)
         and target_lists(rig, last_sent)[-1] == [{"position": PULSES[0.2]}] * 3 + [{"position": PULSES[0.1]}] * 3,
         what="joints 1-3 at the list's targets, 4-6 held")
    rig.node.wait_for(r"^\[WARN @ ros_handler:153\]: joints_cmd message timeout$", "err", timeout=5)
    wait(lambda: [True] * 6 in brake_lists(rig, last_sent), what="a brake message setting every flag")
    # The held joints stay where they were held.
    assert target_lists(rig, last_sent)[-1][3:] == [{"position": PULSES[0.1]}] * 3
    bridge.wait_until(lambda: bridge.feedback
                      and all(j["break_state"] for j in bridge.feedback[-1][1]["joint_states"])
                      and bridge.feedback[-1][1], what="every brake flag in the feedback")
