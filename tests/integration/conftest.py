import pytest

import harness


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
