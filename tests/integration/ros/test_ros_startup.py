"""The ROS side of the node's start: the ROS client, the parameter record, the three
topics and the arm configuration, with a real roscore, the real node binary and real
ROS clients.

Nodes that must keep running past the arm configuration run in simulation mode, which
opens no connection to an arm controller."""
import itertools
import json
import os
import signal
import socket
import subprocess
import time
import tomllib
import xmlrpc.client

import pytest

import harness
from rawpub import (JOINTS_CMD, JOINTS_CMD_MD5, JOINTS_CMD_TYPE, RawPublisher, joints_cmd_payload,
                    read_header, write_header)

JOINT_STATES = "/qortopic_arm/joint_states"
JSON_FEEDBACK = "/qortopic_arm/json_feedback"

JOINT_STATE_MD5 = "3066dcd76a6cfaef579bd0f34173e9fd"
STRING_MD5 = "992ce8a1687cec8c8bd883ec73ca41d1"

DEFAULT_CONFIG = "[INFO @ arm_params:147]: config_file_path is not set, use default joint config:"
SERIES_9_JSON = (
    '{"joints":[{"joint_name":"joint_1","joint_limit":[-2.967,2.967,-4.5,4.5,-0.0,0.0]},'
    '{"joint_name":"joint_2","joint_limit":[-1.57,1.57,-4.5,4.5,-0.0,0.0]},'
    '{"joint_name":"joint_3","joint_limit":[-1.047,3.14159265359,-4.5,4.5,-0.0,0.0]},'
    '{"joint_name":"joint_4","joint_limit":[-2.792526,2.792526,-4.5,4.5,-0.0,0.0]},'
    '{"joint_name":"joint_5","joint_limit":[-1.57,1.57,-4.5,4.5,-0.0,0.0]},'
    '{"joint_name":"joint_6","joint_limit":[-2.967,2.967,-4.5,4.5,-0.0,0.0]}]}')
CONFIG_DONE = r"^\[INFO @ arm_params:(149|164)\]: "

_names = itertools.count(1)


def unique_name():
    """Every node of this module has its own name, so parameters never mix."""
    return f"qor_ros_test_{os.getpid()}_{next(_names)}"


def unused_ws_url():
    # Simulation opens no device connection; a free port keeps any attempt harmless.
    return f"127.0.0.1:{harness.free_port()}"


def start(core, tmp_path, procs, params, name=None, set_under=None):
    name = name or unique_name()
    core.set_params(set_under or name, params)
    p = harness.start_node(harness.node_env(core, tmp_path), name=name)
    procs.append(p)
    return p, name


def crash_cause(p, tmp_path):
    """Waits for the node to stop through the crash reporter; returns the reported cause."""
    assert p.wait_exit(60) == 1, p.all_text()
    files = harness.reports(tmp_path)
    assert len(files) == 1, p.all_text()
    with open(os.path.join(str(tmp_path), files[0]), "rb") as f:
        return tomllib.load(f)["cause"]


def settles(p):
    """The node got through the arm configuration and the steps after it without stopping."""
    p.wait_for(CONFIG_DONE, "out", timeout=60)
    time.sleep(1.5)
    assert p.p.poll() is None, p.all_text()


def dump_lines(p):
    """The lines of the "Loaded param" entry, from its first line to the closing brace."""
    out = p.lines["out"]
    first = out.index(next(l for l in out if l.startswith("[INFO @ main:158]: Loaded param ")))
    last = out.index("}", first)
    return out[first:last + 1]


def master(core):
    return xmlrpc.client.ServerProxy(core.uri)


def node_api(core, name):
    code, msg, uri = master(core).lookupNode("/probe", "/" + name)
    assert code == 1, msg
    return xmlrpc.client.ServerProxy(uri)


def registrations(core, name):
    """Topics the node publishes and subscribes, from the master's view."""
    _, _, (pubs, subs, _) = master(core).getSystemState("/probe")
    mine = lambda entries: sorted(t for t, nodes in entries if "/" + name in nodes)
    return mine(pubs), mine(subs)


# ---- TCPROS connection headers ------------------------------------------------------

def publisher_header(core, name, topic):
    """The connection header the node's publisher of `topic` answers a subscriber with."""
    code, msg, proto = node_api(core, name).requestTopic("/probe", topic, [["TCPROS"]])
    assert code == 1, msg
    _, host, port = proto
    with socket.create_connection((host, port), timeout=10) as s:
        write_header(s, {"callerid": "/probe", "topic": topic, "md5sum": "*", "type": "*"})
        return read_header(s)


