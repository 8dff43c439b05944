"""control_msgs as ROS tools and Python users meet it, from the build's devel space
and from an installed prefix: rosmsg shows the action's types with the published
MD5 sums, Python imports them, the C++ headers are installed. Where an installed
control_msgs package provides the types, they are checked the same way."""
import os
import subprocess

import pytest

import harness
from test_package import ok, prefix, sourced, user_env  # noqa: F401 (prefix is a fixture)

PUBLISHED_MD5 = {
    "FollowJointTrajectoryAction": "bc4f9b743838566551c0390c65f1a248",
    "FollowJointTrajectoryActionGoal": "cff5c1d533bf2f82dd0138d57f4304bb",
    "FollowJointTrajectoryActionResult": "c4fb3b000dc9da4fd99699380efcc5d9",
    "FollowJointTrajectoryActionFeedback": "d8920dc4eae9fc107e00999cce4be641",
    "FollowJointTrajectoryGoal": "69636787b6ecbde4d61d711979bc7ecb",
    "FollowJointTrajectoryResult": "493383b18409bfb604b4e26c676401d2",
    "FollowJointTrajectoryFeedback": "10817c60c2486ef6b33e97dcd87f4474",
    "JointTolerance": "f544fe9c16cf04547e135dd6063ff5be",
}

GOAL_FIELDS = [
    "trajectory_msgs/JointTrajectory trajectory",
    "control_msgs/JointTolerance[] path_tolerance",
    "control_msgs/JointTolerance[] goal_tolerance",
    "duration goal_time_tolerance",
]

DEVEL = os.path.join(harness.BUILD_DIR, "devel")
GENERATED = os.path.isdir(os.path.join(DEVEL, "share", "control_msgs"))


@pytest.fixture(scope="module", params=["devel", "installed"])
def setup_script(request, tmp_path_factory):
    """The setup.bash a user sources: the build's devel space, or an installed prefix."""
    if request.param == "devel":
        return os.path.join(DEVEL, "setup.bash")
    return str(request.getfixturevalue("prefix") / "setup.bash")


def run(setup, command, tmp):
    script = f"source {setup} && {command}"
    return subprocess.run(["bash", "-c", script], env=user_env(tmp), stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=60)


def test_rosmsg_md5_of_every_type_is_the_published_one(setup_script, tmp_path):
    types = " ".join(f"control_msgs/{name}" for name in PUBLISHED_MD5)
    out = ok(run(setup_script, f"for t in {types}; do rosmsg md5 $t; done", tmp_path))
    assert dict(zip(PUBLISHED_MD5, out.split())) == PUBLISHED_MD5


def test_rosmsg_shows_the_goal_field_for_field(setup_script, tmp_path):
    out = ok(run(setup_script, "rosmsg show -r control_msgs/FollowJointTrajectoryGoal", tmp_path))
    fields = [line.split("#")[0].strip() for line in out.splitlines()]
    fields = [f for f in fields if f]
    assert fields == [f.replace("control_msgs/", "") for f in GOAL_FIELDS]
    out = ok(run(setup_script, "rosmsg show control_msgs/FollowJointTrajectoryGoal", tmp_path))
    top = [line for line in out.splitlines() if line and not line.startswith(" ")]
    assert top == GOAL_FIELDS


def test_python_users_import_the_action_types(setup_script, tmp_path):
    code = ("import control_msgs.msg as m, actionlib_msgs.msg; "
            "print(m.FollowJointTrajectoryAction._md5sum, m.FollowJointTrajectoryActionGoal._md5sum, "
            "m.FollowJointTrajectoryResult.PATH_TOLERANCE_VIOLATED, m.JointTolerance._type)")
    out = ok(run(setup_script, f"/usr/bin/python3 -c '{code}'", tmp_path)).split()
    assert out == [PUBLISHED_MD5["FollowJointTrajectoryAction"], PUBLISHED_MD5["FollowJointTrajectoryActionGoal"],
                   "-4", "control_msgs/JointTolerance"]


@pytest.mark.skipif(not GENERATED, reason="control_msgs comes from an installed package")
def test_the_install_carries_the_generated_package(prefix, tmp_path):  # noqa: F811
    share = prefix / "share" / "control_msgs"
    assert (share / "package.xml").is_file()
    assert (share / "action" / "FollowJointTrajectory.action").is_file()
    assert sorted(p.name for p in (share / "msg").iterdir()) == sorted(f"{n}.msg" for n in PUBLISHED_MD5)
    for name in PUBLISHED_MD5:
        assert (prefix / "include" / "control_msgs" / f"{name}.h").is_file()
    found = ok(sourced(prefix, "rospack find control_msgs", tmp_path)).strip()
    assert found == str(share)
