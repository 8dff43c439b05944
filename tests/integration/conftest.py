import os
import signal

import pytest

import harness


def pytest_configure(config):
    # A run ended by a signal still ends every process it started (a test runner's time
    # limit ends the whole process tree, which holds them all: see harness).
    def end_everything(signum, frame):
        harness.stop_all()
        signal.signal(signum, signal.SIG_DFL)
        os.kill(os.getpid(), signum)

    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, end_everything)


@pytest.fixture(scope="module")
def core():
    """A ROS master shared by the tests of a module (each test names its own node)."""
    c = harness.Roscore()
    yield c
    c.stop()


@pytest.fixture
def roscore():
    core = harness.Roscore()
    yield core
    core.stop()


@pytest.fixture(autouse=True)
def _ends_what_the_test_started():
    """Every process a test starts (its own, a helper's, a Roscore's) is ended when the
    test ends, however it ends. Module fixtures are set up before this one and keep theirs."""
    with harness.owned():
        yield


@pytest.fixture
def procs():
    """Collects processes started by a test and ends them afterwards, in this order (the
    autouse owner above ends any the test did not list)."""
    started = []
    yield started
    harness.stop_each(started)
