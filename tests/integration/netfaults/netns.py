"""Network namespaces for the network fault tests, made and removed by the test.

One namespace holds the node side (the test process itself, the ROS master, the nodes);
each row of faults gets a router namespace and an arm namespace (the simulator), joined
as

    node ns  10.71.i.1 --veth-- 10.71.i.2  router_i  10.72.i.1 --veth-- 10.72.i.2  arm_i

Faults act on the router's forward path, so both ends see a network, not a local socket:
iptables DROP (blackout), DROP with `-m statistic` (random loss), NFQUEUE with
qor_netdelay (delay), tc tbf on the interface toward the arm (bandwidth, node to arm).
Everything is made under names that carry this process's pid and removed by `remove`
(the namespaces take their interfaces, rules and queues with them)."""
import ctypes
import os
import shutil
import subprocess

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def _run(*args, check=True):
    done = subprocess.run(list(args), capture_output=True, text=True, timeout=30)
    if check and done.returncode != 0:
        raise RuntimeError(f"{' '.join(args)}: {done.stderr.strip() or done.stdout.strip()}")
    return done


def unavailable():
    """Why this machine cannot make the namespaces, or None."""
    if os.geteuid() != 0:
        return "network namespaces and iptables need root"
    for tool in ("ip", "iptables", "tc"):
        if shutil.which(tool) is None:
            return f"'{tool}' is not installed (scripts/deb-packages.txt: iproute2, iptables)"
    name = f"qnfprobe{os.getpid()}"
    made = _run("ip", "netns", "add", name, check=False)
    if made.returncode != 0:
        return f"cannot make a network namespace: {made.stderr.strip()}"
    try:
        rule = _run("ip", "netns", "exec", name, "iptables", "-A", "FORWARD", "-j", "DROP", check=False)
        if rule.returncode != 0:
            return f"iptables does not work in a namespace: {rule.stderr.strip()}"
    finally:
        _run("ip", "netns", "del", name, check=False)
    return None


def enter(name):
    """Moves the calling thread (and the processes and threads it starts from now on) into
    namespace `name`; returns a handle for `leave`."""
    back = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    fd = os.open(f"/run/netns/{name}", os.O_RDONLY)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
    finally:
        os.close(fd)
    return back


def leave(back):
    try:
        _libc.setns(back, CLONE_NEWNET)
    finally:
        os.close(back)


class Topology:
    def __init__(self, rows):
        tag = os.getpid() % 100000
        self.node = f"qnf{tag}n"
        self.routers = [f"qnf{tag}r{i}" for i in range(rows)]
        self.arms = [f"qnf{tag}a{i}" for i in range(rows)]
        self.made = []
        try:
            self._make(rows)
        except BaseException:
            self.remove()
            raise

    def _ns(self, name):
        _run("ip", "netns", "add", name)
        self.made.append(name)
        _run("ip", "-n", name, "link", "set", "lo", "up")

    def _make(self, rows):
        self._ns(self.node)
        for i in range(rows):
            r, a = self.routers[i], self.arms[i]
            self._ns(r)
            self._ns(a)
            _run("ip", "-n", self.node, "link", "add", f"node{i}", "type", "veth", "peer", "name", "rnode", "netns", r)
            _run("ip", "-n", r, "link", "add", "rarm", "type", "veth", "peer", "name", "larm", "netns", a)
            _run("ip", "-n", self.node, "addr", "add", f"10.71.{i}.1/24", "dev", f"node{i}")
            _run("ip", "-n", r, "addr", "add", f"10.71.{i}.2/24", "dev", "rnode")
            _run("ip", "-n", r, "addr", "add", f"10.72.{i}.1/24", "dev", "rarm")
            _run("ip", "-n", a, "addr", "add", f"10.72.{i}.2/24", "dev", "larm")
            for ns, dev in ((self.node, f"node{i}"), (r, "rnode"), (r, "rarm"), (a, "larm")):
                _run("ip", "-n", ns, "link", "set", dev, "up")
            _run("ip", "-n", self.node, "route", "add", f"10.72.{i}.0/24", "via", f"10.71.{i}.2")
            _run("ip", "-n", a, "route", "add", "default", "via", f"10.72.{i}.1")
            _run("ip", "netns", "exec", r, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1")

    def arm_address(self, i):
        return f"10.72.{i}.2"

    def in_router(self, i, *args):
        return _run("ip", "netns", "exec", self.routers[i], *args)

    def in_arm_argv(self, i, argv):
        return ["ip", "netns", "exec", self.arms[i]] + list(argv)

    def in_router_argv(self, i, argv):
        return ["ip", "netns", "exec", self.routers[i]] + list(argv)

    # ---- faults on router i's forward path (both directions unless said otherwise)

    def drop(self, i, on):
        self.in_router(i, "iptables", "-I" if on else "-D", "FORWARD", "-j", "DROP")

    def loss(self, i, share, on):
        self.in_router(i, "iptables", "-I" if on else "-D", "FORWARD", "-m", "statistic", "--mode", "random",
                       "--probability", str(share), "-j", "DROP")

    def queue(self, i, number, on):
        self.in_router(i, "iptables", "-I" if on else "-D", "FORWARD", "-j", "NFQUEUE", "--queue-num", str(number))

    def rate(self, i, rate, on):
        """Bandwidth from the node toward the arm only (the interface toward the arm)."""
        if on:
            self.in_router(i, "tc", "qdisc", "add", "dev", "rarm", "root", "tbf", "rate", rate, "burst", "2kb",
                           "latency", "200ms")
        else:
            self.in_router(i, "tc", "qdisc", "del", "dev", "rarm", "root")

    def remove(self):
        for name in reversed(self.made):
            _run("ip", "netns", "del", name, check=False)
        self.made = []
