#!/usr/bin/python3
"""Example commander: moves the arm through a smooth motion in each control mode.

Publishes qorpkg_arm_msgs/QormsgArmJointParamList on /qortopic_arm/joints_cmd at
100 Hz. Run it beside a running node (for example the demo launch with the
simulator):

    rosrun qornode_arm example_commander.py _joints:=6 _mode:=position _duration:=10

Every joint follows a sine around the position the arm reports when the
commander starts (read from /qortopic_arm/joint_states), so the motion begins
where the arm is, without a jump. The time runs on across the modes, so the
curve stays continuous when the mode changes. At the end the commander holds the
last reported position; once it has stopped, the node applies the brakes after 1 s.
Ctrl-C (or SIGTERM) ends it at once, with status 0.

Parameters (private): ~joints (number of joints, default 6), ~mode (position,
speed, torque, mit or all; default all), ~duration (seconds per mode, default 8),
~amplitude (rad, default 0.3), ~period (seconds of one sine period, default 4).
"""
import math
import threading

import qor_ctrl_c
import rospy
from qorpkg_arm_msgs.msg import QormsgArmJointParam, QormsgArmJointParamList
from sensor_msgs.msg import JointState

NO_BRAKE = '{"braking_state":false}'
MIT_GAINS = '{"braking_state":false,"mit_kp":20.0,"mit_kd":0.5}'


def joint(mode, position=0.0, velocity=0.0, effort=0.0, extra=NO_BRAKE):
    return QormsgArmJointParam(mode=mode, position=position, velocity=velocity,
                               effort=effort, extra_param=extra)


def command(mode, t, start, amplitude, period):
    """One list for time t: joint i follows start[i] + a_i sin(w t), a sine around where
    it started, with an amplitude a_i that shrinks and alternates in sign along the arm."""
    n = len(start)
    w = 2.0 * math.pi / period
    joints = []
    for i in range(n):
        a = amplitude * (1.0 - 0.1 * i) * (1.0 if i % 2 == 0 else -1.0)
        pos = start[i] + a * math.sin(w * t)
        vel = a * w * math.cos(w * t)
        if mode == "position":
            joints.append(joint("position_mode", position=pos, velocity=vel))
        elif mode == "speed":
            joints.append(joint("speed_mode", velocity=vel))
        elif mode == "torque":
            joints.append(joint("torque_mode", effort=0.2 * math.sin(w * t) * (1.0 if a >= 0 else -1.0)))
        elif mode == "mit":
            # Impedance: pulled towards pos with stiffness kp, damping kd times vel.
            joints.append(joint("mit_mode", position=pos, velocity=vel, extra=MIT_GAINS))
    return QormsgArmJointParamList(joints=joints)


class MeasuredPosition:
    """The latest positions the node publishes for the arm."""

    def __init__(self):
        self.lock = threading.Lock()
        self.positions = None
        rospy.Subscriber("/qortopic_arm/joint_states", JointState, self.on_state, queue_size=1)

    def on_state(self, msg):
        with self.lock:
            self.positions = list(msg.position)

    def get(self):
        with self.lock:
            return self.positions

    def wait(self, timeout):
        deadline = rospy.get_time() + timeout
        while not rospy.is_shutdown() and self.get() is None and rospy.get_time() < deadline:
            rospy.sleep(0.05)
        return self.get()


def main():
    qor_ctrl_c.init_node("qor_example_commander")
    n = int(rospy.get_param("~joints", 6))
    which = rospy.get_param("~mode", "all")
    duration = float(rospy.get_param("~duration", 8.0))
    amplitude = float(rospy.get_param("~amplitude", 0.3))
    period = float(rospy.get_param("~period", 4.0))
    modes = ["position", "speed", "mit", "torque"] if which == "all" else [which]
    pub = rospy.Publisher("/qortopic_arm/joints_cmd", QormsgArmJointParamList, queue_size=5)
    measured = MeasuredPosition()
    rate = rospy.Rate(100)

    start = measured.wait(10.0)
    if start is None or len(start) != n or not all(math.isfinite(p) for p in start):
        rospy.logwarn("example_commander: no usable joint state from the node, starting from 0.0")
        start = [0.0] * n
    rospy.sleep(0.5)  # let the node connect to this publisher

    t0 = rospy.get_time()
    for k, mode in enumerate(modes):
        rospy.loginfo("example_commander: %s mode for %.1f s", mode, duration)
        while not rospy.is_shutdown():
            t = rospy.get_time() - t0
            if t > (k + 1) * duration:
                break
            pub.publish(command(mode, t, start, amplitude, period))
            rate.sleep()
    # Hold where the arm is now, so it stays there.
    hold = measured.get()
    if hold is None or len(hold) != n:
        hold = start
    pub.publish(QormsgArmJointParamList(joints=[joint("position_mode", position=p) for p in hold]))
    rospy.sleep(0.2)  # let the last list go out before the node unregisters


if __name__ == "__main__":
    try:
        main()
    except rospy.ROSException:  # rospy's shutdown, started by Ctrl-C, ended a wait or a publish
        if not qor_ctrl_c.interrupted():
            raise
    finally:
        qor_ctrl_c.finish()
