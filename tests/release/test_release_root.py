"""The cache of bare Debian roots is shared by every work tree of the machine."""
import os
import pathlib
import subprocess
import time

from release_rig import ROOT


def test_a_new_root_leaves_the_roots_of_other_package_lists_in_use(tmp_path):
    cache = tmp_path / "quorvix"
    cache.mkdir()
    in_use, stale = cache / "debian12-runtime-0123456789ab.tar", cache / "debian12-runtime-ba9876543210.tar"
    in_use.write_text("another work tree's root")
    stale.write_text("a root nobody used for a month")
    month_ago = time.time() - 30 * 86400
    os.utime(stale, (month_ago, month_ago))
    # mmdebstrap stand-in: writes the root tar it is asked for (its one argument ending in .tar).
    fake = tmp_path / "bin"
    fake.mkdir()
    (fake / "mmdebstrap").write_text('#!/bin/sh\nfor a; do case "$a" in *.tar) echo root > "$a";; esac; done\n')
    (fake / "mmdebstrap").chmod(0o755)
    run = subprocess.run(["bash", str(ROOT / "scripts" / "setup.d" / "30-release-root.sh")],
                         env={**os.environ, "PATH": f"{fake}:{os.environ['PATH']}", "XDG_CACHE_HOME": str(tmp_path)},
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    made = sorted(p.name for p in cache.glob("debian12-runtime-*.tar"))
    assert in_use.exists() and not stale.exists(), made
    assert len(made) == 2, made
