#!/usr/bin/python3
"""ROS client of the live loop benchmark (run by live_loop.py, with Debian's python3).

Publishes a 6-joint position command on /qortopic_arm/joints_cmd at a fixed rate and
counts the joint states on /qortopic_arm/joint_states (and, with --floor-states, those of
the floor program that takes the same commands beside the node). Two phases:

- warm-up: every joint at 0.0 rad, so that the device side can read each motor's
  pulses per revolution off the targets (0 rad is half a revolution);
- measured: every command carries a fresh, identifiable value (see encode_positions),
  at the given rate on average, each at a random phase of the node's 2 ms cycle; the
  CLOCK_MONOTONIC time taken right before each publish is written down.

Prints "measuring <t_ns>" when the measured phase starts and writes a JSON result file
with the publish times and the joint state arrival times when it ends.
"""
import argparse
import json
import random
import sys
import threading
import time

import rospy
from qorpkg_arm_msgs.msg import QormsgArmJointParam, QormsgArmJointParamList
from sensor_msgs.msg import JointState

# Position code: joints 1..3 hold the three base-100 digits of the sequence number
# (joint 1 the lowest), joints 4..6 the same values negated. Values lie in
# [-0.99, 0.99] rad, within every built-in joint range, never at 0 (the warm-up value),
# 0.02 rad apart: wider than two encoder pulses for any motor with at least 1000
# pulses per revolution, so they read back from the pulse targets.
BASE = -0.99
STEP = 0.02
DIGITS = 100
MAX_SEQ = DIGITS ** 3
CYCLE_NS = 2_000_000  # the node's command cycle


def encode_positions(seq):
    d = [(seq // DIGITS ** k) % DIGITS for k in range(3)]
    p = [BASE + STEP * x for x in d]
    return p + [-x for x in p]


def command(positions):
    return QormsgArmJointParamList(joints=[
        QormsgArmJointParam(mode="position_mode", position=p, velocity=0.0, effort=0.0, extra_param="{}")
        for p in positions])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rate", type=float, default=100.0)
    ap.add_argument("--warmup", type=float, default=2.0)
    ap.add_argument("--duration", type=float, required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--subscribers", type=int, default=1,
                    help="command subscribers to wait for (the node, and the floor beside it)")
    ap.add_argument("--floor-states", help="also count the joint states on this topic (the floor's)")
    args = ap.parse_args()

    rospy.init_node("qor_live_bench_client", anonymous=True, disable_signals=True)
    js_times = []
    js_lock = threading.Lock()

    def on_joint_state(_msg):
        t = time.monotonic_ns()
        with js_lock:
            js_times.append(t)

    rospy.Subscriber("/qortopic_arm/joint_states", JointState, on_joint_state, queue_size=100,
                     tcp_nodelay=True)
    floor_js_times = []

    def on_floor_joint_state(_msg):
        t = time.monotonic_ns()
        with js_lock:
            floor_js_times.append(t)

    if args.floor_states:
        rospy.Subscriber(args.floor_states, JointState, on_floor_joint_state, queue_size=100, tcp_nodelay=True)
    pub = rospy.Publisher("/qortopic_arm/joints_cmd", QormsgArmJointParamList, queue_size=10,
                          tcp_nodelay=True)

    # Wait until the node (and the floor) are connected to both topics.
    deadline = time.monotonic() + 30
    while (pub.get_num_connections() < args.subscribers or not js_times
           or (args.floor_states and not floor_js_times)):
        if time.monotonic() > deadline:
            print("client: node did not connect to the topics", file=sys.stderr, flush=True)
            return 1
        time.sleep(0.05)

    period_ns = int(1e9 / args.rate)
    zeros = command([0.0] * 6)
    next_t = time.monotonic_ns()
    end_warmup = next_t + int(args.warmup * 1e9)
    while next_t < end_warmup:
        pub.publish(zeros)
        next_t += period_ns
        time.sleep(max(0.0, (next_t - time.monotonic_ns()) / 1e9))

    n = int(args.duration * args.rate)
    if n >= MAX_SEQ:
        print("client: duration too long for the position code", file=sys.stderr, flush=True)
        return 1
    msgs = [command(encode_positions(seq)) for seq in range(n)]
    published = [0] * n
    start = time.monotonic_ns()
    print(f"measuring {start}", flush=True)
    # Command k goes out at start + k periods + a random part of one 2 ms command cycle:
    # a strictly periodic client would keep one fixed phase against the node's cycle for
    # the whole run, and the latency would measure that phase rather than the node.
    rng = random.Random(7)
    for seq in range(n):
        next_t = start + seq * period_ns + rng.randrange(CYCLE_NS)
        now = time.monotonic_ns()
        if now < next_t:
            time.sleep((next_t - now) / 1e9)
        published[seq] = time.monotonic_ns()
        pub.publish(msgs[seq])
    # Let the last command reach the device before the window closes.
    time.sleep(0.05)
    end = time.monotonic_ns()
    with js_lock:
        js = [t for t in js_times if start <= t <= end]
        floor_js = [t for t in floor_js_times if start <= t <= end]
    with open(args.out, "w") as f:
        json.dump({"start_ns": start, "end_ns": end, "published_ns": published,
                   "joint_state_ns": js, "floor_joint_state_ns": floor_js, "rate": args.rate}, f)
    print(f"done {end}", flush=True)
    rospy.signal_shutdown("done")
    return 0


if __name__ == "__main__":
    sys.exit(main())