# ---- start-up console ---------------------------------------------------------------

def test_console_up_to_the_configuration_messages(core, tmp_path, procs):
    ws_url = unused_ws_url()
    p, name = start(core, tmp_path, procs, {"ws_url": ws_url, "arm_series": 9, "simulate_mode": True})
    p.wait_for(r"^\[INFO @ arm_params:149\]: ", "out", timeout=60)
    expected = [
        "Setting language to en-US because LANG is not set",
        "",
        "ROS initialization started.",
        "Using node name from ROS1 argument: " + name,
        "ROS initialization finished!",
        "",
        "[INFO @ main:158]: Loaded param Params {",
        "    ws_url: Some(",
        f'        "{ws_url}",',
        "    ),",
        "    arm_series: 9,",
        "    ros_rate: None,",
        "    auto_celebrate: None,",
        "    init_pose_path: None,",
        "    param_overwrite: None,",
        "    simulate_mode: Some(",
        "        true,",
        "    ),",
        "}",
        "",
        DEFAULT_CONFIG,
        "[INFO @ arm_params:149]: " + SERIES_9_JSON,
    ]
    # Later steps add their own lines after these.
    assert p.lines["out"][:len(expected)] == expected
    settles(p)
    assert harness.reports(tmp_path) == []


def test_start_up_colours_when_colour_is_forced(core, tmp_path, procs):
    name = unique_name()
    core.set_params(name, {"ws_url": unused_ws_url(), "arm_series": 0, "simulate_mode": True})
    p = harness.start_node(harness.node_env(core, tmp_path, CLICOLOR_FORCE=1), name=name)
    procs.append(p)
    p.wait_for(r"^\[INFO @ arm_params:149\]: ", "out", timeout=60)
    out = p.lines["out"]
    at = out.index("\x1b[32mROS initialization finished!\x1b[0m")
    assert out[at + 1] == ""
    assert out[at + 2] == "\x1b[37m[INFO @ main:158]: Loaded param Params {"
    assert "\x1b[37m[INFO @ arm_params:147]: \x1b[32mconfig_file_path is not set, use default joint config:" \
           "\x1b[0m\x1b[37m\x1b[0m" in out
    # Series 0: a single joint.
    assert ('\x1b[37m[INFO @ arm_params:149]: {"joints":[{"joint_name":"joint_1",'
            '"joint_limit":[-3.15,3.15,-4.5,4.5,-0.0,0.0]}]}\x1b[0m') in out


def test_only_arm_series_set_stops_for_the_missing_ws_url(core, tmp_path, procs):
    p, _ = start(core, tmp_path, procs, {"arm_series": 9})
    assert crash_cause(p, tmp_path) == "Have not set wesocket url"
    assert dump_lines(p) == [
        "[INFO @ main:158]: Loaded param Params {", "    ws_url: None,", "    arm_series: 9,",
        "    ros_rate: None,", "    auto_celebrate: None,", "    init_pose_path: None,",
        "    param_overwrite: None,", "    simulate_mode: None,", "}"]
    # The check comes after the arm configuration.
    assert p.count(r"^\[INFO @ arm_params:149\]: ", "out") == 1


# (A master that is not up yet is waited for: tests/integration/conventions.)
@pytest.mark.parametrize("name, cause", [
    ("bad name", r"^Character \[ \] at element \[3\] is not valid in Graph Resource Name \[bad name\]"),
    ("a/b", r"^Invalid node name \[a/b\]: node names cannot contain /$"),
], ids=["space-in-name", "slash-in-name"])
def test_ros_client_start_failure_stops_the_node_with_its_text(core, tmp_path, procs, name, cause):
    import re
    env = harness.node_env(core, tmp_path)
    p = harness.start_node(env, name=name)
    procs.append(p)
    assert re.search(cause, crash_cause(p, tmp_path))
    assert "ROS initialization finished!" not in p.lines["out"]


# ---- parameters ---------------------------------------------------------------------

