"""Field conditions for the end-to-end tests and benchmarks: the helper's own uplink (cut,
lossy or narrow), a viewer that only clocks the frames it receives, and a process sampler.

Everything here works inside the test run's own network namespace (root): the helper runs with a
group id of its own, and nftables and tc pick out its packets by that group, so the server and
the viewers on the same loopback keep a clean network while the helper's is impaired.
"""
from __future__ import annotations

import asyncio
import bisect
import os
import pathlib
import re
import subprocess
import threading
import time
from typing import Optional

import livekit_rig

# The helper's group id in the field tests: nothing else in the test namespace runs with it.
HELPER_GID = 4242
_TABLE = "quorvix_field"
_CAPPED = "1:10"   # htb class of the helper's packets when the uplink is capped


def in_test_netns() -> bool:
    return os.environ.get("QUORVIX_NETNS_ACTIVE") == "1"


def _run(*cmd: str, stdin: Optional[str] = None) -> None:
    subprocess.run(cmd, check=True, input=stdin, text=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def helper_ports(pid: int) -> list[int]:
    """Local TCP and UDP ports of the sockets the process holds (from `ss`)."""
    out = subprocess.run(["ss", "-Htunap"], check=True, capture_output=True, text=True).stdout
    ports = set()
    for line in out.splitlines():
        if f"pid={pid}," not in line:
            continue
        local = line.split()[4]
        ports.add(int(local.rsplit(":", 1)[1]))
    return sorted(ports)


class Uplink:
    """The helper's uplink on the test namespace's loopback. Use as a context manager.

    cut(): silence both ways (the helper's packets and every packet to its sockets are dropped;
    nothing is refused). loss(pct): the helper's packets are dropped at random. cap(kbit): the
    helper's packets pass an htb class of that rate (the server's and the viewers' do not).
    """

    def __init__(self, gid: int = HELPER_GID):
        self.gid = gid
        self._qdisc = False

    def __enter__(self) -> "Uplink":
        _run("nft", "-f", "-", stdin=f"""
table inet {_TABLE} {{
  chain out {{ type filter hook output priority 0; policy accept; }}
}}""")
        return self

    def __exit__(self, *exc) -> None:
        self.clear()
        subprocess.run(["nft", "delete", "table", "inet", _TABLE], stderr=subprocess.DEVNULL)

    def _rules(self, *rules: str) -> None:
        _run("nft", "-f", "-", stdin="\n".join(f"add rule inet {_TABLE} out {r}" for r in rules) + "\n")

    def cut(self, pid: int) -> None:
        ports = helper_ports(pid)
        rules = [f"meta skgid {self.gid} drop"]
        if ports:
            joined = ", ".join(map(str, ports))
            rules.append(f"meta l4proto {{ tcp, udp }} th dport {{ {joined} }} drop")
        self._rules(*rules)

    def loss(self, percent: float) -> None:
        self._rules(f"meta skgid {self.gid} numgen random mod 1000 < {int(percent * 10)} drop")

    def cap(self, kbit: int, queue_ms: int = 200) -> None:
        # Default class unlimited; the helper's packets go to the capped one by skb priority
        # (htb reads it directly: this kernel has no fw classifier).
        _run("tc", "qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb", "default", "1")
        self._qdisc = True
        _run("tc", "class", "add", "dev", "lo", "parent", "1:", "classid", "1:1", "htb", "rate", "20gbit")
        burst = max(1600, kbit * 1000 // 8 // 50)  # 20 ms worth
        _run("tc", "class", "add", "dev", "lo", "parent", "1:", "classid", _CAPPED, "htb", "rate",
             f"{kbit}kbit", "ceil", f"{kbit}kbit", "burst", str(burst), "cburst", str(burst))
        # A queue of `queue_ms` of full-size packets at the cap (200 ms: a home router's uplink
        # buffer).
        limit = max(10, kbit * 1000 // 8 * queue_ms // 1000 // 1200)
        _run("tc", "qdisc", "add", "dev", "lo", "parent", _CAPPED, "handle", "10:", "pfifo", "limit", str(limit))
        self._rules(f"meta skgid {self.gid} meta priority set {_CAPPED}")

    def counters(self) -> Optional[dict]:
        """The capped queue's counters now: bytes and packets sent, drops, backlog (None when
        there is no cap)."""
        if not self._qdisc:
            return None
        out = subprocess.run(["tc", "-s", "qdisc", "show", "dev", "lo", "parent", _CAPPED],
                             capture_output=True, text=True).stdout
        m = re.search(r"Sent (\d+) bytes (\d+) pkt \(dropped (\d+).*?backlog (\d+)b (\d+)p", out, re.S)
        if not m:
            return None
        sent, pkts, dropped, backlog, backlog_p = map(int, m.groups())
        return {"sent_bytes": sent, "sent_pkts": pkts, "dropped": dropped, "backlog_bytes": backlog,
                "backlog_pkts": backlog_p}

    def clear(self) -> None:
        subprocess.run(["nft", "flush", "chain", "inet", _TABLE, "out"], stderr=subprocess.DEVNULL)
        if self._qdisc:
            subprocess.run(["tc", "qdisc", "del", "dev", "lo", "root"], stderr=subprocess.DEVNULL)
            self._qdisc = False


class FrameClock(livekit_rig.Subscriber):
    """A real viewer that keeps only when each frame arrived and its size: no pixel conversion,
    so that 1080p30 for an hour costs little. `quality` "low" asks the server for the low layer."""

    def __init__(self, *args, quality: Optional[str] = None, **kw):
        super().__init__(*args, **kw)
        self.quality = quality
        self.arrivals: list[float] = []
        self.video_tracks = 0   # video tracks subscribed so far (a republished track counts again)
        self.sizes: list[tuple[int, int]] = []

    async def _connect(self) -> None:
        await super()._connect()
        if self.quality is None:
            return
        from livekit import rtc

        want = {"low": rtc.VideoQuality.VIDEO_QUALITY_LOW, "high": rtc.VideoQuality.VIDEO_QUALITY_HIGH}[self.quality]

        @self._room.on("track_subscribed")
        def _pick(track, publication, participant):
            if publication.kind == rtc.TrackKind.KIND_VIDEO:
                publication.set_video_quality(want)

        for p in self._room.remote_participants.values():
            for pub in p.track_publications.values():
                if pub.kind == rtc.TrackKind.KIND_VIDEO:
                    pub.set_video_quality(want)

    async def _read_video(self, track) -> None:
        from livekit import rtc

        # A deep queue: a busy machine must not drop decoded frames here and count them as lost.
        self.video_tracks += 1
        mine = self.video_tracks
        stream = rtc.VideoStream(track, loop=self._loop, capacity=60)
        self._streams.append(stream)
        async for event in stream:
            now = time.monotonic()
            # After the publisher's engine rejoined, the SDK may feed the old stream and the
            # republished track's both: count the newest only, as a player shows one.
            if mine != self.video_tracks:
                continue
            self._record(now, event.frame)

    def _record(self, now: float, frame) -> None:
        """Keeps one decoded frame's arrival (a subclass may read more from the frame first)."""
        with self._lock:
            self.video_frames += 1
            self.arrivals.append(now)
            self.sizes.append((frame.width, frame.height))

    # ---- figures over a window of time (monotonic clock)

    def _window(self, t0: float, t1: float) -> tuple[int, int]:
        with self._lock:
            return bisect.bisect_left(self.arrivals, t0), bisect.bisect_right(self.arrivals, t1)

    def first_after(self, t: float) -> Optional[float]:
        with self._lock:
            i = bisect.bisect_right(self.arrivals, t)
            return self.arrivals[i] if i < len(self.arrivals) else None

    def fps(self, t0: float, t1: float) -> float:
        a, b = self._window(t0, t1)
        return (b - a) / (t1 - t0) if t1 > t0 else 0.0

    def gaps(self, t0: float, t1: float) -> list[float]:
        """Gaps between consecutive frames in the window, including from t0 and up to t1."""
        a, b = self._window(t0, t1)
        with self._lock:
            times = [t0, *self.arrivals[a:b], t1]
        return [y - x for x, y in zip(times, times[1:])]

    def size(self, t0: float, t1: float) -> Optional[tuple[int, int]]:
        """The most common frame size in the window."""
        a, b = self._window(t0, t1)
        with self._lock:
            sizes = self.sizes[a:b]
        return max(set(sizes), key=sizes.count) if sizes else None


class ProcSampler:
    """RSS, threads, descriptors and CPU of one process, from /proc."""

    def __init__(self, pid: int):
        self.pid = pid
        self.hz = os.sysconf("SC_CLK_TCK")
        self._last = None

    def sample(self) -> dict:
        status = pathlib.Path(f"/proc/{self.pid}/status").read_text()
        fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
        rss_kb = int(fields["VmRSS"].split()[0])
        threads = int(fields["Threads"])
        fds = len(os.listdir(f"/proc/{self.pid}/fd"))
        stat = pathlib.Path(f"/proc/{self.pid}/stat").read_text().rsplit(")", 1)[1].split()
        ticks = int(stat[11]) + int(stat[12])
        now = time.monotonic()
        cpu = None
        if self._last is not None:
            cpu = (ticks - self._last[1]) / self.hz / (now - self._last[0]) * 100
        self._last = (now, ticks)
        return {"rss_mb": rss_kb / 1024, "threads": threads, "fds": fds, "cpu_percent": cpu}


def share(cap, server, room: str, identity: str, share: dict, audio: str = "none", timeout: float = 60) -> int:
    """Sends "start" for the lab canvas; returns the index of the first "stats" with bytes sent."""
    token = server.token(identity, room)
    cap.hide(token, server.api_secret)
    mark = len(cap.snapshot())
    cap.send("start", {"sourceId": "lab:canvas", "audio": audio,
                       "publish": {"url": server.url, "token": token, "share": share}})
    ev = cap.wait_event(lambda e: e.get("t") in ("error", "state"), timeout, mark)
    if ev is None or ev["d"].get("state") != "capturing":
        raise RuntimeError("the share did not start:\n" + cap.describe())
    sending = cap.wait_event(lambda e: e.get("t") == "stats" and e["d"]["bitrateKbps"] > 0, 20, cap.index_of(ev))
    if sending is None:
        raise RuntimeError("nothing was sent:\n" + cap.describe())
    return cap.index_of(sending)


def lost(e: dict) -> bool:
    return e.get("t") == "state" and e["d"].get("state") == "error"


def silence(cap, cut, uncut, seconds: float) -> tuple[Optional[dict], float, float]:
    """Keeps the helper's network silent for `seconds` (`cut()` until `uncut()`), asking it for
    its sources in the middle: returns its answer (None without one), when the silence began and
    when it ended."""
    cut()
    cut_at = time.monotonic()
    time.sleep(seconds * 0.6)
    asked = len(cap.snapshot())
    cap.send("listSources")
    answered = cap.wait_event(lambda e: e.get("t") == "sources", 5, asked)
    time.sleep(max(0.0, cut_at + seconds - time.monotonic()))
    uncut()
    return answered, cut_at, time.monotonic()
