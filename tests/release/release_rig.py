"""What the release checks share: the project's version, the bare system's command lines."""
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "shortcuts" / "tests"))
from shortcuts_rig import xvfb_server  # noqa: E402,F401

INSIDE = "/opt"   # where the bundle is unpacked inside the bare system


def runtime_packages() -> list[str]:
    text = (ROOT / "packaging" / "runtime-packages.txt").read_text()
    return sorted({w for line in text.splitlines() for w in line.split("#")[0].split()})


def project_version() -> str:
    m = re.search(r"project\(quorvix VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text())
    return m.group(1)


def readelf(path: pathlib.Path) -> str:
    return subprocess.run(["readelf", "-d", str(path)], capture_output=True, text=True, check=True).stdout


def inside(root: pathlib.Path, argv: list[str], env: dict) -> list[str]:
    """A command line that runs argv in the bare system: a private mount namespace with its own
    /proc, chroot, and an environment of only PATH, HOME and `env`."""
    script = 'mount -t proc proc "$0/proc" && exec chroot "$0" /usr/bin/env -i "$@"'
    pairs = [f"{k}={v}" for k, v in {"PATH": "/usr/bin:/bin", "HOME": "/root", **env}.items()]
    return ["unshare", "--mount", "--", "sh", "-c", script, str(root), *pairs, *argv]
