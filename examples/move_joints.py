#!/usr/bin/python3
"""Moves the arm's joints to positions in position mode, brakes released, and holds them
there until Ctrl-C:

    rosrun qornode_arm move_joints.py 0.2                      # every joint to 0.2 rad
    rosrun qornode_arm move_joints.py 0.1 -0.2 0.3 0 0.5 0     # one position per joint

It publishes the command list on /qortopic_arm/joints_cmd 50 times a second, as a
commander must: the node sets every brake after 1 s without a command list. The joint
count and names come from the first message on /qortopic_arm/joint_states (--joints N
sends N joints without waiting for one). It says when every joint has arrived (within
--tolerance rad). Ctrl-C stops the publishing and shows the node's safety brake: about
a second later the brake flags of /qortopic_arm/json_feedback go on; a second Ctrl-C
ends it at once.

Exit status 0 after Ctrl-C, 1 when the node does not answer (no joint state within
--wait seconds), 2 for bad arguments.
"""
import argparse
import math
import sys
import threading
import time

CMD_TOPIC = "/qortopic_arm/joints_cmd"
STATE_TOPIC = "/qortopic_arm/joint_states"
FEEDBACK_TOPIC = "/qortopic_arm/json_feedback"
# The extra parameters of a joint command as an array: brake released, no MIT gains.
NO_BRAKE = "[false, null, null]"


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="move_joints.py",
        description="Move the arm's joints to positions (rad) in position mode, brakes released, and hold them "
                    "there until Ctrl-C.")
    parser.add_argument("positions", nargs="+", metavar="RAD",
                        help="one position for every joint, or one per joint in joint order")
    parser.add_argument("--joints", type=int, default=0,
                        help="number of joints (default: as many as the first " + STATE_TOPIC + " message has)")
    parser.add_argument("--rate", type=float, default=50.0, help="command lists per second (default 50)")
    parser.add_argument("--tolerance", type=float, default=0.01,
                        help="how close (rad) every joint must be to count as arrived (default 0.01)")
    parser.add_argument("--wait", type=float, default=10.0,
                        help="seconds to wait for the first joint state (default 10)")
    args = parser.parse_args(argv)
    try:
        args.positions = [float(p) for p in args.positions]
    except ValueError:
        parser.error(f"positions are numbers of radians, not {' '.join(args.positions)!r}")
    if not all(math.isfinite(p) for p in args.positions):
        parser.error("positions must be finite numbers")
    if args.joints < 0:
        parser.error("--joints must not be negative")
    if not args.rate > 0.0:
        parser.error("--rate must be positive")
    if args.joints and len(args.positions) not in (1, args.joints):
        parser.error(f"{len(args.positions)} positions for {args.joints} joints: give one, or one per joint")
    return args


def targets(positions, count):
    """One target per joint: the single position for every joint, or the list as given."""
    return positions * count if len(positions) == 1 else list(positions)


class Arm:
    """The latest joint state and feedback document the node published."""

    def __init__(self):
        import json

        import rospy
        from sensor_msgs.msg import JointState
        from std_msgs.msg import String
        self.json = json
        self.lock = threading.Lock()
        self.state = None
        self.feedback = []  # (arrival, the document's joint entries)
        self.state_came = threading.Event()
        rospy.Subscriber(STATE_TOPIC, JointState, self.on_state, queue_size=1)
        rospy.Subscriber(FEEDBACK_TOPIC, String, self.on_feedback, queue_size=10)

    def on_state(self, msg):
        with self.lock:
            self.state = msg
        self.state_came.set()

    def on_feedback(self, msg):
        try:
            entries = self.json.loads(msg.data)["joint_states"]
        except (ValueError, KeyError, TypeError):
            return
        with self.lock:
            self.feedback.append((time.monotonic(), entries))
            del self.feedback[:-20]

    def positions(self):
        with self.lock:
            return list(self.state.position) if self.state is not None else None

    def brakes_on_since(self, since):
        """Arrival time of the first feedback document after `since` with every brake
        flag set (the key is break_state, the node's fixed name), or None."""
        with self.lock:
            for arrival, entries in self.feedback:
                if arrival > since and entries and all(e.get("break_state") for e in entries):
                    return arrival
        return None


