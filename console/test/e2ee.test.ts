// An end-to-end encrypted share in a real browser: the console's viewer (LiveKit's web client and
// its decryption worker, served by the console) shows the window only with the passphrase; the
// frames that reach a viewer without it carry LiveKit's encryption trailer, not H.264 slices.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import type { Browser, Page } from "puppeteer-core";
import * as kit from "../src/harness.js";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..", "..");
const shots = join(process.env.QUORVIX_BUILD ?? join(repo, "build"), "console");
const TEAL = kit.hexColor("2a9d8f");
const PASSPHRASE = "voice channel passphrase";
const NEW_PASSPHRASE = "the channel's next passphrase";
const SHARE = { size: "1280x720", fps: 15, kbps: 1500, audio: "system-mix" };

type Probe = { frames: number[][] };

/**
 * Before any page script: while window.__probe is set, the page's peer connections hand each
 * received encoded video frame to the page first (the first bytes and the last two kept).
 */
function installProbe(): void {
  const w = window as unknown as { __probe: Probe | null; RTCPeerConnection: typeof RTCPeerConnection };
  const Original = w.RTCPeerConnection;
  w.__probe = null;
  const Wrapped = function (this: unknown, config?: RTCConfiguration) {
    const probe = w.__probe;
    const pc = new Original(probe ? ({ ...config, encodedInsertableStreams: true } as RTCConfiguration) : config);
    if (probe) {
      // The flag cannot change later: the client's own reconfigurations keep it.
      const set = pc.setConfiguration.bind(pc);
      pc.setConfiguration = (c?: RTCConfiguration) => set({ ...c, encodedInsertableStreams: true } as RTCConfiguration);
      pc.addEventListener("track", (ev) => {
        if (ev.track.kind !== "video") return;
        const r = ev.receiver as RTCRtpReceiver & { createEncodedStreams(): { readable: ReadableStream; writable: WritableStream } };
        const { readable, writable } = r.createEncodedStreams();
        const keep = new TransformStream({
          transform(frame: { data: ArrayBuffer }, out) {
            const d = new Uint8Array(frame.data);
            if (probe.frames.length < 40) probe.frames.push([...d.subarray(0, 8), ...d.subarray(d.length - 2)]);
            out.enqueue(frame);
          },
        });
        readable.pipeThrough(keep).pipeTo(writable);
      });
    }
    return pc;
  } as unknown as typeof RTCPeerConnection;
  Wrapped.prototype = Original.prototype;
  w.RTCPeerConnection = Wrapped;
}

/** Joins the page's viewer again, with `passphrase` (empty: without encryption), probing frames if asked. */
async function rejoin(page: Page, passphrase: string, probe: boolean): Promise<void> {
  await page.evaluate((p) => ((window as unknown as { __probe: Probe | null }).__probe = p ? { frames: [] } : null), probe);
  await page.$eval("#viewer-passphrase", (e, v) => ((e as HTMLInputElement).value = v), passphrase);
  await page.click("#viewer-join button");
  let state = "";
  await kit.until("the viewer in the room again", 30000, async () => {
    state = await page.$eval("#viewer-state", (e) => e.textContent ?? "");
    if (/^could not join/.test(state)) throw new Error(state);
    return /^in room/.test(state);
  });
}

const probed = (page: Page) => page.evaluate(() => (window as unknown as { __probe: Probe | null }).__probe?.frames ?? []);

/** Whether a frame ends in LiveKit's trailer: a 12-byte IV's length, then key index 0. */
const sealed = (f: number[]) => f[f.length - 2] === 12 && f[f.length - 1] === 0;

/** Samples the viewer for `ms`; the teal samples seen. */
async function tealSeen(page: Page, ms: number): Promise<number> {
  let teal = 0;
  for (const end = Date.now() + ms; Date.now() < end; await kit.sleep(300)) {
    const s = await kit.sampleViewer(page);
    if (s?.color && s.color.every((v, i) => Math.abs(v - TEAL[i]) <= 40)) teal++;
  }
  return teal;
}

