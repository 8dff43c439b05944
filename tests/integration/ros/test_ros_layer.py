"""The ROS interface layer (parameters, subscriber channel, publisher stamp) against a
real master: runs the GoogleTest binary ros_layer_test with the master's address."""
import os
import subprocess

import harness

LAYER_BIN = os.path.join(harness.BUILD_DIR, "bin", "ros_layer_test")


def test_ros_layer_against_a_real_master(roscore, tmp_path):
    roscore.set_params("qor_layer_test", {
        # The record that init reads.
        "ws_url": "127.0.0.1:9", "arm_series": "10", "ros_rate": "-15", "auto_celebrate": False,
        "simulate_mode": "true",
        # Single reads.
        "plus": "+15", "abc": "abc", "capital_true": "True", "one": 1, "text_true": "true"})
    env = roscore.env(TMPDIR=str(tmp_path))
    done = subprocess.run([LAYER_BIN], env=env, capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "[  PASSED  ] 4 tests." in done.stdout, done.stdout
