"""The benchmarks (not part of the tests): one module each, run as `python scripts/bench/NAME.py`
by their `scripts/bench-*.sh` wrappers. Importing the package puts the test rigs
(tests/e2e, capture-helper/tests) on the path, so the benchmarks use the tests' servers,
viewers and X servers."""
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
for _rig in (ROOT / "tests" / "e2e", ROOT / "capture-helper" / "tests"):
    if str(_rig) not in sys.path:
        sys.path.insert(0, str(_rig))
