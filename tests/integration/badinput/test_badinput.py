"""Bad input on the ROS side of the real node, driving the simulator: NaN and infinities,
a gain beyond the 32-bit float range, a list of 100,000 elements, strings that are not UTF-8, an extra_param of a megabyte,
commands at 10 kHz. The node keeps running, writes its errors, and never sends a target
computed from a refused value (checked in the simulator's record of what it received)."""
import math
import time

import pytest

from rawpub import RawPublisher, joints_cmd_payload
from simdev import Sim, is_targets, start_node

INIT_FINISHED = r"Arm controller Initialization finished, ready to receive commands!"
WAITING = r"\[INFO @ ros_handler:31\]: "
PPR = 4096
JOINTS = 6


# Angles as position targets at 4096 pulses a turn, worked out by hand:
# 2048 + angle / (2 pi) * 4096, truncated.
_PULSES = {0.0: 2048, 0.1: 2113, 0.2: 2178, 0.25: 2210, 0.3: 2243, 0.4: 2308, 0.5: 2373, 0.6: 2439}


def pulses(rad):
    return _PULSES[rad]


@pytest.fixture
def rig(core, tmp_path, procs):
    """Simulator (initialised arm), node, and a raw publisher the node is subscribed to."""
    sim = Sim(["--initialized", "--ppr", str(PPR)], tmp_path, procs)
    node = start_node(core, tmp_path, procs, sim.ws_url)
    node.wait_for(INIT_FINISHED, timeout=30)
    node.wait_for(WAITING, "out", timeout=30)
    pub = RawPublisher(core.uri)
    pub.accept()
    yield sim, node, pub
    pub.close()


def position_list(*positions, extra=""):
    return [("position_mode", p, 0.0, 0.0, extra) for p in positions]


def last_targets(sim):
    targets = [r for r in sim.records() if is_targets(r)]
    return targets[-1]["targets"] if targets else None


