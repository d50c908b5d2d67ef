"""The arm64 macOS compile check of the portable code: it passes on the tree as it is, and it
catches a Linux-only header or call placed in portable code."""
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("QUORVIX_BUILD", ROOT / "build"))


def check(*extra):
    env = {**os.environ, "BUILD_DIR": os.path.relpath(BUILD, ROOT)}
    return subprocess.run(["bash", str(ROOT / "scripts/macos-check.sh"), *map(str, extra)],
                          cwd=ROOT, env=env, capture_output=True, text=True, timeout=900)


@pytest.mark.timeout(900)
def test_the_portable_code_builds_for_macos_and_linux_only_code_does_not(tmp_path):
    linux_header = tmp_path / "linux_header.cpp"
    linux_header.write_text("#include <sys/epoll.h>\nint f() { return epoll_create1(0); }\n")
    linux_call = tmp_path / "linux_call.cpp"
    linux_call.write_text("#include <sys/socket.h>\nint g() { return accept4(0, nullptr, nullptr, 0); }\n")
    portable = tmp_path / "portable.cpp"
    portable.write_text('#include <nlohmann/json.hpp>\n#include "exec.h"\n'
                        "int h() { return nlohmann::json::array().size(); }\n")
    run = check(linux_header, linux_call, portable)
    assert run.returncode == 1, run.stdout + run.stderr
    failed = [line for line in run.stderr.splitlines() if line.startswith("--- ")]
    assert sorted(failed) == [f"--- {p.as_posix().replace('/', '_')}" for p in (linux_call, linux_header)], run.stderr
    assert "sys/epoll.h" in run.stderr and "accept4" in run.stderr
    clean = check()
    assert clean.returncode == 0, clean.stderr
    assert "portable files build for arm64 macOS" in clean.stdout
