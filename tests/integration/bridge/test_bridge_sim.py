"""The ROS bridge in simulation mode: the real node against a real roscore, with a
rospy client. Positions on /joint_states come out on /qortopic_arm/joint_states,
joint commands are checked and limited, silence brakes every joint, and no
connection to an arm controller is made."""
import itertools
import time

import pytest

import harness
from bridge_client import Listener

SERIES = 9  # six joints joint_1..joint_6, joint 1 within [-2.967, 2.967], velocities within [-4.5, 4.5]
NAMES = [f"joint_{i}" for i in range(1, 7)]
_names = itertools.count(1)


@pytest.fixture
def controller():
    """Where ws_url points: must never be contacted in simulation."""
    l = Listener()
    yield l
    l.close()


def start(core, bridge, controller, tmp_path, procs, **params):
    """Starts a simulation-mode node (a fresh node name, so no parameters are left over)
    and waits until its three bridge tasks run and it is connected to our topics."""
    name = f"qornode_sim_{next(_names)}"
    core.set_params(name, {"ws_url": f"127.0.0.1:{controller.port}", "arm_series": SERIES,
                           "simulate_mode": True, **params})
    bridge.clear()
    p = harness.start_node(harness.node_env(core, tmp_path), name=name)
    procs.append(p)
    p.wait_for(r"^calculating joint_states\.\.\.$", "out", timeout=60)
    bridge.wait_publishers(name)
    return p


def latest_state(bridge):
    return bridge.states[-1][1] if bridge.states else None


def test_joint_states_topic_feeds_the_published_joint_states(core, bridge, controller, tmp_path, procs):
    p = start(core, bridge, controller, tmp_path, procs, ros_rate=50)
    p.wait_for(r"/joint_states subscribe success$", "err", timeout=10)
    # Before anything arrives on /joint_states: the configured names, zero positions.
    first = bridge.wait_until(lambda: latest_state(bridge), what="a joint state")
    assert list(first.name) == NAMES
    assert list(first.position) == [0.0] * 6
    assert first.header.frame_id == "base_link"

    wanted = [0.1, -0.2, 0.3, -0.4, 0.5, -0.6]
    def arrived():
        bridge.send_joint_states(wanted)
        s = latest_state(bridge)
        return s is not None and list(s.position) == wanted
    deadline = time.monotonic() + 15
    while not arrived():
        assert time.monotonic() < deadline, "positions from /joint_states never came out"
        time.sleep(0.1)

    # Three positions for a six-joint arm come out as they are.
    bridge.send_joint_states([1.0, 2.0, 3.0])
    bridge.wait_until(lambda: list(latest_state(bridge).position) == [1.0, 2.0, 3.0], what="three positions")
    assert list(latest_state(bridge).name) == NAMES

    # Rate (50 Hz -> every 20 ms) and running sequence numbers.
    bridge.clear()
    time.sleep(3.0)
    with bridge.cond:
        states = [m for _, m in bridge.states]
    assert 100 <= len(states) <= 200, len(states)
    seqs = [m.header.seq for m in states]
    assert seqs == list(range(seqs[0], seqs[0] + len(seqs)))
    stamps = [m.header.stamp.to_sec() for m in states]
    assert abs(stamps[-1] - time.time()) < 5.0
    assert all(b >= a for a, b in zip(stamps, stamps[1:]))
    assert controller.accepted == 0


def test_feedback_shows_timeout_and_commanded_brakes_without_a_controller(core, bridge, controller, tmp_path, procs):
    start(core, bridge, controller, tmp_path, procs)
    doc = bridge.wait_until(lambda: bridge.feedback and bridge.feedback[-1][1], what="a feedback document")
    assert doc == {"joint_states": [{"control_mode": "timeout", "break_state": False, "motor_temperature": 0.0,
                                     "error": "NoError"}] * 6}
    # Feedback every 500 ms.
    bridge.clear()
    time.sleep(2.6)
    assert 4 <= len(bridge.feedback) <= 7, len(bridge.feedback)

    bridge.send([("position_mode", 0.0, 0.0, 0.0, '{"braking_state":true}' if i == 1 else "{}") for i in range(6)])
    doc = bridge.wait_until(lambda: bridge.feedback and bridge.feedback[-1][1]["joint_states"][1]["break_state"]
                      and bridge.feedback[-1][1], what="the brake flag of joint 2")
    assert [j["break_state"] for j in doc["joint_states"]] == [False, True, False, False, False, False]
    assert all(j["control_mode"] == "timeout" for j in doc["joint_states"])
    assert controller.accepted == 0


# Commands checked and limited, then silence: a case of the table in test_bridge_device.py
# (test_wrong_length_is_refused_and_silence_brakes_every_joint), beside the same story with a device.
