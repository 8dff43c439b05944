#!/usr/bin/env python3
"""Example commander: moves the arm through a smooth motion in each control mode.

Publishes qorpkg_arm_msgs/QormsgArmJointParamList on /qortopic_arm/joints_cmd at
100 Hz. Run it beside a running node (for example the demo launch with the
simulator):

    rosrun qornode_arm example_commander.py _joints:=6 _mode:=position _duration:=10

Parameters (private): ~joints (number of joints, default 6), ~mode (position,
speed, torque, mit or all; default all), ~duration (seconds per mode, default 8),
~amplitude (rad, default 0.5), ~period (seconds of one sine period, default 4).
"""
import math

import rospy
from qorpkg_arm_msgs.msg import QormsgArmJointParam, QormsgArmJointParamList


def joint(mode, position=0.0, velocity=0.0, effort=0.0, extra=""):
    return QormsgArmJointParam(mode=mode, position=position, velocity=velocity,
                               effort=effort, extra_param=extra)


def command(mode, t, n, amplitude, period):
    """One list for time t: every joint follows a phase-shifted sine."""
    w = 2.0 * math.pi / period
    joints = []
    for i in range(n):
        phase = i * math.pi / n
        pos = amplitude * math.sin(w * t + phase)
        vel = amplitude * w * math.cos(w * t + phase)
        if mode == "position":
            joints.append(joint("position_mode", position=pos, velocity=vel,
                                extra='{"braking_state":false}'))
        elif mode == "speed":
            joints.append(joint("speed_mode", velocity=vel, extra='{"braking_state":false}'))
        elif mode == "torque":
            joints.append(joint("torque_mode", effort=0.2 * math.sin(w * t + phase),
                                extra='{"braking_state":false}'))
        elif mode == "mit":
            joints.append(joint("mit_mode", position=pos, velocity=vel,
                                extra='{"braking_state":false,"mit_kp":20.0,"mit_kd":0.5}'))
    return QormsgArmJointParamList(joints=joints)


def main():
    rospy.init_node("qor_example_commander")
    n = int(rospy.get_param("~joints", 6))
    which = rospy.get_param("~mode", "all")
    duration = float(rospy.get_param("~duration", 8.0))
    amplitude = float(rospy.get_param("~amplitude", 0.5))
    period = float(rospy.get_param("~period", 4.0))
    modes = ["position", "speed", "mit", "torque"] if which == "all" else [which]
    pub = rospy.Publisher("/qortopic_arm/joints_cmd", QormsgArmJointParamList, queue_size=5)
    rate = rospy.Rate(100)
    rospy.sleep(0.5)  # let the node connect to this publisher
    for mode in modes:
        rospy.loginfo("example_commander: %s mode for %.1f s", mode, duration)
        start = rospy.get_time()
        while not rospy.is_shutdown():
            t = rospy.get_time() - start
            if t > duration:
                break
            pub.publish(command(mode, t, n, amplitude, period))
            rate.sleep()
    # Hold the last position so the arm stays where it is.
    pub.publish(command("position", 0.0, n, 0.0, period))


if __name__ == "__main__":
    main()
