"""qorsim_arm as a process, over real WebSocket connections."""
import signal
import socket
import subprocess
import time

import pytest

import devproto
import harness
from wsclient import BINARY, CLOSE, PONG, TEXT, ConnectionClosed, WsClient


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
    # Frames queue up in the socket while the test sleeps: skip to one that shows the
    # targets applied and the joint on its way.
    arm = wait_status(ws, lambda up: up["arm"]["motors"][0]["current_target"] == {"position": target}
                      and up["arm"]["motors"][0]["position"] > 2048 and up["arm"]["motors"][1]["position"] > 2048
                      and up["arm"]["motors"][2]["position"] > start[2]["position"])["arm"]
    elapsed = time.monotonic() - sent
    moved = arm["motors"][0]["position"] - 2048
    # At most 1 rad/s (651.9 pulses/s), and on its way.
    assert 0 < moved <= 652 * elapsed + 2
    assert arm["motors"][0]["current_target"] == {"position": target}
    assert arm["motors"][0]["speed"] == pytest.approx(1.0, abs=0.01)
    assert arm["motors"][1]["position"] > 2048 and arm["motors"][1]["speed"] == pytest.approx(0.5)
    assert arm["motors"][2]["torque"] == 1.5
    # The torque drives joint 3 forward, within --max-speed; a brake or no target holds.
    assert arm["motors"][2]["position"] > start[2]["position"] and 0 < arm["motors"][2]["speed"] <= 1.0
    assert [m["position"] for m in arm["motors"][3:]] == [m["position"] for m in start[3:]]

    wait_status(ws, lambda up: up["arm"]["motors"][0]["position"] == target and up["arm"]["motors"][0]["speed"] == 0)


def test_torque_moves_the_joints_and_held_joints_stay(sim):
    # Friction 2: a torque of 0.4 settles at 0.2 rad/s; torque-driven joints stop at
    # +-0.5 rad (2048 -+ 325.95 pulses).
    _, port = sim("--initialized", "--friction", "2", "--joint-range", "0.5",
                  "--hold-joint", "2", "--hold-joint", "4@0+1")
    ws = connect(port)
    ws.send_binary(devproto.motor_targets([{"brake": b} for b in (False, False, False, False, True, False)]))
    ws.send_binary(devproto.motor_targets([{"torque": 0.4}, {"torque": 0.4}, {"torque": -5.0},
                                           {"speed": 0.5}, {"torque": 1.0}, {}]))
    arm = wait_status(ws, lambda up: abs(up["arm"]["motors"][0]["speed"] - 0.2) < 1e-6)["arm"]
    m = arm["motors"]
    assert m[0]["position"] > 2048 and m[0]["torque"] == 0.4
    # Held for ever: still, at speed 0, its target and torque reported.
    assert (m[1]["position"], m[1]["speed"], m[1]["torque"]) == (2048, 0.0, 0.4)
    assert m[1]["current_target"] == {"torque": 0.4}
    # A brake holds whatever the torque behind it; an empty target holds too.
    assert (m[4]["position"], m[4]["speed"], m[4]["torque"]) == (2048, 0.0, 1.0)
    assert (m[5]["position"], m[5]["speed"]) == (2048, 0.0)

    # Its travel ends at 1722.05 pulses: a frame may show 1722 a moment before it stops.
    arm = wait_status(ws, lambda up: up["arm"]["motors"][2]["position"] == 1722
                      and up["arm"]["motors"][2]["speed"] == 0.0)["arm"]
    assert arm["motors"][2]["speed"] == 0.0 and arm["motors"][2]["torque"] == -5.0
    # Joint 4 holds for the first second of the arm's clock (the frame above comes about
    # 0.3 s into it), then takes its speed target.
    assert (arm["motors"][3]["position"], arm["motors"][3]["speed"]) == (2048, 0.0)
    up = wait_status(ws, lambda up: up["arm"]["motors"][3]["position"] != 2048, timeout=10)
    assert up["arm"]["motors"][3]["speed"] == pytest.approx(0.5)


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


