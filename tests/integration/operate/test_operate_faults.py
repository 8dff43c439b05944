"""The status and the services when motion is not possible: an emergency stop, a motor
error and a lost controller shown on /qortopic_arm/status within a second, the
calibration's time limit, and simulation mode. Each test runs its own node (and
simulator) on the module's master, one after the other; one rospy client serves them all."""
import time

import pytest

import simdev
from operate_client import CALIBRATE, SET_BRAKES, Ops

# Fault windows, seconds from the simulator's start (--time-base start): late enough for
# the node to be up and the arm ready before the first.
ESTOP_AT, MOTOR_ERROR_AT, LOST_AT = 25.0, 31.0, 37.0
# The node declares the controller offline after 1 s without a usable status.
OFFLINE_LIMIT = 1.0
# Beyond the 1 s asked for: the simulator's own start, counted into every figure below.
MARGIN = 0.5


@pytest.fixture(scope="module")
def ops(core):
    return Ops(core, "operate_faults_test")


def test_faults_show_within_a_second(core, tmp_path, procs, ops):
    started = time.monotonic()
    sim = simdev.Sim(["--time-base", "start", "--calibrated",
                      "--estop", f"{ESTOP_AT}+3", "--estop-category", "3", "--estop-reason", "door open",
                      "--motor-error", f"2:1@{MOTOR_ERROR_AT}+3", "--no-arm-status", f"{LOST_AT}+2.5"],
                     tmp_path, procs)
    simdev.start_node(core, tmp_path, procs, sim.ws_url)
    t, s = ops.wait_status(lambda s: s.motion_possible, timeout=ESTOP_AT - 1, since=started)
    assert s.connected and s.calibrated and s.motion_blocked_reason == ""

    figures = {}
    t, s = ops.wait_status(lambda s: s.emergency_stop, timeout=ESTOP_AT + 5, since=t)
    figures["emergency stop"] = t - (started + ESTOP_AT)
    assert not s.motion_possible and s.connected
    assert (s.stop_category, s.stop_reason) == (3, "door open")
    assert s.motion_blocked_reason == "emergency stop (category 3): door open"
    t, _ = ops.wait_status(lambda s: not s.emergency_stop and s.motion_possible, timeout=10, since=t)

    t, s = ops.wait_status(lambda s: s.errors[1] != "", timeout=MOTOR_ERROR_AT + 5, since=t)
    figures["motor error"] = t - (started + MOTOR_ERROR_AT)
    assert list(s.errors) == ["", "OverCurrent", "", "", "", ""]
    assert not s.motion_possible and s.motion_blocked_reason == "joint_2 reports the motor error OverCurrent"
    t, _ = ops.wait_status(lambda s: s.motion_possible, timeout=10, since=t)

    t, s = ops.wait_status(lambda s: not s.connected, timeout=LOST_AT + 5, since=t)
    figures["lost controller"] = t - (started + LOST_AT) - OFFLINE_LIMIT
    assert not s.motion_possible
    assert s.motion_blocked_reason == "the arm controller is offline: no status for more than 1 s"
    # The services refuse while the controller is offline.
    offline = "the arm controller is offline: no status for more than 1 s"
    assert ops.call(CALIBRATE)[:2] == (False, offline)
    assert ops.call(SET_BRAKES, True)[:2] == (False, offline)
    assert ops.call("/qortopic_arm/hold")[:2] == (False, offline)
    ops.wait_status(lambda s: s.connected and s.motion_possible, timeout=10, since=t)

    print("status delays (s):", {k: round(v, 3) for k, v in figures.items()})
    for what, delay in figures.items():
        assert delay <= 1.0 + MARGIN, f"{what} shown {delay:.3f} s late"


def test_calibration_time_limit(core, tmp_path, procs, ops):
    sim = simdev.Sim(["--never-calibrate"], tmp_path, procs)
    simdev.start_node(core, tmp_path, procs, sim.ws_url)
    started = time.monotonic()
    ops.wait_status(lambda s: s.connected and s.api_control_initialized, timeout=60, since=started)
    before = time.monotonic_ns()
    ok, text, took = ops.call(CALIBRATE)
    after = time.monotonic_ns()
    assert (ok, text) == (False, "the arm did not report calibrated within 20 s")
    assert 19.5 <= took <= 25, took
    asked = [r["t"] for r in sim.records() if r["kind"] == "calibrate" and before <= r["t"] <= after]
    assert asked, "no calibration request reached the device"
    # Once the request has ended the cycle goes back to what it sent before (nothing has
    # commanded the arm: the request for API control).
    time.sleep(0.3)
    assert not [r for r in sim.records() if r["kind"] == "calibrate" and r["t"] > after + 50_000_000]
    assert any(r["kind"] == "init_request" for r in sim.records() if r["t"] > after + 50_000_000)


def test_simulation_mode(core, tmp_path, procs, ops):
    started = time.monotonic()
    simdev.start_node(core, tmp_path, procs, "127.0.0.1:1", simulate_mode=True)
    t, s = ops.wait_status(lambda s: s.simulate_mode, timeout=60, since=started)
    reason = "simulation mode: there is no arm controller"
    assert not s.connected and not s.motion_possible and s.motion_blocked_reason == reason
    assert len(s.joint_names) == 6 and s.command_source == "none"
    for call in ((CALIBRATE,), (SET_BRAKES, True), (SET_BRAKES, False), ("/qortopic_arm/hold",)):
        assert ops.call(*call)[:2] == (False, reason), call
