"""The npm packages as a new host-app team gets them.

scripts/package-npm.sh packs @quorvix/host and @quorvix/helpers-linux-x64 from the release bundle;
examples/host-app is installed from the two tarballs, offline, into a fresh folder and run with
nothing of the build on PATH or LD_LIBRARY_PATH: on this machine, and in the bare Debian 12 system
(the installed folder copied in, as an app ships it, with a Node runtime beside it).
"""
import io
import json
import os
import pathlib
import queue
import re
import shutil
import subprocess
import tarfile
import threading
import time

import pytest
from PIL import Image

import livekit_rig
from release_rig import ROOT, inside, project_version, xvfb_server

IDENTITY = "npm-example"


@pytest.fixture(scope="module")
def packages(release, tmp_path_factory):
    """The two tarballs, packed from the release bundle."""
    out = tmp_path_factory.mktemp("npm")
    run = subprocess.run(["bash", "scripts/package-npm.sh"], cwd=ROOT, capture_output=True, text=True,
                         env={**os.environ, "BUNDLE": str(release["bundle"]), "NPM_OUT": str(out)}, timeout=600)
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-3000:]
    v = project_version()
    host, helpers = out / f"quorvix-host-{v}.tgz", out / f"quorvix-helpers-linux-x64-{v}.tgz"
    assert run.stdout.split() == [str(host), str(helpers)]   # its only output
    return {"host": host, "helpers": helpers}


@pytest.fixture(scope="module")
def app(packages, tmp_path_factory) -> pathlib.Path:
    """examples/host-app installed into a fresh folder from the two tarballs, offline."""
    where = tmp_path_factory.mktemp("team") / "host-app"
    run = subprocess.run(["bash", str(ROOT / "examples" / "host-app" / "install.sh"), str(where),
                          str(packages["host"]), str(packages["helpers"])],
                         capture_output=True, text=True, timeout=300,
                         env={"PATH": "/usr/bin:/bin", "HOME": str(where.parent)})
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-3000:]
    return where


def _members(tgz: pathlib.Path) -> dict[str, tarfile.TarInfo]:
    with tarfile.open(tgz) as tar:
        return {m.name.removeprefix("package/"): m for m in tar.getmembers()}


def _read(tgz: pathlib.Path, name: str) -> bytes:
    with tarfile.open(tgz) as tar:
        return tar.extractfile(f"package/{name}").read()


def test_packages_carry_one_version_and_what_they_need(packages, release, unpacked):
    v = project_version()
    host = json.loads(_read(packages["host"], "package.json"))
    helpers = json.loads(_read(packages["helpers"], "package.json"))
    assert (host["name"], host["version"]) == ("@quorvix/host", v)
    assert (helpers["name"], helpers["version"]) == ("@quorvix/helpers-linux-x64", v)
    assert host["optionalDependencies"] == {"@quorvix/helpers-linux-x64": v}
    assert "dependencies" not in host and "private" not in host
    assert (helpers["os"], helpers["cpu"]) == (["linux"], ["x64"])
    for pkg, data in ((packages["host"], host), (packages["helpers"], helpers)):
        licence = data["license"]
        assert licence.startswith("SEE LICENSE IN "), licence
        assert licence.removeprefix("SEE LICENSE IN ") in _members(pkg), licence

    # The platform package: the bundle's programs and engine library, laid out as there, with the
    # bundle's licence texts, byte for byte.
    files = _members(packages["helpers"])
    for name in ("bin/quorvix-capture", "bin/quorvix-shortcuts", "lib/liblivekit_ffi.so"):
        assert _read(packages["helpers"], name) == (unpacked / name).read_bytes(), name
    for name in ("bin/quorvix-capture", "bin/quorvix-shortcuts"):
        assert files[name].mode & 0o111 == 0o111, oct(files[name].mode)
    bundle_licences = {p.relative_to(unpacked).as_posix() for p in (unpacked / "LICENSES").rglob("*") if p.is_file()}
    assert bundle_licences and bundle_licences <= set(files)
    for name in bundle_licences:
        assert _read(packages["helpers"], name) == (unpacked / name).read_bytes(), name
    assert not any(n.startswith(("include/", "lib/cmake")) or n.endswith(".a") for n in files), sorted(files)

    # The client package: the compiled client and the schema, no tests.
    files = _members(packages["host"])
    schema = sorted(p.name for p in (ROOT / "host" / "schema").glob("*.json"))
    assert sorted(n.removeprefix("schema/") for n in files if n.startswith("schema/")) == schema
    assert "dist/src/index.js" in files and "dist/src/index.d.ts" in files and "LICENSE" in files
    assert not any("test" in n for n in files), sorted(files)
    install = _read(packages["host"], "README.md").decode().split("```", 2)[1]
    assert install.startswith(f"sh\nnpm install ./{packages['host'].name} ./{packages['helpers'].name} "), install


