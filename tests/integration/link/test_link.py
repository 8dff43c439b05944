"""The device link of the real node against the real simulator qorsim_arm, with a real
roscore: connection, series check, command cycle, liveness and fault reports, initial pose."""
import contextlib
import json
import os
import re
import signal
import socket
import subprocess
import time

import pytest

import harness
from rawpub import RawPublisher
from simdev import COMMAND_KINDS, CRASH, Sim, start_node

SERIES_MATCH = r"\[INFO @ websocket_handler:\d+\]: Arm series match!"
INIT_FINISHED = r"Arm controller Initialization finished, ready to receive commands!"


def is_brake(r):
    return r["kind"] == "motor_targets" and r["targets"] and "brake" in r["targets"][0]


def expect_crash(node, tmp_path, reason_line, timeout=30):
    assert node.wait_exit(timeout) == 1, node.all_text()
    err = node.text("err")
    assert reason_line in err.splitlines(), err
    assert harness.reports(tmp_path), "no crash report written"


# ---------------------------------------------------------------- address and connection

@pytest.mark.parametrize("ws_url, reason", [
    ("192.0.2.10", "Invalid IP address format."),
    ("127.0.0.1:65536", "Invalid port number: number too large to fit in target type"),
    ("127.0.0.1:8:0", "Invalid port number: invalid digit found in string"),
    ("127.0.0.1: 80", "Invalid port number: invalid digit found in string"),
])
def test_bad_address_is_fatal(core, tmp_path, procs, ws_url, reason):
    node = start_node(core, tmp_path, procs, ws_url)
    expect_crash(node, tmp_path, reason)


def nothing_listening(stack):
    port = harness.free_port()
    return (f"127.0.0.1:+0{port}",
            f"Failed to connect to ws://127.0.0.1:{port}, reason: Connection refused, "
            "please check device path and permissions.", 30)


def handshake_never_answered(stack):
    # The kernel completes the TCP connection of a listening socket without accept(): the
    # node's opening handshake request is taken and never answered.
    listener = stack.enter_context(socket.socket())
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    port = listener.getsockname()[1]
    return (f"127.0.0.1:{port}",
            f"Failed to connect to ws://127.0.0.1:{port}, reason: the WebSocket "
            "handshake was not answered within 5000 ms, please check device path and permissions.", 60)


@pytest.mark.parametrize("peer", [nothing_listening, handshake_never_answered],
                         ids=["nothing listening", "handshake never answered"])
def test_connection_failure_names_url_and_reason(core, tmp_path, procs, peer):
    with contextlib.ExitStack() as stack:
        ws_url, reason_line, timeout = peer(stack)
        node = start_node(core, tmp_path, procs, ws_url)
        expect_crash(node, tmp_path, reason_line, timeout=timeout)


def test_empty_host_names_the_url(core, tmp_path, procs):
    port = harness.free_port()
    node = start_node(core, tmp_path, procs, f":{port}")
    assert node.wait_exit(30) == 1
    assert re.search(rf"^Failed to connect to ws://:{port}, reason: .+", node.text("err"), re.M), node.all_text()


# ---------------------------------------------------------------- command cycle

def test_nothing_sent_before_first_status_then_init_requests_every_cycle(core, tmp_path, procs):
    sim = Sim(["--never-init", "--stop-status", "0+1.5"], tmp_path, procs)
    node = start_node(core, tmp_path, procs, sim.ws_url)
    node.wait_for(SERIES_MATCH, timeout=30)
    recs = sim.wait_records(lambda rs: len([r for r in rs if r["kind"] == "init_request"]) > 600, timeout=30)
    status, command = sim.conns()
    assert len(status) == 1 and len(command) == 1 and status != command
    connect_t = {r["conn"]: r["t"] for r in recs if r["kind"] == "connect"}
    cmds = [r for r in recs if r["kind"] in COMMAND_KINDS]
    # The status connection carried no status frame for 1.5 s: nothing was sent before.
    assert cmds[0]["t"] >= connect_t[next(iter(status))] + 1.5e9
    assert {r["kind"] for r in cmds} == {"init_request"}
    assert all(r["value"] is True for r in cmds)
    # One request per 2 ms cycle (generous bound for a loaded machine).
    span = (cmds[-1]["t"] - cmds[0]["t"]) / 1e9
    assert len(cmds) / span > 150, (len(cmds), span)
    assert node.p.poll() is None


