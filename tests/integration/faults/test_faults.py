"""Faults of the arm controller, played by qorsim_arm against the real node: connections
closed or dropped at random moments, garbage, truncated and oversized frames, a device
that floods frames or stops reading. Each fault ends the node through the crash reporter
(status 1, report file) within a bounded time, or leaves it running where the device link
ignores the fault (anything on the command connection's receiving side)."""
import os
import random
import time

import pytest

import harness
from simdev import COMMAND_KINDS, Sim, cpu_seconds, expect_crash, start_node

INIT_FINISHED = r"Arm controller Initialization finished, ready to receive commands!"
UNDECODABLE_LINE = (r"\[ERROR @ websocket_handler:420\]: Failed to decode Protobuf message: "
                    r"failed to decode Protobuf message: ")
# Generous: the node reacts within milliseconds, sanitizer builds on a loaded machine are slow.
END_WITHIN = 30

# "Random" moments, reproducible: QOR_FAULT_SEED picks another set.
_rng = random.Random(int(os.environ.get("QOR_FAULT_SEED", "8")))
STARTUP_MOMENTS = sorted(round(_rng.uniform(0.0, 0.4), 3) for _ in range(3))
STEADY_MOMENTS = sorted(round(_rng.uniform(1.0, 2.5), 3) for _ in range(2))


def role_of(sim, conn):
    """'status' or 'command': which of the node's connections the simulator's connection
    `conn` (1 = first accepted) was. The node opens both at once, in no fixed order."""
    status, command = sim.conns()
    if conn in status:
        return "status"
    if conn in command:
        return "command"
    # Closed before anything identified it: the other one tells.
    if status and conn not in status:
        return "command"
    if command and conn not in command:
        return "status"
    return "unknown"


def assert_cycling(sim, node, commands=250, timeout=30):
    """The command cycle goes on: `commands` more commands reach the device (half a second
    of cycles on an idle machine) while the node keeps running."""
    before = len(sim.commands())
    sim.wait_records(lambda recs: node.p.poll() is not None
                     or sum(1 for r in recs if r["kind"] in COMMAND_KINDS) >= before + commands, timeout)
    assert node.p.poll() is None, f"node ended with status {node.p.returncode}\n{node.all_text()}"


def opened(sim):
    """Monotonic time (s) at which the later of the node's connections was opened: the
    simulator's fault windows count from each connection's opening."""
    sim.wait_records(lambda recs: sum(1 for r in recs if r["kind"] == "connect") >= 2)
    return max(r["t"] for r in sim.records() if r["kind"] == "connect") / 1e9


def commands_between(sim, node, start, end, timeout=60):
    """Commands the device recorded between monotonic times `start` and `end` (s), counted
    once it has recorded one at or after `end`; the node must still be running then."""
    def is_command_after_end(r):
        return r["kind"] in COMMAND_KINDS and r["t"] / 1e9 >= end
    recs = sim.wait_records(lambda recs: node.p.poll() is not None or any(map(is_command_after_end, recs)),
                            timeout)
    assert node.p.poll() is None, f"node ended with status {node.p.returncode}\n{node.all_text()}"
    return sum(1 for r in recs if r["kind"] in COMMAND_KINDS and start <= r["t"] / 1e9 < end)


def assert_running(node, seconds):
    time.sleep(seconds)
    assert node.p.poll() is None, f"node ended with status {node.p.returncode}\n{node.all_text()}"


# ---------------------------------------------------------------- connection closed or dropped

@pytest.mark.parametrize("how", ["--close", "--drop"])
@pytest.mark.parametrize("at", STARTUP_MOMENTS + STEADY_MOMENTS)
def test_connections_ended_at_any_moment_end_the_node(core, tmp_path, procs, how, at):
    # Both connections end `at` seconds after their opening: during the handshake's
    # aftermath, the series check, the wait for API control, or in steady state.
    sim = Sim(["--init-delay", "0.5", how, str(at)], tmp_path, procs)
    node = start_node(core, tmp_path, procs, sim.ws_url)
    expect_crash(node, tmp_path, r"capture_data_frame error: (Ended|Transport)|Failed to send command to the arm "
                 r"controller", timeout=END_WITHIN)


@pytest.mark.parametrize("conn", [1, 2])
def test_one_connection_closed_in_steady_state(core, tmp_path, procs, conn):
    # The status connection ending is fatal (Ended); the command connection ending makes
    # the next command send fail, which is fatal too. Either way: status 1 and a report.
    sim = Sim(["--initialized", "--fault-conn", str(conn), "--close", "2"], tmp_path, procs)
    node = start_node(core, tmp_path, procs, sim.ws_url)
    node.wait_for(INIT_FINISHED, timeout=30)
    rc = node.wait_exit(END_WITHIN)
    assert rc == 1, node.all_text()
    role = role_of(sim, conn)
    if role == "status":
        node.wait_for(r"capture_data_frame error: Ended", "err", timeout=1)
    else:
        node.wait_for(r"Failed to send command to the arm controller: ", "err", timeout=1)
    assert harness.reports(tmp_path)


# ---------------------------------------------------------------- bad frames

