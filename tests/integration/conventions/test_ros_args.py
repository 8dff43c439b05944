"""The standard ROS command-line arguments of the real node, and its wait for a master
that is not up yet: private parameters `_name:=value`, remappings `from:=to`, `__ns:=`,
`__master:=`, `__hostname:=`, `__log:=`, with a real roscore and real ROS clients.

Nodes that must run past their start-up run in simulation mode (no arm controller)."""
import itertools
import os
import signal
import threading
import time
import xmlrpc.client

import pytest

import harness

_names = itertools.count(1)
CTRL_C_LINE = "[INFO @ main:246]: Ctrl-C received, exiting..."
CONFIG_DONE = r"^\[INFO @ arm_params:149\]: "


def unique_name():
    return f"qor_args_{os.getpid()}_{next(_names)}"


def master(core):
    return xmlrpc.client.ServerProxy(core.uri)


def registrations(core, node):
    """Topics `node` (full name) publishes and subscribes, from the master's view."""
    _, _, (pubs, subs, _) = master(core).getSystemState("/probe")
    mine = lambda entries: sorted(t for t, nodes in entries if node in nodes)
    return mine(pubs), mine(subs)


def dump_lines(p):
    out = p.lines["out"]
    first = out.index(next(l for l in out if l.startswith("[INFO @ main:158]: Loaded param ")))
    return out[first:out.index("}", first) + 1]


def crash_cause(p, tmp_path):
    import tomllib
    assert p.wait_exit(60) == 1, p.all_text()
    (report,) = harness.reports(tmp_path)
    with open(os.path.join(str(tmp_path), report), "rb") as f:
        return tomllib.load(f)["cause"]


def start_line(name):
    """The console lines of every start up to the node name."""
    return ["Setting language to en-US because LANG is not set", "", "ROS initialization started.",
            "Using node name from ROS1 argument: " + name]


@pytest.fixture(scope="module")
def ros(core):
    """rospy in this process, on the module's master."""
    return harness.init_rospy(core, "qor_args_probe")