@pytest.mark.parametrize("params, cause", [
    # Simulation needs the device address too.
    ({"arm_series": 9, "simulate_mode": True}, "Have not set wesocket url"),
    ({"arm_series": 13, "ws_url": "127.0.0.1:1"}, "No arm config found for series: 13"),
    ({"arm_series": 9, "ws_url": "127.0.0.1:1", "ros_rate": 0},
     "Invalid ros_rate 0: the joint state rate must be within 1..1000 Hz"),
    ({"arm_series": 9, "ws_url": "127.0.0.1:1", "ros_rate": -1},
     "Invalid ros_rate -1: the joint state rate must be within 1..1000 Hz"),
    ({"arm_series": 9, "ws_url": "127.0.0.1:1", "ros_rate": "1001"},
     "Invalid ros_rate 1001: the joint state rate must be within 1..1000 Hz"),
], ids=["sim-without-ws_url", "series-13", "rate-0", "rate-minus-1", "rate-1001"])
def test_settled_parameters_that_stop_the_node(core, tmp_path, procs, params, cause):
    p, _ = start(core, tmp_path, procs, params)
    assert crash_cause(p, tmp_path) == cause


@pytest.mark.parametrize("params, parameter", [
    ({"ws_url": "127.0.0.1:1"}, "arm_series"),
    ({"arm_series": 9, "ws_url": "127.0.0.1:1", "simulate_mode": "True"}, "simulate_mode"),
    ({"arm_series": 9, "ws_url": "127.0.0.1:1", "simulate_mode": 1}, "simulate_mode"),
    ({"arm_series": 9, "ws_url": "127.0.0.1:1", "ros_rate": "fifty"}, "ros_rate"),
    ({"arm_series": 9, "ws_url": 8080}, "ws_url"),
], ids=["no-arm_series", "True", "int-1", "rate-text", "url-int"])
def test_parameter_errors_stop_before_any_topic(core, tmp_path, procs, params, parameter):
    p, name = start(core, tmp_path, procs, params)
    cause = crash_cause(p, tmp_path)
    assert parameter in cause
    assert "ROS initialization finished!" not in p.lines["out"]
    assert p.count(r"Loaded param") == 0
    pubs, subs = registrations(core, name)
    assert JOINTS_CMD not in subs
    assert JOINT_STATES not in pubs and JSON_FEEDBACK not in pubs


@pytest.mark.parametrize("params, shown", [
    ({"simulate_mode": "true"}, ["    simulate_mode: Some(", "        true,", "    ),"]),
    ({"ros_rate": "+50"}, ["    ros_rate: Some(", "        50,", "    ),"]),
    ({"ros_rate": 1}, ["    ros_rate: Some(", "        1,", "    ),"]),
    ({"ros_rate": 1000, "auto_celebrate": "false"},
     ["    ros_rate: Some(", "        1000,", "    ),", "    auto_celebrate: Some(", "        false,", "    ),"]),
], ids=["true-text", "plus-50", "rate-1", "rate-1000"])
def test_accepted_parameter_forms(core, tmp_path, procs, params, shown):
    full = {"arm_series": 9, "ws_url": unused_ws_url(), "simulate_mode": True}
    full.update(params)
    p, _ = start(core, tmp_path, procs, full)
    settles(p)
    dump = "\n".join(dump_lines(p))
    assert "\n".join(shown) in dump
    assert harness.reports(tmp_path) == []


def test_node_under_another_name_reads_its_own_parameters(core, tmp_path, procs):
    name = unique_name()
    # What the default name holds would stop the node.
    core.set_params("qornode_arm", {"arm_series": 13, "ros_rate": 0})
    ws_url = unused_ws_url()
    p, _ = start(core, tmp_path, procs, {"ws_url": ws_url, "arm_series": 12, "ros_rate": 25,
                                         "auto_celebrate": True, "init_pose_path": "/nowhere/pose.json",
                                         "simulate_mode": True}, name=name)
    settles(p)
    assert dump_lines(p) == [
        "[INFO @ main:158]: Loaded param Params {",
        "    ws_url: Some(", f'        "{ws_url}",', "    ),",
        "    arm_series: 12,",
        "    ros_rate: Some(", "        25,", "    ),",
        "    auto_celebrate: Some(", "        true,", "    ),",
        "    init_pose_path: Some(", '        "/nowhere/pose.json",', "    ),",
        "    param_overwrite: None,",
        "    simulate_mode: Some(", "        true,", "    ),",
        "}"]
    config = p.wait_for(r"^\[INFO @ arm_params:149\]: (.*)$", "out").group(1)
    assert [j["joint_name"] for j in json.loads(config)["joints"]] == [f"joint_{i}" for i in range(1, 8)]
    # Simulation reads no pose file.
    assert harness.reports(tmp_path) == []