@pytest.mark.parametrize("fault", ["--garbage", "--truncated"])
@pytest.mark.parametrize("conn", [1, 2])
def test_undecodable_frame(core, tmp_path, procs, fault, conn):
    # On the status connection: the decoder's error on the node log, then the crash with
    # Undecodable. On the command connection: the same log line, and the node goes on.
    sim = Sim(["--initialized", "--fault-conn", str(conn), fault, "2"], tmp_path, procs)
    node = start_node(core, tmp_path, procs, sim.ws_url)
    node.wait_for(INIT_FINISHED, timeout=30)
    node.wait_for(UNDECODABLE_LINE, "err", timeout=20)
    if role_of(sim, conn) == "status":
        expect_crash(node, tmp_path, r"capture_data_frame error: Undecodable", timeout=END_WITHIN)
    else:
        assert_cycling(sim, node)
        assert_cycling(sim, node)
        assert not harness.reports(tmp_path)


@pytest.mark.parametrize("conn", [1, 2])
def test_frame_beyond_the_message_size_limit(core, tmp_path, procs, conn):
    # 4 MiB is beyond the node's 1 MiB limit for one message: a transport error. On the
    # status connection it is fatal. On the command connection Beast answers a message that
    # is too big by closing the connection (close code 1009): the next command's send
    # fails, which ends the node too.
    sim = Sim(["--initialized", "--fault-conn", str(conn), "--oversized", f"{4 << 20}@2"], tmp_path, procs)
    node = start_node(core, tmp_path, procs, sim.ws_url)
    node.wait_for(INIT_FINISHED, timeout=30)
    rc = node.wait_exit(2 + END_WITHIN)
    assert rc == 1, node.all_text()
    if role_of(sim, conn) == "status":
        expect_crash(node, tmp_path, r"capture_data_frame error: Transport\(.+\)", timeout=1)
    else:
        expect_crash(node, tmp_path, r"Failed to send command to the arm controller: ", timeout=1)
        assert node.count(r"capture_data_frame error") == 0, node.all_text()


def test_frame_within_the_message_size_limit_is_taken(core, tmp_path, procs):
    # A valid status frame of 900 kB (an unknown field the decoder skips) on both connections.
    sim = Sim(["--initialized", "--oversized", "900000@2", "--oversized", "900000@2.5"], tmp_path, procs)
    node = start_node(core, tmp_path, procs, sim.ws_url)
    node.wait_for(INIT_FINISHED, timeout=30)
    assert_running(node, 3.0)
    assert node.count(r"Failed to decode") == 0


# ---------------------------------------------------------------- flood and a device that stops reading

def test_flood_of_status_frames_keeps_the_cycle_going(core, tmp_path, procs):
    # Both connections send frames back to back for 4 s: the node reads and applies them
    # all, keeps sending one command per cycle, and is fine afterwards.
    sim = Sim(["--initialized", "--flood", "1.5+4"], tmp_path, procs)
    node = start_node(core, tmp_path, procs, sim.ws_url)
    node.wait_for(INIT_FINISHED, timeout=30)
    # Counted by the times the device recorded the commands: 2 s inside the flood (which
    # runs from 1.5 s to 5.5 s after the connections opened), then 1 s after it.
    t0 = opened(sim)
    during = commands_between(sim, node, t0 + 2.0, t0 + 4.0)
    # 500 cycles a second; a starved cycle would send next to nothing.
    assert during > 200, f"only {during} commands in 2 s of flood"
    after = commands_between(sim, node, t0 + 6.0, t0 + 7.0)
    assert after > 200, f"only {after} commands in 1 s after the flood"
    assert node.count(r"Device offline") == 0
    assert not harness.reports(tmp_path)


def test_device_that_stops_reading_for_a_while(core, tmp_path, procs):
    # For 5 s the device reads nothing on either connection: pings and commands back up in
    # the connection, status frames keep coming. On loopback the receiving socket's buffer
    # grows far beyond what 5 s of commands take, so no send is held back for long (a send
    # stuck beyond the send limit would end the node: see the link's unit tests).
    # Afterwards everything queued is delivered and the cycle goes on; nothing is fatal.
    sim = Sim(["--initialized", "--stop-reading", "2+5"], tmp_path, procs)
    node = start_node(core, tmp_path, procs, sim.ws_url)
    node.wait_for(INIT_FINISHED, timeout=30)
    # The device reads nothing from 2 s to 7 s after the connections opened; what it
    # records from 8 s to 9 s shows the cycle going on afterwards.
    t0 = opened(sim)
    resumed = commands_between(sim, node, t0 + 8.0, t0 + 9.0)
    assert resumed > 200, f"commands did not resume after the device read again: {resumed} in 1 s"
    cpu, start = cpu_seconds(node.p.pid), time.monotonic()
    assert_running(node, 2.0)
    used, elapsed = cpu_seconds(node.p.pid) - cpu, time.monotonic() - start
    # The whole node takes about a tenth of a core here (a quarter in a sanitizer build);
    # one thread spinning takes a whole core.
    assert used < 0.5 * elapsed, f"the node spins: {used:.2f} s of processor time in {elapsed:.2f} s"
    assert not harness.reports(tmp_path)
