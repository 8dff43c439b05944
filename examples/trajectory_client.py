#!/usr/bin/python3
"""Example trajectory client: moves the arm through the node's FollowJointTrajectory
action, the way MoveIt or any actionlib client does, and prints the result.

    rosrun qornode_arm trajectory_client.py
    rosrun qornode_arm trajectory_client.py --joints joint_1,joint_2,joint_3,joint_4,joint_5,joint_6 \\
        --amplitude 0.3 --duration 6 --points 8 --shuffle

Every joint goes out from where the arm is and comes back (a raised cosine of
amplitude a_i that shrinks and alternates in sign along the arm), as N points with
positions and velocities, so the node runs cubic segments between them. The
starting positions and, unless --joints names them, the joint names come from the
first message on /qortopic_arm/joint_states. With --shuffle the joints are sent in
reverse order: the action matches them by name.

It prints how the goal ended, by the name actionlib gives that end (SUCCEEDED,
ABORTED, PREEMPTED, REJECTED), with the result's error_code and the node's text:

    trajectory_client: ABORTED (error_code -4): a joint command list arrived on ...

Exit status 0 when the goal succeeds, 1 otherwise (refused, aborted, no server,
interrupted, or not started within 2 x --wait + 5 s, for example while no ROS master
answers: rospy alone would retry registering for ever). Ctrl-C (or SIGTERM) cancels a goal still running and ends the client.
"""
import argparse
import math
import sys

ACTION = "/qortopic_arm/follow_joint_trajectory"
STATE_TOPIC = "/qortopic_arm/joint_states"

# The error codes whose name says why a goal failed. -4 (PATH_TOLERANCE_VIOLATED)
# also comes with every other abort (the topic took over, the controller went
# offline, an emergency stop, a motor error): the node's text says which.
ERROR_NAMES = {
    -1: "INVALID_GOAL",
    -2: "INVALID_JOINTS",
    -3: "OLD_HEADER_TIMESTAMP",
    -5: "GOAL_TOLERANCE_VIOLATED",
}
# actionlib's terminal goal states (actionlib_msgs/GoalStatus).
STATE_NAMES = {2: "PREEMPTED", 3: "SUCCEEDED", 4: "ABORTED", 5: "REJECTED", 8: "RECALLED", 9: "LOST"}


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="trajectory_client.py",
        description="Send a small multi-point trajectory to the node's FollowJointTrajectory action "
                    "and print the result.")
    parser.add_argument("--joints", default="",
                        help="comma-separated joint names (default: those of the first " + STATE_TOPIC +
                             " message)")
    parser.add_argument("--amplitude", type=float, default=0.2,
                        help="largest excursion from the start, rad (default 0.2)")
    parser.add_argument("--duration", type=float, default=6.0, help="seconds out and back (default 6)")
    parser.add_argument("--points", type=int, default=6, help="points of the trajectory (default 6)")
    parser.add_argument("--delay", type=float, default=0.0,
                        help="start this many seconds after sending (header.stamp); default 0: at once")
    parser.add_argument("--shuffle", action="store_true", help="send the joints in reverse order")
    parser.add_argument("--path-tolerance", type=float, default=0.0,
                        help="position path tolerance per joint, rad (default 0: the server's default)")
    parser.add_argument("--goal-tolerance", type=float, default=0.0,
                        help="position goal tolerance per joint, rad (default 0: the server's default)")
    parser.add_argument("--goal-time-tolerance", type=float, default=0.5,
                        help="seconds the joints may take after the last point to reach it (default 0.5)")
    parser.add_argument("--action", default=ACTION, help="action namespace (default %(default)s)")
    parser.add_argument("--wait", type=float, default=10.0,
                        help="seconds to wait for the server and the first joint state (default 10)")
    args = parser.parse_args(argv)
    if args.points < 1:
        parser.error("--points must be at least 1")
    if not args.duration > 0.0:
        parser.error("--duration must be positive")
    return args


def plan(start, amplitude, duration, points):
    """The trajectory as (positions, velocities, time_from_start) per point, joints in the
    order of `start`: joint i follows start[i] + a_i (1 - cos(2 pi s)) / 2 with s = t / duration,
    out and back, at rest at both ends."""
    n = len(start)
    amplitudes = [amplitude * (1.0 - 0.1 * i) * (1.0 if i % 2 == 0 else -1.0) for i in range(n)]
    out = []
    for k in range(1, points + 1):
        t = duration * k / points
        s = t / duration
        positions = [start[i] + amplitudes[i] * (1.0 - math.cos(2.0 * math.pi * s)) / 2.0 for i in range(n)]
        velocities = [amplitudes[i] * math.pi / duration * math.sin(2.0 * math.pi * s) for i in range(n)]
        if k == points:
            velocities = [0.0] * n  # at rest at the end, exactly
        out.append((positions, velocities, t))
    return out


def outcome(state, result, status_text):
    """The line that reports how a goal ended: its state's name, the result's error_code
    (with its name where that name says what happened) and the node's text, once (the
    node gives the same text as the result's error_string and as the status text)."""
    line = STATE_NAMES.get(state, f"state {state}")
    code = result.error_code if result is not None else None
    if code:
        line += f" (error_code {code}{' ' + ERROR_NAMES[code] if code in ERROR_NAMES else ''})"
    texts = [t for t in (result.error_string if result is not None else "", status_text) if t]
    if texts:
        line += ": " + texts[0]
        if len(texts) > 1 and texts[1] != texts[0]:
            line += f" ({texts[1]})"
    return line