def wait_target(sim, joint, value, timeout=20):
    """Waits until the simulator received a position target `value` for joint (from 1);
    returns the index in the record where it first appeared."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        recs = sim.records()
        for i, r in enumerate(recs):
            if is_targets(r) and r["targets"][joint - 1].get("position") == value:
                return i
        time.sleep(0.1)
    raise AssertionError(f"no position target {value} for joint {joint}; last: {last_targets(sim)}")


def joint_targets_after(sim, index, joint):
    return [r["targets"][joint - 1] for r in sim.records()[index:] if is_targets(r)]


def alive(node):
    assert node.p.poll() is None, f"node ended with status {node.p.returncode}\n{node.all_text()}"


# The base command of joint 1 and the target each mode makes of it; the mode's own
# values that are not finite refuse the joint, the others pass the limits as usual.
BASE = {"position": 0.25, "velocity": 0.3, "effort": 0.2}
TARGET = {"position_mode": {"position": pulses(0.25)}, "speed_mode": {"speed": 0.3},
          "torque_mode": {"torque": 0.2}, "timeout": {}}


@pytest.mark.parametrize("mode, field, value, taken", [
    ("position_mode", "position", math.nan, False), ("position_mode", "position", math.inf, False),
    ("position_mode", "position", -math.inf, False),
    ("position_mode", "velocity", math.nan, True), ("position_mode", "velocity", math.inf, True),
    ("position_mode", "effort", -math.inf, True), ("position_mode", "effort", math.nan, True),
    ("speed_mode", "velocity", -math.inf, False), ("speed_mode", "position", math.nan, True),
    ("torque_mode", "effort", math.inf, False), ("torque_mode", "velocity", math.nan, True),
    ("mit_mode", "position", math.nan, False), ("mit_mode", "velocity", math.inf, False),
    ("timeout", "effort", -math.inf, True),
])
def test_non_finite_values_never_reach_the_arm(rig, mode, field, value, taken):
    sim, node, pub = rig
    pub.send(position_list(*[0.5] * JOINTS))
    wait_target(sim, 1, pulses(0.5))
    bad = dict(BASE)
    bad[field] = value
    # Joint 1 carries the value, the others a new valid position.
    cmd = [(mode, bad["position"], bad["velocity"], bad["effort"], "")]
    cmd += position_list(*[0.25] * (JOINTS - 1))
    pub.send(cmd)
    first = wait_target(sim, 2, pulses(0.25))
    refused = rf"\[ERROR @ ros_handler:\d+\]: Motor 1: {field} is "
    if taken:
        deadline = time.monotonic() + 10
        while TARGET[mode] not in joint_targets_after(sim, first, 1):
            assert time.monotonic() < deadline, joint_targets_after(sim, first, 1)[-5:]
            time.sleep(0.1)
    else:
        node.wait_for(refused, "err", timeout=10)
    time.sleep(0.5)
    seen = joint_targets_after(sim, first, 1)
    allowed = [{"position": pulses(0.5)}, TARGET[mode] if taken else {"position": pulses(0.5)}]
    assert seen and all(t in allowed for t in seen), seen[:5]
    assert seen[-1] == allowed[-1]
    assert node.count(refused) == (0 if taken else 1)
    if taken and field in ("position", "velocity") and not math.isnan(value):
        # Clamped to the bound and reported, as any value out of the joint's limits.
        node.wait_for(rf"\[WARN @ ros_handler:\d+\]: Motor 1: {field.capitalize()} was limited in ", "err",
                      timeout=10)
    alive(node)


def test_gain_beyond_the_float_range_keeps_the_brake_flag(rig):
    sim, node, pub = rig
    pub.send(position_list(*[0.5] * JOINTS, extra='{"braking_state":false}'))
    wait_target(sim, 1, pulses(0.5))
    # The gains are refused; the brake flag and the rest of the command are taken.
    pub.send([("mit_mode", 0.4, 0.0, 0.0, '{"braking_state":true,"mit_kp":1e39,"mit_kd":1}')] +
             position_list(*[0.25] * (JOINTS - 1), extra='{"braking_state":false}'))
    node.wait_for(r"\[ERROR @ arm:\d+\]: MIT gains ignored: invalid value: floating point `1e39`, expected a gain "
                  r"within the 32-bit float range for `mit_kp`$", "err", timeout=10)
    node.wait_for(r"\[ERROR @ ros_handler:88\]: no-mit-params$", "err", timeout=10)
    sim.wait_records(lambda rs: any(r["kind"] == "motor_targets" and r["targets"][0] == {"brake": True}
                                    and r["targets"][1] == {"brake": False} for r in rs))
    # MIT with the previous gains (0): the torque is the effort, 0.
    sim.wait_records(lambda rs: any(is_targets(r) and r["targets"][0] == {"torque": 0.0} for r in rs))
    assert node.count(r"Failed to parse joint_params") == 0
    alive(node)


def test_list_of_100000_elements_is_refused_whole(rig):
    sim, node, pub = rig
    pub.send(position_list(*[0.5] * JOINTS))
    wait_target(sim, 1, pulses(0.5))
    pub.send(position_list(*[0.1] * 100_000))
    node.wait_for(r"\[ERROR @ ros_handler:65\]: invaid-joints-cmd-length$", "err", timeout=20)
    time.sleep(0.5)
    # Nothing of it was applied, and the node still takes commands.
    assert all(t == {"position": pulses(0.5)} for t in last_targets(sim)), last_targets(sim)
    pub.send(position_list(*[0.3] * JOINTS))
    wait_target(sim, JOINTS, pulses(0.3))
    alive(node)


def test_strings_that_are_not_utf8(rig):
    sim, node, pub = rig
    pub.send(position_list(*[0.5] * JOINTS))
    wait_target(sim, 1, pulses(0.5))
    # A mode that is not UTF-8 has no mode: the joint keeps its command. An extra_param
    # that is not UTF-8 is a parse error: the joint moves, without brake or gain change.
    cmd = [(b"position_mode\xff", 0.2, 0.0, 0.0, "")]
    cmd += [("position_mode", 0.2, 0.0, 0.0, b'{"braking_state":"\xc3\x28"}')]
    cmd += position_list(*[0.2] * (JOINTS - 2))
    pub.send(cmd)
    first = wait_target(sim, 2, pulses(0.2))
    node.wait_for(r"\[ERROR @ ros_handler:\d+\]: Invalid ControlMode value: ", "err", timeout=10)
    node.wait_for(r"\[ERROR @ arm:\d+\]: Failed to parse joint_params: .*UTF-8", "err", timeout=10)
    time.sleep(0.5)
    assert all(t == {"position": pulses(0.5)} for t in joint_targets_after(sim, first, 1))
    alive(node)


def test_extra_param_of_a_megabyte(rig):
    sim, node, pub = rig
    big_valid = '{"pad":"' + "x" * (1 << 20) + '","braking_state":false,"mit_kp":1,"mit_kd":2}'
    big_broken = '"' + "y" * (1 << 20)  # a string that never ends
    pub.send(position_list(*[0.4] * JOINTS, extra=big_valid))
    wait_target(sim, JOINTS, pulses(0.4))
    pub.send(position_list(*[0.1] * JOINTS, extra=big_broken))
    wait_target(sim, JOINTS, pulses(0.1))
    node.wait_for(r"Failed to parse joint_params: ", "err", timeout=10)
    # The error names the problem without repeating the megabyte it read.
    for line in node.text("err").splitlines():
        if "Failed to parse joint_params" in line:
            assert len(line) < 1000, f"error line of {len(line)} characters"
    alive(node)


def test_commands_at_10_khz(rig):
    sim, node, pub = rig
    pub.send(position_list(*[0.0] * JOINTS))
    wait_target(sim, 1, pulses(0.0))
    # 30,000 lists paced at 10 kHz at most (3 s; longer on a loaded machine, with the same
    # lists), positions sweeping; then one last distinct list.
    payloads = []
    for k in range(100):
        p = 0.001 * k
        payloads.append(joints_cmd_payload(position_list(*[p] * JOINTS)))
    start = time.monotonic()
    for sent in range(0, 30_000, 10):
        for i in range(sent, sent + 10):
            pub.publish(payloads[i % len(payloads)])
        delay = start + (sent + 10) / 10_000 - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    # The node's intake keeps five waiting lists and drops the rest, so a single list
    # sent into the backlog may be dropped: send the last one as a commander does,
    # again and again, until the arm gets it.
    final = position_list(*[0.6] * JOINTS)
    deadline = time.monotonic() + 30
    while True:
        pub.send(final)
        try:
            wait_target(sim, JOINTS, pulses(0.6), timeout=0.5)
            break
        except AssertionError:
            if time.monotonic() > deadline:
                raise
    alive(node)
    # Every target message the arm received is one whole commanded list: all six joints
    # at the same commanded position, never half of one list and half of another.
    # The lists' positions 0.000 to 0.099 rad are 2048 to 2112 pulses, every one of them
    # (0.65 pulses a step, truncated).
    allowed = set(range(2048, 2113)) | {pulses(0.0), pulses(0.6)}
    odd = [r for r in sim.records() if is_targets(r)
           and (len({t.get("position") for t in r["targets"]}) != 1 or r["targets"][0].get("position") not in allowed)]
    assert not odd, odd[:3]
