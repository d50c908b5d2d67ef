"""Makes the shared test rig (tests/e2e) importable from every test folder and loads its fixtures."""
import pathlib
import sys

_rig = pathlib.Path(__file__).resolve().parent / "tests" / "e2e"
if str(_rig) not in sys.path:
    sys.path.insert(0, str(_rig))

import livekit_rig  # noqa: E402

# The tests talk WebRTC between local processes; keep every packet inside a network of their own.
livekit_rig.isolate_network()

pytest_plugins = ["rig_fixtures", "wayland_rig", "desktop_rig", "protocol_check", "pytester"]
