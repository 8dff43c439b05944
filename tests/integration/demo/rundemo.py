"""scripts/run-demo.sh as the demo tests run it: without a terminal, with the build
under test, its logs in a test's own directory."""
import os
import time

import harness

SCRIPT = os.path.join(harness.SOURCE_DIR, "scripts", "run-demo.sh")


def run_demo(tmp_path, *args):
    env = {k: v for k, v in os.environ.items()
           if k not in ("ROS_MASTER_URI", "ROS_HOSTNAME", "ROS_IP", "ARM_SERIES", "INIT_POSE")}
    env.update({"QOR_BUILD_DIR": harness.BUILD_DIR, "ROS_HOME": str(tmp_path), "TMPDIR": str(tmp_path)})
    return harness.Proc(["bash", SCRIPT, "--no-setup"] + list(args), env=env)


def group_gone(proc, timeout=30.0):
    """Whether no process of the demo's process group is left (roscore, simulator, node,
    monitor and commander all run in it)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            os.killpg(proc.p.pid, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.2)
    return False
