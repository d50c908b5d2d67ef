"""The release bundle as a host-app team gets it.

scripts/package.sh makes the bundle; it is unpacked into an empty folder of a bare Debian 12
system (essential packages plus the runtime packages the bundle names, made by set-up) and both
programs run there through chroot, with no build tree anywhere on their library path. The LiveKit
server and the viewer run outside, on loopback (a chroot shares the network).
"""
import base64
import io
import os
import pathlib
import re
import subprocess
import tarfile

import pytest
from PIL import Image

import livekit_rig
from capture_proc import CaptureProcess
from release_rig import INSIDE, inside as _inside, project_version as _project_version, \
    readelf as _readelf, runtime_packages as _runtime_packages, xvfb_server

IDENTITY = "bundle-check"


def test_bundle_holds_what_a_host_app_ships(release, unpacked):
    version = _project_version()
    files = {p.relative_to(unpacked).as_posix() for p in unpacked.rglob("*") if p.is_file()}
    assert {"bin/quorvix-capture", "bin/quorvix-shortcuts", "lib/liblivekit_ffi.so",
            "include/lk_publisher.h", "lib/libquorvix_livekit_publisher.a",
            "lib/cmake/quorvix/quorvix-config.cmake", "README.md", "runtime-packages.txt",
            "LICENSES/quorvix.txt", "LICENSES/livekit.txt", "LICENSES/livekit-engine-components.md"} <= files
    # The texts of every library linked in statically: Debian's for each archive's package.
    for package in ("libicu-dev", "libjpeg62-turbo-dev", "libyuv-dev", "libprotobuf-dev",
                    "libstdc++-12-dev", "nlohmann-json3-dev", "libasio-dev"):
        assert f"LICENSES/debian/{package}.txt" in files, sorted(f for f in files if f.startswith("LICENSES"))
    components = (unpacked / "LICENSES" / "livekit-engine-components.md").read_text()
    for part in ("# webrtc", "# openh264", "# libyuv", "# libjpeg_turbo", "# opus", "# boringssl"):
        assert part in components
    assert "Apache License" in (unpacked / "LICENSES" / "livekit.txt").read_text()

    readme = (unpacked / "README.md").read_text()
    assert f"# Quorvix desktop helpers {version}" in readme and "@" not in readme.split("\n", 3)[2]
    for package in _runtime_packages():
        assert package in readme, f"README does not name runtime package {package}"

    # Programs: stripped, linked to their symbols, found the engine relative to themselves, and
    # need nothing but the C library, the engine and what the runtime packages provide.
    allowed = {"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2", "liblivekit_ffi.so", "libX11.so.6",
               "libXext.so.6", "libXrandr.so.2", "libXrender.so.1", "libXcomposite.so.1",
               "libXdamage.so.1", "libXfixes.so.3", "libXi.so.6", "libpulse.so.0",
               "libwayland-client.so.0", "libpipewire-0.3.so.0", "libsystemd.so.0"}
    glibc = set()
    with tarfile.open(release["debug"]) as tar:
        debug = set(tar.getnames())
    for program in ("quorvix-capture", "quorvix-shortcuts"):
        dynamic = _readelf(unpacked / "bin" / program)
        needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic))
        assert needed <= allowed, f"{program} needs {sorted(needed - allowed)}"
        assert re.search(r"\(RUNPATH\)\s+Library runpath: \[\$ORIGIN/\.\./lib\]", dynamic), dynamic
        sections = subprocess.run(["readelf", "-S", str(unpacked / "bin" / program)],
                                  capture_output=True, text=True, check=True).stdout
        assert ".gnu_debuglink" in sections and ".debug_info" not in sections
        assert f"{release['name']}/bin/.debug/{program}.debug" in debug
        symbols = subprocess.run(["objdump", "-T", str(unpacked / "bin" / program)],
                                 capture_output=True, text=True, check=True).stdout
        glibc |= {tuple(map(int, v.split("."))) for v in re.findall(r"GLIBC_([0-9.]+)", symbols)}
    # The oldest C library the programs run on is the one the README states.
    newest = ".".join(map(str, max(glibc)))
    assert f"glibc {newest} or newer" in readme, newest
    assert "libpulse.so.0" not in _readelf(unpacked / "bin" / "quorvix-shortcuts")


