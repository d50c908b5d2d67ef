"""Real viewers for the benchmarks, on the test rig's LiveKit subscriber."""
import time

import livekit_rig


class LumaViewer(livekit_rig.Subscriber):
    """Hands each decoded frame's luma plane to `on_luma` as it arrives, and keeps no pixels of
    its own. A deep queue: a busy machine must not drop frames that a measurement counts."""

    def on_luma(self, now: float, y, stride: int, width: int, height: int) -> None:
        raise NotImplementedError

    async def _read_video(self, track):
        import numpy as np
        from livekit import rtc

        stream = rtc.VideoStream(track, loop=self._loop, capacity=60)
        self._streams.append(stream)
        async for event in stream:
            now = time.monotonic()
            f = event.frame
            i420 = f.convert(rtc.VideoBufferType.I420) if f.type != rtc.VideoBufferType.I420 else f
            y = np.frombuffer(i420.get_plane(0), dtype=np.uint8)
            self.on_luma(now, y, y.size // f.height, f.width, f.height)
