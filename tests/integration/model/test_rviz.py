"""The arm as a user sees it: `roslaunch qornode_arm demo.launch rviz:=true` (the simulator,
the node, the model on robot_description, robot_state_publisher and RViz with the shipped
configuration) on a virtual screen (Xvfb, software rendering). The test moves the arm to
two poses, takes a screenshot of each, and checks that the model is drawn in the middle of
the 3D view and that the two screenshots differ where the arm moved. TF carries the chain
of the node's joints."""
import os
import shlex
import signal
import subprocess
import threading
import time

import numpy as np
import pytest

import harness

JOINTS = 6
POSE_A = [0.0] * JOINTS                     # upright
POSE_B = [-1.0, 0.6, 0.9, 0.0, 0.9, 0.0]   # turned, reaching out, the wrist bent down
BACKGROUND = (48, 48, 48)                    # RViz's background in view_arm.rviz


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    return harness.install_into(tmp_path_factory.mktemp("install"))


@pytest.fixture(scope="module")
def ros(core):
    return harness.init_rospy(core, "qor_model_probe")


@pytest.fixture
def display():
    """A virtual screen on a free display number; its name (":N")."""
    xvfb = harness.Proc(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-br"])
    try:
        yield ":" + xvfb.wait_for(r"^(\d+)$", "out", timeout=30).group(1)
    finally:
        xvfb.stop()


def sourced(prefix, core, tmp, command, **env):
    """`command` in bash after sourcing the installed setup.bash, on the test's master."""
    e = core.env(TMPDIR=str(tmp), NO_COLOR="1", PATH="/usr/bin:/bin", **env)
    for k in ("ROS_PACKAGE_PATH", "PYTHONPATH", "CMAKE_PREFIX_PATH", "LANG", "ROS_NODE_NAME"):
        e.pop(k, None)
    script = f"source {shlex.quote(str(prefix / 'setup.bash'))} && exec {command}"
    return harness.Proc(["bash", "-c", script], env=e)


class Arm:
    """The arm seen from ROS: its joint states, the TF edges, and a stream of position
    commands (50 Hz) to the current target."""

    def __init__(self, rospy):
        from qorpkg_arm_msgs.msg import QormsgArmJointParamList
        from sensor_msgs.msg import JointState
        from tf2_msgs.msg import TFMessage
        self.rospy = rospy
        self.lock = threading.Lock()
        self.names, self.positions = None, None
        self.edges = set()
        self.target = None
        self.subs = [rospy.Subscriber("/qortopic_arm/joint_states", JointState, self.on_state, queue_size=10),
                     rospy.Subscriber("/tf", TFMessage, self.on_tf, queue_size=50),
                     rospy.Subscriber("/tf_static", TFMessage, self.on_tf, queue_size=50)]
        self.pub = rospy.Publisher("/qortopic_arm/joints_cmd", QormsgArmJointParamList, queue_size=5)
        self.running = True
        self.thread = threading.Thread(target=self.stream, daemon=True)
        self.thread.start()

    def on_state(self, msg):
        with self.lock:
            self.names, self.positions = list(msg.name), list(msg.position)

    def on_tf(self, msg):
        with self.lock:
            self.edges |= {(t.header.frame_id, t.child_frame_id) for t in msg.transforms}

    def stream(self):
        from qorpkg_arm_msgs.msg import QormsgArmJointParam, QormsgArmJointParamList
        while self.running:
            with self.lock:
                target = self.target
            if target is not None:
                self.pub.publish(QormsgArmJointParamList(joints=[
                    QormsgArmJointParam(mode="position_mode", position=p, extra_param='{"braking_state":false}')
                    for p in target]))
            time.sleep(0.02)

    def move_to(self, pose, launch, timeout=60):
        with self.lock:
            self.target = list(pose)
        deadline = time.monotonic() + timeout
        while True:
            with self.lock:
                at = self.positions is not None and len(self.positions) == len(pose) and \
                    all(abs(p - q) < 0.01 for p, q in zip(self.positions, pose))
            if at:
                return
            assert time.monotonic() < deadline and launch.p.poll() is None, \
                (self.positions, launch.all_text()[-3000:])
            time.sleep(0.05)

    def close(self):
        self.running = False
        self.thread.join(5)
        for s in self.subs:
            s.unregister()
        self.pub.unregister()


def grab(display):
    from PIL import ImageGrab
    return ImageGrab.grab(xdisplay=display)


def view_box(pixels):
    """(top, bottom, left, right) of RViz's 3D view: where its background colour is."""
    ys, xs = np.nonzero(np.all(pixels == BACKGROUND, axis=2))
    assert len(ys) > 10000, "no 3D view on the screen"
    return ys.min(), ys.max() + 1, xs.min(), xs.max() + 1


def model_colour(pixels):
    """Where the screen shows the model's orange, lit or shaded (not TF's red or the grid)."""
    r, g, b = (pixels[..., i].astype(np.int32) for i in range(3))
    return (r > 90) & (g * 4 > r) & (g * 10 < r * 7) & (b * 10 < r * 3)


def settled_shot(display, launch, timeout=90):
    """A screenshot once RViz draws the model and two shots a second apart agree on it."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        image = grab(display)
        pixels = np.asarray(image.convert("RGB"))
        if np.all(pixels == BACKGROUND, axis=2).sum() > 10000:
            mask = model_colour(pixels)
            if last is not None and mask.sum() > 500 and np.array_equal(mask, last):
                return image, pixels
            last = mask
        assert time.monotonic() < deadline and launch.p.poll() is None, launch.all_text()[-3000:]
        time.sleep(1.0)


def stop_launch(launch):
    """Ctrl-C to roslaunch and a bounded wait while it ends its nodes; then whatever is left
    of what it started, by pid."""
    launch.signal(signal.SIGINT)
    try:
        launch.p.wait(40)
    except subprocess.TimeoutExpired:
        pass
    harness.stop_each([launch])


def test_rviz_draws_the_arm_where_it_moves(prefix, core, ros, display, tmp_path):
    port = harness.free_port()
    launch = sourced(prefix, core, tmp_path,
                     f"roslaunch qornode_arm demo.launch rviz:=true port:={port} init_pose_path:=",
                     DISPLAY=display, LIBGL_ALWAYS_SOFTWARE="1")
    arm = Arm(ros)
    try:
        # TF: the chain of the node's joints, from base_link to the flange.
        chain = ["base_link"] + [f"link_{i}" for i in range(1, JOINTS + 1)] + ["tool0"]
        wanted = set(zip(chain, chain[1:]))
        deadline = time.monotonic() + 90
        while not wanted <= arm.edges:
            assert time.monotonic() < deadline and launch.p.poll() is None, (arm.edges, launch.all_text()[-3000:])
            time.sleep(0.2)
        assert arm.names == [f"joint_{i}" for i in range(1, JOINTS + 1)]
        # Everything roslaunch started, noted while it is still its own.
        launch.known = harness.family(launch.p.pid)

        arm.move_to(POSE_A, launch)
        image_a, a = settled_shot(display, launch)
        arm.move_to(POSE_B, launch)
        image_b, b = settled_shot(display, launch)
        launch.known |= harness.family(launch.p.pid)
        image_a.save(tmp_path / "pose_a.png")
        image_b.save(tmp_path / "pose_b.png")
        if os.environ.get("QOR_SCREENSHOT_DIR"):
            image_b.crop(image_b.getbbox()).save(os.path.join(os.environ["QOR_SCREENSHOT_DIR"], "rviz-arm.png"))

        top, bottom, left, right = view_box(a)
        assert view_box(b) == (top, bottom, left, right)
        h, w = bottom - top, right - left
        # The arm is drawn in the middle of the view, in both poses.
        middle = (slice(top + h // 5, bottom - h // 5), slice(left + w // 4, right - w // 4))
        orange_a, orange_b = model_colour(a), model_colour(b)
        assert orange_a[middle].sum() > 1000, tmp_path
        assert orange_b[middle].sum() > 1000, tmp_path
        # And the two screenshots differ where the arm moved: pixels of the 3D view that
        # changed, the model's in one pose and not in the other.
        view = (slice(top, bottom), slice(left, right))
        changed = np.any(np.abs(a.astype(np.int32) - b.astype(np.int32)) > 40, axis=2)
        moved = changed & (orange_a ^ orange_b)
        assert moved[view].sum() > 1000, tmp_path
        # Nothing changed outside the model and its frames: the rest of the view stays put.
        assert (changed & ~(orange_a | orange_b))[view].sum() < moved[view].sum(), tmp_path
    finally:
        arm.close()
        stop_launch(launch)
