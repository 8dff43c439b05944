"""A rospy client of the node's operation interface: the status topic (every message
kept with its arrival time), the speed scaling topics, the two services and a joint
command publisher. rospy starts once per process: one Ops per test module."""
import math
import threading
import time

import harness

STATUS = "/qortopic_arm/status"
SCALING = "/qortopic_arm/speed_scaling"
SCALING_IN_USE = "/qortopic_arm/speed_scaling_in_use"
CALIBRATE = "/qortopic_arm/calibrate"
SET_BRAKES = "/qortopic_arm/set_brakes"


class Ops:
    def __init__(self, core, name):
        rospy = harness.init_rospy(core, name)
        from qorpkg_arm_msgs.msg import QormsgArmJointParamList, QormsgArmStatus
        from std_msgs.msg import Float64
        self.rospy = rospy
        self.cond = threading.Condition()
        self.statuses = []  # (monotonic arrival, QormsgArmStatus)
        self.in_use = []  # (monotonic arrival, value)
        rospy.Subscriber(STATUS, QormsgArmStatus, self._on_status, queue_size=100)
        rospy.Subscriber(SCALING_IN_USE, Float64, self._on_in_use, queue_size=100)
        self.scaling_pub = rospy.Publisher(SCALING, Float64, queue_size=10)
        self.cmd_pub = rospy.Publisher("/qortopic_arm/joints_cmd", QormsgArmJointParamList, queue_size=10)
        self._streaming = None

    def _on_status(self, msg):
        with self.cond:
            self.statuses.append((time.monotonic(), msg))
            self.cond.notify_all()

    def _on_in_use(self, msg):
        with self.cond:
            self.in_use.append((time.monotonic(), msg.data))
            self.cond.notify_all()

    def wait_status(self, predicate, timeout=20.0, since=0.0):
        """The first status arrived after `since` (monotonic) that satisfies `predicate`."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for t, s in self.statuses:
                    if t >= since and predicate(s):
                        return t, s
                left = deadline - time.monotonic()
                assert left > 0, f"no such status within {timeout} s; last: {self.statuses[-1:]}"
                self.cond.wait(min(left, 0.2))

    def latest(self):
        with self.cond:
            return self.statuses[-1][1] if self.statuses else None

    def wait_in_use(self, value, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not (self.in_use and self.in_use[-1][1] == value):
                left = deadline - time.monotonic()
                assert left > 0, f"speed scaling in use is not {value}: {self.in_use[-3:]}"
                self.cond.wait(min(left, 0.2))

    def publish_scaling(self, value):
        from std_msgs.msg import Float64
        deadline = time.monotonic() + 10
        while self.scaling_pub.get_num_connections() == 0:
            assert time.monotonic() < deadline, "the node does not subscribe the speed scaling"
            time.sleep(0.05)
        self.scaling_pub.publish(Float64(data=value))

    def call(self, service, *args, timeout=60.0):
        """(success, message, seconds the call took) through a real service client."""
        from std_srvs.srv import SetBool, Trigger
        self.rospy.wait_for_service(service, timeout=20)
        proxy = self.rospy.ServiceProxy(service, SetBool if service == SET_BRAKES else Trigger)
        start = time.monotonic()
        answer = proxy(*args)
        return answer.success, answer.message, time.monotonic() - start

    def stream_positions(self, positions, rate=20.0):
        """Publishes position commands (brake flags unchanged) until stop_stream()."""
        from qorpkg_arm_msgs.msg import QormsgArmJointParam, QormsgArmJointParamList
        msg = QormsgArmJointParamList()
        msg.joints = [QormsgArmJointParam(mode="position_mode", position=p, extra_param="{}") for p in positions]
        stop = threading.Event()

        def run():
            while not stop.is_set():
                self.cmd_pub.publish(msg)
                stop.wait(1.0 / rate)

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        self._streaming = (stop, thread)

    def stop_stream(self):
        if self._streaming:
            stop, thread = self._streaming
            stop.set()
            thread.join(5)
            self._streaming = None


def brake_messages(sim, start_ns=0, end_ns=None):
    """(time, flags) of the brake messages the device received in the window."""
    return [(r["t"], [t["brake"] for t in r["targets"]]) for r in sim.records()
            if r["kind"] == "motor_targets" and r["targets"] and "brake" in r["targets"][0]
            and r["t"] >= start_ns and (end_ns is None or r["t"] <= end_ns)]


def finite(x):
    return not (math.isnan(x) or math.isinf(x))
