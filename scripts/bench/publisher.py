"""The room publisher's video push and a 1080p30 session's CPU (see bench-publisher.sh)."""
import os, pathlib, subprocess, sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import bench  # noqa: E402,F401  (the test rigs on the path)
import livekit_rig

with livekit_rig.LiveKitServer() as server:
    env = dict(os.environ, LK_URL=server.url, LK_TOKEN=server.token("bench", "bench"))
    for k in ("Z445_TRACE", "QUORVIX_CAPTURE_TIMING"):
        env.pop(k, None)
    out = subprocess.run([os.path.join(os.environ.get("BUILD_DIR", "build"), "bin", "lk_publisher_bench"), *sys.argv[1:]],
                         env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=600)
    print(out.stdout, end="")
    sys.exit(out.returncode)
