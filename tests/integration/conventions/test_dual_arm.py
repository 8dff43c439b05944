"""Two arms on one ROS master, as a user runs them from the installed package:
`roslaunch qornode_arm dual_arm_demo.launch` (two simulators, two nodes, the topics
moved under /left and /right), and one node started with `rosrun` and its parameters
on the command line."""
import os
import shlex
import signal
import subprocess
import threading
import time
import xmlrpc.client

import pytest

import harness

JOINTS = 6


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    """The build installed into a prefix of its own, as a user gets it."""
    return harness.install_into(tmp_path_factory.mktemp("install"))


def sourced(prefix, core, tmp, command):
    """`command` in bash after sourcing the installed setup.bash, on the test's master."""
    env = core.env(TMPDIR=str(tmp), NO_COLOR="1", PATH="/usr/bin:/bin")
    for k in ("ROS_PACKAGE_PATH", "PYTHONPATH", "CMAKE_PREFIX_PATH", "LANG", "ROS_NODE_NAME"):
        env.pop(k, None)
    script = f"source {shlex.quote(str(prefix / 'setup.bash'))} && exec {command}"
    return harness.Proc(["bash", "-c", script], env=env)


def master(core):
    return xmlrpc.client.ServerProxy(core.uri)


def system_state(core):
    _, _, (pubs, subs, _) = master(core).getSystemState("/probe")
    return dict(pubs), dict(subs)


def pids_of(prefix):
    """Processes running an executable installed into `prefix`: what roslaunch started for
    this test and left behind (it starts each in a session of its own)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = f.read().decode(errors="replace").split("\0")
        except OSError:
            continue
        if args and args[0].startswith(str(prefix) + "/"):
            found.append(int(pid))
    return found


def end(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def stop_launch(launch, prefix, *others):
    """Ctrl-C to roslaunch and a bounded wait while it ends its nodes; then what it left
    behind under prefix, roslaunch itself and the test's other processes, by pid."""
    launch.signal(signal.SIGINT)
    try:
        launch.p.wait(40)
    except subprocess.TimeoutExpired:
        pass
    end(pids_of(prefix))
    harness.stop_each([launch, *others])


class Arm:
    """One arm seen from ROS: its joint states, and a publisher of position commands."""

    def __init__(self, rospy, prefix):
        from qorpkg_arm_msgs.msg import QormsgArmJointParamList
        from sensor_msgs.msg import JointState
        self.lock = threading.Lock()
        self.positions = None
        self.publishers = set()
        self.sub = rospy.Subscriber(f"{prefix}/qortopic_arm/joint_states", JointState, self.on_state,
                                    queue_size=10)
        self.pub = rospy.Publisher(f"{prefix}/qortopic_arm/joints_cmd", QormsgArmJointParamList, queue_size=5)

    def on_state(self, msg):
        with self.lock:
            self.positions = list(msg.position)
            self.publishers.add(msg._connection_header["callerid"])

    def command(self, position):
        from qorpkg_arm_msgs.msg import QormsgArmJointParam, QormsgArmJointParamList
        self.pub.publish(QormsgArmJointParamList(joints=[
            QormsgArmJointParam(mode="position_mode", position=position,
                                extra_param='{"braking_state":false}')] * JOINTS))

    def at(self, position, tolerance=0.02):
        with self.lock:
            return self.positions is not None and len(self.positions) == JOINTS and \
                all(abs(p - position) < tolerance for p in self.positions)


class Frames:
    """The TF tree as it arrives on /tf and /tf_static: child frame -> (parent, translation)."""

    def __init__(self, rospy):
        from tf2_msgs.msg import TFMessage
        self.lock = threading.Lock()
        self.parent = {}
        self.subs = [rospy.Subscriber(topic, TFMessage, self.on_tf, queue_size=100) for topic in ("/tf", "/tf_static")]

    def on_tf(self, msg):
        with self.lock:
            for t in msg.transforms:
                v = t.transform.translation
                self.parent[t.child_frame_id] = (t.header.frame_id, (v.x, v.y, v.z))

    def close(self):
        for s in self.subs:
            s.unregister()


@pytest.fixture(scope="module")
def ros(core):
    return harness.init_rospy(core, "qor_dual_arm_probe")


