import pytest

from bridge_client import Bridge


@pytest.fixture(scope="module")
def bridge(core):
    """A rospy client of the node's topics, one per test module."""
    return Bridge(core)