SERIES_12_DUMP = [
    "[INFO @ main:158]: Loaded param Params {",
    "    ws_url: Some(", '        "WS_URL",', "    ),",
    "    arm_series: 12,",
    "    ros_rate: None,", "    auto_celebrate: None,", "    init_pose_path: None,", "    param_overwrite: None,",
    "    simulate_mode: Some(", "        true,", "    ),",
    "}"]


@pytest.mark.parametrize("in_ns, at_root, cause", [
    # roslaunch inside <group ns="cell_b">: the parameters under the resolved name; what the
    # root name holds would stop the node.
    ({"arm_series": 12, "simulate_mode": True, "ws_url": True}, {"arm_series": 13, "ros_rate": 0}, None),
    # Nothing for the node in its namespace: the root name, as for `__ns:=` with `_param:=`.
    ({}, {"arm_series": 12, "simulate_mode": True, "ws_url": True}, None),
    # The namespace holds the node's parameters, so only those count: none is taken from the root.
    ({"ws_url": True, "simulate_mode": True}, {"arm_series": 12},
     "Required parameter arm_series not found (/cell_b/{name}/arm_series)"),
], ids=["resolved-name", "root-name-when-the-namespace-holds-none", "no-mixing"])
def test_node_in_a_namespace_reads_its_parameters_under_its_resolved_name(core, tmp_path, procs, in_ns, at_root,
                                                                          cause):
    name = unique_name()
    ws_url = unused_ws_url()
    for where, params in ((f"cell_b/{name}", in_ns), (name, at_root)):
        if params:
            core.set_params(where, {k: (ws_url if k == "ws_url" else v) for k, v in params.items()})
    p = harness.start_node(harness.node_env(core, tmp_path, ROS_NAMESPACE="/cell_b"), name=name)
    procs.append(p)
    if cause:
        assert crash_cause(p, tmp_path) == cause.format(name=name)
        return
    settles(p)
    assert master(core).lookupNode("/probe", f"/cell_b/{name}")[0] == 1
    # The console is that of a start outside any namespace.
    assert p.lines["out"][:5] == ["Setting language to en-US because LANG is not set", "",
                                  "ROS initialization started.", "Using node name from ROS1 argument: " + name,
                                  "ROS initialization finished!"]
    assert dump_lines(p) == [l.replace("WS_URL", ws_url) for l in SERIES_12_DUMP]
    assert harness.reports(tmp_path) == []


# ---- custom joint configuration file ------------------------------------------------

def joint(name, limit):
    return {"joint_name": name, "joint_limit": limit}


@pytest.mark.parametrize("joints, cause", [
    ([joint("j1", [-1.0, 1.0, 0.0, 2.0, 0.0])], r"^Error-loading-joint_config.+"),
    ([joint("j1", [-1.0, 1.0, 0.0, 2.0, 0.0, 0.0]), joint("j2", [1.0, -1.0, 0.0, 2.0, 0.0, 0.0])],
     r"^limits-order-error$"),
    ([joint("j1", [-1.0, 1.0, -4.5, 4.5, -0.0, 0.0])], r"^limits-vel-negative$"),
], ids=["five-numbers", "inverted-range", "negative-velocity"])
def test_custom_joint_files_that_stop_the_node(core, tmp_path, procs, joints, cause):
    import re
    path = tmp_path / "joints.json"
    path.write_text(json.dumps({"joints": joints}))
    p, _ = start(core, tmp_path, procs, {"arm_series": 9, "ws_url": unused_ws_url(), "simulate_mode": True,
                                         "param_overwrite": str(path)})
    assert re.search(cause, crash_cause(p, tmp_path))
    assert p.count(r"use-custom-joint-config") == 0


def joint_params_dump(joints):
    lines = ["JointParams {"]
    if not joints:
        return ["JointParams {", "    joints: [],", "}"]
    lines.append("    joints: [")
    for j in joints:
        lines += ["        JointParam {", f'            joint_name: "{j["joint_name"]}",', "            joint_limit: ["]
        lines += [f"                {v!r}," for v in j["joint_limit"]]
        lines += ["            ],", "        },"]
    return lines + ["    ],", "}"]