class Example:
    """examples/host-app running; its JSON lines are read on a thread."""

    def __init__(self, argv, env, cwd=None):
        self.proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.lines: queue.Queue = queue.Queue()
        self.seen: list[dict] = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def step(self, name, timeout=60.0) -> dict:
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(deadline - time.monotonic(), 0.01))
            except queue.Empty:
                raise AssertionError(f"no step {name!r} within {timeout} s; {self.describe()}") from None
            assert line is not None, f"the app ended before {name!r}; {self.describe()}"
            event = json.loads(line)
            self.seen.append(event)
            if event["step"] == name:
                return event

    def describe(self) -> str:
        return f"steps {[e['step'] for e in self.seen]}"

    def close(self) -> tuple[int, str]:
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        return self.proc.returncode, self.proc.stderr.read()


def _run_example(launch, where: pathlib.Path, display, livekit_server, room_name, make_subscriber):
    """Runs the example through all its steps and checks what a viewer and the desktop see.
    `launch(env)` starts it with these variables added to its environment."""
    token = livekit_server.token(IDENTITY, room_name)
    ex = launch({"DISPLAY": display, "LIVEKIT_URL": livekit_server.url, "LIVEKIT_TOKEN": token, "WAIT_FOR_KEY": "1"})
    try:
        sources = ex.step("sources")["sources"]
        assert any(s["kind"] == "display" for s in sources), sources
        assert ex.step("thumbnails")["files"] >= 1
        jpegs = sorted((where / "thumbnails").glob("*.jpg"))
        assert jpegs and "thumbnails/" in (where / "picker.html").read_text()
        with Image.open(io.BytesIO(jpegs[0].read_bytes())) as jpeg:
            assert jpeg.format == "JPEG" and max(jpeg.size) == 320, jpeg.size

        ex.step("capturing")
        sub = make_subscriber(room_name, IDENTITY)
        frames = sub.wait_video(count=10, timeout=30)
        assert len(frames) >= 5 and livekit_rig.fit_stripes(frames[-1].luma).match >= 0.9, len(frames)
        sending = ex.step("sending")
        assert (sending["width"], sending["height"]) == (640, 360) and sending["bitrateKbps"] > 0, sending
        ex.proc.stdin.write("\n")   # "Stop sharing"
        ex.proc.stdin.flush()
        ex.step("stopped")

        registered = ex.step("registered")
        assert registered == {"step": "registered", "accelerator": "Ctrl+Shift+F9", "permission": "granted"}
        subprocess.run(["xdotool", "key", "ctrl+shift+F9"], env={**os.environ, "DISPLAY": display},
                       check=True, timeout=10)
        assert ex.step("pressed")["events"] == ["down Ctrl+Shift+F9", "up Ctrl+Shift+F9"]
        ex.step("done")
        code, stderr = ex.close()
        assert code == 0, stderr[-3000:]
        assert token not in stderr and livekit_server.api_secret not in stderr
    finally:
        ex.close()


@pytest.mark.timeout(240)
def test_example_app_from_a_fresh_folder(app, livekit_server, room_name, make_subscriber):
    assert not (app / "node_modules" / "@quorvix" / "helpers-linux-x64").is_symlink()
    def launch(env):
        return Example(["node", "app.mjs"], {"PATH": "/usr/bin:/bin", "HOME": str(app), **env}, cwd=app)

    with xvfb_server() as display:
        _run_example(launch, app, display, livekit_server, room_name, make_subscriber)


def _node_runtime(root: pathlib.Path) -> list[str]:
    """This machine's Node copied into the bare system as an app brings its runtime (Electron
    brings its own), with the libraries it needs that the system lacks beside it, read through
    the loader's --library-path so that they never reach the helpers. The command line to run it."""
    node = pathlib.Path(shutil.which("node")).resolve()
    dest = root / "opt" / "node"
    (dest / "lib").mkdir(parents=True, exist_ok=True)
    shutil.copy2(node, dest / "node")
    ldd = subprocess.run(["ldd", str(node)], capture_output=True, text=True, check=True).stdout
    missing = []
    for name, path in re.findall(r"^\s*(\S+) => (/\S+)", ldd, re.M):
        if not any((root / d / name).exists() for d in ("usr/lib/x86_64-linux-gnu", "lib/x86_64-linux-gnu")):
            shutil.copy2(path, dest / "lib" / name)
            missing.append(name)
    if not missing:
        return ["/opt/node/node"]
    return ["/lib64/ld-linux-x86-64.so.2", "--library-path", "/opt/node/lib", "/opt/node/node"]


@pytest.mark.timeout(300)
def test_example_app_in_a_bare_debian_system(app, bare_system, livekit_server, room_name, make_subscriber):
    where = bare_system / "opt" / "host-app"
    shutil.copytree(app, where, symlinks=True)
    node = _node_runtime(bare_system)
    script = "cd /opt/host-app && exec \"$@\""
    def launch(env):
        return Example(inside(bare_system, ["/bin/sh", "-c", script, "sh", *node, "app.mjs"], env), dict(os.environ))

    with xvfb_server() as display:
        _run_example(launch, where, display, livekit_server, room_name, make_subscriber)
