"""scripts/run-demo.sh as the demo tests run it: without a terminal, with the build
under test, its logs in a test's own directory."""
import os
import time

import harness

SCRIPT = os.path.join(harness.SOURCE_DIR, "scripts", "run-demo.sh")


def run_demo(tmp_path, *args, **extra_env):
    env = {k: v for k, v in os.environ.items()
           if k not in ("ROS_MASTER_URI", "ROS_HOSTNAME", "ROS_IP", "ARM_SERIES", "INIT_POSE")}
    env.update({"QOR_BUILD_DIR": harness.BUILD_DIR, "ROS_HOME": str(tmp_path), "TMPDIR": str(tmp_path)})
    env.update(extra_env)
    return harness.Proc(["bash", SCRIPT, "--no-setup"] + list(args), env=env)


def group_left(proc, timeout=30.0):
    """The processes of the demo's process group (roscore, simulator, node, monitor and
    commander all run in it) still running after `timeout` s, as "pid name command line";
    empty once none is. An exited process that its parent has not reaped yet (a zombie)
    is not running: a child of a process that ended before it is reaped by init, which
    here may take a while."""
    deadline = time.monotonic() + timeout
    while True:
        left = []
        for entry in filter(str.isdigit, os.listdir("/proc")):
            st = harness.proc_stat(int(entry))
            if st is None or st[2] != proc.p.pid or st[0] in ("Z", "X"):
                continue
            try:
                with open(f"/proc/{entry}/comm") as f:
                    name = f.read().strip()
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    args = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
            except OSError:
                continue
            left.append(f"{entry} {name} {args}")
        if not left or time.monotonic() >= deadline:
            return left
        time.sleep(0.2)


def run_demo_in_background(tmp_path, *args):
    """The demo as a script starts it: a background job (`&`) of a non-interactive shell,
    which starts it with SIGINT ignored, in a session of its own (setsid), as in
    `setsid bash -c 'exec scripts/run-demo.sh --no-setup' &`. Returns the shell (whose
    exit status is the demo's: it waits for it) and the demo's pid, which is also its
    process group's id."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("ROS_MASTER_URI", "ROS_HOSTNAME", "ROS_IP", "ARM_SERIES", "INIT_POSE")}
    env.update({"QOR_BUILD_DIR": harness.BUILD_DIR, "ROS_HOME": str(tmp_path), "TMPDIR": str(tmp_path)})
    shell = harness.Proc(["bash", "-c", 'setsid "$@" & echo "demo pid $!"; wait $!', "shell",
                          "bash", SCRIPT, "--no-setup"] + list(args), env=env)
    try:
        pid = int(shell.wait_for(r"^demo pid (\d+)$", "out", timeout=30).group(1))
        # Once setsid has run: the demo leads a session and a process group of its own.
        deadline = time.monotonic() + 10
        while (st := harness.proc_stat(pid)) is not None and st[2] != pid and time.monotonic() < deadline:
            time.sleep(0.005)
    except BaseException:
        shell.stop()
        raise
    return shell, pid


def ignored_signals(pid):
    """The set of signal numbers that process `pid` ignores (from /proc)."""
    with open(f"/proc/{pid}/status") as f:
        mask = int(next(l for l in f if l.startswith("SigIgn:")).split()[1], 16)
    return {n for n in range(1, 65) if mask >> (n - 1) & 1}
