"""A share in a LiveKit cluster: two server nodes sharing a Redis store, the helper connected to
node A and the viewer to node B. Frames cross the nodes; when the room's node stops, the helper
reports the loss within 10 s."""
import time

import pytest

import field_rig
import livekit_rig
from capture_proc import CaptureProcess

IDENTITY = "quorvix-capture"
SHARE = {"width": 640, "height": 360, "fps": 15, "maxBitrateKbps": 800}
GONE_WITHIN = 10.0
MARGIN = 2.0


@pytest.fixture
def cluster():
    import shutil
    if not shutil.which("redis-server"):
        pytest.fail("redis-server is missing: run scripts/setup.sh")
    redis = livekit_rig.RedisServer().start()
    nodes = []
    try:
        a = livekit_rig.LiveKitServer(redis=redis.address).start()
        nodes.append(a)
        b = livekit_rig.LiveKitServer(redis=redis.address, api_secret=a.api_secret).start()
        nodes.append(b)
        yield a, b
    finally:
        for n in nodes:
            n.close()
        redis.stop()


@pytest.mark.timeout(180)
def test_frames_cross_the_nodes_and_the_rooms_node_stopping_ends_the_share(bin_dir, cluster, room_name):
    a, b = cluster
    cap = CaptureProcess(bin_dir / "quorvix-capture", "--lab-synthetic")
    viewer = None
    try:
        assert cap.wait_event(lambda e: True, 10) is not None, "no ready event"
        field_rig.share(cap, a, room_name, IDENTITY, SHARE)   # the room is created on node A
        viewer = field_rig.FrameClock(b, room_name, IDENTITY).start()
        assert livekit_rig.wait_until(lambda: viewer.video_frames >= 20, 30), \
            "no frames reached the viewer on the other node\n" + cap.describe()
        assert viewer.size(0, time.monotonic()) == (640, 360)
        # Node B knows the room and the helper in it (through the shared store).
        assert b.participant(room_name, IDENTITY) is not None

        mark = len(cap.snapshot())
        stopped_at = time.monotonic()
        a.kill()
        ev = cap.wait_event(field_rig.lost, GONE_WITHIN + MARGIN, mark)
        assert ev is not None and ev["d"]["reason"] == "publish connection lost", cap.describe()
        print(f"room's node stopped: reported lost after {time.monotonic() - stopped_at:.1f} s")
        # The helper's session ended with its node; what the surviving node lists afterwards is
        # the cluster store's record of the dead node's room, which LiveKit clears on its own clock
        # (about 21 s after in half the runs here, not within 75 s in the others): not checked.
    finally:
        if viewer is not None:
            viewer.close()
        cap.close()
