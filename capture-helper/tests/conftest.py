"""Fixtures of the capture helper's black-box tests."""
import pytest

from capture_harness import Helper
from x11_harness import Desktop


@pytest.fixture
def helper(tmp_path):
    """helper(args=..., scene=..., env=..., program=...) starts one; all are stopped at the end."""
    started = []

    def start(args=(), scene=None, env=None, program="quorvix-capture", ready=True):
        h = Helper(args, scene, tmp_path, env, program)
        started.append(h)
        if ready:
            event = h.next()
            assert event["t"] == "ready", event
            h.ready = event
        return h

    yield start
    for h in started:
        h.stop()


@pytest.fixture
def desktop():
    """A private X server and PulseAudio server (see x11_harness); stopped at the end."""
    d = Desktop()
    yield d
    d.close()


@pytest.fixture
def make_desktop():
    """make_desktop(screen=..., server_args=..., two_monitors=...) starts another kind of test
    desktop (see x11_harness.Desktop); all are stopped at the end."""
    made = []

    def make(**kw):
        d = Desktop(**kw)
        made.append(d)
        return d

    yield make
    for d in made:
        d.close()


@pytest.fixture
def published(helper, tmp_path):
    """A lab helper over the recording publisher; returns (helper, log path)."""
    def start(**env):
        log = tmp_path / f"pub-{len(list(tmp_path.iterdir()))}.log"
        h = helper(["--lab-synthetic"], program="quorvix-capture-fakepub",
                   env={"QUORVIX_FAKEPUB_LOG": str(log), **{k: str(v) for k, v in env.items()}})
        return h, log
    return start