def test_calibration_requested_with_auto_celebrate(core, tmp_path, procs):
    sim = Sim(["--initialized", "--never-calibrate"], tmp_path, procs)
    node = start_node(core, tmp_path, procs, sim.ws_url, auto_celebrate=True)
    node.wait_for(INIT_FINISHED, timeout=30)
    recs = sim.wait_records(lambda rs: len([r for r in rs if r["kind"] == "calibrate"]) > 200)
    assert {r["kind"] for r in recs if r["kind"] in COMMAND_KINDS} == {"calibrate"}


def test_calibration_then_init_requests_until_a_command_is_stored(core, tmp_path, procs):
    sim = Sim([], tmp_path, procs)
    node = start_node(core, tmp_path, procs, sim.ws_url, auto_celebrate=True)
    node.wait_for(INIT_FINISHED, timeout=30)
    recs = sim.wait_records(lambda rs: len([r for r in rs if r["kind"] in COMMAND_KINDS]) > 800)
    kinds = [r["kind"] for r in recs if r["kind"] in COMMAND_KINDS]
    # Initialisation first, then calibration, then (no joint command yet) initialisation again.
    first_cal = kinds.index("calibrate")
    assert set(kinds[:first_cal]) == {"init_request"}
    last_cal = len(kinds) - 1 - kinds[::-1].index("calibrate")
    assert set(kinds[last_cal + 1:]) == {"init_request"} and len(kinds) - last_cal > 10
    assert "motor_targets" not in kinds


def write_pose(tmp_path, pose):
    path = os.path.join(tmp_path, "pose.json")
    with open(path, "w") as f:
        json.dump(pose, f)
    return path


