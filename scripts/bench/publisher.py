"""The room publisher's video push and a 1080p30 session's CPU (see bench-publisher.sh)."""
import pathlib, subprocess, sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import bench  # noqa: E402  (and the test rigs on the path)
import livekit_rig

with livekit_rig.LiveKitServer() as server:
    out = subprocess.run([bench.program("lk_publisher_bench"), *sys.argv[1:]],
                         env=bench.program_env(server, "bench", "bench"), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=600)
    print(out.stdout, end="")
    sys.exit(out.returncode)