def test_dual_arm_demo_each_node_drives_only_its_own_simulator(prefix, core, ros, tmp_path):
    left_port, right_port = harness.free_port(), harness.free_port()
    launch = sourced(prefix, core, tmp_path,
                     f"roslaunch qornode_arm dual_arm_demo.launch left_port:={left_port} "
                     f"right_port:={right_port} init_pose_path:=")
    frames = Frames(ros)
    try:
        left, right = Arm(ros, "/left"), Arm(ros, "/right")
        deadline = time.monotonic() + 90
        while not (left.positions and right.positions):
            assert time.monotonic() < deadline and launch.p.poll() is None, launch.all_text()
            time.sleep(0.2)

        # Each arm's topics, and nothing on the names of a single arm.
        pubs, subs = system_state(core)
        for side in ("left", "right"):
            node = f"/qornode_arm_{side}"
            assert pubs[f"/{side}/qortopic_arm/joint_states"] == [node]
            assert pubs[f"/{side}/qortopic_arm/json_feedback"] == [node]
            assert node in subs[f"/{side}/qortopic_arm/joints_cmd"]
        assert "/qortopic_arm/joint_states" not in pubs
        assert "/qortopic_arm/joints_cmd" not in subs
        # The trajectory action moved with them (its server registers beside the topics).
        deadline = time.monotonic() + 30
        while True:
            pubs, subs = system_state(core)
            action = {side: (pubs.get(f"/{side}/qortopic_arm/follow_joint_trajectory/status"),
                             subs.get(f"/{side}/qortopic_arm/follow_joint_trajectory/goal"))
                      for side in ("left", "right")}
            if all(a == ([f"/qornode_arm_{side}"], [f"/qornode_arm_{side}"]) for side, a in action.items()):
                break
            assert time.monotonic() < deadline, action
            time.sleep(0.2)
        assert not [t for t in list(pubs) + list(subs) if t.startswith("/qortopic_arm/")]
        # And so did its diagnostics.
        for side in ("left", "right"):
            assert pubs[f"/{side}/diagnostics"] == [f"/qornode_arm_{side}"]
        assert "/diagnostics" not in pubs

        # Two different targets: each arm goes to its own, and stays off the other's.
        deadline = time.monotonic() + 60
        while not (left.at(0.4) and right.at(-0.3)):
            assert time.monotonic() < deadline and launch.p.poll() is None, \
                (left.positions, right.positions, launch.all_text()[-3000:])
            left.command(0.4)
            right.command(-0.3)
            time.sleep(0.02)
        for _ in range(50):
            left.command(0.4)
            right.command(-0.3)
            time.sleep(0.02)
        assert left.at(0.4) and right.at(-0.3), (left.positions, right.positions)
        assert left.publishers == {"/qornode_arm_left"}
        assert right.publishers == {"/qornode_arm_right"}

        # Both arms' models in one TF tree, side by side under world, each moved by its own
        # arm's joint states.
        deadline = time.monotonic() + 30
        while True:
            with frames.lock:
                tree = dict(frames.parent)
            chains = {side: [f"{side}_base_link"] + [f"{side}_link_{i}" for i in range(1, JOINTS + 1)]
                      + [f"{side}_tool0"] for side in ("left", "right")}
            if all(tree.get(child, (None,))[0] == parent
                   for chain in chains.values() for parent, child in zip(chain, chain[1:])) and \
                    all(f"{side}_base_link" in tree for side in chains):
                break
            assert time.monotonic() < deadline, tree
            time.sleep(0.2)
        assert tree["left_base_link"] == ("world", (0.0, 0.4, 0.0))
        assert tree["right_base_link"] == ("world", (0.0, -0.4, 0.0))
        assert launch.count(r"\[(ERROR|WARN) @") == 0, launch.all_text()[-3000:]
    finally:
        frames.close()
        stop_launch(launch, prefix)


def test_rosrun_with_parameters_on_the_command_line(prefix, core, tmp_path):
    sim, port = harness.start_sim(["--robot-type", 9, "--motors", JOINTS], env=core.env())
    node = sourced(prefix, core, tmp_path,
                   f"rosrun qornode_arm qornode_arm __name:=qor_rosrun_arm _ws_url:=127.0.0.1:{port} "
                   "_arm_series:=9")
    try:
        node.wait_for(r"^calculating joint_states\.\.\.$", "out", timeout=60)
        node.wait_for(r"^\[INFO @ websocket_handler:\d+\]: Arm series match!$", timeout=10)
        assert master(core).getParam("/probe", "/qor_rosrun_arm/arm_series")[2] == 9
        node.signal(signal.SIGINT)
        assert node.wait_exit(30) == 0
        assert node.lines["out"][-1] == "[INFO @ main:246]: Ctrl-C received, exiting..."
    finally:
        harness.stop_each([node, sim])


def test_arm_launch_inside_a_group_namespace(prefix, core, tmp_path):
    """arm.launch included inside <group ns="cell_a">: roslaunch sets the parameters under
    /cell_a/NAME/, and the node reads them there; its console is that of any start."""
    sim, port = harness.start_sim(["--robot-type", 9, "--motors", JOINTS], env=core.env())
    launch_file = tmp_path / "cell.launch"
    launch_file.write_text(
        '<launch>\n  <group ns="cell_a">\n'
        '    <include file="$(find qornode_arm)/launch/arm.launch">\n'
        f'      <arg name="ws_url" value="127.0.0.1:{port}"/>\n'
        '      <arg name="node_name" value="qor_cell_arm"/>\n'
        '    </include>\n  </group>\n</launch>\n')
    launch = sourced(prefix, core, tmp_path, f"roslaunch {shlex.quote(str(launch_file))}")
    try:
        launch.wait_for(r"^calculating joint_states\.\.\.$", "out", timeout=90)
        launch.wait_for(r"^\[INFO @ websocket_handler:\d+\]: Arm series match!$", timeout=20)
        m = master(core)
        assert m.getParam("/probe", "/cell_a/qor_cell_arm/arm_series")[2] == 9
        assert m.hasParam("/probe", "/qor_cell_arm/arm_series")[2] is False
        assert m.lookupNode("/probe", "/cell_a/qor_cell_arm")[0] == 1
        # The node's console, without roslaunch's own lines about the other nodes it starts
        # (robot_state_publisher), which interleave with it.
        out = [l for l in launch.lines["out"] if not harness.strip_ansi(l).startswith("process[")]
        at = out.index("Using node name from ROS1 argument: qor_cell_arm")
        assert out[at + 1:at + 3] == ["ROS initialization finished!", ""]
        assert out[at + 3:at + 16] == [
            "[INFO @ main:158]: Loaded param Params {",
            "    ws_url: Some(", f'        "127.0.0.1:{port}",', "    ),",
            "    arm_series: 9,",
            "    ros_rate: Some(", "        100,", "    ),",
            "    auto_celebrate: Some(", "        false,", "    ),",
            "    init_pose_path: None,", "    param_overwrite: None,"]
        assert launch.count(r"Required parameter|had a problem and crashed") == 0, launch.all_text()[-3000:]
    finally:
        stop_launch(launch, prefix, sim)
