"""Glass-to-glass latency and received frame rate of a 1080p30 X11 share, measured at a real viewer,
against a minimal publisher on the same engine, in one run (figures, no thresholds: the machine is
shared). Run through scripts/bench-latency.sh.

A painter repaints a full-screen window 30 times a second (the whole screen changes every frame)
and draws the frame number into it as a row of black and white blocks; it logs when each number
was on the screen (after XSync, Xvfb has drawn it). A Python SDK viewer reads the number back from
every decoded frame. Rounds alternate between our helper and the reference (LiveKit's Python SDK:
an XShm grab of the root window on a 30 fps timer, pushed as BGRA), so both see the same load.
CPU is read from /proc for the publisher and the desktop's processes (the X server), each and in
total ("cpu_total": what the share costs the machine); the summary gives the ratio of the totals'
medians to the reference's.

With --wayland the same runs on the headless sway desktop (tests/e2e/wayland): the painter is a
Wayland client (build/bin/wl_painter, logging when each frame's commit went to the compositor),
every contender reads the output through the ScreenCast portal and PipeWire, and the references
are the same engine publishing the portal's stream and that stream itself (see run_wayland).

  latency.py [--rounds 3] [--seconds 15] [--load N] [--kbps 3000] [--wayland]
  latency.py paint LOGFILE           (internal: the painter)
  latency.py reference URL ...       (internal: the reference publisher)
  latency.py portal-consumer LOG [--publish URL]   (internal: the Wayland references)
"""
from __future__ import annotations

import argparse
import asyncio
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from bench import HELPER  # noqa: E402  (and the test rigs on the path)
from bench.cpu import HZ, ticks as cpu_ticks  # noqa: E402
from bench.grab import ScreenGrab  # noqa: E402

W, H, FPS = 1920, 1080, 30
BITS = 16            # 12 bits of frame number, 4 bits of check
BLOCK = 64
CODE_X, CODE_Y = 64, 64


def code_bits(n: int) -> list[int]:
    v = n & 0xFFF
    check = (v ^ (v >> 4) ^ (v >> 8) ^ 0x5) & 0xF
    word = v | (check << 12)
    return [(word >> i) & 1 for i in range(BITS)]


