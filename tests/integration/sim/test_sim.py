"""qorsim_arm as a process, over real WebSocket connections."""
import signal
import socket
import subprocess
import time

import pytest

import devproto
import harness
from wsclient import BINARY, CLOSE, PING, PONG, TEXT, ConnectionClosed, WsClient


@pytest.fixture
def sim(procs):
    """Starts qorsim_arm with the given arguments; returns (proc, port)."""
    def start(*args):
        proc, port = harness.start_sim(args)
        procs.append(proc)
        return proc, port
    return start


def connect(port):
    return WsClient("127.0.0.1", port)


def status(ws, timeout=5.0):
    return devproto.decode_api_up(ws.recv_binary(timeout))


def wait_status(ws, predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        up = status(ws)
        if predicate(up):
            return up
    raise AssertionError("no status frame matched in time")


@pytest.mark.parametrize("args, robot_type, motors", [
    ((), 9, 6),
    (("--robot-type", "10"), 10, 7),
    (("--robot-type", "0"), 0, 1),
    (("--robot-type", "3", "--motors", "2", "--ppr", "1000"), 3, 2),
])
def test_streams_status_of_the_series(sim, args, robot_type, motors):
    _, port = sim(*args)
    ws = connect(port)
    start, frames = time.monotonic(), []
    while time.monotonic() - start < 1.0:
        frames.append(status(ws))
    # 200 frames a second by default; a loaded machine may deliver fewer.
    assert len(frames) >= 50
    ppr = 1000 if "--ppr" in args else 4096
    for up in frames:
        assert up["robot_type"] == robot_type
        arm = up["arm"]
        assert not arm["api_control_initialized"] and not arm["calibrated"] and arm["stop"] is None
        assert [m["pulse_per_rotation"] for m in arm["motors"]] == [ppr] * motors
        assert [m["position"] for m in arm["motors"]] == [ppr // 2] * motors
        assert all(m["error"] == [] for m in arm["motors"])


def test_requests_act_on_the_one_arm_and_are_recorded(sim, tmp_path):
    record = tmp_path / "rec.jsonl"
    _, port = sim("--record", record)
    watcher, commander = connect(port), connect(port)
    before = time.monotonic_ns()
    commander.send_binary(devproto.init_request())
    wait_status(watcher, lambda up: up["arm"]["api_control_initialized"])
    assert not status(watcher)["arm"]["calibrated"]
    commander.send_binary(devproto.calibrate())
    wait_status(watcher, lambda up: up["arm"]["calibrated"])
    commander.send_text("hello")
    commander.ping(b"hb")
    commander.send_binary(b"\xff" * 11)
    line = harness.wait_record(record, lambda l: l["kind"] == "undecodable")
    after = time.monotonic_ns()

    lines = harness.read_record(record)
    assert [(l["conn"], l["kind"]) for l in lines if l["kind"] == "connect"] == [(1, "connect"), (2, "connect")]
    mine = [l for l in lines if l["conn"] == 2 and l["kind"] != "connect"]
    assert [l["kind"] for l in mine] == ["init_request", "calibrate", "text", "ping", "undecodable"]
    assert mine[0]["value"] is True and mine[2]["text"] == "hello" and mine[3]["payload"] == "hb"
    assert line["error"].startswith("failed to decode Protobuf message: ") and line["size"] == 11
    times = [l["t"] for l in mine]
    assert before <= times[0] and times == sorted(times) and times[-1] <= after


def test_joints_follow_position_targets_at_bounded_speed(sim, tmp_path):
    record = tmp_path / "rec.jsonl"
    _, port = sim("--initialized", "--max-speed", "1.0", "--record", record)
    ws = connect(port)
    start = status(ws)["arm"]["motors"]
    target = 2048 + 1024  # a quarter turn: pi/2 rad at 1 rad/s takes about 1.57 s
    targets = [{"position": target}, {"speed": 0.5}, {"torque": 1.5}, {"brake": True}, {}, {}]
    ws.send_binary(devproto.motor_targets(targets))
    sent = time.monotonic()
    harness.wait_record(record, lambda l: l["kind"] == "motor_targets")
    assert harness.read_record(record)[-1]["targets"] == targets

    time.sleep(0.5)
    arm = status(ws)["arm"]
    elapsed = time.monotonic() - sent
    moved = arm["motors"][0]["position"] - 2048
    # At most 1 rad/s (651.9 pulses/s), and on its way.
    assert 0 < moved <= 652 * elapsed + 2
    assert arm["motors"][0]["current_target"] == {"position": target}
    assert arm["motors"][0]["speed"] == pytest.approx(1.0, abs=0.01)
    assert arm["motors"][1]["position"] > 2048 and arm["motors"][1]["speed"] == pytest.approx(0.5)
    assert arm["motors"][2]["torque"] == 1.5
    assert [m["position"] for m in arm["motors"][2:]] == [m["position"] for m in start[2:]]

    arm = wait_status(ws, lambda up: up["arm"]["motors"][0]["position"] == target)["arm"]
    assert arm["motors"][0]["speed"] == 0.0 or status(ws)["arm"]["motors"][0]["speed"] == 0.0


def test_targets_wait_for_api_control(sim):
    _, port = sim("--max-speed", "100")
    ws = connect(port)
    ws.send_binary(devproto.motor_targets([{"position": 3000}] + [{}] * 5))
    time.sleep(0.2)
    assert status(ws)["arm"]["motors"][0]["position"] == 2048
    ws.send_binary(devproto.init_request())
    wait_status(ws, lambda up: up["arm"]["motors"][0]["position"] == 3000)


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_signal_ends_it_with_status_zero_and_roslaunch_arguments_are_ignored(procs, tmp_path, sig):
    record = tmp_path / "rec.jsonl"
    proc, port = harness.start_sim(["--robot-type", "9", "--record", record, "__name:=qorsim_arm",
                                    f"__log:={tmp_path}/sim.log"])
    procs.append(proc)
    ws = connect(port)
    ws.send_binary(devproto.init_request())
    status(ws)
    proc.signal(sig)
    assert proc.wait_exit(10) == 0
    # Whatever was received is in the record file at exit.
    assert [l["kind"] for l in harness.read_record(record)][:2] == ["connect", "init_request"]


def test_help_and_usage_errors():
    out = subprocess.run([harness.SIM_BIN, "--help"], capture_output=True, text=True, timeout=10)
    assert out.returncode == 0
    for option in ("--port", "--robot-type", "--motors", "--ppr", "--rate", "--record", "--estop",
                   "--silence", "--close", "--garbage", "--flood", "--stop-reading"):
        assert option in out.stdout
    for bad in (["--bogus"], ["--port", "x"], ["--estop", "-1"], ["--motors", "2", "--start-pose", "1"]):
        out = subprocess.run([harness.SIM_BIN] + bad, capture_output=True, text=True, timeout=10)
        assert out.returncode == 2 and out.stderr.startswith("qorsim_arm: ") and out.stdout == ""
