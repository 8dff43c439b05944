"""The live loop benchmark's figures: the arithmetic on arrival times and the position
code that ties a published command to the target messages carrying it."""
import importlib.util
import math
import os

import pytest

import harness

def load(name):
    found = importlib.util.spec_from_file_location(name, os.path.join(harness.SOURCE_DIR, "bench", name + ".py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


live_loop = load("live_loop")
# The ROS client's own encoder (it imports rospy and the message package, which the test
# environment provides).
live_client = load("live_client")

MS = 1_000_000


def test_cycle_stats_counts_gaps_as_missed_slots():
    # 2 ms ticks with one 6 ms gap (two slots missed) and one 1.5 ms + 2.5 ms pair (none missed).
    t = [0, 2 * MS, 4 * MS, 10 * MS, 12 * MS, 13.5 * MS, 16 * MS, 18 * MS]
    s = live_loop.cycle_stats([int(x) for x in t])
    assert s["n"] == 8
    assert s["missed_slots"] == 2
    assert s["slots"] == 9
    assert s["max_ms"] == 6.0
    assert s["p50_ms"] == 2.0
    assert s["jitter_p99_ms"] == 4.0


def test_cycle_stats_counts_a_stream_that_stops_early_over_the_whole_window():
    # 2 ms ticks for the first 10 ms of a 100 ms window: the other 45 slots are missed.
    t = [k * 2 * MS for k in range(1, 6)]
    s = live_loop.cycle_stats(t, window=(0, 100 * MS))
    assert s["slots"] == 50
    assert s["missed_slots"] == 45
    # Without the window only the span of the arrivals counts.
    assert live_loop.cycle_stats(t)["missed_slots"] == 0


def test_cycle_stats_of_a_perfect_stream():
    s = live_loop.cycle_stats([k * 2 * MS for k in range(1000)])
    assert s["missed_share"] == 0
    assert s["jitter_p99_ms"] == 0
    assert s["p999_ms"] == 2.0


def test_percentile_is_nearest_rank():
    v = list(range(1, 101))
    assert live_loop.percentile(v, 50) == 50
    assert live_loop.percentile(v, 99) == 99
    assert live_loop.percentile(v, 99.9) == 100
    assert math.isnan(live_loop.percentile([], 50))


positions = live_client.encode_positions


def test_position_code_of_the_client():
    # Joints 1..3: the base-100 digits of the sequence number, lowest first, as
    # -0.99 + 0.02 * digit; joints 4..6 the same negated.
    for seq, first in [(0, [-0.99, -0.99, -0.99]), (1, [-0.97, -0.99, -0.99]),
                       (10203, [-0.93, -0.95, -0.97]), (999_999, [0.99, 0.99, 0.99])]:
        got = positions(seq)
        assert got == pytest.approx(first + [-x for x in first], abs=1e-12), seq


def to_pulses(pos, ppr):
    # The node's conversion of a position target: truncated toward zero.
    return int(pos * 0.5 / 3.141592653589793 * ppr + ppr * 0.5)


def test_decode_reads_back_every_code_at_several_resolutions():
    for ppr in (1000, 4096, 10000, 262144, 524288):
        pprs = [2 * to_pulses(0.0, ppr)] * 6  # as read off the warm-up commands at 0 rad
        for seq in list(range(0, 20000, 7)) + [999_999]:
            pulses = [to_pulses(p, ppr) for p in positions(seq)]
            assert live_loop.decode_seq(pulses, pprs) == seq, (ppr, seq)


def test_decode_refuses_a_half_applied_command():
    ppr = 4096
    pprs = [ppr] * 6
    old, new = positions(199), positions(200)
    mixed = new[:2] + old[2:]
    assert live_loop.decode_seq([to_pulses(p, ppr) for p in mixed], pprs) is None
    assert live_loop.decode_seq([to_pulses(0.0, ppr)] * 6, pprs) is None


def test_a_short_run_prints_every_figure(tmp_path):
    """Three seconds of the real loop (roscore, two qorsim_arm, the node beside the floor
    program, the ROS client and the bare loop): every figure is there, for the node and
    for the floor; their values are not judged here."""
    import sys
    out = tmp_path / "figures.json"
    # As a harness process: on the time-out the run gets Ctrl-C, so that it ends what it
    # started itself, and then everything it started is ended by pid.
    rc, stdout, stderr = harness.run(
        [sys.executable, os.path.join(harness.SOURCE_DIR, "bench", "live_loop.py"), "--duration", "3",
         "--warmup", "1", "--load", "idle", "--build-dir", harness.BUILD_DIR, "--json", str(out)],
        timeout=150)
    assert rc == 0, stdout + stderr
    for label in ("CPU, % of one core", "voluntary switches /s", "involuntary switches /s", "missed slots",
                  "cycle period p50 / p99 at device", "publish -> target p50 / p99", "bare 2 ms loop",
                  "node resident memory", "joint states at a subscriber", "node threads", "floor threads",
                  "goals: cpu ratio"):
        assert label in stdout, stdout
    import json
    (res,) = json.loads(out.read_text())
    for device, latency in (("device", "latency"), ("floor_device", "floor_latency")):
        assert res[device]["n"] > 100, device
        assert res[latency]["n"] > 100, latency
        assert res[latency]["negative"] == 0, latency
    assert res["bare"]["n"] > 100
    assert res["joint_state_hz"] > 0
    assert res["floor_joint_state_hz"] > 0
    assert res["node_total"]["cpu_percent"] > 0 and res["floor_total"]["cpu_percent"] > 0
    assert res["cpu_ratio"] > 0
    assert "qor-cycle" in {t["name"] for t in res["thread_load"]}
    assert {"floor-cycle", "floor-status"} <= {t["name"] for t in res["floor_thread_load"]}
    assert res["peak_rss_mb"] > 0
