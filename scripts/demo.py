"""Main job: starts the capture helper with its synthetic source and shows what it reports."""
import json
import pathlib
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]


def main() -> int:
    exe = ROOT / "build" / "bin" / "quorvix-capture"
    if not exe.exists():
        print("quorvix-capture is not built yet", file=sys.stderr)
        return 1
    proc = subprocess.Popen([str(exe), "--lab-synthetic"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    for cmd in ({"t": "listSources", "d": {}}, {"t": "start", "d": {"sourceId": "lab:canvas"}}):
        proc.stdin.write(json.dumps(cmd) + "\n")
    proc.stdin.flush()
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        print(line.rstrip())
    proc.stdin.close()
    return proc.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())