def test_clearable_emergency_stop_ends_on_clear_request(sim):
    _, port = sim("--initialized", "--estop", "0.5", "--estop-reason", "door open")
    ws = connect(port)
    assert status(ws)["arm"]["stop"] is None
    up = wait_status(ws, lambda up: up["arm"]["stop"] is not None)
    assert up["arm"]["stop"] == {"reason": "door open", "category": 5, "is_remotely_clearable": True}
    ws.send_binary(devproto.clear_stop())
    wait_status(ws, lambda up: up["arm"]["stop"] is None)
    time.sleep(0.2)
    assert status(ws)["arm"]["stop"] is None


def test_stop_that_is_not_clearable_lasts_its_window_and_holds_the_joints(sim):
    _, port = sim("--initialized", "--estop", "0+1", "--estop-category", "3", "--estop-clearable", "no")
    ws = connect(port)
    ws.send_binary(devproto.motor_targets([{"position": 3000}] + [{}] * 5))
    ws.send_binary(devproto.clear_stop())
    time.sleep(0.3)
    arm = status(ws)["arm"]
    assert arm["stop"] == {"reason": "simulated emergency stop", "category": 3, "is_remotely_clearable": False}
    assert arm["motors"][0]["position"] == 2048
    wait_status(ws, lambda up: up["arm"]["stop"] is None)
    wait_status(ws, lambda up: up["arm"]["motors"][0]["position"] == 3000)


def test_motor_error_and_wrong_motor_count(sim):
    _, port = sim("--motor-error", "2:1@0.5", "--motor-count", "5@0+0.5", "--motor-count", "8@1.5")
    ws = connect(port)
    first = status(ws)["arm"]["motors"]
    assert len(first) == 5 and all(m["error"] == [] for m in first)
    motors = wait_status(ws, lambda up: len(up["arm"]["motors"]) == 6)["arm"]["motors"]
    assert [m["error"] for m in motors] == [[], [1], [], [], [], []]
    motors = wait_status(ws, lambda up: len(up["arm"]["motors"]) != 6)["arm"]["motors"]
    assert len(motors) == 8


@pytest.mark.parametrize("args, before, after", [
    (("--init-after", "0.5"), (False, False), (True, False)),
    (("--never-init", "--calibrated"), (False, True), (False, True)),
    (("--initialized", "--calibrate-after", "0.5", "--never-calibrate"), (True, False), (True, False)),
    (("--initialized", "--calibrate-after", "0.5"), (True, False), (True, True)),
])
def test_flags_follow_their_policy(sim, args, before, after):
    _, port = sim(*args)
    ws = connect(port)
    flags = lambda up: (up["arm"]["api_control_initialized"], up["arm"]["calibrated"])
    assert flags(status(ws)) == before
    ws.send_binary(devproto.init_request())
    time.sleep(0.8)
    wait_status(ws, lambda up: flags(up) == after)
    if "--never-init" in args:
        time.sleep(0.3)
        assert flags(status(ws)) == after


def test_single_frame_faults(sim):
    _, port = sim("--garbage", "0.2", "--truncated", "0.3", "--oversized", "100000@0.4", "--text", "0.5",
                  "--close", "0.6")
    ws = connect(port)
    got = []
    while not got or got[-1][0] != CLOSE:
        op, payload = ws.recv(5)
        if op != BINARY:
            got.append((op, payload))
            continue
        try:
            devproto.decode_api_up(payload)
        except ValueError:
            got.append(("bad", payload))
            continue
        if len(payload) > 1000:
            got.append(("big", len(payload)))
    ws.close()
    with pytest.raises(ConnectionClosed):
        ws.recv(5)
    assert got[0] == ("bad", b"\xff" * 11)
    assert got[1][0] == "bad"
    assert got[2] == ("big", 100000)
    assert got[3] == (TEXT, b"qorsim_arm")
    assert got[4][0] == CLOSE and got[4][1][:2] == b"\x03\xe8"
    assert len(got) == 5


