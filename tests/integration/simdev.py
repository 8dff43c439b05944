"""The node against the simulator qorsim_arm: start both, read the simulator's record file,
sample a process's resources. Shared by the fault, bad-input and soak tests."""
import os
import subprocess
import time

import harness

CRASH = r"had a problem and crashed with reason:"
COMMAND_KINDS = {"init_request", "clear_stop", "calibrate", "motor_targets"}


class Sim:
    """qorsim_arm on a free port with a record file."""

    def __init__(self, args, tmp_path, procs):
        self.record = os.path.join(str(tmp_path), "sim-record.jsonl")
        self.proc, self.port = harness.start_sim(["--record", self.record] + list(args))
        procs.append(self.proc)
        self.ws_url = f"127.0.0.1:{self.port}"

    def records(self):
        return harness.read_record(self.record)

    def conns(self):
        """(status connection ids, command connection ids): the status connection carries
        the pings, the command connection the commands."""
        recs = self.records()
        return ({r["conn"] for r in recs if r["kind"] == "ping"},
                {r["conn"] for r in recs if r["kind"] in COMMAND_KINDS})

    def commands(self):
        return [r for r in self.records() if r["kind"] in COMMAND_KINDS]

    def wait_records(self, predicate, timeout=20.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            recs = self.records()
            if predicate(recs):
                return recs
            time.sleep(0.1)
        raise AssertionError("simulator record never satisfied the condition")


_counter = [0]


def start_node(core, tmp_path, procs, ws_url, stdin=subprocess.DEVNULL, **params):
    """The node under a fresh name with its parameters set on the master."""
    _counter[0] += 1
    name = f"qornode_rel_{os.getpid()}_{_counter[0]}"
    values = {"arm_series": 9}
    if ws_url is not None:
        values["ws_url"] = ws_url
    values.update(params)
    core.set_params(name, values)
    p = harness.start_node(harness.node_env(core, tmp_path), name=name, stdin=stdin)
    procs.append(p)
    return p


def expect_crash(node, tmp_path, pattern, timeout=30):
    """The node ends through the crash reporter (status 1, report file) with a reason
    matching `pattern`."""
    rc = node.wait_exit(timeout)
    assert rc == 1, f"exit status {rc}\n{node.all_text()}"
    node.wait_for(CRASH, "err", timeout=1)
    node.wait_for(pattern, "err", timeout=1)
    # Exactly one: two failures at the same moment (both connections ending together)
    # still give one report and one notice.
    assert node.count(CRASH, "err") == 1, node.all_text()
    assert len(harness.reports(tmp_path)) == 1, harness.reports(tmp_path)


def is_targets(r):
    return r["kind"] == "motor_targets" and r["targets"] and "brake" not in r["targets"][0]


def proc_sample(pid):
    """Resident memory (kB), threads and open files of a live process, from /proc."""
    status = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            status[k] = v.strip()
    return {"rss_kb": int(status["VmRSS"].split()[0]), "threads": int(status["Threads"]),
            "fds": len(os.listdir(f"/proc/{pid}/fd"))}


def cpu_seconds(pid):
    """User + system CPU time of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