@pytest.mark.parametrize("joints", [
    [joint("shoulder", [-1.0, 1.0, 0.0, 4.5, -0.0, 0.0]), joint("elbow", [-2.5, 2.5, 0.5, 1.5, 0.0, 0.0]),
     joint("wrist", [0.0, 0.0, 0.0, 0.0, 0.0, 0.0])],
    [],
], ids=["three-joints-for-series-9", "empty-list"])
def test_custom_joint_files_with_another_joint_count(core, tmp_path, procs, joints):
    path = tmp_path / "joints.json"
    path.write_text(json.dumps({"joints": joints}))
    p, _ = start(core, tmp_path, procs, {"arm_series": 9, "ws_url": unused_ws_url(), "simulate_mode": True,
                                         "param_overwrite": str(path)})
    p.wait_for(r"^\[INFO @ arm_params:164\]: ", "out", timeout=60)
    assert p.lines["err"].count("[WARN @ arm_params:156]: joint_config-length-not-match") == 1
    out = p.lines["out"]
    at = out.index("[INFO @ arm_params:162]: use-custom-joint-config")
    dump = joint_params_dump(joints)
    dump[0] = "[INFO @ arm_params:164]: " + dump[0]
    assert out[at + 1:at + 1 + len(dump)] == dump
    settles(p)
    assert harness.reports(tmp_path) == []


# ---- topics -------------------------------------------------------------------------

@pytest.fixture(scope="module")
def running(core, tmp_path_factory):
    """One node in simulation, past its start-up, shared by the topic tests."""
    tmp = tmp_path_factory.mktemp("running")
    name = unique_name()
    core.set_params(name, {"arm_series": 9, "ws_url": unused_ws_url(), "simulate_mode": True})
    p = harness.start_node(harness.node_env(core, tmp), name=name)
    try:
        settles(p)
        yield p, name
    finally:
        p.stop()


def test_three_topics_with_their_types(core, running):
    p, name = running
    pubs, subs = registrations(core, name)
    # (In simulation the node later also subscribes to /joint_states.)
    assert JOINTS_CMD in subs
    assert JOINT_STATES in pubs and JSON_FEEDBACK in pubs
    _, _, types = master(core).getTopicTypes("/probe")
    types = dict(types)
    assert types[JOINTS_CMD] == JOINTS_CMD_TYPE
    assert types[JOINT_STATES] == "sensor_msgs/JointState"
    assert types[JSON_FEEDBACK] == "std_msgs/String"


@pytest.mark.parametrize("topic, kind, md5", [
    (JOINT_STATES, "sensor_msgs/JointState", JOINT_STATE_MD5),
    (JSON_FEEDBACK, "std_msgs/String", STRING_MD5),
])
def test_publishers_announce_type_and_md5(core, running, topic, kind, md5):
    _, name = running
    header = publisher_header(core, name, topic)
    assert header["type"] == kind
    assert header["md5sum"] == md5
    assert header["callerid"] == "/" + name
    if kind == "std_msgs/String":
        assert header["message_definition"] == "string data\n"
    else:
        assert header["message_definition"].startswith("# This is a message that holds data to describe")


def bus_inbound(core, name, topic):
    """Inbound connections of the node on `topic`, from the node's own bus information."""
    code, msg, info = node_api(core, name).getBusInfo("/probe")
    assert code == 1, msg
    return [c for c in info if c[2] == "i" and c[4] == topic and c[5]]


def wait_until(pred, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.2)
    return pred()


def test_subscriber_announces_the_joint_command_type_and_accepts_its_publisher(core, running):
    p, name = running
    fake = RawPublisher(core.uri)
    try:
        header = fake.accept()
        assert header["type"] == JOINTS_CMD_TYPE
        assert header["md5sum"] == JOINTS_CMD_MD5
        # A subscriber of this client sends no definition text; the type and sum decide.
        assert header["topic"] == JOINTS_CMD
        assert header["callerid"] == "/" + name
        fake.publish(joints_cmd_payload([("position_mode", 0.0, 0.5, 0.0, "")] * 6))
        assert wait_until(lambda: any(c[1] == fake.api for c in bus_inbound(core, name, JOINTS_CMD)))
    finally:
        fake.close()
    assert p.p.poll() is None, p.all_text()


