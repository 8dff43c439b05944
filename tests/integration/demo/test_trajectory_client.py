"""The example trajectory client without a server: it starts and explains itself
with Debian's python3 in a bare environment, refuses bad arguments, and the
trajectory it would send is valid for the action (times strictly increasing, out
and back to the start, at rest at the end)."""
import importlib.util
import math
import os
import subprocess

import harness

SCRIPT = os.path.join(harness.SOURCE_DIR, "examples", "trajectory_client.py")


def load():
    location = importlib.util.spec_from_file_location("trajectory_client", SCRIPT)
    module = importlib.util.module_from_spec(location)
    location.loader.exec_module(module)
    return module


def bare_run(*args):
    # No ROS paths at all: --help must not need control_msgs or a master.
    env = {"PATH": "/usr/bin:/bin", "HOME": os.environ.get("HOME", "/tmp")}
    return subprocess.run(["/usr/bin/python3", SCRIPT, *args], env=env, capture_output=True, text=True,
                          timeout=60)


def test_help_runs_without_any_ros_environment():
    done = bare_run("--help")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("usage: trajectory_client.py")
    assert "--joints" in done.stdout and "--shuffle" in done.stdout


def test_bad_arguments_are_refused_before_anything_starts():
    for args in (["--points", "0"], ["--duration", "0"], ["--amplitude", "wide"]):
        done = bare_run(*args)
        assert done.returncode == 2, (args, done.stdout, done.stderr)


def test_the_planned_trajectory_goes_out_and_back_to_rest():
    client = load()
    start = [0.1, -0.2, 0.3, 0.0, 0.5, -0.6]
    points = client.plan(start, 0.2, 6.0, 6)
    times = [t for _, _, t in points]
    assert times[0] > 0.0 and all(a < b for a, b in zip(times, times[1:]))
    assert times[-1] == 6.0
    for positions, velocities, _ in points:
        assert len(positions) == len(velocities) == len(start)
    last_positions, last_velocities, _ = points[-1]
    assert all(math.isclose(p, s, abs_tol=1e-12) for p, s in zip(last_positions, start))
    assert last_velocities == [0.0] * len(start)
    # Halfway the excursion is largest: a_i, shrinking and alternating in sign.
    middle, middle_velocities, t = points[2]
    assert t == 3.0
    expected = [0.2, -0.18, 0.16, -0.14, 0.12, -0.1]
    assert all(math.isclose(p - s, a, abs_tol=1e-12) for p, s, a in zip(middle, start, expected))
    assert all(abs(v) < 1e-12 for v in middle_velocities)


def test_velocities_are_the_derivative_of_the_positions():
    client = load()
    start = [0.0, 0.0]
    fine = client.plan(start, 0.3, 4.0, 4000)
    for k in (500, 1234, 2999):
        (p0, _, t0), (_, v1, _), (p2, _, t2) = fine[k - 1], fine[k], fine[k + 1]
        for j in range(2):
            assert math.isclose(v1[j], (p2[j] - p0[j]) / (t2 - t0), rel_tol=1e-4, abs_tol=1e-9)


def test_reorder_keeps_each_value_with_its_joint():
    client = load()
    names, (pos,) = client.reorder(["a", "b", "c"], [[1.0, 2.0, 3.0]], [2, 1, 0])
    assert names == ["c", "b", "a"]
    assert pos == [3.0, 2.0, 1.0]


class Result:
    def __init__(self, error_code, error_string):
        self.error_code, self.error_string = error_code, error_string


TOOK_OVER = ("a joint command list arrived on /qortopic_arm/joints_cmd: the topic took over and the goal "
             "was aborted")


def test_each_outcome_is_reported_by_its_own_name_with_the_node_text_once():
    client = load()
    cases = [  # (goal state, error_code, error_string, status text, line)
        (3, 0, "", "", "SUCCEEDED"),
        (4, -4, TOOK_OVER, TOOK_OVER, f"ABORTED (error_code -4): {TOOK_OVER}"),
        (4, -5, "joint_1: position error 0.02 exceeds the goal tolerance", "",
         "ABORTED (error_code -5 GOAL_TOLERANCE_VIOLATED): joint_1: position error 0.02 exceeds the goal tolerance"),
        (5, -1, "no points", "no points", "REJECTED (error_code -1 INVALID_GOAL): no points"),
        (2, 0, "cancelled", "cancelled", "PREEMPTED: cancelled"),
        (4, -4, "emergency stop", "other text", "ABORTED (error_code -4): emergency stop (other text)"),
        (9, None, None, "", "LOST"),
    ]
    for state, code, text, status, line in cases:
        result = None if code is None else Result(code, text)
        assert client.outcome(state, result, status) == line


def test_without_a_master_it_gives_up_instead_of_retrying_for_ever(tmp_path):
    # rospy retries registering with an absent master for ever; the client's start has a
    # limit of 2 x --wait + 5 s.
    env = dict(os.environ, ROS_MASTER_URI=f"http://127.0.0.1:{harness.free_port()}", ROS_HOME=str(tmp_path),
               PYTHONPATH=os.path.join(harness.BUILD_DIR, "devel", "lib", "python3", "dist-packages"))
    status, out, err = harness.run(["/usr/bin/python3", "-u", SCRIPT, "--wait", "1"], timeout=60, env=env)
    assert status == 1, (out, err)
    assert "trajectory_client: not started within 7 s: no answer from the ROS master at http://127.0.0.1:" in err, err
