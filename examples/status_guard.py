#!/usr/bin/python3
"""Status guard: watches the node's typed status and calls /qortopic_arm/hold the moment
motion stops being possible (an emergency stop, a motor error, a lost controller, ...),
so that whatever drove the arm (a trajectory goal, a stream of joint commands) is ended
and the joints are brought to rest instead of being left to their last command.

    rosrun qornode_arm status_guard.py
    rosrun qornode_arm status_guard.py --prefix /left --once

Prints one line per change of motion_possible and per hold call. A hold may itself be
refused while the controller cannot be commanded (offline, emergency stop); the guard
says so and calls again at the next loss. Exit status 0 on Ctrl-C, or after the first
hold with --once; 1 when the status never arrives.
"""
import argparse
import sys
import threading


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="status_guard.py",
                                     description="Call /qortopic_arm/hold when motion stops being possible.")
    parser.add_argument("--prefix", default="", help="the node's launch prefix, e.g. /left (default: none)")
    parser.add_argument("--once", action="store_true", help="end after the first hold call")
    parser.add_argument("--wait", type=float, default=30.0,
                        help="seconds to wait for the first status (default 30)")
    return parser.parse_args([a for a in argv if not a.startswith("__") and ":=" not in a])


class Guard:
    """Decides from each status whether to hold: on every change of motion_possible from
    true to false (not on the first status, which may come from an arm still starting)."""

    def __init__(self):
        self.possible = None

    def on_status(self, motion_possible):
        """True when the arm must be held now."""
        lost = self.possible is True and not motion_possible
        self.possible = motion_possible
        return lost


def main(argv):
    args = parse_args(argv[1:])
    import rospy
    from qorpkg_arm_msgs.msg import QormsgArmStatus
    from std_srvs.srv import Trigger

    rospy.init_node("status_guard", anonymous=True)
    status_topic = args.prefix + "/qortopic_arm/status"
    hold_service = args.prefix + "/qortopic_arm/hold"
    hold = rospy.ServiceProxy(hold_service, Trigger)
    guard = Guard()
    lost = threading.Event()
    first = threading.Event()
    done = threading.Event()

    def on_status(msg):
        first.set()
        was = guard.possible
        if guard.on_status(msg.motion_possible):
            print(f"motion no longer possible: {msg.motion_blocked_reason} "
                  f"(driven by {msg.command_source})", flush=True)
            lost.set()
        elif was is not None and was != msg.motion_possible:
            print("motion possible again", flush=True)

    # The status is latched: the current one arrives at once.
    rospy.Subscriber(status_topic, QormsgArmStatus, on_status, queue_size=10)
    if not first.wait(args.wait):
        print(f"no status on {status_topic} within {args.wait:g} s", file=sys.stderr)
        return 1
    print(f"watching {status_topic}", flush=True)
    while not rospy.is_shutdown() and not done.is_set():
        if not lost.wait(0.2):
            continue
        lost.clear()
        try:
            rospy.wait_for_service(hold_service, timeout=5)
            answer = hold()
            print(f"hold: {'done' if answer.success else 'refused'}: {answer.message}", flush=True)
        except (rospy.ServiceException, rospy.ROSException) as e:
            print(f"hold could not be called: {e}", file=sys.stderr, flush=True)
        if args.once:
            done.set()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except KeyboardInterrupt:
        sys.exit(0)