def with_messages(env):
    """`env` with the generated message package on the ROS client's paths."""
    e = dict(env)
    devel = os.path.join(harness.BUILD_DIR, "devel")
    e["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.join(devel, "lib", "python3", "dist-packages"),
                                                    e.get("PYTHONPATH")]))
    e["ROS_PACKAGE_PATH"] = os.pathsep.join([os.path.join(devel, "share"), "/usr/share"])
    return e


def publisher_uris(core, topic, prefix):
    """XML-RPC addresses of the publishers of `topic` whose node name starts with `prefix`."""
    _, _, (pubs, _, _) = master(core).getSystemState("/probe")
    names = [n for t, nodes in pubs if t == topic for n in nodes if n.startswith(prefix)]
    return {master(core).lookupNode("/probe", n)[2] for n in names}


class RostopicPub:
    """`rostopic pub` of one message type on the joint command topic, at 5 Hz."""

    def __init__(self, core, kind, text):
        self.core = core
        known = publisher_uris(core, JOINTS_CMD, "/rostopic_")
        self.proc = harness.Proc(["rostopic", "pub", "-r", "5", JOINTS_CMD, kind, text],
                                 env=with_messages(core.env()))
        try:
            assert wait_until(lambda: publisher_uris(core, JOINTS_CMD, "/rostopic_") - known), \
                self.proc.all_text()
            (self.uri,) = publisher_uris(core, JOINTS_CMD, "/rostopic_") - known
        except BaseException:
            self.proc.stop()
            raise

    def subscribers(self):
        """Subscribers this publisher has completed a connection with (its own bus information)."""
        code, _, info = xmlrpc.client.ServerProxy(self.uri).getBusInfo("/probe")
        assert code == 1
        return [c[1] for c in info if c[2] == "o" and c[4] == JOINTS_CMD]

    def stop(self, timeout=20.0):
        self.proc.signal(signal.SIGINT)
        try:
            self.proc.wait_exit(timeout)
        finally:
            self.proc.stop()


def test_rostopic_pub_of_the_joint_command_list_is_accepted(core, tmp_path, procs):
    # A node of its own, so that its first list is this publisher's.
    p, name = start(core, tmp_path, procs, {"arm_series": 9, "ws_url": unused_ws_url(), "simulate_mode": True})
    settles(p)
    assert p.count(r"^\[INFO @ ros_handler:58\]: Connected$", "out") == 0
    yaml = "{joints: [" + ", ".join(
        ["{mode: position_mode, position: 0.0, velocity: 0.5, effort: 0.0, extra_param: ''}"] * 6) + "]}"
    pub = RostopicPub(core, JOINTS_CMD_TYPE, yaml)
    try:
        # Both ends see the connection: the header exchange succeeded.
        assert wait_until(lambda: "/" + name in pub.subscribers()), pub.proc.all_text()
        assert any(c[1] == pub.uri for c in bus_inbound(core, name, JOINTS_CMD))
        # The node took the list: its first one brings "Connected", and no complaint.
        p.wait_for(r"^\[INFO @ ros_handler:58\]: Connected$", "out", timeout=30)
        assert p.count(r"^\[(WARN|ERROR) @ ros_handler", "err") == 0, p.text("err")
        assert pub.proc.p.poll() is None, pub.proc.all_text()
    finally:
        pub.stop()
    assert p.p.poll() is None, p.all_text()


def test_publisher_of_another_type_gets_no_connection(core, running):
    p, name = running
    pub = RostopicPub(core, "std_msgs/String", "data: hello")
    try:
        # The publisher compares the subscriber's MD5 sum with its own and refuses it.
        time.sleep(3.0)
        assert "/" + name not in pub.subscribers()
        assert not any(c[1] == pub.uri for c in bus_inbound(core, name, JOINTS_CMD))
    finally:
        pub.stop()
    assert p.p.poll() is None, p.all_text()


def test_generated_python_type_has_the_announced_identity():
    code = "import qorpkg_arm_msgs.msg as m; t = m.QormsgArmJointParamList; print(t._type); print(t._md5sum)"
    out = subprocess.run(["/usr/bin/python3", "-c", code], env=with_messages(os.environ), capture_output=True,
                         text=True, timeout=60)
    assert out.stdout.split() == [JOINTS_CMD_TYPE, JOINTS_CMD_MD5], out.stderr
