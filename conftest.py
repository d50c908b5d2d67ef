"""Makes the shared test rig (tests/e2e) importable from every test folder and loads its fixtures."""
import os
import pathlib
import sys

_rig = pathlib.Path(__file__).resolve().parent / "tests" / "e2e"
if str(_rig) not in sys.path:
    sys.path.insert(0, str(_rig))

# numpy's BLAS starts a pool of threads when it is imported (at collection, before the fixture
# `isolated_network` has entered the run's network namespace, which only threads started after it
# share). The tests do no linear algebra that needs the pool.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

pytest_plugins = ["rig_fixtures", "wayland_rig", "desktop_rig", "protocol_check", "pytester"]
