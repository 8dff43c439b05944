"""The test helpers end every process they start, by pid: the ROS master and rosout that
roslaunch puts in sessions of their own, the node and the simulator, also when a test
fails or its run is ended by a signal."""
import json
import os
import signal
import sys
import textwrap
import time

import harness

def ros_family(core):
    """Identities of roslaunch, rosmaster and rosout of a running Roscore."""
    import xmlrpc.client
    master = xmlrpc.client.ServerProxy(core.uri)
    _, _, rosout_uri = master.lookupNode("/probe", "/rosout")
    pids = {"roslaunch": core.proc.p.pid,
            "rosmaster": master.getPid("/probe")[2],
            "rosout": xmlrpc.client.ServerProxy(rosout_uri).getPid("/probe")[2]}
    return {name: harness.identity(pid) for name, pid in pids.items()}


def assert_gone(idents, timeout=10.0):
    """Every process of `idents` ({name: (pid, start time)}) has ended."""
    deadline = time.monotonic() + timeout
    while True:
        alive = {name: i for name, i in idents.items() if i and harness._alive(tuple(i))}
        if not alive or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    assert not alive, f"still running: {alive}"


def reaped(ident):
    """The process has ended and left no zombie (its pid is free or another process's)."""
    now = harness.identity(ident[0])
    return now is None or now[1] != ident[1]


def test_master_and_rosout_end_with_the_core():
    core = harness.Roscore()
    try:
        idents = ros_family(core)
        # roslaunch started both in sessions of their own.
        assert os.getsid(idents["rosmaster"][0]) == idents["rosmaster"][0]
        assert os.getsid(idents["rosout"][0]) == idents["rosout"][0]
    finally:
        core.stop()
    assert_gone(idents, timeout=0)
    assert all(reaped(i) for i in idents.values()), idents


def test_master_and_rosout_end_even_when_roslaunch_died_first():
    core = harness.Roscore()
    try:
        idents = ros_family(core)
        os.kill(core.proc.p.pid, signal.SIGKILL)
        core.proc.p.wait(10)
        time.sleep(0.5)
        assert harness._alive(idents["rosmaster"]) and harness._alive(idents["rosout"])
    finally:
        core.stop()
    assert_gone(idents, timeout=0)
    assert all(reaped(i) for i in idents.values()), idents


INNER = textwrap.dedent('''
    import json, os, time
    import xmlrpc.client
    import harness
    from simdev import Sim, start_node

    def test_inner(core, tmp_path, procs):
        sim = Sim(["--initialized"], tmp_path, procs)
        node = start_node(core, tmp_path, procs, sim.ws_url)
        node.wait_for(r"Arm controller Initialization finished", timeout=60)
        # Started and never listed: the test's owner ends it all the same.
        unlisted = harness.Proc(["sleep", "600"])
        master = xmlrpc.client.ServerProxy(core.uri)
        _, _, rosout_uri = master.lookupNode("/probe", "/rosout")
        pids = {"roslaunch": core.proc.p.pid, "rosmaster": master.getPid("/probe")[2],
                "rosout": xmlrpc.client.ServerProxy(rosout_uri).getPid("/probe")[2],
                "qorsim_arm": sim.proc.p.pid, "qornode_arm": node.p.pid, "unlisted": unlisted.p.pid}
        with open(os.environ["QOR_INNER_PIDS"], "w") as f:
            json.dump({n: harness.identity(p) for n, p in pids.items()}, f)
        if os.environ["QOR_INNER_END"] == "fail":
            assert False, "a failing test"
        time.sleep(600)  # until the signal comes
''')


def run_inner(tmp_path, how):
    """Runs one test in a pytest of its own that starts a master, the simulator and the
    node, then fails (`how` = "fail") or is sent SIGTERM; returns the identities of the
    processes it started and its exit status."""
    test = tmp_path / "test_inner.py"
    test.write_text(INNER)
    pids = tmp_path / "pids.json"
    env = dict(os.environ, QOR_INNER_PIDS=str(pids), QOR_INNER_END=how)
    # A harness process: should this test fail half-way, the inner run is ended by pid with
    # everything it started.
    inner = harness.Proc([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                          "-p", "conftest", "--rootdir", str(tmp_path), str(test)], env=env, cwd=str(tmp_path))
    if how == "signal":
        deadline = time.monotonic() + 120
        while not (pids.exists() and pids.stat().st_size > 0):
            assert inner.p.poll() is None and time.monotonic() < deadline, inner.all_text()
            time.sleep(0.1)
        time.sleep(0.2)
        inner.signal(signal.SIGTERM)
    status = inner.wait_exit(120)
    out = inner.all_text().encode()
    assert pids.exists(), out.decode()
    with open(pids) as f:
        return {n: tuple(i) for n, i in json.load(f).items()}, status, out.decode()


def test_a_failing_test_ends_what_it_started(tmp_path):
    idents, status, out = run_inner(tmp_path, "fail")
    assert status == 1, out
    assert "a failing test" in out
    assert_gone(idents)


def test_a_run_ended_by_sigterm_ends_what_it_started(tmp_path):
    idents, status, out = run_inner(tmp_path, "signal")
    assert status == -signal.SIGTERM, out
    assert_gone(idents)


def test_one_process_that_cannot_be_ended_does_not_keep_the_others_running(monkeypatch):
    with harness.owned() as procs:
        first, second = harness.Proc(["sleep", "600"]), harness.Proc(["sleep", "600"])
        idents = {"first": first.ident, "second": second.ident}
        assert procs == [first, second]
        real_stop = harness.Proc.stop

        def failing_stop(self, timeout=10.0):
            real_stop(self, timeout)
            if self is first:
                raise RuntimeError("cannot end it")
        monkeypatch.setattr(harness.Proc, "stop", failing_stop)
        try:
            harness.stop_each([first, second])
            raise AssertionError("stop_each hid a failure")
        except RuntimeError as e:
            assert "cannot end it" in str(e)
        assert_gone(idents, timeout=0)
        monkeypatch.undo()


def test_a_helper_that_fails_while_waiting_leaves_nothing_behind(tmp_path):
    # qorsim_arm refuses the argument and exits before it listens: the wait fails inside
    # start_sim, which has already handed the process to the test's owner and ended it.
    with harness.owned() as procs:
        try:
            harness.start_sim(["--no-such-option"])
            raise AssertionError("start_sim returned without a listening simulator")
        except AssertionError as e:
            assert "qorsim_arm listening" in str(e)
        assert len(procs) == 1 and procs[0].p.returncode is not None


def test_a_master_already_on_the_port_is_not_taken_for_ours():
    other = harness.Roscore()
    try:
        try:
            harness.Roscore(other.port)
            raise AssertionError("a Roscore came up on a port whose master belongs to another")
        except RuntimeError as e:
            assert "roscore did not come up" in str(e)
        # The other master is untouched.
        assert other._master_is_ours()
    finally:
        other.stop()