def tracking_client(actionlib):
    """actionlib.SimpleActionClient, except for one race: the server may answer a goal
    before send_goal() has noted the goal's handle, and SimpleActionClient then logs
    "Got a transition callback on a goal handle that we're not tracking" and drops the
    transition. Here a callback waits until send_goal() has returned (send_goal holds no
    lock the callback holds once it has published the goal)."""
    import threading

    class Client(actionlib.SimpleActionClient):
        def __init__(self, *args, **kwargs):
            self.sent = threading.Event()
            self.sent.set()
            super().__init__(*args, **kwargs)

        def send_goal(self, *args, **kwargs):
            self.sent.clear()
            try:
                super().send_goal(*args, **kwargs)
            finally:
                self.sent.set()

        def _handle_transition(self, gh):
            self.sent.wait(5.0)
            super()._handle_transition(gh)

        def _handle_feedback(self, gh, feedback):
            self.sent.wait(5.0)
            super()._handle_feedback(gh, feedback)

    return Client


def reorder(names, rows, order):
    """`names` and every row of values rearranged into `order` (a permutation of indices)."""
    return [names[i] for i in order], [[row[i] for i in order] for row in rows]


def start_limit(seconds):
    """A timer that ends the process with status 1, saying why, unless cancelled within
    `seconds`: for the waits that rospy repeats for ever while no master answers."""
    import os
    import threading

    def leave():
        uri = os.environ.get("ROS_MASTER_URI", "(ROS_MASTER_URI not set)")
        print(f"trajectory_client: not started within {seconds:.0f} s: no answer from the ROS master at {uri}, "
              "or no joint state or action server", file=sys.stderr, flush=True)
        os._exit(1)

    timer = threading.Timer(seconds, leave)
    timer.daemon = True
    timer.start()
    return timer


def main(argv=None):
    import rospy  # ROS modules only once the arguments are read, so --help works anywhere
    args = parse_args(rospy.myargv(sys.argv if argv is None else argv)[1:])

    import qor_ctrl_c
    try:
        return run(args)
    except rospy.ROSException:  # rospy's shutdown, started by Ctrl-C, ended a wait
        if not qor_ctrl_c.interrupted():
            raise
        print("trajectory_client: interrupted", file=sys.stderr)
        return 1
    finally:
        qor_ctrl_c.finish()


def run(args):
    import actionlib
    import qor_ctrl_c
    import rospy
    from actionlib_msgs.msg import GoalStatus
    from control_msgs.msg import FollowJointTrajectoryAction, FollowJointTrajectoryGoal, JointTolerance
    from sensor_msgs.msg import JointState
    from trajectory_msgs.msg import JointTrajectoryPoint

    # rospy retries registering with the master for ever ("Unable to register with
    # master node ... Will keep trying"): the start (registering, the first joint state,
    # the action server) gets a time limit of its own.
    give_up = start_limit(2 * args.wait + 5.0)
    qor_ctrl_c.init_node("qor_trajectory_client", interrupted_status=1, anonymous=True)
    try:
        state = rospy.wait_for_message(STATE_TOPIC, JointState, timeout=args.wait)
    except rospy.ROSInterruptException:
        raise
    except rospy.ROSException:
        print(f"trajectory_client: no message on {STATE_TOPIC} within {args.wait} s", file=sys.stderr)
        return 1
    names = [n for n in args.joints.split(",") if n] or list(state.name)
    by_name = dict(zip(state.name, state.position))
    start = [by_name.get(n, 0.0) for n in names]
    if not all(math.isfinite(p) for p in start):
        start = [0.0] * len(names)

    client = tracking_client(actionlib)(args.action, FollowJointTrajectoryAction)
    if not client.wait_for_server(rospy.Duration(args.wait)):
        if qor_ctrl_c.interrupted():
            raise rospy.ROSInterruptException("interrupted")
        print(f"trajectory_client: no action server at {args.action} within {args.wait} s", file=sys.stderr)
        return 1

    points = plan(start, args.amplitude, args.duration, args.points)
    order = list(range(len(names)))
    if args.shuffle:
        order.reverse()
    goal = FollowJointTrajectoryGoal()
    goal.trajectory.joint_names, _ = reorder(names, [], order)
    for positions, velocities, t in points:
        _, (p, v) = reorder(names, [positions, velocities], order)
        goal.trajectory.points.append(
            JointTrajectoryPoint(positions=p, velocities=v, time_from_start=rospy.Duration(t)))
    for name in goal.trajectory.joint_names:
        if args.path_tolerance:
            goal.path_tolerance.append(JointTolerance(name=name, position=args.path_tolerance))
        if args.goal_tolerance:
            goal.goal_tolerance.append(JointTolerance(name=name, position=args.goal_tolerance))
    goal.goal_time_tolerance = rospy.Duration(args.goal_time_tolerance)
    if args.delay > 0.0:
        goal.trajectory.header.stamp = rospy.Time.now() + rospy.Duration(args.delay)

    print(f"trajectory_client: {len(points)} points over {args.duration} s for "
          f"{', '.join(goal.trajectory.joint_names)}")
    give_up.cancel()
    client.send_goal(goal)
    # Ctrl-C cancels the goal: rospy runs this before it closes the client's topics.
    def cancel_unless_done():
        if client.simple_state != actionlib.SimpleGoalState.DONE:
            client.cancel_goal()
    rospy.on_shutdown(cancel_unless_done)
    if not client.wait_for_result(rospy.Duration(args.delay + args.duration + args.goal_time_tolerance + 10.0)):
        if qor_ctrl_c.interrupted():
            raise rospy.ROSInterruptException("interrupted")
        client.cancel_goal()
        print("trajectory_client: no result in time; goal cancelled", file=sys.stderr)
        return 1
    state = client.get_state()
    print(f"trajectory_client: {outcome(state, client.get_result(), client.get_goal_status_text())}")
    return 0 if state == GoalStatus.SUCCEEDED else 1


if __name__ == "__main__":
    sys.exit(main())
