import pytest

from bridge import Bridge


@pytest.fixture
def bridge():
    b = Bridge().wait_ready()
    yield b
    b.close()