@pytest.mark.timeout(180)
def test_programs_run_in_a_bare_debian_system(bare_system, livekit_server, room_name, make_subscriber):
    app = f"{INSIDE}/quorvix-helpers-{_project_version()}-linux-x86_64/bin"
    procs = []

    def start(program, env=None, *args):
        p = CaptureProcess(pathlib.Path("/usr/bin/unshare"),
                           *_inside(bare_system, [f"{app}/{program}", *args], env or {})[1:],
                           protocol="shortcuts" if program == "quorvix-shortcuts" else "capture")
        procs.append(p)
        return p

    try:
        # --version: one line, the version from CMakeLists.txt, the commit and the engine.
        for program in ("quorvix-capture", "quorvix-shortcuts"):
            out = subprocess.run(_inside(bare_system, [f"{app}/{program}", "--version"], {}),
                                 capture_output=True, text=True, timeout=30)
            assert out.returncode == 0, out.stderr
            assert re.fullmatch(rf"{program} {re.escape(_project_version())} \(commit [0-9a-f]{{12}}(-dirty)?, "
                                r"engine liblivekit_ffi from livekit [0-9.]+\)\n", out.stdout), out.stdout

        # The shortcut helper against a real X server outside: the grammar decides first, then
        # the key tap; a real key press comes back as "down" and "up".
        with xvfb_server() as display:
            keys = start("quorvix-shortcuts", {"DISPLAY": display})
            ready = keys.wait_event(lambda e: True, 15)
            assert ready == {"t": "ready", "d": {"available": True, "permission": "granted"}}, keys.describe()
            answers = []
            for acc in ("Ctrl+Shift+F9", "Ctrl+Shift+F9", "Ctrl+Nope", "Shift+", "Alt+Space"):
                mark = len(keys.snapshot())
                keys.send("register", {"accelerator": acc})
                answers.append(keys.wait_event(lambda e: True, 10, mark))
            assert answers == [
                {"t": "registered", "d": {"accelerator": "Ctrl+Shift+F9"}},
                {"t": "error", "d": {"code": "conflict", "message": "already registered: Ctrl+Shift+F9"}},
                {"t": "error", "d": {"code": "bad_request", "message": "unknown accelerator: Ctrl+Nope"}},
                {"t": "error", "d": {"code": "bad_request", "message": "unknown accelerator: Shift+"}},
                {"t": "registered", "d": {"accelerator": "Alt+Space"}},
            ], keys.describe()
            mark = len(keys.snapshot())
            subprocess.run(["xdotool", "key", "ctrl+shift+F9"], env={**os.environ, "DISPLAY": display},
                           check=True, timeout=10)
            up = keys.wait_event(lambda e: e["t"] == "up", 10, mark)
            assert up is not None, keys.describe()
            assert [e["t"] for e in keys.snapshot()[mark:]] == ["down", "up"]
            assert keys.close() == 0

            # The capture helper's X11 backend there: the display listed, its preview a real JPEG
            # (libjpeg-turbo and libyuv linked in).
            screen = start("quorvix-capture", {"DISPLAY": display})
            assert screen.wait_event(lambda e: True, 15) is not None, screen.describe()
            screen.send("listSources")
            listed = screen.wait_event(lambda e: e["t"] in ("sources", "error"), 15)
            displays = [s["id"] for s in (listed or {}).get("d", {}).get("sources", []) if s["kind"] == "display"]
            assert displays, screen.describe()
            screen.send("getThumbnails", {"sourceIds": displays[:1]})
            thumbs = screen.wait_event(lambda e: e["t"] in ("thumbnails", "error"), 15)
            assert thumbs is not None and thumbs["t"] == "thumbnails", screen.describe()
            data = thumbs["d"]["items"][0]["thumbnail"]
            assert data.startswith("data:image/jpeg;base64,")
            with Image.open(io.BytesIO(base64.b64decode(data.split(",", 1)[1]))) as jpeg:
                assert jpeg.format == "JPEG" and max(jpeg.size) == 320, jpeg.size
            assert screen.close() == 0

        # The capture helper's lab publish into the server outside; a real viewer decodes it.
        token = livekit_server.token(IDENTITY, room_name)
        cap = start("quorvix-capture", {}, "--lab-synthetic")
        cap.hide(token, livekit_server.api_secret)
        assert cap.wait_event(lambda e: True, 15) is not None and cap.events[0]["t"] == "ready", cap.describe()
        cap.send("start", {"sourceId": "lab:canvas", "audio": "system-mix",
                           "publish": {"url": livekit_server.url, "token": token,
                                       "share": {"width": 1280, "height": 720, "fps": 15, "maxBitrateKbps": 1500}}})
        state = cap.wait_event(lambda e: e["t"] in ("state", "error"), 45)
        assert state is not None and state["d"].get("state") == "capturing", cap.describe()
        sub = make_subscriber(room_name, IDENTITY)
        frames = sub.wait_video(count=10, timeout=30)
        assert len(frames) >= 5 and (frames[-1].width, frames[-1].height) == (640, 360), cap.describe()
        assert livekit_rig.fit_stripes(frames[-1].luma).match >= 0.9
        assert sub.wait_audio(frames=20, timeout=20), f"{sub.audio_frames} audio frames"
        sending = cap.wait_event(lambda e: e["t"] == "stats" and e["d"]["bitrateKbps"] > 0, 15)
        assert sending is not None, cap.describe()
        cap.send("stop")
        assert cap.wait_state("stopped", 20) is not None, cap.describe()
        assert cap.close() == 0
        assert cap.leaked(token) == [] and cap.leaked(livekit_server.api_secret) == []
        assert all(e["t"] != "<not json>" for e in cap.snapshot())
    finally:
        for p in procs:
            p.close()


@pytest.mark.timeout(300)
def test_publisher_library_links_through_its_package_config(unpacked, tmp_path):
    """A team's own program finds the publisher with find_package and runs from its build tree."""
    src = tmp_path / "consumer"
    src.mkdir()
    (src / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.25)\nproject(consumer LANGUAGES C CXX)\n"
        "find_package(quorvix 0.1 REQUIRED)\nadd_executable(consumer main.c)\n"
        "target_link_libraries(consumer PRIVATE quorvix::livekit_publisher)\n")
    (src / "main.c").write_text(
        '#include <stdio.h>\n#include "lk_publisher.h"\n'
        "int main(void) {\n  char err[256] = {0};\n"
        '  LkPublisher *p = lk_publisher_start_with_ice("", "t", "[]", 64, 64, 5, 100, false, err, sizeof err);\n'
        '  printf("%s|%s\\n", p ? "started" : "refused", err);\n  return p != NULL;\n}\n')
    build = tmp_path / "build"
    for cmd in (["cmake", "-S", str(src), "-B", str(build), "-G", "Ninja", f"-DCMAKE_PREFIX_PATH={unpacked}"],
                ["cmake", "--build", str(build)]):
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=240)
        assert out.returncode == 0, out.stdout[-3000:] + out.stderr[-3000:]
    run = subprocess.run([str(build / "consumer")], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0 and run.stdout.startswith("refused|") and len(run.stdout) > len("refused|\n"), \
        (run.stdout, run.stderr)
