"""A rospy client of the node's three topics, shared by the bridge tests. One ROS
master per test module: rospy can be initialised only once per process."""
import json
import socket
import threading
import time

import harness


class Bridge:
    """rospy side: publishes joint command lists and /joint_states, records what the
    node publishes on joint_states and json_feedback."""

    def __init__(self, core):
        rospy = harness.init_rospy(core, "bridge_test")
        from qorpkg_arm_msgs.msg import QormsgArmJointParamList
        from sensor_msgs.msg import JointState
        from std_msgs.msg import String
        self.rospy = rospy
        self.cond = threading.Condition()
        self.states = []    # (receive time, JointState)
        self.feedback = []  # (receive time, parsed document)
        self.cmd_pub = rospy.Publisher("/qortopic_arm/joints_cmd", QormsgArmJointParamList, queue_size=10)
        self.js_pub = rospy.Publisher("/joint_states", JointState, queue_size=10)
        rospy.Subscriber("/qortopic_arm/joint_states", JointState, self._on_state, queue_size=1000)
        rospy.Subscriber("/qortopic_arm/json_feedback", String, self._on_feedback, queue_size=1000)

    def _on_state(self, msg):
        with self.cond:
            self.states.append((time.monotonic(), msg))
            self.cond.notify_all()

    def _on_feedback(self, msg):
        with self.cond:
            self.feedback.append((time.monotonic(), json.loads(msg.data)))
            self.cond.notify_all()

    def clear(self):
        with self.cond:
            self.states.clear()
            self.feedback.clear()

    def wait_until(self, pred, timeout=15.0, what="condition"):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                r = pred()
                if r:
                    return r
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"timed out waiting for {what}")
                self.cond.wait(min(left, 0.2))

    def wait_publishers(self, node, timeout=15.0, js=True):
        """Waits until the node named `node` is connected to our joint command publisher
        (and to our /joint_states publisher when `js`). The node itself is asked for: a
        node of an earlier test can still be counted among the connections."""
        caller = "/" + node

        def connected(pub):
            return any(c[1] == caller for c in pub.impl.get_stats_info())

        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if connected(self.cmd_pub) and (not js or connected(self.js_pub)):
                return
            time.sleep(0.05)
        raise AssertionError(f"{caller} did not connect to the test publishers")

    def send(self, joints):
        """joints: list of (mode, position, velocity, effort, extra_param)."""
        from qorpkg_arm_msgs.msg import QormsgArmJointParam, QormsgArmJointParamList
        msg = QormsgArmJointParamList()
        msg.joints = [QormsgArmJointParam(mode=m, position=p, velocity=v, effort=e, extra_param=x)
                      for (m, p, v, e, x) in joints]
        self.cmd_pub.publish(msg)

    def send_joint_states(self, positions):
        from sensor_msgs.msg import JointState
        msg = JointState()
        msg.name = [f"j{i}" for i in range(len(positions))]
        msg.position = list(positions)
        self.js_pub.publish(msg)


class Listener:
    """A TCP port that accepts and counts connections (stands in for a controller that
    must not be contacted)."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self.stopped = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopped:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            conn.close()

    def close(self):
        self.stopped = True
        self.sock.close()
