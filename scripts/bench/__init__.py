"""The benchmarks (not part of the tests): one module each, run as `python scripts/bench/NAME.py`
by their `scripts/bench-*.sh` wrappers. Importing the package puts the test rigs
(tests/e2e, capture-helper/tests) on the path, so the benchmarks use the tests' servers,
viewers and X servers."""
import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
for _rig in (ROOT / "tests" / "e2e", ROOT / "capture-helper" / "tests"):
    if str(_rig) not in sys.path:
        sys.path.insert(0, str(_rig))

# The build the benchmarks measure (the wrappers set QUORVIX_BUILD).
BUILD = pathlib.Path(os.environ.get("QUORVIX_BUILD", ROOT / "build"))
HELPER = BUILD / "bin" / "quorvix-capture"


def program_env(server, identity: str, room: str, **extra) -> dict:
    """The environment of one of our bench programs publishing into `server`: its room in LK_URL
    and LK_TOKEN, and none of the helper's trace switches (they cost CPU the figures would show)."""
    env = dict(os.environ, LK_URL=server.url, LK_TOKEN=server.token(identity, room), **extra)
    for k in ("Z445_TRACE", "QUORVIX_CAPTURE_TIMING"):
        env.pop(k, None)
    return env


def program(name: str) -> str:
    """A bench program of the build in BUILD_DIR (relative to the checkout, as the wrappers run)."""
    return os.path.join(os.environ.get("BUILD_DIR", "build"), "bin", name)