def main(argv=None):
    args = parse_args([a for a in (sys.argv if argv is None else argv)[1:] if ":=" not in a])
    import qor_ctrl_c  # before rospy: its Ctrl-C handling
    import rospy
    try:
        return run(args)
    except rospy.ROSException:  # rospy's shutdown, started by a second Ctrl-C, ended a wait or a publish
        if not qor_ctrl_c.interrupted():
            raise
        return 0
    finally:
        qor_ctrl_c.finish()


def run(args):
    import qor_ctrl_c
    import rospy
    from qorpkg_arm_msgs.msg import QormsgArmJointParam, QormsgArmJointParamList

    qor_ctrl_c.init_node("qor_move_joints", anonymous=True)
    arm = Arm()
    count = args.joints
    names = []
    if not count:
        if not arm.state_came.wait(args.wait):
            if qor_ctrl_c.interrupted():
                return 0
            print(f"move_joints: no message on {STATE_TOPIC} within {args.wait:g} s: is the node running?",
                  file=sys.stderr)
            return 1
        with arm.lock:
            names = list(arm.state.name)
        count = len(names)
        if len(args.positions) not in (1, count):
            print(f"move_joints: {len(args.positions)} positions for the {count} joints of the arm: give one, "
                  "or one per joint", file=sys.stderr)
            return 2
    goal = targets(args.positions, count)
    names = names or [f"joint_{i + 1}" for i in range(count)]
    msg = QormsgArmJointParamList(joints=[
        QormsgArmJointParam(mode="position_mode", position=p, velocity=0.0, effort=0.0, extra_param=NO_BRAKE)
        for p in goal])
    pub = rospy.Publisher(CMD_TOPIC, QormsgArmJointParamList, queue_size=5)
    where = (f"{goal[0]:g} rad" if len(set(goal)) == 1 else
             ", ".join(f"{n} {p:g}" for n, p in zip(names, goal)) + " (rad)")
    print(f"move_joints: {count} joints to {where} in position mode, brakes released, "
          f"{args.rate:g} command lists/s on {CMD_TOPIC}; Ctrl-C stops", flush=True)

    stop = threading.Event()
    qor_ctrl_c.defer_first_signal(stop)
    period = 1.0 / args.rate
    started = time.monotonic()
    arrived = reported_late = False
    last_sent = started
    next_at = started
    while not stop.is_set() and not rospy.is_shutdown():
        pub.publish(msg)
        last_sent = time.monotonic()
        positions = arm.positions()
        if positions is not None and len(positions) >= count and not arrived:
            if all(abs(positions[i] - goal[i]) <= args.tolerance for i in range(count)):
                arrived = True
                print(f"move_joints: every joint at its target after {last_sent - started:.1f} s "
                      f"(within {args.tolerance:g} rad); holding it there until Ctrl-C", flush=True)
            elif not reported_late and last_sent - started > 15.0:
                reported_late = True
                far = [f"{names[i] if i < len(names) else i + 1} at {positions[i]:.3f}" for i in range(count)
                       if abs(positions[i] - goal[i]) > args.tolerance]
                print(f"move_joints: not there after 15 s: {', '.join(far)} (a target beyond the joint's "
                      "limits is limited by the node: 'Position was limited' on its console)", flush=True)
        next_at += period
        stop.wait(max(0.0, next_at - time.monotonic()))
    if rospy.is_shutdown():
        return 0

    # The node's safety brake: 1 s after the last command list it sets every brake flag;
    # the feedback (every 500 ms) shows it.
    print("move_joints: stopped publishing; the node's safety brake follows within about a second ...",
          flush=True)
    deadline = last_sent + 3.0
    seen = None
    while seen is None and time.monotonic() < deadline and not rospy.is_shutdown():
        seen = arm.brakes_on_since(last_sent + 0.9)
        time.sleep(0.05)
    if seen is not None:
        print(f"move_joints: {seen - last_sent:.1f} s after the last command list, the feedback shows every "
              "brake set (break_state true)", flush=True)
        print("move_joints: that is the node's safety brake; it warns 'joints_cmd message timeout' once a "
              "second until the next command list", flush=True)
    else:
        print(f"move_joints: no feedback on {FEEDBACK_TOPIC} showed the brakes set within 3 s", flush=True)
    qor_ctrl_c.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
