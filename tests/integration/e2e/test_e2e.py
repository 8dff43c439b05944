"""The whole road once, with every task of the node busy: roscore, the simulator as the
arm, the node driving an initial pose, a ROS client sending commands of every mode (and a
few bad ones), ROS clients reading both published topics, then Ctrl-C. Built with a
sanitizer, this is the end-to-end run that must come out clean."""
import json
import math
import os
import signal
import time

import harness
from rawpub import RawPublisher
from simdev import Sim, is_targets, start_node

INIT_POSE_DONE = r"\[INFO @ controller:96\]: finished init pose"
SANITIZER = r"(ERROR: AddressSanitizer|WARNING: ThreadSanitizer|runtime error:|ERROR: LeakSanitizer)"


def echo_once(core, tmp_path, procs, topic):
    p = harness.Proc(["rostopic", "echo", "-n", "1", topic], env=core.env(), cwd=str(tmp_path))
    procs.append(p)
    return p


def test_pose_commands_publication_and_ctrl_c(roscore, tmp_path, procs):
    pose = os.path.join(str(tmp_path), "pose.json")
    with open(pose, "w") as f:
        json.dump([0.2, -0.1, 0.3, 0.0, 0.1, -0.2], f)
    sim = Sim(["--initialized", "--max-speed", "4"], tmp_path, procs)
    node = start_node(roscore, tmp_path, procs, sim.ws_url, init_pose_path=pose)
    node.wait_for(INIT_POSE_DONE, timeout=120)
    node.wait_for(r"\[INFO @ ros_handler:31\]: ", "out", timeout=60)

    echoes = [echo_once(roscore, tmp_path, procs, t) for t in ("/qortopic_arm/joint_states", "/qortopic_arm/json_feedback")]
    pub = RawPublisher(roscore.uri)
    pub.accept()
    modes = [
        [("position_mode", 0.1 * k, 0.5, 0.0, '{"braking_state":false}') for k in range(6)],
        [("speed_mode", 0.0, 0.2, 0.0, "")] * 6,
        [("mit_mode", 0.1, 0.0, 0.5, '[false, 20, 0.5]')] * 6,
        [("torque_mode", 0.0, 0.0, 0.3, "")] * 6,
        [("position_mode", math.nan, 0.0, 0.0, "{")] * 6,  # refused and a parse error
        [("position_mode", 0.0, 0.0, 0.0, "")] * 3,         # wrong length
    ]
    end = time.monotonic() + 6
    i = 0
    while time.monotonic() < end:
        pub.send(modes[i % len(modes)])
        i += 1
        time.sleep(0.02)
    time.sleep(1.5)  # silence: the command timeout brakes every joint
    pub.close()
    for e in echoes:
        assert e.wait_exit(60) == 0, e.all_text()
    node.wait_for(r"\[WARN @ ros_handler:153\]: joints_cmd message timeout", timeout=20)
    assert any(is_targets(r) and "torque" in r["targets"][0] for r in sim.records())

    node.signal(signal.SIGINT)
    assert node.wait_exit(60) == 0, node.all_text()
    node.wait_for(r"Ctrl-C received, exiting\.\.\.$", "out", timeout=5)
    assert node.count(SANITIZER) == 0, node.text("err")
