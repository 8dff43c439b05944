"""Process harness for integration tests: a real roscore on a free port, the real
binaries as processes, output captured line by line so tests can wait for lines.

Every process started here is ended by pid, with everything it started: roslaunch puts
rosmaster and rosout in sessions of their own, out of reach of a signal to roscore's
process group. The process using this module becomes the reaper of its orphaned
descendants, so that they stay in its process tree (and a test runner that ends that
tree on a timeout ends them too) and leave no zombie behind once they are ended."""
import atexit
import ctypes
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time

BUILD_DIR = os.environ.get(
    "QOR_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SOURCE_DIR = os.environ.get(
    "QOR_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
NODE_BIN = os.path.join(BUILD_DIR, "bin", "qornode_arm")
SIM_BIN = os.path.join(BUILD_DIR, "bin", "qorsim_arm")

ANSI = re.compile(r"\x1b\[[0-9;]*m")


def strip_ansi(text):
    return ANSI.sub("", text)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------- processes by pid

PR_SET_CHILD_SUBREAPER = 36


def _become_subreaper():
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    except (OSError, AttributeError):
        pass


_become_subreaper()


def proc_stat(pid):
    """(state, ppid, pgrp, session, start time) of a process from /proc, or None."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            data = f.read()
    except OSError:
        return None
    fields = data[data.rindex(b")") + 2:].split()
    return (fields[0].decode(), int(fields[1]), int(fields[2]), int(fields[3]), int(fields[19]))


def identity(pid):
    """(pid, start time): a process, told apart from a later one that reuses its pid."""
    st = proc_stat(pid)
    return (pid, st[4]) if st else None


def _alive(ident):
    st = proc_stat(ident[0])
    return st is not None and st[4] == ident[1] and st[0] not in ("Z", "X")


def family(pid):
    """Identities of every living process that `pid` started: its descendants, and the
    members of its process group and session (whatever became of their parents). `pid`
    must not have been reaped yet, or the number may belong to another process."""
    table = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            st = proc_stat(int(entry))
            if st:
                table[int(entry)] = st
    children = {}
    for p, st in table.items():
        children.setdefault(st[1], []).append(p)
    found = {p for p, st in table.items() if (st[2] == pid or st[3] == pid) and p != pid}
    todo = [pid] + list(found)
    while todo:
        for c in children.get(todo.pop(), []):
            if c not in found and c != pid:
                found.add(c)
                todo.append(c)
    return {(p, table[p][4]) for p in found if table[p][0] not in ("Z", "X")}


def end_processes(idents, timeout=10.0):
    """Kills every process of `idents` (skipping pids that now belong to another process)
    and waits until each has gone, reaping those that have become children of this
    process. Returns the identities still alive after `timeout`."""
    idents = [i for i in idents if i]
    for ident in idents:
        if _alive(ident):
            try:
                os.kill(ident[0], signal.SIGKILL)
            except ProcessLookupError:
                pass
    deadline = time.monotonic() + timeout
    left = list(idents)
    while left:
        still = []
        for ident in left:
            try:
                pid, _ = os.waitpid(ident[0], os.WNOHANG)
                if pid == ident[0]:
                    continue
            except ChildProcessError:
                pass
            st = proc_stat(ident[0])
            # Gone, or dead and waiting for a parent other than this process to reap it.
            if st is None or st[4] != ident[1] or (st[0] in ("Z", "X") and st[1] != os.getpid()):
                continue
            still.append(ident)
        left = still
        if not left or time.monotonic() > deadline:
            break
        time.sleep(0.01)
    return left


_running = set()  # every Proc not yet stopped
_running_lock = threading.RLock()
_owners = []  # lists of the open `owned()` blocks, innermost last


def stop_each(procs, timeout=10.0):
    """Stops every process of `procs`, each with a bounded wait, also when stopping one of
    them fails; raises one error naming every failure afterwards."""
    errors = []
    for p in list(procs):
        try:
            p.stop(timeout)
        except Exception as e:  # the others are still ended
            errors.append(f"{getattr(p, 'args', [p])[0]}: {e}")
    if errors:
        raise RuntimeError("could not end every process:\n" + "\n".join(errors))


def stop_all():
    """Stops every process started through this module that is still running."""
    with _running_lock:
        procs = list(_running)
    try:
        stop_each(procs)
    except RuntimeError as e:
        print(f"harness: {e}", flush=True)


atexit.register(stop_all)


class owned:
    """Owns every Proc started while the block is open (in this thread or another): the
    Proc is taken over the moment it starts, before any wait on it that could fail, and
    all of them are ended when the block closes, whatever became of the others.

        with harness.owned():
            ...  # any process started here is ended on the way out"""

    def __enter__(self):
        self.procs = []
        with _running_lock:
            _owners.append(self.procs)
        return self.procs

    def __exit__(self, *exc):
        with _running_lock:
            _owners.remove(self.procs)
        stop_each(self.procs)
        return False


class Proc:
    """A child process whose stdout and stderr are collected by reader threads."""

    def __init__(self, args, env=None, stdin=subprocess.DEVNULL, cwd=None, preexec_fn=None):
        self.args = [str(a) for a in args]
        self.lines = {"out": [], "err": []}
        self.cond = threading.Condition()
        self.p = subprocess.Popen(self.args, env=env, stdin=stdin, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, cwd=cwd, start_new_session=True,
                                  preexec_fn=preexec_fn)
        with _running_lock:
            _running.add(self)
            if _owners:
                _owners[-1].append(self)
        self.ident = identity(self.p.pid)
        self.known = set()  # identities of processes it started, noted while they were alive
        self.threads = [threading.Thread(target=self._read, args=(self.p.stdout, "out"), daemon=True),
                        threading.Thread(target=self._read, args=(self.p.stderr, "err"), daemon=True)]
        for t in self.threads:
            t.start()

    def _read(self, stream, name):
        for raw in iter(stream.readline, b""):
            with self.cond:
                self.lines[name].append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def text(self, which="out", plain=True):
        with self.cond:
            t = "\n".join(self.lines[which])
        return strip_ansi(t) if plain else t

    def all_text(self, plain=True):
        return self.text("out", plain) + "\n" + self.text("err", plain)

    def wait_for(self, pattern, which="any", timeout=20.0, plain=True):
        """Waits until a line matches the regex `pattern`; returns the match or raises."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        streams = ["out", "err"] if which == "any" else [which]
        with self.cond:
            while True:
                for s in streams:
                    for line in self.lines[s]:
                        m = rx.search(strip_ansi(line) if plain else line)
                        if m:
                            return m
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                if self.p.poll() is not None and all(not t.is_alive() for t in self.threads):
                    break
                self.cond.wait(min(left, 0.2))
        raise AssertionError(
            f"no line matching {pattern!r} within {timeout}s (exit={self.p.poll()})\n"
            f"--- stdout ---\n{self.text('out')}\n--- stderr ---\n{self.text('err')}")

    def count(self, pattern, which="any"):
        rx = re.compile(pattern)
        streams = ["out", "err"] if which == "any" else [which]
        with self.cond:
            return sum(1 for s in streams for l in self.lines[s] if rx.search(strip_ansi(l)))

    def wait_exit(self, timeout=20.0):
        try:
            rc = self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"process did not exit within {timeout}s\n{self.all_text()}")
        for t in self.threads:
            t.join(5)
        return rc

    def send(self, text):
        self.p.stdin.write(text.encode())
        self.p.stdin.flush()

    def signal(self, sig):
        if self.p.poll() is None:
            os.kill(self.p.pid, sig)

    def stop(self, timeout=10.0):
        """Ends the process and every process it started, by pid; waits (at most `timeout`
        seconds for each step) until all are gone. Stopping twice is harmless."""
        started = set(self.known)
        problems = []
        if self.p.returncode is None:
            # Not reaped yet, so its pid (also as a group or session id) is still its own.
            started |= family(self.p.pid)
            # The process first, so that it starts (or restarts) nothing more.
            try:
                self.p.kill()
            except ProcessLookupError:
                pass
        try:
            self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            problems.append(f"pid {self.p.pid} did not end within {timeout}s of SIGKILL")
        left = end_processes(started, timeout)
        if self.p.returncode is not None:
            with _running_lock:
                _running.discard(self)
        for t in self.threads:
            t.join(timeout / 2)
        if left:
            problems.append(f"processes it started still alive: {sorted(left)}")
        if problems:
            raise RuntimeError(f"{self.args[0]}: " + "; ".join(problems))


def run(args, timeout, env=None, cwd=None, interrupt=signal.SIGINT):
    """Runs a program to its end as a Proc and returns (exit status, stdout, stderr). On
    the time-out the program is sent `interrupt` first, so that its own clean-up runs
    (a Python program's `finally` blocks), then it is ended with everything it started,
    and the time-out is raised as an AssertionError."""
    p = Proc(args, env=env, cwd=cwd)
    try:
        try:
            rc = p.wait_exit(timeout)
        except AssertionError:
            p.signal(interrupt)
            try:
                p.wait_exit(30)
            except AssertionError:
                pass
            raise AssertionError(f"{p.args[0]} did not finish within {timeout}s\n{p.all_text()}")
        return rc, p.text("out", plain=False), p.text("err", plain=False)
    finally:
        p.stop()


class Roscore:
    """A real ROS master (with rosout) on a free port, private ROS_HOME."""

    def __init__(self, port=None):
        self.port = port or free_port()
        self.home = tempfile.mkdtemp(prefix="qor-roshome-")
        self.uri = f"http://127.0.0.1:{self.port}"
        env = self.env()
        self.proc = Proc(["roscore", "-p", str(self.port)], env=env)
        try:
            self._wait_ready()
        except BaseException:
            self.proc.stop()
            raise

    def _wait_ready(self):
        deadline = time.monotonic() + 30
        while True:
            # The master that answers must be this roscore's own: on a port that another
            # test's master took first, that one answers while ours fails to start.
            try:
                if self._master_is_ours():
                    break
            except OSError:
                pass
            if time.monotonic() > deadline or self.proc.p.poll() is not None:
                raise RuntimeError("roscore did not come up:\n" + self.proc.all_text())
            time.sleep(0.2)
        # Wait for rosout so node log publications have a subscriber.
        while not self._rosout_listens():
            if time.monotonic() > deadline or self.proc.p.poll() is not None:
                raise RuntimeError("rosout did not come up:\n" + self.proc.all_text())
            time.sleep(0.1)
        # rosmaster and rosout, noted now: should roslaunch end first, they would no longer
        # be its descendants.
        self.proc.known = family(self.proc.p.pid)

    def _master_is_ours(self):
        import xmlrpc.client
        code, _, pid = xmlrpc.client.ServerProxy(self.uri).getPid("/probe")
        return code == 1 and any(p == pid for p, _ in family(self.proc.p.pid))

    def _rosout_listens(self):
        import xmlrpc.client
        try:
            code, _, (_, subscribers, _) = xmlrpc.client.ServerProxy(self.uri).getSystemState("/probe")
        except OSError:
            return False
        return code == 1 and any(topic == "/rosout" and "/rosout" in nodes for topic, nodes in subscribers)

    def env(self, **extra):
        e = dict(os.environ)
        e.update({"ROS_MASTER_URI": self.uri if hasattr(self, "uri") else "",
                  "ROS_HOME": self.home, "ROS_IP": "127.0.0.1", "ROS_LOG_DIR": self.home + "/log"})
        e.pop("ROS_HOSTNAME", None)
        e.update({k: str(v) for k, v in extra.items()})
        return e

    def set_params(self, node, params):
        """Sets /node/key for each entry (values keep their Python type)."""
        import xmlrpc.client
        m = xmlrpc.client.ServerProxy(self.uri)
        for k, v in params.items():
            m.setParam("/test", f"/{node}/{k}", v)

    def stop(self, timeout=10.0):
        self.proc.stop(timeout)


def init_rospy(core, name):
    """rospy in this process on core's master, as an anonymous node named after name,
    without rospy's signal handlers (the test runner keeps its own). rospy starts once
    per process: one call per test module."""
    os.environ.update(core.env())
    os.environ.pop("ROS_HOSTNAME", None)
    import rospy
    rospy.init_node(name, anonymous=True, disable_signals=True)
    return rospy


def node_env(core, tmpdir, lang=None, **extra):
    """Environment for a node: master, report dir, language; colour off."""
    e = core.env()
    e["TMPDIR"] = str(tmpdir)
    if lang is None:
        e.pop("LANG", None)
    else:
        e["LANG"] = lang
    for k in ("CLICOLOR_FORCE", "ROS_NODE_NAME", "KORV_PANIC_DEBUG", "SPDLOG_LEVEL"):
        e.pop(k, None)
    e.update({k: str(v) for k, v in extra.items()})
    return e


def start_node(env, name="qornode_arm", args=None, stdin=subprocess.DEVNULL, preexec_fn=None):
    argv = [NODE_BIN] + ([f"__name:={name}"] if name is not None else []) + list(args or [])
    return Proc(argv, env=env, stdin=stdin, preexec_fn=preexec_fn)


def reports(tmpdir):
    return sorted(p for p in os.listdir(tmpdir) if re.fullmatch(
        r"report-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.toml", p))


def start_sim(args=(), env=None):
    """Starts qorsim_arm on a port of its own choice; returns (proc, port) once it listens."""
    proc = Proc([SIM_BIN, "--port", "0"] + [str(a) for a in args], env=env)
    try:
        m = proc.wait_for(r"^qorsim_arm listening on [0-9.]+:(\d+)$", which="out", timeout=20)
    except BaseException:
        proc.stop()
        raise
    return proc, int(m.group(1))


def read_record(path):
    """The lines of a qorsim_arm record file written so far, as dicts (a last line still
    being written is left out)."""
    import json
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return []
    return [json.loads(l) for l in data.split(b"\n")[:-1] if l]


def wait_record(path, predicate, timeout=10.0):
    """Waits until a record line satisfies `predicate`; returns it or raises."""
    deadline = time.monotonic() + timeout
    while True:
        for line in read_record(path):
            if predicate(line):
                return line
        if time.monotonic() > deadline:
            raise AssertionError(f"no matching record line within {timeout}s in {path}")
        time.sleep(0.02)


def install_into(root):
    """Installs the build into the prefix `root`, as a user gets it; returns `root`."""
    done = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", str(root)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    return root