def test_drop_ends_the_connection_without_close_frame(sim):
    _, port = sim("--drop", "0.3")
    ws = connect(port)
    with pytest.raises(ConnectionClosed):
        while True:
            op, _ = ws.recv(5)
            assert op == BINARY


def test_faults_reach_only_the_chosen_connection(sim):
    _, port = sim("--fault-conn", "2", "--close", "0.2")
    first, second = connect(port), connect(port)
    with pytest.raises(ConnectionClosed):
        while second.recv(5)[0] != CLOSE:
            pass
        second.close()
        second.recv(5)
    time.sleep(0.3)
    assert status(first)["robot_type"] == 9


def frames_during(ws, seconds, ping_every=None):
    """(monotonic time, opcode) of every message received for `seconds`."""
    out, end, next_ping = [], time.monotonic() + seconds, time.monotonic()
    while True:
        now = time.monotonic()
        if now >= end:
            return out
        if ping_every and now >= next_ping:
            ws.ping()
            next_ping = now + ping_every
        try:
            op, _ = ws.recv(min(end - now, 0.05))
            out.append((time.monotonic(), op))
        except socket.timeout:
            pass


def test_silence_sends_nothing_but_still_reads(sim, tmp_path):
    record = tmp_path / "rec.jsonl"
    _, port = sim("--silence", "0.5+1", "--rate", "50", "--record", record)
    ws = connect(port)
    opened = time.monotonic()
    frames = frames_during(ws, 0.7, ping_every=0.1)
    sent_in_silence = time.monotonic_ns()
    ws.send_binary(devproto.init_request())
    frames += frames_during(ws, 1.3, ping_every=0.1)
    quiet = [f for f in frames if 0.6 < f[0] - opened < 1.4]
    assert quiet == []
    assert any(op == PONG for t, op in frames if t - opened > 1.6)
    assert any(op == BINARY for t, op in frames if t - opened > 1.6)
    line = harness.wait_record(record, lambda l: l["kind"] == "init_request")
    assert sent_in_silence <= line["t"] < sent_in_silence + 300_000_000


def test_stop_status_still_answers_pings(sim):
    _, port = sim("--stop-status", "0.3+1", "--rate", "50")
    ws = connect(port)
    opened = time.monotonic()
    frames = [(t - opened, op) for t, op in frames_during(ws, 1.0, ping_every=0.1)]
    window = [op for t, op in frames if 0.4 < t < 1.0]
    assert PONG in window and BINARY not in window


def test_stop_reading_holds_back_what_the_client_sends(sim, tmp_path):
    record = tmp_path / "rec.jsonl"
    _, port = sim("--stop-reading", "0.3+1", "--rate", "50", "--record", record)
    ws = connect(port)
    opened = time.monotonic_ns()
    time.sleep(0.5)
    ws.send_binary(devproto.init_request())
    ws.ping(b"late")
    frames = frames_during(ws, 1.2)
    line = harness.wait_record(record, lambda l: l["kind"] == "init_request")
    assert line["t"] >= opened + 1_250_000_000
    pongs = [t for t, op in frames if op == PONG]
    assert pongs and pongs[0] * 1e9 >= opened + 1_250_000_000
    assert any(op == BINARY for t, op in frames if t * 1e9 < opened + 1_200_000_000)


def test_flood_sends_frames_back_to_back(sim):
    _, port = sim("--flood", "0.3+0.5", "--rate", "10")
    ws = connect(port)
    opened = time.monotonic()
    frames = [t - opened for t, op in frames_during(ws, 2.5) if op == BINARY]
    assert len([t for t in frames if 0.35 < t < 0.75]) >= 50
    # Back at 10 Hz afterwards. The times are when this client read the frames, and a busy
    # machine can leave it reading the flood's backlog for a while: look well after it.
    assert len([t for t in frames if t > 2.0]) <= 8