class Latest:
    """The latest message of a topic."""

    def __init__(self, rospy, topic, kind):
        self.msg = None
        self.cond = threading.Condition()
        self.sub = rospy.Subscriber(topic, kind, self.on_msg, queue_size=10)

    def on_msg(self, msg):
        with self.cond:
            self.msg = msg
            self.cond.notify_all()

    def wait(self, pred, timeout=20.0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not (self.msg is not None and pred(self.msg)):
                left = deadline - time.monotonic()
                assert left > 0, f"no matching message; last: {self.msg}"
                self.cond.wait(min(left, 0.2))
            return self.msg


# ---- remappings, private parameters, namespace ----------------------------------------

def test_remapped_topics_private_parameters_and_namespace(core, ros, tmp_path, procs):
    from qorpkg_arm_msgs.msg import QormsgArmJointParam, QormsgArmJointParamList
    from sensor_msgs.msg import JointState
    from std_msgs.msg import String
    name = unique_name()
    ws_url = f"127.0.0.1:{harness.free_port()}"
    args = [f"_ws_url:={ws_url}", "_arm_series:=9", "_ros_rate:=50", "_simulate_mode:=True",
            "/qortopic_arm/joints_cmd:=/arm_a/cmd", "/qortopic_arm/joint_states:=/arm_a/states",
            "/joint_states:=/arm_a/sim_in", "__ns:=/arm_a",
            # The node name stays the first __name:= (the ROS client alone would take the last).
            "__name:=not_this_one"]
    p = harness.start_node(harness.node_env(core, tmp_path), name=name, args=args)
    procs.append(p)
    p.wait_for(CONFIG_DONE, "out", timeout=60)

    # The console is that of any start: the arguments add no line.
    assert p.lines["out"][:6] == start_line(name) + ["ROS initialization finished!", ""]
    # Typed as the ROS client types them ("True" is a boolean), set where the node reads them.
    assert dump_lines(p) == [
        "[INFO @ main:158]: Loaded param Params {",
        "    ws_url: Some(", f'        "{ws_url}",', "    ),",
        "    arm_series: 9,",
        "    ros_rate: Some(", "        50,", "    ),",
        "    auto_celebrate: None,", "    init_pose_path: None,", "    param_overwrite: None,",
        "    simulate_mode: Some(", "        true,", "    ),",
        "}"]
    m = master(core)
    assert m.getParam("/probe", f"/{name}/arm_series")[2] == 9
    assert m.getParam("/probe", f"/{name}/simulate_mode")[2] is True

    # Registered in the namespace, under its own name; the topics where the remappings put them.
    node = f"/arm_a/{name}"
    assert m.lookupNode("/probe", node)[0] == 1
    assert m.lookupNode("/probe", "/arm_a/not_this_one")[0] != 1

    # The trajectory action registers its topics by itself, not remapped here.
    action = "/qortopic_arm/follow_joint_trajectory/"

    def settled():
        pubs, subs = registrations(core, node)
        return ("/arm_a/sim_in" in subs and "/arm_a/states" in pubs
                and {action + "goal", action + "cancel"} <= set(subs))
    deadline = time.monotonic() + 30
    while not settled():
        assert time.monotonic() < deadline and p.p.poll() is None, (registrations(core, node), p.all_text())
        time.sleep(0.2)
    pubs, subs = registrations(core, node)
    # The operation's topics register by themselves too, not remapped here.
    operation = ["/qortopic_arm/speed_scaling"]
    assert [s for s in subs if not s.startswith(action) and s not in operation] == ["/arm_a/cmd", "/arm_a/sim_in"]
    assert {action + "goal", action + "cancel"} <= set(subs)
    assert "/qortopic_arm/json_feedback" in pubs and "/arm_a/states" in pubs
    assert "/qortopic_arm/joint_states" not in pubs

    # Data takes the remapped roads: positions in on /arm_a/sim_in, out on /arm_a/states;
    # the node takes a command list on /arm_a/cmd (its first one brings "Connected").
    states = Latest(ros, "/arm_a/states", JointState)
    feedback = Latest(ros, "/qortopic_arm/json_feedback", String)
    sim_in = ros.Publisher("/arm_a/sim_in", JointState, queue_size=5)
    cmd = ros.Publisher("/arm_a/cmd", QormsgArmJointParamList, queue_size=5)
    wanted = [0.1, 0.2, 0.3, 0.4, 0.5, 0.6]
    command = QormsgArmJointParamList(joints=[
        QormsgArmJointParam(mode="speed_mode", velocity=0.1, extra_param='{"braking_state":false}')] * 6)
    deadline = time.monotonic() + 30
    while True:
        sim_in.publish(JointState(name=[f"joint_{i}" for i in range(1, 7)], position=wanted))
        cmd.publish(command)
        got = states.msg
        if got is not None and list(got.position) == wanted and feedback.msg is not None and \
                p.count(r"^\[INFO @ ros_handler:58\]: Connected$", "out"):
            break
        assert time.monotonic() < deadline, (got, feedback.msg, p.all_text())
        time.sleep(0.1)
    assert p.p.poll() is None
    assert harness.reports(tmp_path) == []


@pytest.mark.parametrize("args, outcome", [
    # "True" on the command line is a boolean (on the master the text "True" is refused).
    (["_simulate_mode:=True"], ["    simulate_mode: Some(", "        true,", "    ),"]),
    (["_ros_rate:=+50"], ["    ros_rate: Some(", "        50,", "    ),"]),
    (["_ros_rate:=0050", "_ros_rate:=20"], ["    ros_rate: Some(", "        20,", "    ),"]),
    # An integer is an integer, a number with a point a double: both wrong for these.
    (["_simulate_mode:=1"], "simulate_mode"),
    (["_ws_url:=1.5"], "ws_url"),
], ids=["True", "plus-50", "last-wins", "int-for-bool", "double-for-string"])
def test_private_parameter_types(core, tmp_path, procs, args, outcome):
    name = unique_name()
    base = [f"_ws_url:=127.0.0.1:{harness.free_port()}", "_arm_series:=9", "_simulate_mode:=true"]
    p = harness.start_node(harness.node_env(core, tmp_path), name=name, args=base + args)
    procs.append(p)
    if isinstance(outcome, str):
        assert outcome in crash_cause(p, tmp_path)
        assert "ROS initialization finished!" not in p.lines["out"]
    else:
        p.wait_for(CONFIG_DONE, "out", timeout=60)
        assert "\n".join(outcome) in "\n".join(dump_lines(p))


def test_master_hostname_and_log_arguments(core, tmp_path, procs):
    name = unique_name()
    core.set_params(name, {"ws_url": f"127.0.0.1:{harness.free_port()}", "arm_series": 9,
                           "simulate_mode": True})
    # The environment names a master that is not there: __master:= wins.
    env = harness.node_env(core, tmp_path, ROS_MASTER_URI=f"http://127.0.0.1:{harness.free_port()}")
    p = harness.start_node(env, name=name, args=[f"__master:={core.uri}", "__hostname:=localhost",
                                                 f"__log:={tmp_path}/node.log"])
    procs.append(p)
    p.wait_for(CONFIG_DONE, "out", timeout=60)
    assert p.count("Waiting for the ROS master") == 0
    code, _, uri = master(core).lookupNode("/probe", "/" + name)
    assert code == 1 and uri.startswith("http://localhost:"), uri


# ---- waiting for the master -------------------------------------------------------------

def waiting_node(tmp_path, procs, lang=None, args=()):
    """A node started against a master address where nothing listens yet; returns it with
    the master's port once it says that it waits."""
    port = harness.free_port()
    env = {k: v for k, v in os.environ.items()
           if k not in ("LANG", "CLICOLOR_FORCE", "ROS_NODE_NAME", "KORV_PANIC_DEBUG", "SPDLOG_LEVEL",
                        "ROS_HOSTNAME")}
    env.update({"ROS_MASTER_URI": f"http://127.0.0.1:{port}", "ROS_IP": "127.0.0.1", "TMPDIR": str(tmp_path),
                "ROS_HOME": str(tmp_path), "ROS_LOG_DIR": str(tmp_path / "log")})
    if lang is not None:
        env["LANG"] = lang
    name = unique_name()
    p = harness.start_node(env, name=name, args=list(args))
    procs.append(p)
    p.wait_for(r"ROS master|ROS主节点", "out", timeout=30)
    return p, port, name


def test_node_started_before_the_master_comes_up_with_it(tmp_path, procs):
    ws_url = f"127.0.0.1:{harness.free_port()}"
    # With no master, the command line is the only place the parameters can come from.
    p, port, name = waiting_node(tmp_path, procs, args=[f"_ws_url:={ws_url}", "_arm_series:=9",
                                                        "_simulate_mode:=true"])
    time.sleep(3.0)
    assert p.p.poll() is None, p.all_text()
    core = harness.Roscore(port)
    try:
        p.wait_for(CONFIG_DONE, "out", timeout=60)
        # One line more than a start with the master up, and only that one.
        assert p.lines["out"][:7] == start_line(name) + [
            f"Waiting for the ROS master at http://127.0.0.1:{port}...", "ROS initialization finished!", ""]
        assert "\n".join(["    ws_url: Some(", f'        "{ws_url}",']) in "\n".join(dump_lines(p))
        assert master(core).lookupNode("/probe", "/" + name)[0] == 1
        time.sleep(1.0)
        assert p.p.poll() is None, p.all_text()
        assert p.count(r"ERROR|WARN|Failed", "err") == 0, p.text("err")
    finally:
        harness.stop_each([p, core.proc])


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.mark.parametrize("lang, text, sig", [
    (None, "Waiting for the ROS master at http://127.0.0.1:{port}...", signal.SIGINT),
    ("zh_CN.UTF-8", "正在等待ROS主节点http://127.0.0.1:{port}...", signal.SIGTERM),
], ids=["en-ctrl-c", "zh-sigterm"])
def test_signal_while_waiting_for_the_master_ends_with_status_zero(tmp_path, procs, lang, text, sig):
    p, port, _ = waiting_node(tmp_path, procs, lang)
    before = cpu_seconds(p.p.pid)
    time.sleep(2.0)
    # Asking the master again every 100 ms costs next to nothing.
    assert cpu_seconds(p.p.pid) - before < 0.3
    assert p.lines["out"][4:] == [text.format(port=port)]
    assert p.count(r"ROS master|ROS主节点") == 1
    p.signal(sig)
    assert p.wait_exit(30) == 0
    assert p.lines["out"][-1] == CTRL_C_LINE
    assert p.text("err") == ""
    assert harness.reports(tmp_path) == []


@pytest.mark.parametrize("params, cause", [
    ({"limits/max_acceleration": 0},
     "limits/max_acceleration must be a finite number above 0, or a list of them with one per joint (got 0)"),
    ({"limits/max_acceleration": [20.0, 20.0]},
     "limits/max_acceleration must be a number, or a list with one value per joint (6 joints, 2 values)"),
    ({"limits/max_acceleration": [20.0, 20.0, 20.0, 20.0, 20.0, -1.0]},
     "limits/max_acceleration must be a finite number above 0, or a list of them with one per joint (got -1)"),
    ({"limits/max_acceleration": "fast"}, "limits/max_acceleration: cannot read a string \"fast\" as a number"),
    ({"trajectory/goal_tolerance": -0.1},
     "trajectory/goal_tolerance must be a finite number, 0 or more, or a list of them with one per joint (got -0.1)"),
    ({"limits/max_acceleration": [10, 20, 30, 40, 50, 60.5], "trajectory/goal_tolerance": 0}, None),
], ids=["zero", "short-list", "negative-entry", "text", "negative-tolerance", "per-joint-list"])
def test_acceleration_limits_and_goal_tolerance_are_checked_at_start(core, tmp_path, procs, params, cause):
    # Lists come from the master (a launch file's rosparam), as the command line has none.
    name = unique_name()
    core.set_params(name, params)
    base = [f"_ws_url:=127.0.0.1:{harness.free_port()}", "_arm_series:=9", "_simulate_mode:=true"]
    p = harness.start_node(harness.node_env(core, tmp_path), name=name, args=base)
    procs.append(p)
    if cause is None:
        p.wait_for(r"^calculating joint_states\.\.\.$", "out", timeout=60)
        assert harness.reports(tmp_path) == []
    else:
        assert f"Parameter /{name}/{cause}" in crash_cause(p, tmp_path)