def decode_luma(y, stride: int, width: int, height: int):
    """The frame number drawn into a luma plane (bytes), or None where it cannot be read."""
    if width != W or height != H:
        sx, sy = width / W, height / H
    else:
        sx = sy = 1.0
    cy = int((CODE_Y + BLOCK // 2) * sy)
    return decode_samples([y[cy * stride + int((CODE_X + i * BLOCK + BLOCK // 2) * sx)] for i in range(BITS)])


def decode_bgrx_row(row: bytes):
    """The frame number in the row of BGRx pixels through the middle of the blocks (full size)."""
    return decode_samples([row[(CODE_X + i * BLOCK + BLOCK // 2) * 4 + 1] for i in range(BITS)])


def decode_samples(values):
    """The frame number from the brightness at the middle of each block, or None."""
    word = 0
    for i, lum in enumerate(values):
        if 60 < lum < 190:
            return None   # mid-grey: not a block (a frame being decoded badly or no code)
        word |= (1 if lum >= 128 else 0) << i
    v = word & 0xFFF
    if (word >> 12) != ((v ^ (v >> 4) ^ (v >> 8) ^ 0x5) & 0xF):
        return None
    return v


# --------------------------------------------------------------------------------------------
# The painter (its own process: the X client a user would run)

def paint(log_path: str, seconds: float) -> None:
    from bench.xlib import simple_window

    x, d, win, gc = simple_window(W, H, "painter")
    # Drawn off screen and shown in one copy, as toolkits present a frame.
    back = x.XCreatePixmap(d, win, W, H, 24)
    x.XSync(d, 0)
    time.sleep(0.5)
    period = 1.0 / FPS
    start = time.monotonic()
    n = 0
    with open(log_path, "w", buffering=1) as log:
        while time.monotonic() - start < seconds:
            n += 1
            # A background that changes everywhere, bars that move, and the number.
            shade = (n * 3) % 96
            x.XSetForeground(d, gc, (shade << 16) | (shade << 8) | (96 - shade))
            x.XFillRectangle(d, back, gc, 0, 0, W, H)
            x.XSetForeground(d, gc, 0xC08040)
            for b in range(8):
                x.XFillRectangle(d, back, gc, (b * 240 + n * 8) % W, 200, 60, H - 200)
            x.XSetForeground(d, gc, 0x808080)
            x.XFillRectangle(d, back, gc, CODE_X - 16, CODE_Y - 16, BITS * BLOCK + 32, BLOCK + 32)
            for i, bit in enumerate(code_bits(n)):
                x.XSetForeground(d, gc, 0xFFFFFF if bit else 0x000000)
                x.XFillRectangle(d, back, gc, CODE_X + i * BLOCK, CODE_Y, BLOCK, BLOCK)
            x.XCopyArea(d, back, win, gc, 0, 0, W, H, 0, 0)
            x.XSync(d, 0)
            log.write(f"{n} {time.monotonic():.6f}\n")
            nxt = start + n * period
            left = nxt - time.monotonic()
            if left > 0:
                time.sleep(left)


# --------------------------------------------------------------------------------------------
# The reference publisher: LiveKit's Python SDK on the same engine, XShm grab, BGRA pushed

async def reference(url: str, token: str, kbps: int) -> None:
    from livekit import rtc

    room = rtc.Room()
    await room.connect(url, token)
    source = rtc.VideoSource(W, H, is_screencast=True)
    track = rtc.LocalVideoTrack.create_video_track("screen_share", source)
    opts = rtc.TrackPublishOptions(source=rtc.TrackSource.SOURCE_SCREENSHARE, video_codec=rtc.VideoCodec.H264,
                                   simulcast=True,
                                   video_encoding=rtc.VideoEncoding(max_bitrate=kbps * 1000, max_framerate=FPS))
    await room.local_participant.publish_track(track, opts)
    g = ScreenGrab(None, W, H)
    period = 1.0 / FPS
    nxt = time.monotonic()
    print("publishing", flush=True)
    while True:
        nxt += period
        delay = nxt - time.monotonic()
        if delay > 0:
            await asyncio.sleep(delay)
        else:
            nxt = time.monotonic()
        pixels = g.grab()
        source.capture_frame(rtc.VideoFrame(W, H, rtc.VideoBufferType.BGRA, pixels))


# --------------------------------------------------------------------------------------------
# Wayland: what the compositor sends, read from its portal's PipeWire stream with GStreamer's
# pipewiresrc (Debian's python3-gi and gstreamer1.0-pipewire), logged as it arrives or pushed
# through the same engine as our helper (LiveKit's Python SDK, BGRA).

def portal_cast():
    """A ScreenCast session of one monitor through xdg-desktop-portal: (PipeWire fd, node, bus)."""
    from gi.repository import Gio, GLib

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    sender = bus.get_unique_name()[1:].replace(".", "_")
    loop = GLib.MainLoop()
    count = [0]

    def call(method, make_args):
        count[0] += 1
        token = f"qvbench{os.getpid()}_{count[0]}"
        path = f"/org/freedesktop/portal/desktop/request/{sender}/{token}"
        got = {}

        def on_response(_conn, _sender, _path, _iface, _signal, params):
            got["code"], got["results"] = params.unpack()
            loop.quit()
        sub = bus.signal_subscribe(None, "org.freedesktop.portal.Request", "Response", path, None,
                                   Gio.DBusSignalFlags.NONE, on_response)
        bus.call_sync("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                      "org.freedesktop.portal.ScreenCast", method, make_args(GLib.Variant("s", token)), None,
                      Gio.DBusCallFlags.NONE, 20000, None)
        timer = GLib.timeout_add_seconds(20, loop.quit)
        loop.run()
        if "code" in got:
            GLib.source_remove(timer)
        bus.signal_unsubscribe(sub)
        if got.get("code") != 0:
            raise SystemExit(f"portal {method}: {got.get('code', 'no answer')}")
        return got["results"]

    session = call("CreateSession", lambda t: GLib.Variant("(a{sv})", ({
        "handle_token": t, "session_handle_token": GLib.Variant("s", f"qvbench{os.getpid()}")},)))["session_handle"]
    # One monitor, the pointer drawn into the picture: what our helper asks for.
    call("SelectSources", lambda t: GLib.Variant("(oa{sv})", (session, {
        "handle_token": t, "types": GLib.Variant("u", 1), "multiple": GLib.Variant("b", False),
        "cursor_mode": GLib.Variant("u", 2)})))
    streams = call("Start", lambda t: GLib.Variant("(osa{sv})", (session, "", {"handle_token": t})))["streams"]
    node = streams[0][0]
    res, fds = bus.call_with_unix_fd_list_sync(
        "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.ScreenCast",
        "OpenPipeWireRemote", GLib.Variant("(oa{sv})", (session, {})), GLib.VariantType("(h)"),
        Gio.DBusCallFlags.NONE, 20000, None, None)
    return fds.get(res.unpack()[0]), node, bus


def portal_consumer(log_path: str, url: str | None, kbps: int) -> None:
    """Reads the portal's stream: logs "arrival number" per buffer; with `url` also publishes it."""
    if "/usr/lib/python3/dist-packages" not in sys.path:
        sys.path.append("/usr/lib/python3/dist-packages")   # Debian's gi, beside the venv's packages
    import gi
    gi.require_version("Gst", "1.0")
    from gi.repository import Gst

    Gst.init(None)
    fd, node, _bus = portal_cast()
    pipe = Gst.parse_launch(f"pipewiresrc fd={fd} path={node} ! video/x-raw,format=BGRx ! "
                            "fakesink name=sink signal-handoffs=true sync=false async=false")
    row_at = (CODE_Y + BLOCK // 2)
    push = None
    if url:
        from livekit import rtc
        loop = asyncio.new_event_loop()
        room = rtc.Room(loop=loop)
        loop.run_until_complete(room.connect(url, os.environ.pop("LK_TOKEN")))
        source = rtc.VideoSource(W, H, is_screencast=True)
        track = rtc.LocalVideoTrack.create_video_track("screen_share", source)
        opts = rtc.TrackPublishOptions(source=rtc.TrackSource.SOURCE_SCREENSHARE, video_codec=rtc.VideoCodec.H264,
                                       simulcast=True,
                                       video_encoding=rtc.VideoEncoding(max_bitrate=kbps * 1000, max_framerate=FPS))
        loop.run_until_complete(room.local_participant.publish_track(track, opts))

        def push(data, w, h):
            frame = rtc.VideoFrame(w, h, rtc.VideoBufferType.BGRA, data)
            loop.call_soon_threadsafe(lambda: source.capture_frame(frame))
    log = open(log_path, "w", buffering=1)

    def on_buffer(_sink, buf, pad):
        now = time.monotonic()
        st = pad.get_current_caps().get_structure(0)
        w, h = st.get_value("width"), st.get_value("height")
        stride = buf.get_size() // h
        n = decode_bgrx_row(buf.extract_dup(row_at * stride, stride)) if (w, h) == (W, H) else None
        log.write(f"{now:.6f} {-1 if n is None else n}\n")
        if push:
            push(buf.extract_dup(0, stride * h), w, h)
    pipe.get_by_name("sink").connect("handoff", on_buffer)
    pipe.set_state(Gst.State.PLAYING)
    print("ready", flush=True)
    try:
        if push:
            loop.run_forever()
        else:
            pipe.get_bus().timed_pop_filtered(Gst.CLOCK_TIME_NONE, Gst.MessageType.ERROR | Gst.MessageType.EOS)
    finally:
        pipe.set_state(Gst.State.NULL)


class LogViewer:
    """The portal consumer's log read as a viewer: (arrival, number) per buffer."""

    def __init__(self, path: pathlib.Path):
        self.path = path

    def _all(self):
        out = []
        if self.path.exists():
            for line in self.path.read_text().splitlines():
                parts = line.split()
                if len(parts) == 2:
                    out.append((float(parts[0]), None if parts[1] == "-1" else int(parts[1])))
        return out

    @property
    def video_frames(self):
        return len(self._all())

    def window(self, t0, t1):
        return [(t, n) for t, n in self._all() if t0 <= t <= t1]

    def close(self):
        pass


# --------------------------------------------------------------------------------------------
# The viewer

def make_viewer():
    from bench.viewers import LumaViewer

    class NumberViewer(LumaViewer):
        """Keeps, per decoded frame, when it arrived and the number it shows (no pixel copies)."""

        def __init__(self, *a, **kw):
            super().__init__(*a, **kw)
            self.seen: list[tuple[float, int | None]] = []

        def on_luma(self, now, y, stride, width, height):
            n = decode_luma(y, stride, width, height)
            with self._lock:
                self.video_frames += 1
                self.seen.append((now, n))

        def window(self, t0, t1):
            with self._lock:
                return [(t, n) for t, n in self.seen if t0 <= t <= t1]
    return NumberViewer


def painted_times(path: pathlib.Path) -> dict[int, float]:
    """frame number (mod 4096) -> when it was on the screen; the latest painting of a number wins."""
    out = {}
    for line in path.read_text().splitlines():
        parts = line.split()
        if len(parts) == 2:
            out[int(parts[0]) & 0xFFF] = float(parts[1])
    return out


def measure(viewer, paint_log, pids, seconds):
    hz = HZ
    t0 = time.monotonic()
    c0 = {k: cpu_ticks(p) for k, p in pids.items()}
    time.sleep(seconds)
    t1 = time.monotonic()
    c1 = {k: cpu_ticks(p) for k, p in pids.items()}
    painted = painted_times(paint_log)
    lat, unread, repeats, last = [], 0, 0, None
    frames = viewer.window(t0, t1)
    for t, n in frames:
        if n is None or n not in painted or not (0 <= t - painted[n] < 2.0):
            unread += 1
            continue
        if n == last:
            repeats += 1   # the same picture again: its latency counts once, at its first showing
            continue
        last = n
        lat.append((t - painted[n]) * 1000)
    lat.sort()
    cpu = {k: round((c1[k] - c0[k]) / hz / (t1 - t0) * 100, 1) for k in pids}
    # What the share costs the machine: the publisher and the desktop that draws what it reads.
    cpu["total"] = round(sum((c1[k] - c0[k]) for k in pids) / hz / (t1 - t0) * 100, 1)
    return {"median_ms": round(statistics.median(lat), 1) if lat else None,
            "p90_ms": round(lat[int(0.9 * (len(lat) - 1))], 1) if lat else None,
            "fps": round(len(frames) / (t1 - t0), 2), "new_pictures_per_s": round(len(lat) / (t1 - t0), 2),
            "repeats": repeats, "unread": unread,
            "cpu_percent": cpu}


def run(args) -> None:
    import livekit_rig
    from x11_harness import Desktop

    total = args.rounds * 2 * (args.seconds + 12) + 60
    desk = Desktop(screen=f"{W}x{H}x24")
    procs = []
    tmp = tempfile.TemporaryDirectory(prefix="quorvix-latency-")
    paint_log = pathlib.Path(tmp.name) / "painted.txt"
    env = {**os.environ, **desk.env}
    try:
        painter = subprocess.Popen([sys.executable, __file__, "paint", str(paint_log), "--seconds", str(total)], env=env)
        procs.append(painter)
        load = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(args.load)]
        procs += load
        contenders = ["ours", "reference"] + (["before"] if args.before else [])
        with livekit_rig.LiveKitServer() as server:
            def start_reference(who, r, token):
                ref = subprocess.Popen([sys.executable, __file__, "reference", server.url, "--kbps",
                                        str(args.kbps)], env={**env, "LK_TOKEN": token},
                                       stdout=subprocess.PIPE, text=True)
                if ref.stdout.readline().strip() != "publishing":
                    raise RuntimeError("the reference did not start")
                return ref, None

            rows = play_rounds(args, server, paint_log, contenders, {**desk.env, **args.env}, start_reference,
                               {"xserver": desk.xvfb.pid}, "the viewer got no frames")
        summary(rows)
    finally:
        livekit_rig.stop_processes(procs)
        desk.close()
        tmp.cleanup()


def in_turn(contenders, r):
    """Round r's order: each contender leads in turn, so none always runs first."""
    k = r % len(contenders)
    return contenders[k:] + contenders[:k]


def our_build(who, exe, args):
    """The helper program of "ours" (this build) or "before" (--before)."""
    return exe if who == "ours" else pathlib.Path(args.before) / "bin" / "quorvix-capture"


LAYERS = 0  # --layers: the share's "layers" (0: left out)


def start_ours(exe, env, server, token, kbps):
    """Our helper sharing the first display into the server; (pid, stop, process)."""
    from capture_proc import CaptureProcess

    cap = CaptureProcess(exe, env=env)
    cap.hide(token, server.api_secret)
    share = {"width": W, "height": H, "fps": FPS, "maxBitrateKbps": kbps}
    if LAYERS:
        share["layers"] = LAYERS
    cap.share_first_display(server.url, token, share)
    return cap.proc.pid, cap.close, cap


def run_wayland(args) -> None:
    """The same measurement on the headless sway desktop: the painter a Wayland client, every
    contender reading the output through the ScreenCast portal and PipeWire. Contenders: our
    helper, the engine reference (the Python SDK pushing what pipewiresrc receives) and the
    compositor itself (what pipewiresrc receives, timed on arrival: no encoder, no network)."""
    import livekit_rig
    from wayland_rig import WaylandDesktop, _bin_dir

    contenders = ["ours", "engine", "compositor"] + (["before"] if args.before else [])
    total = args.rounds * len(contenders) * (args.seconds + 15) + 60
    desk = WaylandDesktop()
    procs = []
    tmp = tempfile.TemporaryDirectory(prefix="quorvix-latency-")
    paint_log = pathlib.Path(tmp.name) / "painted.txt"
    env = desk.full_env(QUORVIX_PLATFORM="wayland")
    stack = dict(line.split("=", 1) for line in (desk.base / "stack.pids").read_text().split())
    desktop_pids = {"sway": int(stack["sway"]), "portal": int(stack["xdg-desktop-portal-wlr"])}
    try:
        painter = subprocess.Popen([str(_bin_dir() / "wl_painter"), str(paint_log), "--fps", str(FPS),
                                    "--seconds", str(total)], env=env, stdout=subprocess.PIPE, text=True)
        procs.append(painter)
        ready = painter.stdout.readline().split()
        if not ready or ready[0] != "ready":
            raise RuntimeError("the painter did not start")
        load = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(args.load)]
        procs += load
        with livekit_rig.LiveKitServer() as server:
            def start_consumer(who, r, token):
                log = pathlib.Path(tmp.name) / f"consumer-{r}-{who}.txt"
                cmd = [sys.executable, __file__, "portal-consumer", str(log)]
                if who == "engine":
                    cmd += ["--publish", server.url, "--kbps", str(args.kbps)]
                ref = subprocess.Popen(cmd, env={**env, "LK_TOKEN": token}, stdout=subprocess.PIPE, text=True)
                if ref.stdout.readline().strip() != "ready":
                    raise RuntimeError(f"{who}: the portal consumer did not start")
                return ref, LogViewer(log) if who == "compositor" else None

            rows = play_rounds(args, server, paint_log, contenders, {**env, **args.env}, start_consumer, desktop_pids,
                               "no frames")
        summary(rows, reference="engine", delivered="compositor")
    finally:
        livekit_rig.stop_processes(procs)
        desk.close()
        tmp.cleanup()


def play_rounds(args, server, paint_log, contenders, our_env, start_other, other_pids, no_frames) -> dict:
    """Every contender in turn for `args.rounds` rounds, each into a room of its own: our helper
    ("ours", "before") with `our_env`, any other through `start_other(who, round, token)` ->
    (process, its own viewer or None); watched by a real viewer unless it brings its own. Prints
    each row as it is measured; returns the rows by contender."""
    import livekit_rig

    Viewer = make_viewer()
    rows = {who: [] for who in contenders}
    for r in range(args.rounds):
        for who in in_turn(contenders, r):
            room = f"latency-{r}-{who}"
            identity = f"pub-{who}"
            token = server.token(identity, room)
            cap = own_viewer = None
            if who in ("ours", "before"):
                pid, stop, cap = start_ours(our_build(who, HELPER, args), our_env, server, token, args.kbps)
            else:
                ref, own_viewer = start_other(who, r, token)
                pid = ref.pid

                def stop(ref=ref):
                    livekit_rig.stop_processes([ref])
            try:
                viewer = own_viewer or Viewer(server, room, identity, identity="viewer").start()
                try:
                    if not livekit_rig.wait_until(lambda: viewer.video_frames > 30, 40, 0.2):
                        raise RuntimeError(f"{who}: {no_frames}")
                    time.sleep(args.settle)
                    row = measure(viewer, paint_log, {"publisher": pid, **other_pids}, args.seconds)
                finally:
                    viewer.close()
            finally:
                stop()
            if cap is not None and args.show_timing:
                print(f"--- {who}, round {r + 1}", file=sys.stderr)
                print("\n".join(l for l in cap.stderr_text().splitlines()
                                if l.startswith(("capture timing", "T597"))), file=sys.stderr)
            row = {"round": r + 1, "who": who, "load": args.load, **row}
            rows[who].append(row)
            print(json.dumps(row), flush=True)
    return rows


def summary(rows, reference="reference", delivered=None) -> None:
    def col(who, key):
        return [r[key] for r in rows[who] if r[key] is not None]

    def spread(v):
        return [min(v), statistics.median(v), max(v)] if v else None
    out = {}
    for who in rows:
        out[who] = {k: spread(col(who, k)) for k in ("median_ms", "p90_ms", "fps", "new_pictures_per_s")}
        for proc in rows[who][0]["cpu_percent"] if rows[who] else ():
            out[who][f"cpu_{proc}"] = spread([r["cpu_percent"][proc] for r in rows[who]])
    r = out[reference]
    for who in ("ours", "before"):
        if who in out and out[who]["median_ms"] and r["median_ms"]:
            out[f"ratio_median_{who}_to_{reference}"] = round(out[who]["median_ms"][1] / r["median_ms"][1], 2)
        if who in out and out[who].get("cpu_total") and r.get("cpu_total") and r["cpu_total"][1]:
            out[f"ratio_cpu_total_{who}_to_{reference}"] = round(out[who]["cpu_total"][1] / r["cpu_total"][1], 2)
        if delivered and who in out and out[who]["fps"] and out[delivered]["fps"]:
            out[f"ratio_fps_{who}_to_{delivered}"] = round(out[who]["fps"][1] / out[delivered]["fps"][1], 2)
    print("summary (min, median, max over rounds):", json.dumps(out), flush=True)


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "paint":
        ap = argparse.ArgumentParser()
        ap.add_argument("what")
        ap.add_argument("log")
        ap.add_argument("--seconds", type=float, default=600)
        a = ap.parse_args()
        paint(a.log, a.seconds)
        return
    if len(sys.argv) > 1 and sys.argv[1] == "portal-consumer":
        ap = argparse.ArgumentParser()
        ap.add_argument("what")
        ap.add_argument("log")
        ap.add_argument("--publish", metavar="URL")
        ap.add_argument("--kbps", type=int, default=3000)
        a = ap.parse_args()
        try:
            portal_consumer(a.log, a.publish, a.kbps)
        except KeyboardInterrupt:
            pass
        return
    if len(sys.argv) > 1 and sys.argv[1] == "reference":
        ap = argparse.ArgumentParser()
        ap.add_argument("what")
        ap.add_argument("url")
        ap.add_argument("--kbps", type=int, default=3000)
        a = ap.parse_args()
        token = os.environ.pop("LK_TOKEN")
        try:
            asyncio.run(reference(a.url, token, a.kbps))
        except KeyboardInterrupt:
            pass
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=15)
    ap.add_argument("--settle", type=float, default=4)
    ap.add_argument("--load", type=int, default=0, help="busy processes beside both publishers")
    ap.add_argument("--kbps", type=int, default=3000)
    ap.add_argument("--layers", type=int, default=0,
                    help='our share\'s "layers": 1 for one layer coded by the publisher\'s own encoder')
    ap.add_argument("--before", help="a build directory of an older helper to run as a third contender")
    ap.add_argument("--wayland", action="store_true",
                    help="on the headless sway desktop, through the portal (see run_wayland)")
    ap.add_argument("--timing", dest="show_timing", action="store_true",
                    help="run our helper with QUORVIX_CAPTURE_TIMING=1 and print its stage report")
    args = ap.parse_args()
    global LAYERS
    LAYERS = args.layers
    args.env = {"QUORVIX_CAPTURE_TIMING": "1"} if args.show_timing else {}
    run_wayland(args) if args.wayland else run(args)


if __name__ == "__main__":
    main()
