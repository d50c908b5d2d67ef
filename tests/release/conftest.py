"""Fixtures of the release checks: the bundle, and the bare Debian 12 system it runs in."""
import hashlib
import os
import pathlib
import shutil
import subprocess

import pytest

from release_rig import INSIDE, ROOT, project_version, runtime_packages


@pytest.fixture(scope="session")
def release(tmp_path_factory):
    """Runs scripts/package.sh; gives the bundle and the debug archive."""
    dist = tmp_path_factory.mktemp("dist")
    out = subprocess.run(["bash", "scripts/package.sh"], cwd=ROOT, env={**os.environ, "DIST_DIR": str(dist)},
                         capture_output=True, text=True, timeout=1800)
    assert out.returncode == 0, out.stdout[-3000:] + out.stderr[-3000:]
    name = f"quorvix-helpers-{project_version()}-linux-x86_64"
    assert out.stdout.strip() == str(dist / f"{name}.tar.gz"), out.stdout   # its only output
    return {"name": name, "bundle": dist / f"{name}.tar.gz", "debug": dist / f"{name}-debug.tar.gz"}


@pytest.fixture(scope="module")
def unpacked(release, tmp_path_factory) -> pathlib.Path:
    """The bundle unpacked into an empty folder, as a team drops it into its app."""
    where = tmp_path_factory.mktemp("app")
    subprocess.run(["tar", "-C", str(where), "-xzf", str(release["bundle"])], check=True, timeout=120)
    return where / release["name"]


@pytest.fixture(scope="session")
def bare_system(release, tmp_path_factory):
    """The cached bare Debian 12 root, unpacked afresh, with the bundle unpacked into its /opt."""
    key = hashlib.sha256(("\n".join(runtime_packages()) + "\n").encode()).hexdigest()[:12]
    cache = pathlib.Path(os.environ.get("XDG_CACHE_HOME", pathlib.Path.home() / ".cache")) / "quorvix"
    cached = cache / f"debian12-runtime-{key}.tar"
    if not cached.exists():
        pytest.fail(f"{cached} is missing: run scripts/setup.sh (as root)")
    root = tmp_path_factory.mktemp("debian12")
    try:
        subprocess.run(["tar", "-C", str(root), "-xf", str(cached)], check=True, timeout=300)
        assert not (root / "usr" / "lib" / "x86_64-linux-gnu" / "libicuuc.so.72").exists(), \
            "the bare system carries libraries the bundle should bring itself"
        subprocess.run(["tar", "-C", str(root / INSIDE.lstrip("/")), "-xzf", str(release["bundle"])],
                       check=True, timeout=120)
        yield root
    finally:
        shutil.rmtree(root, ignore_errors=True)
