"""The arm's robot model as a user gets it from the installed package: `rosrun qornode_arm
arm_urdf` writes a URDF that urdfdom's check_urdf accepts for every built-in series and
for a custom joint file, and arm.launch puts it (or the user's own) on robot_description."""
import shlex
import subprocess
import xml.etree.ElementTree as ET

import pytest

import harness

# Series code: (robot name, joints).
SERIES = {0: ("vela310a_6dof", 1), 9: ("vela310a_6dof", 6), 10: ("vela310a_7dof", 7),
          11: ("vela310b_6dof", 6), 12: ("vela310b_7dof", 7), 14: ("vela_k6z", 6)}

JOINT_FILE = ('{"joints":[{"joint_name":"shoulder","joint_limit":[-1.5,1.5,0.0,2.0,0.0,0.0]},'
              '{"joint_name":"elbow","joint_limit":[-0.25,2.75,0.5,1.25,0.0,0.0]},'
              '["wrist",[-3,3,0,4,0,0]]]}')


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    return harness.install_into(tmp_path_factory.mktemp("install"))


def sourced(prefix, tmp, command):
    """`command` in bash after sourcing the installed setup.bash: (status, stdout, stderr)."""
    env = {"PATH": "/usr/bin:/bin", "HOME": str(tmp), "ROS_HOME": str(tmp / "ros_home"), "TMPDIR": str(tmp)}
    script = f"source {shlex.quote(str(prefix / 'setup.bash'))} && {command}"
    done = subprocess.run(["bash", "-c", script], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=120)
    return done.returncode, done.stdout, done.stderr


def checked(tmp, name, urdf):
    """check_urdf's report on the model; fails the test when check_urdf refuses it."""
    path = tmp / name
    path.write_text(urdf)
    done = subprocess.run(["check_urdf", str(path)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, f"{name}\n{done.stdout}\n{done.stderr}"
    assert "Successfully Parsed XML" in done.stdout, done.stdout
    return done.stdout


def revolute(urdf):
    """(name, lower, upper, velocity, parent, child) of each revolute joint, in order."""
    root = ET.fromstring(urdf)
    return [(j.get("name"), float(j.find("limit").get("lower")), float(j.find("limit").get("upper")),
             float(j.find("limit").get("velocity")), j.find("parent").get("link"), j.find("child").get("link"))
            for j in root.iter("joint") if j.get("type") == "revolute"]


@pytest.mark.parametrize("series", sorted(SERIES))
def test_check_urdf_accepts_the_model_of_every_series(prefix, tmp_path, series):
    name, count = SERIES[series]
    status, urdf, err = sourced(prefix, tmp_path, f"rosrun qornode_arm arm_urdf --series {series}")
    assert status == 0, err
    report = checked(tmp_path, f"series_{series}.urdf", urdf)
    assert f"robot name is: {name}" in report
    assert "root Link: base_link has 1 child(ren)" in report
    joints = revolute(urdf)
    assert [j[0] for j in joints] == [f"joint_{i}" for i in range(1, count + 1)]
    # One chain from base_link through every joint to the flange.
    assert [j[4] for j in joints] == ["base_link"] + [f"link_{i}" for i in range(1, count)]
    assert all(j[3] == 4.5 and j[1] < j[2] for j in joints)


def test_check_urdf_accepts_the_model_of_a_custom_joint_file(prefix, tmp_path):
    (tmp_path / "joints.json").write_text(JOINT_FILE)
    status, urdf, err = sourced(prefix, tmp_path, f"rosrun qornode_arm arm_urdf --series 9 --joints "
                                                  f"{tmp_path / 'joints.json'} --prefix left_ --parent world "
                                                  "--origin '0 0.4 0'")
    assert status == 0, err
    report = checked(tmp_path, "custom.urdf", urdf)
    assert "robot name is: custom_arm" in report
    assert "root Link: world has 1 child(ren)" in report
    assert "child(1):  left_base_link" in report
    assert revolute(urdf) == [("shoulder", -1.5, 1.5, 2.0, "left_base_link", "left_link_1"),
                              ("elbow", -0.25, 2.75, 1.25, "left_link_1", "left_link_2"),
                              ("wrist", -3.0, 3.0, 4.0, "left_link_2", "left_link_3")]


def test_arm_urdf_refuses_what_the_node_refuses(prefix, tmp_path):
    (tmp_path / "negative.json").write_text('{"joints":[["a",[-1,1,-4.5,4.5,0,0]]]}')
    status, urdf, err = sourced(prefix, tmp_path, f"arm_urdf --joints {tmp_path / 'negative.json'}")
    assert (status, urdf) == (1, "")
    assert "limits-vel-negative" in err
    status, urdf, err = sourced(prefix, tmp_path, "arm_urdf --series 13")
    assert (status, urdf, err) == (1, "", "arm_urdf: No arm config found for series: 13\n")


def dump_params(prefix, tmp, args):
    import yaml
    status, out, err = sourced(prefix, tmp, f"roslaunch --dump-params qornode_arm arm.launch ws_url:=192.0.2.1:8 {args}")
    assert status == 0, err
    return yaml.safe_load(out)


def test_arm_launch_puts_the_model_on_robot_description(prefix, tmp_path):
    _, series_12, _ = sourced(prefix, tmp_path, "arm_urdf --series 12")
    assert dump_params(prefix, tmp_path, "arm_series:=12")["/robot_description"] == series_12

    # A prefix moves the model and prefixes its frames; the joints keep the node's names.
    params = dump_params(prefix, tmp_path, "prefix:=/left node_name:=arm_left parent_frame:=world "
                                           "base_origin:='0 0.4 0 0 0 0'")
    assert "/robot_description" not in params
    urdf = params["/left/robot_description"]
    assert [j[0] for j in revolute(urdf)] == [f"joint_{i}" for i in range(1, 7)]
    assert {l.get("name") for l in ET.fromstring(urdf).iter("link")} == \
        {"world", "left_base_link", "left_tool0"} | {f"left_link_{i}" for i in range(1, 7)}

    # The custom joint file the node gets is the model's too.
    (tmp_path / "joints.json").write_text(JOINT_FILE)
    urdf = dump_params(prefix, tmp_path, f"param_overwrite:={tmp_path / 'joints.json'}")["/robot_description"]
    assert [j[0] for j in revolute(urdf)] == ["shoulder", "elbow", "wrist"]

    # A model of one's own, or none.
    (tmp_path / "own.urdf").write_text('<robot name="own"><link name="base_link"/></robot>\n')
    assert dump_params(prefix, tmp_path, f"description:={tmp_path / 'own.urdf'}")["/robot_description"] == \
        '<robot name="own"><link name="base_link"/></robot>\n'
    assert "/robot_description" not in dump_params(prefix, tmp_path, "model:=false")


@pytest.mark.parametrize("args, frame, description", [
    ("", "base_link", "robot_description"),
    ("prefix:=/left", "left_base_link", "/left/robot_description"),
], ids=["default", "left"])
def test_view_arm_launch_opens_rviz_on_the_arms_model_and_frame(prefix, tmp_path, args, frame, description):
    # roslaunch --args prints the command line it would run for the node.
    status, out, err = sourced(prefix, tmp_path, f"roslaunch --args qornode_arm_rviz qornode_arm view_arm.launch {args}")
    assert status == 0, err
    words = out.split()
    config = str(prefix / "share" / "qornode_arm" / "rviz" / "view_arm.rviz")
    assert words[words.index("-d") + 1] == config
    assert words[words.index("-f") + 1] == frame
    assert f"robot_description:={description}" in words