describe("an end-to-end encrypted share in a browser", () => {
  let con: kit.RunningConsole;
  let browser: Browser;
  let page: Page;

  before(async () => {
    mkdirSync(shots, { recursive: true });
    con = await kit.startConsole();
    browser = await kit.launchBrowser();
    page = await browser.newPage();
    await page.evaluateOnNewDocument(installProbe);
  });

  after(async () => {
    await browser?.close();
    const code = await con?.stop();
    assert.equal(code, 0, `the console's exit status; its output:\n${con?.output.join("\n")}`);
    for (const line of con?.output ?? []) {
      for (const p of [PASSPHRASE, NEW_PASSPHRASE]) assert.ok(!line.includes(p), "a passphrase reached the console's output");
    }
  });

  test("the window shows with the passphrase; without it the frames are sealed and nothing shows", async () => {
    await kit.pickSource(page, con.url, "Quorvix demo (animated)");

    // A clear share first: the probe sees plain H.264, so the check below can tell the two apart.
    await rejoin(page, "", true);
    await kit.startSharing(page, SHARE);
    await kit.watchShare(page, TEAL);
    const clear = await kit.until("clear frames probed", 20000, async () => ((await probed(page)).length >= 20 ? probed(page) : null));
    assert.ok(clear.filter(sealed).length < clear.length / 2, "clear frames look sealed");
    await page.click("#stop");
    await kit.until("\"stopped\"", 30000, async () => (await kit.stateText(page)) === "stopped");

    // Encrypted, watched without the passphrase.
    await rejoin(page, "", true);
    await page.$eval("#passphrase", (e, v) => ((e as HTMLInputElement).value = v), PASSPHRASE);
    await kit.startSharing(page, SHARE);
    const frames = await kit.until("sealed frames probed", 30000, async () => ((await probed(page)).length >= 20 ? probed(page) : null));
    assert.deepEqual(frames.filter((f) => !sealed(f)), [], "every frame the server forwards ends in the encryption trailer");
    assert.equal(await tealSeen(page, 4000), 0, "the window showed without the passphrase");
    await page.screenshot({ path: join(shots, "console-e2ee-without-passphrase.png") as `${string}.png` });

    // A wrong passphrase: the worker reports failures and nothing shows either.
    await rejoin(page, "not the passphrase at all", false);
    await kit.until("decryption failures reported", 30000, () => page.evaluate(() => (window as unknown as { qvx: { viewer: { encryptionErrors: number } } }).qvx.viewer.encryptionErrors > 0));
    assert.equal(await tealSeen(page, 3000), 0, "the window showed with a wrong passphrase");

    // The passphrase: the window and its moving marker.
    await rejoin(page, PASSPHRASE, false);
    const [a, b] = await kit.watchShare(page, TEAL);
    assert.notEqual(a.marker!.x, b.marker!.x);
    const f = await kit.until("viewer figures and audio", 30000, async () => {
      const f = await kit.figures(page);
      return f.viewer.fps > 0 && f.viewer.audio ? f : null;
    });
    assert.equal(f.viewer.width, 480);
    await page.screenshot({ path: join(shots, "console-e2ee.png") as `${string}.png` });

    // Rotation while sharing: the viewer with the old passphrase stops decoding; with the new one
    // it sees the window again.
    await page.$eval("#passphrase", (e, v) => ((e as HTMLInputElement).value = v), NEW_PASSPHRASE);
    await page.click("#change-key");
    await kit.until("the old key's viewer stalling", 20000, async () => {
      const before = (await kit.figures(page)).viewer.framesDecoded;
      await kit.sleep(2500);
      return (await kit.figures(page)).viewer.framesDecoded - before <= 1;
    }, 0);
    assert.equal(await page.$eval("#share-error", (e) => (e as HTMLElement).hidden), true);
    await rejoin(page, NEW_PASSPHRASE, false);
    const [c, d] = await kit.watchShare(page, TEAL);
    assert.notEqual(c.marker!.x, d.marker!.x);
    assert.equal(await kit.stateText(page), "capturing", "the share went on across the key change");
    await page.click("#stop");
    await kit.until("\"stopped\"", 30000, async () => (await kit.stateText(page)) === "stopped");
  });

  test("a passphrase the helper cannot take is refused by the console without quoting it", async () => {
    const r = await fetch(con.url + "api/start", {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ sourceId: "window:1", share: { width: 640, height: 360, fps: 15, maxBitrateKbps: 500 }, passphrase: "short" }),
    });
    assert.equal(r.status, 400);
    const text = await r.text();
    assert.match(text, /passphrase must be empty or 8 to 1024 bytes/);
    assert.ok(!text.includes("short\""));
  });
});
