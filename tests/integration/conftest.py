import pytest

import harness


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


@pytest.fixture
def procs():
    """Collects processes started by a test and ends them afterwards."""
    started = []
    yield started
    for p in started:
        p.stop()