def test_initial_pose_drives_the_arm_then_targets_every_cycle_with_brakes(core, tmp_path, procs):
    sim = Sim(["--initialized", "--calibrated"], tmp_path, procs)
    target = [0.5, -0.5, 0.3, 0.2, 0.1, 0.0]
    node = start_node(core, tmp_path, procs, sim.ws_url, init_pose_path=write_pose(tmp_path, target))
    node.wait_for(INIT_FINISHED, timeout=30)
    node.wait_for(r"\[INFO @ controller:\d+\]: init_pose: \[0\.5, -0\.5, 0\.3, 0\.2, 0\.1, 0\.0\]$")
    node.wait_for(r"\[INFO @ controller:\d+\]: Moving to initial position\.\.\.$")
    node.wait_for(r"\[INFO @ controller:\d+\]: finished init pose$", timeout=30)
    time.sleep(1.5)
    recs = sim.records()
    targets = [r for r in recs if r["kind"] == "motor_targets"]
    motion = [r for r in targets if not is_brake(r)]
    # The last commanded positions are within the tolerance of the pose, 0.1 rad (65.19
    # pulses at 4096 a turn) around the pose's own pulses, worked out by hand:
    # 2048 + angle / (2 pi) * 4096.
    pose_pulses = [2373.95, 1722.05, 2243.57, 2178.38, 2113.19, 2048.0]
    last = [t["position"] for t in motion[-1]["targets"]]
    assert len(last) == len(pose_pulses), last
    assert all(abs(p - e) < 65.19 for p, e in zip(last, pose_pulses)), last
    # Steady state: a target message every cycle, a brake message about every 100 ms,
    # each right before a target message.
    cmds = [r for r in recs if r["kind"] in COMMAND_KINDS]
    tail = [r for r in cmds if r["t"] >= cmds[-1]["t"] - 1e9]
    assert {r["kind"] for r in tail} == {"motor_targets"}
    assert len([r for r in tail if not is_brake(r)]) > 150
    brakes = [i for i, r in enumerate(tail) if is_brake(r)]
    assert 5 <= len(brakes) <= 11, len(brakes)
    for i in brakes:
        assert i + 1 < len(tail) and not is_brake(tail[i + 1])
    gaps = sorted((tail[b]["t"] - tail[a]["t"]) / 1e6 for a, b in zip(brakes, brakes[1:]))
    assert 95 <= gaps[len(gaps) // 2] <= 160, gaps


def test_pose_of_wrong_length_is_fatal_after_init_finished(core, tmp_path, procs):
    sim = Sim(["--initialized", "--calibrated"], tmp_path, procs)
    node = start_node(core, tmp_path, procs, sim.ws_url, init_pose_path=write_pose(tmp_path, [0.0] * 7))
    expect_crash(node, tmp_path, "pose length is not equal to motor_cnt")
    assert node.count(INIT_FINISHED) == 1


def test_pose_beyond_a_joint_limit_is_fatal_before_any_target_is_sent(core, tmp_path, procs):
    sim = Sim(["--initialized", "--calibrated"], tmp_path, procs)
    pose = [0.0, 0.0, 100.0, 0.0, 0.0, 0.0]
    node = start_node(core, tmp_path, procs, sim.ws_url, init_pose_path=write_pose(tmp_path, pose))
    expect_crash(node, tmp_path, "Initial pose joint 3: 100 is outside the joint limits [-1.047, 3.14159265359]")
    assert not [r for r in sim.records() if r["kind"] == "motor_targets"]


# ---------------------------------------------------------------- series check

def test_series_mismatch_maybe_then_yes(core, tmp_path, procs):
    sim = Sim(["--robot-type", "11"], tmp_path, procs)
    node = start_node(core, tmp_path, procs, sim.ws_url, stdin=subprocess.PIPE)
    node.wait_for(r"\[ERROR @ websocket_handler:\d+\]: Arm series not match, expected: 9, actual: 11\.", timeout=30)
    # While the prompt waits, nothing goes out on the command connection.
    time.sleep(1.0)
    assert sim.commands() == []
    node.send("maybe\n")
    node.wait_for(r" INFO +qornode_arm::func::utility\] Invalid input, please enter y or n\.$")
    assert sim.commands() == []
    node.send("Y\n")
    node.wait_for(INIT_FINISHED, timeout=20)
    sim.wait_records(lambda rs: any(r["kind"] == "init_request" for r in rs))
    assert node.count(r"Invalid input") == 1
    assert node.p.poll() is None


def test_series_mismatch_answered_no_ends_with_status_zero(core, tmp_path, procs):
    sim = Sim(["--robot-type", "-1"], tmp_path, procs)
    node = start_node(core, tmp_path, procs, sim.ws_url, stdin=subprocess.PIPE)
    node.wait_for(r"expected: 9, actual: -1\.", timeout=30)
    node.send("n\n")
    assert node.wait_exit(20) == 0
    assert harness.reports(tmp_path) == []
    assert node.count(CRASH) == 0


def test_series_mismatch_with_closed_input_is_fatal(core, tmp_path, procs):
    sim = Sim(["--robot-type", "11"], tmp_path, procs)
    node = start_node(core, tmp_path, procs, sim.ws_url)  # standard input: /dev/null
    expect_crash(node, tmp_path,
                 "No answer can be read: standard input ended before 'y' or 'n' was entered")


# ---------------------------------------------------------------- liveness and faults

def test_three_seconds_of_silence_end_the_node(core, tmp_path, procs):
    sim = Sim(["--initialized"], tmp_path, procs)
    node = start_node(core, tmp_path, procs, sim.ws_url)
    node.wait_for(INIT_FINISHED, timeout=30)
    time.sleep(0.5)
    # A frozen controller: no frames and no pong to the heartbeat (a simulator that still
    # reads answers pings inside its WebSocket layer, which counts as a message).
    os.kill(sim.proc.p.pid, signal.SIGSTOP)
    try:
        node.wait_for(r"\[WARN @ websocket_handler:\d+\]: no-can-message-for-too-long$", timeout=30)
        expect_crash(node, tmp_path, "capture_data_frame error: Silent")
        assert node.count(r"Device offline") == 1
    finally:
        os.kill(sim.proc.p.pid, signal.SIGCONT)


def test_device_offline_reported_once_per_stale_period(core, tmp_path, procs):
    # Status frames stop for 2.5 s (pongs keep the connection alive), later 2 s of
    # frames with the wrong motor count: two stale periods.
    sim = Sim(["--initialized", "--stop-status", "2+2.5", "--motor-count", "5@7+2"], tmp_path, procs)
    node = start_node(core, tmp_path, procs, sim.ws_url)
    node.wait_for(INIT_FINISHED, timeout=30)
    node.wait_for(r"\[ERROR @ websocket_handler:\d+\]: Motor receive not match", timeout=30)
    time.sleep(3.0)
    assert node.count(r"\[ERROR @ websocket_handler:\d+\]: Device offline$") == 2, node.all_text()
    assert node.p.poll() is None


def test_category_five_stop_is_cleared_by_request(core, tmp_path, procs):
    sim = Sim(["--initialized", "--estop", "1", "--estop-category", "5"], tmp_path, procs)
    node = start_node(core, tmp_path, procs, sim.ws_url)
    node.wait_for(INIT_FINISHED, timeout=30)
    node.wait_for(r"^clear\.\.\.timeout$", "out", timeout=20)
    sim.wait_records(lambda rs: any(r["kind"] == "clear_stop" for r in rs))
    time.sleep(1.0)
    # The controller dropped the stop: the requests end.
    n = len([r for r in sim.records() if r["kind"] == "clear_stop"])
    time.sleep(0.5)
    assert len([r for r in sim.records() if r["kind"] == "clear_stop"]) == n


def test_other_stop_category_reported_about_once_a_second_without_clearing(core, tmp_path, procs):
    sim = Sim(["--initialized", "--estop", "1+3", "--estop-category", "3", "--estop-reason", "door open",
               "--estop-clearable", "no"], tmp_path, procs)
    node = start_node(core, tmp_path, procs, sim.ws_url)
    node.wait_for(INIT_FINISHED, timeout=30)
    node.wait_for(r"Emergency stop occur: The reason is: door open", timeout=20)
    time.sleep(4.0)
    reports = len(re.findall(r"Emergency stop occur: The reason is: door open\n is_remotely_clearable: false\n "
                             r"Category: 3 ", node.text("err")))
    assert 2 <= reports <= 4, reports
    assert not any(r["kind"] == "clear_stop" for r in sim.records())
    assert node.count(r"^clear\.\.\.timeout$") == 0


def test_motor_error_reported_with_its_name(core, tmp_path, procs):
    sim = Sim(["--initialized", "--motor-error", "2:1"], tmp_path, procs)
    node = start_node(core, tmp_path, procs, sim.ws_url)
    node.wait_for(INIT_FINISHED, timeout=30)
    node.wait_for(r"\[ERROR @ websocket_handler:\d+\]: Motor error occur: id: 2 error: Some\(OverCurrent\) $")
    time.sleep(1.0)
    assert node.count(r"Motor error occur: id: 2 error: Some\(OverCurrent\)") > 50
    assert node.count(r"Motor error occur: id: [13-6]") == 0


def test_undecodable_status_frame_ends_the_node(core, tmp_path, procs):
    sim = Sim(["--initialized", "--garbage", "2"], tmp_path, procs)
    node = start_node(core, tmp_path, procs, sim.ws_url)
    node.wait_for(INIT_FINISHED, timeout=30)
    expect_crash(node, tmp_path, "capture_data_frame error: Undecodable")
    node.wait_for(r"\[ERROR @ websocket_handler:\d+\]: Failed to decode Protobuf message: "
                  r"failed to decode Protobuf message: ")


@pytest.mark.parametrize("size, fatal", [(512 * 1024, False), (2 * 1024 * 1024, True)])
def test_incoming_message_size_limit(core, tmp_path, procs, size, fatal):
    # Messages up to 1 MiB are taken; a larger one fails the connection it arrives on. The
    # simulator sends it on both: the status connection fails its receive, the command
    # connection (torn down by its receiving side) its next send; either ends the node.
    sim = Sim(["--initialized", "--oversized", f"{size}@2"], tmp_path, procs)
    node = start_node(core, tmp_path, procs, sim.ws_url)
    node.wait_for(INIT_FINISHED, timeout=30)
    if fatal:
        assert node.wait_exit(30) == 1, node.all_text()
        assert re.search(r"^(capture_data_frame error: Transport\(.+\)|Failed to send command to the arm "
                         r"controller: .+)$", node.text("err"), re.M), node.all_text()
        assert harness.reports(tmp_path)
    else:
        time.sleep(4.0)
        assert node.p.poll() is None, node.all_text()
        assert node.count(CRASH) == 0


# ---------------------------------------------------------------- custom joint file

THREE_JOINTS = {"joints": [{"joint_name": n, "joint_limit": [-1.0, 1.0, 0.0, 4.5, 0.0, 0.0]}
                           for n in ("shoulder", "elbow", "wrist")]}
MOTOR_COUNT_MISMATCH = r"^\[ERROR @ websocket_handler:\d+\]: Motor receive not match"


@pytest.mark.parametrize("motors, runs", [(3, True), (6, False)], ids=["arm-of-3", "arm-of-6"])
def test_custom_joint_file_of_three_joints_for_a_six_joint_series(core, tmp_path, procs, motors, runs):
    # Series 9 has six joints; the file gives three. The joint count of the file is the one
    # the node works with: an arm that reports three motors is driven, one that reports six
    # gets "Motor receive not match" for every status frame and never a command.
    path = tmp_path / "joints.json"
    path.write_text(json.dumps(THREE_JOINTS))
    sim = Sim(["--initialized", "--motors", str(motors)], tmp_path, procs)
    node = start_node(core, tmp_path, procs, sim.ws_url, param_overwrite=str(path))
    node.wait_for(r"\[WARN @ arm_params:156\]: joint_config-length-not-match", timeout=30)
    if runs:
        node.wait_for(INIT_FINISHED, timeout=30)
        # A list of three takes the arm out of its init requests into targets for three motors.
        pub = RawPublisher(core.uri)
        try:
            pub.accept()
            deadline = time.monotonic() + 30
            while not any(r["kind"] == "motor_targets" and len(r["targets"]) == 3 for r in sim.records()):
                assert time.monotonic() < deadline and node.p.poll() is None, node.all_text()[-3000:]
                pub.send([("position_mode", 0.2, 0.5, 0.0, '{"braking_state":false}')] * 3)
                time.sleep(0.05)
        finally:
            pub.close()
        assert not any(r["kind"] == "motor_targets" and len(r["targets"]) != 3 for r in sim.records())
        assert node.count(MOTOR_COUNT_MISMATCH) == 0
    else:
        node.wait_for(SERIES_MATCH, timeout=30)
        deadline = time.monotonic() + 30
        while node.count(MOTOR_COUNT_MISMATCH) < 100:
            assert time.monotonic() < deadline and node.p.poll() is None, node.all_text()[-3000:]
            time.sleep(0.1)
        assert node.count(INIT_FINISHED) == 0
        assert sim.commands() == []
    assert node.p.poll() is None, node.all_text()[-3000:]
    assert harness.reports(tmp_path) == []


@pytest.mark.parametrize("fault", ["--silence", "--no-arm-status"], ids=["silence", "status-less-frames"])
def test_before_the_first_status_frame_a_quiet_device_is_waited_for(core, tmp_path, procs, fault):
    # For 4 s from the connection (beyond the 3 s silence limit of a running link) the
    # device sends nothing at all, or frames without an arm status: the node waits for the
    # first status frame, sends nothing meanwhile, and then goes on as usual.
    sim = Sim(["--initialized", fault, "0+4"], tmp_path, procs)
    node = start_node(core, tmp_path, procs, sim.ws_url)
    node.wait_for(INIT_FINISHED, timeout=60)
    recs = sim.wait_records(lambda rs: any(r["kind"] in COMMAND_KINDS for r in rs), timeout=30)
    first_connect = min(r["t"] for r in recs if r["kind"] == "connect")
    first_command = min(r["t"] for r in recs if r["kind"] in COMMAND_KINDS)
    assert first_command >= first_connect + 4e9
    assert node.p.poll() is None, node.all_text()
    assert node.count(CRASH) == 0 and node.count(r"Device offline") == 0, node.all_text()
    assert harness.reports(tmp_path) == []
