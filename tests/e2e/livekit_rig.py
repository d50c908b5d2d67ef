"""A real LiveKit server on loopback, tokens, RoomService calls and a real subscriber.

Used by the end-to-end tests of every part and by the main job. Everything here talks to
127.0.0.1 only. Secrets (the API secret, access tokens) are never printed: error texts that may
carry them go through `redact` first.
"""
from __future__ import annotations

import asyncio
import collections
import json
import math
import os
import pathlib
import re
import secrets
import socket
import struct
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request
import zlib
from dataclasses import dataclass, field
from datetime import timedelta
from typing import Callable, Optional

ROOT = pathlib.Path(__file__).resolve().parents[2]

# Test configuration for a throw-away server, not a credential of ours: the secret is made anew
# for every server started.
API_KEY = "quorvix-rig"


def server_binary() -> pathlib.Path:
    """The server built by scripts/setup.d/20-livekit-server.sh (overridable for odd set-ups)."""
    return pathlib.Path(os.environ.get("QUORVIX_LIVEKIT_SERVER", ROOT / ".tools" / "bin" / "livekit-server"))


def _ephemeral_low() -> int:
    try:
        return int(pathlib.Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


_handed_out: set[int] = set()


def free_port(kind: int = socket.SOCK_STREAM) -> int:
    """A port that is free now, below the kernel's ephemeral range: a port from that range can be
    taken by any outgoing connection (the rig's own clients make many) between this check and the
    server's bind."""
    low = max(_ephemeral_low(), 12000)
    rng = secrets.SystemRandom()
    for _ in range(200):
        port = rng.randrange(10000, low)
        if port in _handed_out:
            continue
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        _handed_out.add(port)
        return port
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ICE credentials as the server's debug log carries them (in SDPs, raw or inside JSON strings,
# and as its own fields).
_ICE_CREDENTIALS = re.compile(r'((?:ice-pwd|ice-ufrag)[:=]|"(?:ice)?(?:[Pp]wd|[Pp]assword|[Uu]frag)"\s*:\s*")'
                              r'[^\s"\\]+')


def redact(text: str, *hidden: str) -> str:
    for h in hidden:
        if h:
            text = text.replace(h, "[redacted]")
    return _ICE_CREDENTIALS.sub(r"\1[redacted]", text)


def wait_until(predicate: Callable[[], object], timeout: float, interval: float = 0.05):
    """Polls `predicate` until it returns something truthy; returns that, or None at the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(interval)


def stop_processes(procs, timeout: float = 5.0) -> None:
    """Terminates each process still running, and kills it when it does not end in time."""
    for proc in procs:
        if proc.poll() is None:
            proc.terminate()
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


# --------------------------------------------------------------------------------------------
# A network of our own

_NETNS_ADDR = "198.51.100.1/32"   # documentation range, on a veth pair that exists only in our namespace


def isolate_network() -> bool:
    """Moves this process (and every child and thread started later) into a new network namespace
    that has only loopback and one veth address of its own.

    WebRTC clients gather candidates on every non-loopback interface, and the server answers each
    of them, so in the machine's own namespace the media checks also go to the machine's external
    address. In a namespace of our own nothing can leave. Call before starting threads. Returns
    False, leaving everything as it was, where that cannot be done (not root, no `ip`) or when
    QUORVIX_NETNS=0 asks to stay in the machine's namespace.
    """
    import ctypes

    if os.environ.get("QUORVIX_NETNS") == "0" or os.environ.get("QUORVIX_NETNS_ACTIVE") == "1":
        return os.environ.get("QUORVIX_NETNS_ACTIVE") == "1"
    CLONE_NEWNET = 0x40000000
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        home = os.open("/proc/self/ns/net", os.O_RDONLY)
    except OSError:
        return False
    try:
        if libc.unshare(CLONE_NEWNET) != 0:
            return False
        steps = (["ip", "link", "set", "lo", "up"],
                 ["ip", "link", "add", "qvx0", "type", "veth", "peer", "name", "qvx1"],
                 ["ip", "addr", "add", _NETNS_ADDR, "dev", "qvx0"],
                 ["ip", "link", "set", "qvx0", "up"], ["ip", "link", "set", "qvx1", "up"])
        try:
            for step in steps:
                subprocess.run(step, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except (OSError, subprocess.CalledProcessError):
            libc.setns(home, CLONE_NEWNET)   # back to where we were
            return False
        os.environ["QUORVIX_NETNS_ACTIVE"] = "1"
        return True
    finally:
        os.close(home)


# --------------------------------------------------------------------------------------------
# The server


class PortTaken(RuntimeError):
    """The server could not bind a port that was free when it was picked."""


class LiveKitServer:
    """One livekit-server process bound to 127.0.0.1 on free ports. Use as a context manager."""

    def __init__(self, start_timeout: float = 30.0, *, redis: Optional[str] = None,
                 api_secret: Optional[str] = None, host: str = "127.0.0.1", interface: str = "lo",
                 log_level: Optional[str] = None):
        """`redis` ("127.0.0.1:port") makes the server a node of a cluster sharing that store;
        the nodes of one cluster share `api_secret`. `host` and `interface`: where clients reach
        it and its media (another address of the test namespace, for publishers in namespaces of
        their own; it listens on loopback too). `log_level` ("debug" for the ICE decisions in
        log_path) overrides QUORVIX_LIVEKIT_LOG_LEVEL."""
        self.host, self.interface = host, interface
        self.log_level = log_level
        self._stun: Optional[socket.socket] = None
        self.api_key = API_KEY
        self.api_secret = api_secret or secrets.token_hex(24)  # the server wants at least 32 characters
        self.redis = redis
        self.port = free_port()
        self.rtc_tcp_port = free_port()
        self.rtc_udp_port = free_port(socket.SOCK_DGRAM)
        self.start_timeout = start_timeout
        self._proc: Optional[subprocess.Popen] = None
        self._started_once = False
        self._log_mark = 0
        self._logdir = tempfile.TemporaryDirectory(prefix="quorvix-livekit-")
        self.log_path = pathlib.Path(self._logdir.name) / "server.log"

    @property
    def url(self) -> str:
        return f"ws://{self.host}:{self.port}"

    @property
    def http_url(self) -> str:
        return f"http://{self.host}:{self.port}"

    def config(self) -> dict:
        return {
            "port": self.port,
            "bind_addresses": sorted({"127.0.0.1", self.host}),
            "rtc": {
                "tcp_port": self.rtc_tcp_port,
                "udp_port": self.rtc_udp_port,
                # A fixed node address keeps the server from asking public STUN servers for its
                # own address; candidates are gathered on the loopback interface only.
                "node_ip": self.host,
                "use_external_ip": False,
                "enable_loopback_candidate": self.interface == "lo",
                "interfaces": {"includes": [self.interface]},
                # Clients are handed these STUN servers in the join response; without a setting
                # the server hands out public ones. Not the media port: a WebRTC client takes
                # every packet from its STUN server's address for a STUN answer, so the server's
                # checks and answers from that port would never reach ICE and media would fall
                # back to TCP. A socket of our own that never answers.
                "stun_servers": [f"{self.host}:{self._stun_port()}"],
            },
            "keys": {self.api_key: self.api_secret},
            # QUORVIX_LIVEKIT_LOG_LEVEL=debug for a benchmark that reads the server's layer
            # decisions from its log (log_path).
            "logging": {"level": self.log_level or os.environ.get("QUORVIX_LIVEKIT_LOG_LEVEL", "warn")},
            **({"redis": {"address": self.redis}} if self.redis else {}),
        }

    def _stun_port(self) -> int:
        # Held open (not just checked free) for the server's life, so that nothing else can take
        # the address the clients treat as their STUN server's.
        if self._stun is None:
            self._stun = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self._stun.bind((self.host, 0))
        return self._stun.getsockname()[1]

    def start(self) -> "LiveKitServer":
        """Starts the server. A port is checked free, not reserved, so another process can take
        it before the server binds: then a first start tries fresh ports, and a restart (which
        must keep its ports) tries the same ones again until its time is up."""
        deadline = time.monotonic() + self.start_timeout
        attempts = 0
        while True:
            try:
                return self._start_once()
            except PortTaken:
                attempts += 1
                if time.monotonic() > deadline or (not self._started_once and attempts >= 5):
                    raise
                if self._started_once:
                    time.sleep(0.5)
                else:
                    self.port, self.rtc_tcp_port = free_port(), free_port()
                    self.rtc_udp_port = free_port(socket.SOCK_DGRAM)

    def _start_once(self) -> "LiveKitServer":
        exe = server_binary()
        if not exe.exists():
            raise RuntimeError(f"{exe} is missing: run scripts/setup.sh first")
        log = open(self.log_path, "ab")
        self._log_mark = log.tell()
        # The config (with the secret) goes through the environment, not the command line,
        # where any user of the machine could read it in the process list.
        env = dict(os.environ, LIVEKIT_CONFIG=json.dumps(self.config()))
        self._proc = subprocess.Popen([str(exe)], stdin=subprocess.DEVNULL, stdout=log,
                                      stderr=subprocess.STDOUT, env=env, start_new_session=True)
        log.close()
        if not wait_until(self._answers, self.start_timeout, 0.1):
            tail = self.log_tail()
            self.stop()
            raise RuntimeError(f"livekit-server did not answer within {self.start_timeout:.0f} s:\n{tail}")
        self._started_once = True
        return self

    def _answers(self) -> bool:
        if self._proc is None or self._proc.poll() is not None:
            tail = self.log_tail()
            self._proc = None
            try:
                fresh = self.log_path.read_bytes()[self._log_mark:]
            except OSError:
                fresh = b""
            if b"address already in use" in fresh:
                raise PortTaken(f"livekit-server could not bind a port picked as free:\n{tail}")
            raise RuntimeError(f"livekit-server exited at start:\n{tail}")
        try:
            with urllib.request.urlopen(self.http_url + "/", timeout=1) as r:
                return r.status == 200
        except (urllib.error.URLError, OSError):
            return False

    def log_tail(self, lines: int = 30) -> str:
        try:
            text = self.log_path.read_text(errors="replace")
        except OSError:
            return ""
        return redact("\n".join(text.splitlines()[-lines:]), self.api_secret)

    def stop(self) -> None:
        proc, self._proc = self._proc, None
        if proc is not None and proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=10)

    def kill(self) -> None:
        """The server process dies at once (SIGKILL): its sockets close, nothing says goodbye."""
        proc, self._proc = self._proc, None
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)

    def restart(self) -> "LiveKitServer":
        """Kills the server and starts a new one on the same ports with the same key (it knows
        none of the old rooms)."""
        self.kill()
        return self.start()

    def close(self) -> None:
        self.stop()
        if self._stun is not None:
            self._stun.close()
            self._stun = None
        self._logdir.cleanup()

    def media_transport(self, identity: str) -> Optional[str]:
        """The protocol ("udp", "tcp") of the participant's last selected candidate pair on the
        server's side, from its log (None when it does not say: the log level is not debug)."""
        proto = None
        try:
            text = self.log_path.read_text(errors="replace")
        except OSError:
            return None
        for line in text.splitlines():
            if "selected ICE candidate pair" in line and f'"participant": "{identity}"' in line:
                m = line.split('"localProtocol": "', 1)
                if len(m) == 2:
                    proto = m[1].split('"', 1)[0]
        return proto

    def __enter__(self) -> "LiveKitServer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.close()

    # ---- tokens

    def token(self, identity: str, room: str, *, publish: bool = True, subscribe: bool = True,
              ttl: float = 600, secret: Optional[str] = None) -> str:
        from livekit import api

        grants = api.VideoGrants(room_join=True, room=room, can_publish=publish,
                                 can_subscribe=subscribe)
        return (api.AccessToken(self.api_key, secret or self.api_secret)
                .with_identity(identity).with_name(identity).with_grants(grants)
                .with_ttl(timedelta(seconds=ttl)).to_jwt())

    # ---- RoomService

    def _room_call(self, fn):
        from livekit import api

        async def run():
            async with api.LiveKitAPI(self.http_url, self.api_key, self.api_secret) as lk:
                return await fn(lk.room, api)

        try:
            return asyncio.run(run())
        except Exception as e:  # keep the secret out of whatever the client put in its text
            raise RuntimeError(redact(f"{type(e).__name__}: {e}", self.api_secret)) from None

    def list_participants(self, room: str) -> list["ParticipantView"]:
        async def call(svc, api):
            res = await svc.list_participants(api.ListParticipantsRequest(room=room))
            return res.participants

        try:
            participants = self._room_call(call)
        except RuntimeError as e:
            if "not_found" in str(e) or "does not exist" in str(e):
                return []
            raise
        return [ParticipantView.from_proto(p) for p in participants]

    def participant(self, room: str, identity: str) -> Optional["ParticipantView"]:
        return next((p for p in self.list_participants(room) if p.identity == identity), None)

    def published_participant(self, room: str, identity: str, *sources: str,
                              timeout: float = 20.0) -> Optional["ParticipantView"]:
        """The participant once the server lists its tracks of all those sources, seen at one
        moment; None at the deadline."""
        def listed():
            p = self.participant(room, identity)
            return p if p and all(p.track(s) for s in sources) else None
        return wait_until(listed, timeout, 0.25)

    def published_track(self, room: str, identity: str, source: str = "screen_share",
                        timeout: float = 20.0) -> Optional["TrackView"]:
        """The participant's track of that source once the server lists it; None at the deadline."""
        p = self.published_participant(room, identity, source, timeout=timeout)
        return p.track(source) if p else None

    def delete_room(self, room: str) -> None:
        async def call(svc, api):
            await svc.delete_room(api.DeleteRoomRequest(room=room))

        self._room_call(call)

    def remove_participant(self, room: str, identity: str) -> None:
        async def call(svc, api):
            await svc.remove_participant(api.RoomParticipantIdentity(room=room, identity=identity))

        self._room_call(call)


class RedisServer:
    """Debian's redis-server on 127.0.0.1 on a free port, nothing kept on disk: the shared store
    of a LiveKit cluster. Use as a context manager."""

    def __init__(self, start_timeout: float = 15.0):
        self.port = free_port()
        self.start_timeout = start_timeout
        self._proc: Optional[subprocess.Popen] = None

    @property
    def address(self) -> str:
        return f"127.0.0.1:{self.port}"

    def start(self) -> "RedisServer":
        config = (f"port {self.port}\nbind 127.0.0.1\nprotected-mode yes\nsave \"\"\nappendonly no\n"
                  "daemonize no\nlogfile \"\"\nloglevel warning\n")
        self._proc = subprocess.Popen(["redis-server", "-"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL, start_new_session=True)
        self._proc.stdin.write(config.encode())
        self._proc.stdin.close()

        def answers():
            if self._proc.poll() is not None:
                raise RuntimeError("redis-server exited at start")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as c:
                    c.sendall(b"PING\r\n")
                    return c.recv(16).startswith(b"+PONG")
            except OSError:
                return False
        if not wait_until(answers, self.start_timeout, 0.1):
            self.stop()
            raise RuntimeError(f"redis-server did not answer within {self.start_timeout:.0f} s")
        return self

    def stop(self) -> None:
        if self._proc is not None:
            stop_processes([self._proc])
            self._proc = None

    def __enter__(self) -> "RedisServer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()


@dataclass
class TrackView:
    """What the server knows of one published track."""
    sid: str
    name: str
    kind: str        # "video" / "audio"
    source: str      # "screen_share", "screen_share_audio", "camera", ...
    mime_type: str   # e.g. "video/H264"
    simulcast: bool
    width: int
    height: int
    layers: list[dict] = field(default_factory=list)  # {"quality", "width", "height", "bitrate"}
    codecs: list[dict] = field(default_factory=list)  # {"mime_type", "layers": [...]}
    encryption: str = "none"   # what the publisher declared: "none", "gcm", "custom"
    stream: str = ""           # the media stream the track was published in (viewers may group by it)


@dataclass
class ParticipantView:
    identity: str
    name: str
    state: str
    tracks: list[TrackView]

    def track(self, name: str) -> Optional[TrackView]:
        return next((t for t in self.tracks if t.name == name), None)

    @staticmethod
    def from_proto(p) -> "ParticipantView":
        from livekit.protocol import models

        def layers(ls):
            return [{"quality": models.VideoQuality.Name(x.quality).lower(), "width": x.width,
                     "height": x.height, "bitrate": x.bitrate} for x in ls]

        tracks = []
        for t in p.tracks:
            tracks.append(TrackView(
                sid=t.sid, name=t.name, kind=models.TrackType.Name(t.type).lower(),
                source=models.TrackSource.Name(t.source).lower(), mime_type=t.mime_type,
                simulcast=t.simulcast, width=t.width, height=t.height, layers=layers(t.layers),
                codecs=[{"mime_type": c.mime_type, "layers": layers(c.layers)} for c in t.codecs],
                encryption=models.Encryption.Type.Name(t.encryption).lower(), stream=t.stream,
            ))
        return ParticipantView(identity=p.identity, name=p.name,
                               state=models.ParticipantInfo.State.Name(p.state).lower(), tracks=tracks)


# --------------------------------------------------------------------------------------------
# The moving stripe pattern of the lab canvas, and how to find it again in a decoded frame

STRIPE = 40           # bar width in pixels
STEP = 4              # pixels per frame, towards smaller x
DARK, LIGHT = 40, 200


def stripe_luma(width: int, height: int, n: int):
    """Luma plane (height × width, uint8) of pattern frame n."""
    import numpy as np

    x = np.arange(width)
    row = np.where(((x + STEP * n) // STRIPE) % 2 == 1, LIGHT, DARK).astype(np.uint8)
    return np.tile(row, (height, 1))


@dataclass
class StripeFit:
    phase: int        # offset p in 0..79 such that column x is light when ⌊(x+p)/40⌋ is odd
    match: float      # share of columns classified as the pattern predicts
    dark: float       # mean luma of the columns predicted dark
    light: float      # mean luma of the columns predicted light


def fit_stripes(luma) -> StripeFit:
    """Best fit of the bar pattern to a luma plane: tolerant of blur, edges and scaling noise."""
    import numpy as np

    profile = np.median(np.asarray(luma, dtype=np.float32), axis=0)
    width = profile.shape[0]
    x = np.arange(width)
    is_light = profile >= (DARK + LIGHT) / 2
    best = None
    for p in range(2 * STRIPE):
        predicted = ((x + p) // STRIPE) % 2 == 1
        match = float(np.mean(predicted == is_light))
        if best is None or match > best[1]:
            best = (p, match, predicted)
    p, match, predicted = best
    dark = float(profile[~predicted].mean()) if (~predicted).any() else 0.0
    light = float(profile[predicted].mean()) if predicted.any() else 0.0
    return StripeFit(phase=p, match=match, dark=dark, light=light)


def stripe_motion(phases: list[int]) -> list[int]:
    """Per-step movement to the left in pixels (phase growth modulo one period), -1 for none."""
    steps = []
    for a, b in zip(phases, phases[1:]):
        d = (b - a) % (2 * STRIPE)
        steps.append(d if 0 < d < STRIPE else -1)
    return steps


# --------------------------------------------------------------------------------------------
# PNG


def tone_fraction(samples, hz: float, rate: int = 48000) -> float:
    """How much of `samples` is a steady tone at `hz`: in blocks of 100 ms, the share of each
    block's energy in a sinusoid at `hz`, averaged over the blocks that are not silent (0 when all
    are). The tone itself gives close to 1. Noise, such as encrypted audio decoded without its
    key, stays near 0 however loud or bursty it is: each block counts once, so a few loud blocks
    cannot carry the measure, and a block's share of a sinusoid is small unless the block is
    that sinusoid."""
    import numpy as np

    x = np.asarray(samples, dtype=np.float64)
    n = rate // 10
    blocks = x[: x.size // n * n].reshape(-1, n)
    energy = (blocks ** 2).sum(axis=1)
    sound = energy > 0
    if not sound.any():
        return 0.0
    wave = np.exp(-2j * np.pi * hz * np.arange(n) / rate)
    # |<x, e^(-iwt)>|^2 * 2/n is the energy of the best-fitting sinusoid at hz in the block.
    tone = np.abs(blocks[sound] @ wave) ** 2 * 2 / n
    return float(np.mean(tone / energy[sound]))


def write_png(path, rgba, width: int, height: int) -> pathlib.Path:
    """Writes 8-bit RGBA pixels (bytes-like, row-major, no padding) as a PNG file."""
    raw = bytes(rgba)
    stride = width * 4
    if len(raw) != stride * height:
        raise ValueError(f"expected {stride * height} bytes of RGBA, got {len(raw)}")
    rows = b"".join(b"\x00" + raw[y * stride:(y + 1) * stride] for y in range(height))

    def chunk(kind: bytes, data: bytes) -> bytes:
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    png = (b"\x89PNG\r\n\x1a\n"
           + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))
    path = pathlib.Path(path)
    path.write_bytes(png)
    return path


# --------------------------------------------------------------------------------------------
# A real subscriber (the Python LiveKit SDK on its own event loop thread)


@dataclass
class ReceivedVideo:
    width: int
    height: int
    luma: object      # numpy uint8 array (height × width)
    rgba: bytes
    received_at: float

    def pixel(self, x: int, y: int) -> tuple:
        i = (y * self.width + x) * 4
        return tuple(self.rgba[i:i + 3])


class Subscriber:
    """Joins a room, subscribes to one participant's tracks and decodes what arrives.

    Runs the SDK on an event loop in a thread of its own so that tests stay synchronous; every
    public method is safe to call from the test thread.
    """

    def __init__(self, server: LiveKitServer, room: str, publisher_identity: str,
                 identity: str = "rig-viewer", keep_frames: int = 12,
                 shared_key: Optional[bytes] = None):
        self.server = server
        # With a key the subscriber joins with frame encryption (LiveKit's default derivation).
        self.shared_key = shared_key
        self.e2ee_states: list[tuple[str, str]] = []   # (participant identity, state name)
        self.room_name = room
        self.publisher_identity = publisher_identity
        self.identity = identity
        self._lock = threading.Lock()
        self._frames: collections.deque[ReceivedVideo] = collections.deque(maxlen=keep_frames)
        self.video_frames = 0
        self.audio_frames = 0
        self.audio_samples = 0
        self.audio_peak = 0
        self.audio_rate = 0
        self.audio_channels = 0
        self._audio_tail: collections.deque = collections.deque(maxlen=480000)  # left channel, last 10 s
        self.tracks: dict[str, dict] = {}   # track name → {"kind", "source", "mime_type"}
        self.disconnected = threading.Event()
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name="rig-subscriber", daemon=True)
        self._room = None
        self._token = ""
        self._tasks: list[asyncio.Task] = []
        self._streams: list = []
        self._remote_tracks: dict = {}   # track name → the SDK's remote track

    # ---- life cycle

    def start(self, timeout: float = 20.0) -> "Subscriber":
        self._thread.start()
        fut = asyncio.run_coroutine_threadsafe(self._connect(), self._loop)
        try:
            fut.result(timeout)
        except Exception as e:
            self.close()
            key = self.shared_key.decode("utf-8", "replace") if self.shared_key else ""
            text = redact(f"{type(e).__name__}: {e}", self._token, self.server.api_secret, key)
            raise RuntimeError(f"subscriber could not join: {text}") from None
        return self

    def close(self, timeout: float = 10.0) -> None:
        if not self._thread.is_alive():
            return
        try:
            asyncio.run_coroutine_threadsafe(self._disconnect(), self._loop).result(timeout)
        except Exception:
            pass
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(timeout)

    def __enter__(self) -> "Subscriber":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.close()

    async def _connect(self) -> None:
        from livekit import rtc

        self._room = rtc.Room(loop=self._loop)
        room = self._room

        @room.on("track_published")
        def _published(publication, participant):
            if participant.identity == self.publisher_identity:
                publication.set_subscribed(True)

        @room.on("participant_connected")
        def _joined(participant):
            self._subscribe_all(participant)

        @room.on("track_subscribed")
        def _subscribed(track, publication, participant):
            if participant.identity != self.publisher_identity:
                return
            with self._lock:
                self.tracks[publication.name] = {
                    "kind": rtc.TrackKind.Name(publication.kind),
                    "source": rtc.TrackSource.Name(publication.source),
                    "mime_type": publication.mime_type,
                }
            self._remote_tracks[publication.name] = track
            if publication.kind == rtc.TrackKind.KIND_VIDEO:
                self._tasks.append(self._loop.create_task(self._read_video(track)))
            else:
                self._tasks.append(self._loop.create_task(self._read_audio(track)))

        @room.on("disconnected")
        def _gone(*_):
            self.disconnected.set()

        @room.on("e2ee_state_changed")
        def _e2ee(participant, state):
            with self._lock:
                self.e2ee_states.append((participant.identity, rtc.EncryptionState.Name(state)))

        self._token = self.server.token(self.identity, self.room_name, publish=False)
        options = rtc.RoomOptions(auto_subscribe=False)
        if self.shared_key is not None:
            options.encryption = rtc.E2EEOptions(
                key_provider_options=rtc.KeyProviderOptions(shared_key=self.shared_key))
        await room.connect(self.server.url, self._token, options)
        for p in room.remote_participants.values():
            self._subscribe_all(p)

    def _subscribe_all(self, participant) -> None:
        if participant.identity == self.publisher_identity:
            for pub in participant.track_publications.values():
                pub.set_subscribed(True)

    async def _read_video(self, track) -> None:
        from livekit import rtc

        stream = rtc.VideoStream(track, loop=self._loop, capacity=4)
        self._streams.append(stream)
        async for event in stream:
            frame = event.frame
            i420 = frame.convert(rtc.VideoBufferType.I420)
            rgba = frame.convert(rtc.VideoBufferType.RGBA)
            self._on_video(frame.width, frame.height, bytes(i420.get_plane(0)), bytes(rgba.data))

    def _on_video(self, width: int, height: int, y: bytes, rgba: bytes) -> None:
        import numpy as np

        stride = len(y) // height if height else 0
        luma = np.frombuffer(y, dtype=np.uint8).reshape(height, stride)[:, :width]
        with self._lock:
            self.video_frames += 1
            self._frames.append(ReceivedVideo(width, height, luma, rgba, time.monotonic()))

    async def _read_audio(self, track) -> None:
        import numpy as np
        from livekit import rtc

        stream = rtc.AudioStream(track, loop=self._loop, sample_rate=48000, num_channels=2)
        self._streams.append(stream)
        async for event in stream:
            f = event.frame
            pcm = np.frombuffer(bytes(f.data), dtype=np.int16)
            with self._lock:
                self.audio_frames += 1
                self.audio_samples += f.samples_per_channel
                self.audio_rate, self.audio_channels = f.sample_rate, f.num_channels
                if pcm.size:
                    self.audio_peak = max(self.audio_peak, int(np.abs(pcm.astype(np.int32)).max()))
                    self._audio_tail.extend(pcm[::f.num_channels].tolist())

    async def _disconnect(self) -> None:
        for stream in self._streams:
            try:
                await stream.aclose()
            except Exception:
                pass
        for task in self._tasks:
            task.cancel()
        if self._room is not None:
            await self._room.disconnect()

    def set_shared_key(self, key: bytes, key_index: int) -> None:
        """Installs another shared key (rotation) at `key_index`."""
        async def run():
            self._room.e2ee_manager.key_provider.set_shared_key(key, key_index)
        asyncio.run_coroutine_threadsafe(run(), self._loop).result(10)

    # ---- what the tests read

    def inbound(self, name: str) -> dict:
        """The receiver's counters of a subscribed track: packets, bytes and frames received, frames decoded."""
        async def run():
            track = self._remote_tracks.get(name)
            return await track.get_stats() if track else []
        out = {"bytes_received": 0, "frames_received": 0, "frames_decoded": 0, "packets_received": 0}
        for st in asyncio.run_coroutine_threadsafe(run(), self._loop).result(10):
            if st.HasField("inbound_rtp"):
                i = st.inbound_rtp.inbound
                out["packets_received"] += st.inbound_rtp.received.packets_received
                out["bytes_received"] += i.bytes_received
                out["frames_received"] += i.frames_received
                out["frames_decoded"] += i.frames_decoded
        return out

    def tone_fraction(self, hz: float) -> float:
        """How much of what was heard in the last 10 s is a steady tone at `hz` (see tone_fraction)."""
        with self._lock:
            samples = list(self._audio_tail)
        return tone_fraction(samples, hz)

    def states_of(self, identity: str) -> list[str]:
        with self._lock:
            return [state for who, state in self.e2ee_states if who == identity]

    def latest_frames(self) -> list[ReceivedVideo]:
        with self._lock:
            return list(self._frames)

    def wait_video(self, count: int, timeout: float) -> list[ReceivedVideo]:
        """Waits until `count` more frames than now have arrived; returns the kept frames."""
        start = self.video_frames
        wait_until(lambda: self.video_frames >= start + count, timeout)
        return self.latest_frames()

    def wait_audio(self, frames: int, timeout: float) -> bool:
        return bool(wait_until(lambda: self.audio_frames >= frames, timeout))

    def wait_track(self, name: str, timeout: float) -> Optional[dict]:
        def found():
            with self._lock:
                return self.tracks.get(name)
        return wait_until(found, timeout)

    def save_png(self, path, frame: Optional[ReceivedVideo] = None) -> pathlib.Path:
        frame = frame or self.latest_frames()[-1]
        return write_png(path, frame.rgba, frame.width, frame.height)
