"""Process harness for integration tests: a real roscore on a free port, the real
binaries as processes, output captured line by line so tests can wait for lines."""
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


class Proc:
    """A child process whose stdout and stderr are collected by reader threads."""

    def __init__(self, args, env=None, stdin=subprocess.DEVNULL, cwd=None, preexec_fn=None):
        self.args = [str(a) for a in args]
        self.lines = {"out": [], "err": []}
        self.cond = threading.Condition()
        self.p = subprocess.Popen(self.args, env=env, stdin=stdin, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, cwd=cwd, start_new_session=True,
                                  preexec_fn=preexec_fn)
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

    def stop(self):
        if self.p.poll() is None:
            try:
                os.killpg(self.p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.p.wait(10)
        for t in self.threads:
            t.join(5)


class Roscore:
    """A real ROS master (with rosout) on a free port, private ROS_HOME."""

    def __init__(self, port=None):
        self.port = port or free_port()
        self.home = tempfile.mkdtemp(prefix="qor-roshome-")
        self.uri = f"http://127.0.0.1:{self.port}"
        env = self.env()
        self.proc = Proc(["roscore", "-p", str(self.port)], env=env)
        deadline = time.monotonic() + 30
        import xmlrpc.client
        while True:
            try:
                code, _, _ = xmlrpc.client.ServerProxy(self.uri).getSystemState("/probe")
                if code == 1:
                    break
            except OSError:
                pass
            if time.monotonic() > deadline or self.proc.p.poll() is not None:
                raise RuntimeError("roscore did not come up:\n" + self.proc.all_text())
            time.sleep(0.2)
        # Wait for rosout so node log publications have a subscriber.
        time.sleep(0.5)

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

    def stop(self):
        self.proc.stop()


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
    m = proc.wait_for(r"^qorsim_arm listening on [0-9.]+:(\d+)$", which="out", timeout=20)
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
