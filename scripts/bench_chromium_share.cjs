// The browser reference of scripts/bench/sharpness.py: Debian's Chromium on the benchmark's X
// display shares the whole screen through getDisplayMedia and LiveKit's web client (packages of
// console/). Usage: node bench_chromium_share.cjs URL TOKEN KBPS; prints "published" with its
// renderer-side pids, then runs until its input ends. With a fourth argument "audio" it also
// publishes the audio server's default source as screen-share audio (in the A/V benchmark a plain
// source remapped from the sink's monitor, since Chromium lists no monitors: what the helper's
// "system-mix" hears), both tracks in the media stream "screen" as the helper publishes them
// (the Chromium reference of scripts/bench/avsync.py). QUORVIX_CHROMIUM_CODEC (for instance "h264")
// picks the video codec of the screen-only share (default: the web client's).
const { createRequire } = require("module");
const http = require("http");
const path = require("path");
const fs = require("fs");
const req = createRequire(path.join(__dirname, "..", "console", "package.json"));
const puppeteer = req("puppeteer-core");
const umd = req.resolve("livekit-client").replace(/livekit-client\.[^/]*$/, "livekit-client.umd.js");

const [url, token, kbps, withAudio] = process.argv.slice(2);
const page = `<!doctype html><button id="go" style="width:200px;height:100px">share</button>
<script src="/lk.js"></script>`;

(async () => {
  const server = http.createServer((q, r) => {
    if (q.url === "/lk.js") { r.setHeader("content-type", "text/javascript"); r.end(fs.readFileSync(umd)); }
    else { r.setHeader("content-type", "text/html"); r.end(page); }
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  const browser = await puppeteer.launch({
    executablePath: process.env.QUORVIX_CHROMIUM ?? "/usr/bin/chromium",
    headless: false,
    defaultViewport: null,
    args: [
      ...(process.getuid?.() === 0 ? ["--no-sandbox"] : []),
      "--auto-select-desktop-capture-source=Entire screen",
      "--disable-features=WebRtcHideLocalIpsWithMdns",
      "--allow-loopback-in-peer-connection",
      "--force-webrtc-ip-handling-policy=default",
      "--disable-gpu", "--no-first-run", "--no-default-browser-check", "--mute-audio",
      // Off the shared screen: the browser window must not cover the text.
      "--window-position=1900,1060", "--window-size=400,300",
    ],
    timeout: 60000,
  });
  const tab = (await browser.pages())[0] ?? (await browser.newPage());
  const origin = `http://127.0.0.1:${server.address().port}`;
  if (withAudio === "audio") await browser.defaultBrowserContext().overridePermissions(origin, ["microphone"]);
  await tab.goto(`${origin}/`, { waitUntil: "load" });
  await tab.evaluate((u, t, k, audio, codec) => {
    document.getElementById("go").onclick = async () => {
      try {
        const LK = LivekitClient;
        const room = new LK.Room();
        await room.connect(u, t);
        if (!audio) {
          await room.localParticipant.setScreenShareEnabled(true,
            { audio: false, resolution: { width: 1920, height: 1080, frameRate: 30 } },
            { screenShareEncoding: { maxBitrate: k * 1000, maxFramerate: 30 }, ...(codec ? { videoCodec: codec } : {}) });
        } else {
          const [video] = await LK.createLocalScreenTracks(
            { audio: false, resolution: { width: 1920, height: 1080, frameRate: 30 } });
          await room.localParticipant.publishTrack(video, { source: LK.Track.Source.ScreenShare, stream: "screen",
            videoCodec: "h264", screenShareEncoding: { maxBitrate: k * 1000, maxFramerate: 30 } });
          // No processing, as a share's sound gets (and as the helper sends it).
          const mic = await navigator.mediaDevices.getUserMedia({ audio: { echoCancellation: false,
            noiseSuppression: false, autoGainControl: false } });
          const track = new LK.LocalAudioTrack(mic.getAudioTracks()[0], undefined, false);
          await room.localParticipant.publishTrack(track, { source: LK.Track.Source.ScreenShareAudio,
            stream: "screen", dtx: false });
        }
        window.published = "ok";
      } catch (e) { window.published = "failed: " + e; }
    };
  }, url, token, Number(kbps), withAudio === "audio", process.env.QUORVIX_CHROMIUM_CODEC ?? "");
  await tab.click("#go");
  const deadline = Date.now() + 30000;
  while (!(await tab.evaluate(() => window.published)) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 200));
  const state = await tab.evaluate(() => window.published);
  console.log(state === "ok" ? `published ${browser.process().pid}` : `not published: ${state}`);
  process.stdin.resume();
  process.stdin.on("end", async () => { await browser.close(); server.close(); process.exit(0); });
})().catch((e) => { console.log("not published: " + e); process.exit(1); });
