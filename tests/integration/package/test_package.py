"""The installed ROS packages as a user meets them: install the build into a fresh
prefix, source its setup.bash in a clean shell, and ask the ROS tools (rospack,
catkin_find, rosrun, roslaunch, rosmsg, Python) for the node, the simulator, the
launch files and the message types. No ROS master is needed for any of this."""
import os
import shlex
import subprocess

import pytest

import harness

LIST_MD5 = "1b7f0b90addf8296e2daf69064e6bee7"


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    """The build installed into a prefix of its own (checks the install rules too)."""
    root = harness.install_into(tmp_path_factory.mktemp("install"))
    assert (root / "setup.bash").is_file()
    return root


def user_env(tmp):
    """A shell environment with none of the build's own paths: only what setup.bash adds."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("ROS_PACKAGE_PATH", "PYTHONPATH", "CMAKE_PREFIX_PATH", "ROS_MASTER_URI",
                        "QOR_BUILD_DIR", "QOR_SOURCE_DIR")}
    env["ROS_HOME"] = str(tmp / "ros_home")  # rospack keeps its cache there
    env["TMPDIR"] = str(tmp)
    env["NO_COLOR"] = "1"
    env["PATH"] = "/usr/bin:/bin"  # Debian's python3, not another interpreter first on PATH
    return env


def sourced(prefix, command, tmp, timeout=60):
    """Runs `command` in bash after `source PREFIX/setup.bash`."""
    script = f"source {shlex.quote(str(prefix / 'setup.bash'))} && {command}"
    return subprocess.run(["bash", "-c", script], env=user_env(tmp), stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=timeout)


def ok(done):
    assert done.returncode == 0, f"exit {done.returncode}\n{done.stdout}\n{done.stderr}"
    return done.stdout


@pytest.mark.parametrize("package", ["qornode_arm", "qorpkg_arm_msgs"])
def test_rospack_and_catkin_find_locate_the_packages(prefix, tmp_path, package):
    assert ok(sourced(prefix, f"rospack find {package}", tmp_path)).strip() == str(prefix / "share" / package)
    found = ok(sourced(prefix, f"catkin_find --without-underlays --share {package}", tmp_path)).split()
    assert found == [str(prefix / "share" / package)]


@pytest.mark.parametrize("exe", ["qornode_arm", "qorsim_arm", "arm_urdf", "example_commander.py", "arm_monitor.py"])
def test_rosrun_resolves_each_executable_to_one_installed_file(prefix, tmp_path, exe):
    path = prefix / "lib" / "qornode_arm" / exe
    # --prefix echo prints the command rosrun would run instead of running it.
    out = ok(sourced(prefix, f"rosrun --prefix echo qornode_arm {exe} __name:=probe", tmp_path))
    assert out.split() == [str(path), "__name:=probe"]
    assert os.access(path, os.X_OK)


def test_rosrun_starts_the_installed_node(prefix, tmp_path):
    # Without a node name the node stops at once through its crash reporter: proof that
    # rosrun ran the installed binary (shared libraries resolved) without any master.
    done = sourced(prefix, "rosrun qornode_arm qornode_arm", tmp_path)
    text = harness.strip_ansi(done.stdout + done.stderr)
    assert done.returncode == 1, text
    assert "ROS initialization started." in text
    assert "No node name found" in text
    assert len(harness.reports(tmp_path)) == 1


def test_rosrun_starts_the_installed_simulator(prefix, tmp_path):
    out = ok(sourced(prefix, "rosrun qornode_arm qorsim_arm --help", tmp_path))
    assert out.startswith("Usage: qorsim_arm")


def test_roslaunch_files_resolves_the_launch_files(prefix, tmp_path):
    launch = prefix / "share" / "qornode_arm" / "launch"
    out = ok(sourced(prefix, "roslaunch --files qornode_arm arm.launch ws_url:=127.0.0.1:9 arm_series:=9",
                     tmp_path))
    # arm.launch includes the robot model's launch file.
    model = str(launch / "arm_model.launch")
    assert sorted(out.split()) == sorted([str(launch / "arm.launch"), model])
    # demo.launch includes arm.launch and names the pose file through $(find qornode_arm).
    out = ok(sourced(prefix, "roslaunch --files qornode_arm demo.launch", tmp_path))
    assert sorted(out.split()) == sorted([str(launch / "arm.launch"), str(launch / "demo.launch"), model])
    out = ok(sourced(prefix, "roslaunch --files qornode_arm demo.launch rviz:=true", tmp_path))
    assert sorted(out.split()) == sorted([str(launch / "arm.launch"), str(launch / "demo.launch"), model,
                                          str(launch / "view_arm.launch")])
    out = ok(sourced(prefix, "roslaunch --files qornode_arm dual_arm_demo.launch", tmp_path))
    assert sorted(out.split()) == sorted([str(launch / "arm.launch"), str(launch / "dual_arm_demo.launch"), model])
    assert (launch / "demo_pose.json").is_file()


def test_roslaunch_dump_params_sets_every_parameter_under_the_node_name(prefix, tmp_path):
    out = ok(sourced(prefix, "roslaunch --dump-params qornode_arm arm.launch "
                             "ws_url:=192.0.2.1:8080 arm_series:=12 init_pose_path:=/tmp/pose.json",
                     tmp_path))
    import yaml
    params = yaml.safe_load(out)
    assert params["/qornode_arm/ws_url"] == "192.0.2.1:8080"
    assert params["/qornode_arm/arm_series"] == 12
    assert params["/qornode_arm/ros_rate"] == 100
    assert params["/qornode_arm/auto_celebrate"] is False
    assert params["/qornode_arm/simulate_mode"] is False
    assert params["/qornode_arm/init_pose_path"] == "/tmp/pose.json"
    assert "/qornode_arm/param_overwrite" not in params  # empty argument: left unset


@pytest.mark.parametrize("args, node, remaps", [
    ("", "/qornode_arm", []),
    ("node_name:=arm_left prefix:=/left", "/arm_left", [
        ("/qortopic_arm/joints_cmd", "/left/qortopic_arm/joints_cmd"),
        ("/qortopic_arm/joint_states", "/left/qortopic_arm/joint_states"),
        ("/qortopic_arm/json_feedback", "/left/qortopic_arm/json_feedback"),
        ("/qortopic_arm/follow_joint_trajectory", "/left/qortopic_arm/follow_joint_trajectory"),
        ("/diagnostics", "/left/diagnostics"),
        ("/joint_states", "/left/joint_states")]),
], ids=["default", "left"])
def test_arm_launch_moves_the_names_under_a_prefix(prefix, tmp_path, args, node, remaps):
    import yaml
    out = ok(sourced(prefix, f"roslaunch --dump-params qornode_arm arm.launch ws_url:=192.0.2.1:8080 {args}",
                     tmp_path))
    assert yaml.safe_load(out)[f"{node}/arm_series"] == 9
    # roslaunch gives the remappings to the node as from:=to arguments.
    out = ok(sourced(prefix, f"roslaunch --args {node[1:]} qornode_arm arm.launch ws_url:=192.0.2.1:8080 {args}",
                     tmp_path))
    words = out.split()
    assert f"__name:={node[1:]}" in words
    assert [w for w in words if ":=" in w and not w.startswith("__")] == [f"{a}:={b}" for a, b in remaps]


@pytest.mark.parametrize("args, clients", [("", []), ("trajectory:=true", ["/qor_trajectory_client"])],
                         ids=["default", "trajectory"])
def test_demo_launch_runs_the_trajectory_client_on_request(prefix, tmp_path, args, clients):
    out = ok(sourced(prefix, f"roslaunch --nodes qornode_arm demo.launch {args}", tmp_path))
    assert [n for n in out.split() if "trajectory" in n] == clients
    if clients:
        out = ok(sourced(prefix, f"roslaunch --args qor_trajectory_client qornode_arm demo.launch {args}",
                         tmp_path))
        words = out.split()  # the environment roslaunch sets, then the command line
        assert any(w.endswith("/lib/qornode_arm/trajectory_client.py") for w in words), words
        assert "--shuffle" in words and "__name:=qor_trajectory_client" in words


def test_rosmsg_shows_the_command_messages(prefix, tmp_path):
    out = ok(sourced(prefix, "rosmsg show qorpkg_arm_msgs/QormsgArmJointParamList", tmp_path))
    assert [line.strip() for line in out.strip().splitlines()] == [
        "qorpkg_arm_msgs/QormsgArmJointParam[] joints", "string mode", "float64 position",
        "float64 velocity", "float64 effort", "string extra_param"]
    assert ok(sourced(prefix, "rosmsg md5 qorpkg_arm_msgs/QormsgArmJointParamList", tmp_path)).strip() == LIST_MD5


def test_python_and_cpp_users_find_the_message_types(prefix, tmp_path):
    out = ok(sourced(prefix, "python3 -c 'import qorpkg_arm_msgs.msg as m, sys; "
                             "print(m.__file__); print(m.QormsgArmJointParamList._md5sum)'", tmp_path))
    module_file, md5 = out.split()
    assert module_file.startswith(str(prefix / "lib" / "python3" / "dist-packages" / "qorpkg_arm_msgs"))
    assert md5 == LIST_MD5
    for header in ("QormsgArmJointParam.h", "QormsgArmJointParamList.h"):
        assert (prefix / "include" / "qorpkg_arm_msgs" / header).is_file()


def test_the_installed_commander_runs_with_an_interpreter_that_has_rospy(prefix, tmp_path):
    # rosrun and roslaunch execute the script through its first line; the interpreter
    # named there must see Debian's ROS Python modules, whatever python3 is first on PATH.
    script = prefix / "lib" / "qornode_arm" / "example_commander.py"
    interpreter = script.read_text().splitlines()[0]
    assert interpreter.startswith("#!")
    args = interpreter[2:].split()
    env = dict(user_env(tmp_path), PATH=f"{tmp_path}/decoy:/usr/bin:/bin")
    # A python3 without ROS first on PATH, as on machines with another Python installed.
    (tmp_path / "decoy").mkdir()
    decoy = tmp_path / "decoy" / "python3"
    decoy.write_text("#!/bin/sh\necho decoy python3 >&2\nexit 3\n")
    decoy.chmod(0o755)
    done = subprocess.run(args + ["-c", "import rospy, qorpkg_arm_msgs.msg"],
                          env=dict(env, PYTHONPATH=str(prefix / "lib" / "python3" / "dist-packages")),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, (interpreter, done.stderr)
