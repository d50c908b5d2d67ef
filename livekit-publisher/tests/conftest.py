"""Fixtures of the publisher's end-to-end tests: the test driver against the rig's real server."""
import os
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from publisher_driver import Driver  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def publisher_bin() -> pathlib.Path:
    d = pathlib.Path(os.environ.get("QUORVIX_BUILD", ROOT / "build")) / "bin"
    if not (d / "lk_publisher_driver").exists():
        pytest.fail(f"{d / 'lk_publisher_driver'} is missing: build first (scripts/build.sh)")
    return d


@pytest.fixture
def make_driver(publisher_bin):
    """make_driver(url, token, ice=None, env=None) → a running driver, closed at teardown."""
    started = []

    def make(url, token, ice=None, env=None, wrapper=None):
        d = Driver(publisher_bin, url, token, ice=ice, env=env, wrapper=wrapper)
        started.append(d)
        return d

    yield make
    for d in started:
        d.close()
