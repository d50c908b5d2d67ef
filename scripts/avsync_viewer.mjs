// Headless Chromium viewer for scripts/bench/avsync.py: LiveKit's web client subscribes to one
// participant; prints one JSON line with the wall-clock times (ms since the epoch) at which the
// picture turned white (the frame's expected display time) and at which a 1 kHz beep started
// where the page plays the audio (WebAudio, plus the context's output latency).
//   node scripts/avsync_viewer.mjs URL SECONDS   (the token comes in LK_TOKEN)
// Uses the kit's packages (console/node_modules: puppeteer-core, livekit-client) and Debian's
// chromium; nothing is downloaded.
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const require = createRequire(join(root, "console", "package.json"));
const puppeteer = require("puppeteer-core");
const clientJs = join(dirname(require.resolve("livekit-client")), "livekit-client.umd.js");

const [url, seconds] = [process.argv[2], Number(process.argv[3] ?? 30)];
const token = process.env.LK_TOKEN;
delete process.env.LK_TOKEN;

// The page comes from loopback too: Chromium refuses a page of no origin access to loopback.
const js = readFileSync(clientJs);
const http = createServer((req, res) => {
  if (req.url === "/lk.js") {
    res.writeHead(200, { "content-type": "text/javascript" });
    res.end(js);
  } else {
    res.writeHead(200, { "content-type": "text/html" });
    res.end('<!doctype html><html><body><script src="/lk.js"></script></body></html>');
  }
});
await new Promise((r) => http.listen(0, "127.0.0.1", r));
const pageUrl = `http://127.0.0.1:${http.address().port}/`;

const browser = await puppeteer.launch({
  executablePath: process.env.QUORVIX_CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  // Heard where it plays (the benchmark records the audio server's sink): puppeteer mutes by default.
  ignoreDefaultArgs: ["--mute-audio"],
  args: [
    ...(process.getuid?.() === 0 ? ["--no-sandbox"] : []),
    "--autoplay-policy=no-user-gesture-required",
    "--disable-features=WebRtcHideLocalIpsWithMdns",
    "--allow-loopback-in-peer-connection",
    "--force-webrtc-ip-handling-policy=default",
    "--disable-gpu", "--no-first-run", "--no-default-browser-check",
  ],
  timeout: 60000,
});
try {
  const page = await browser.newPage();
  // The page's own messages are not passed on: the engine's carry the access token in URLs.
  await page.goto(pageUrl, { waitUntil: "load", timeout: 30000 });
  await page.evaluate(async (url, token) => {
    const LK = window.LivekitClient;
    const out = { video: [], audio: [], frames: 0, blocks: 0, joined: false };
    window.out = out;
    const room = new LK.Room({ adaptiveStream: false });
    out.streams = {};
    // Each receiver's jitter buffer, every 2 s: the mean delay of the samples or frames it let
    // out in that span (jitterBufferDelay / emitted count), its target and its minimum (where the
    // lip sync of a media stream holds one track back for the other), in ms.
    // "sync": the sender's capture time of what each track plays at the same instant (its
    // estimated playout timestamp on the sender's clock, less the time of the report), audio minus
    // video, in ms: 0 when the receiver's lip sync lines the tracks up by the sender's timestamps.
    out.stats = { audio: [], video: [], sync: [] };
    const snaps = {};
    const receivers = {};
    setInterval(async () => {
      const playout = {};
      for (const [kind, rx] of Object.entries(receivers)) {
        const rep = await rx.getStats();
        rep.forEach((r) => {
          if (r.type !== "inbound-rtp") return;
          if (r.estimatedPlayoutTimestamp) playout[kind] = r.estimatedPlayoutTimestamp - r.timestamp;
          const prev = snaps[kind];
          snaps[kind] = r;
          if (!prev) return;
          const n = r.jitterBufferEmittedCount - prev.jitterBufferEmittedCount;
          if (n <= 0) return;
          const ms = (k) => Math.round(((r[k] ?? 0) - (prev[k] ?? 0)) / n * 1000);
          out.stats[kind].push([ms("jitterBufferDelay"), ms("jitterBufferTargetDelay"), ms("jitterBufferMinimumDelay")]);
        });
      }
      if (playout.audio !== undefined && playout.video !== undefined) out.stats.sync.push(Math.round(playout.audio - playout.video));
    }, 2000);
    room.on(LK.RoomEvent.TrackSubscribed, (track) => {
      if (track.receiver) receivers[track.kind] = track.receiver;
      // The media stream the browser put the track in: one for both when the server syncs them.
      out.streams[track.kind] = track.mediaStream?.id ?? null;
      if (track.kind === "video") {
        const v = track.attach();
        v.muted = true;
        document.body.appendChild(v);
        const c = document.createElement("canvas");
        c.width = 16; c.height = 16;
        const g = c.getContext("2d", { willReadFrequently: true });
        let bright = false;
        const onFrame = (now, meta) => {
          g.drawImage(v, 0, 0, 16, 16);
          const px = g.getImageData(4, 4, 8, 8).data;
          let sum = 0;
          for (let i = 0; i < px.length; i += 4) sum += px[i + 1];
          const b = sum / (px.length / 4) > 128;
          out.frames++;
          if (b && !bright) out.video.push(performance.timeOrigin + meta.expectedDisplayTime);
          bright = b;
          v.requestVideoFrameCallback(onFrame);
        };
        v.requestVideoFrameCallback(onFrame);
      } else {
        const a = track.attach();   // the element that plays it (sync_streams pairs it with the video)
        document.body.appendChild(a);
        const ctx = new AudioContext({ sampleRate: 48000 });
        const src = ctx.createMediaStreamSource(new MediaStream([track.mediaStreamTrack]));
        const proc = ctx.createScriptProcessor(256, 1, 1);
        let run = 0, firstLoud = 0;
        proc.onaudioprocess = (e) => {
          const x = e.inputBuffer.getChannelData(0);
          // 1 kHz level of the block
          let re = 0, im = 0;
          for (let i = 0; i < x.length; i++) {
            const w = 2 * Math.PI * 1000 * i / 48000;
            re += x[i] * Math.cos(w); im += x[i] * Math.sin(w);
          }
          const level = 2 * Math.hypot(re, im) / x.length;
          out.blocks++;
          // The block's start on the page clock, plus what the output adds before it is heard.
          const ts = ctx.getOutputTimestamp();
          const at = performance.timeOrigin + ts.performanceTime
            + (e.playbackTime - ts.contextTime) * 1000 + (ctx.outputLatency || ctx.baseLatency || 0) * 1000;
          if (level > 0.06) {
            if (run === 0) firstLoud = at;
            run++;
            if (run === 4) out.audio.push(firstLoud);
          } else {
            run = 0;
          }
        };
        src.connect(proc);
        proc.connect(ctx.destination);
        ctx.resume();
      }
    });
    await room.connect(url, token, { autoSubscribe: true });
    out.joined = true;
  }, url, token);
  process.stdout.write(JSON.stringify({ joined: true }) + "\n");
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const out = await page.evaluate(() => window.out);
  process.stdout.write(JSON.stringify(out) + "\n");
} catch (e) {
  process.stderr.write(`avsync viewer: ${String(e?.message ?? e).split(token).join("[redacted]")}\n`);
  process.exitCode = 1;
} finally {
  await browser.close();
  http.close();
}
