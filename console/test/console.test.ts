// The console end to end in a real browser: a virtual desktop with real X windows, a local
// LiveKit server, both helpers, and Debian's Chromium as the person at the keyboard.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, readFileSync, readdirSync, statSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import type { Browser, Page } from "puppeteer-core";
import { RoomServiceClient, TokenVerifier, TrackSource } from "livekit-server-sdk";
import * as kit from "../src/harness.js";
import { LocalLiveKit, freeTcpPort } from "../src/livekit.js";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..", "..");
const shots = join(process.env.QUORVIX_BUILD ?? join(repo, "build"), "console");

/** The live child processes of `ppid` running `program`. */
function children(ppid: number, program: string): number[] {
  const pids: number[] = [];
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, "utf8");
      const m = /^\d+ \((.*)\) (\S) (\d+)/.exec(stat);
      if (m && m[1] === program.slice(0, 15) && m[2] !== "Z" && Number(m[3]) === ppid) pids.push(Number(d));
    } catch {
      // gone meanwhile
    }
  }
  return pids;
}

describe("console in a browser", () => {
  let con: kit.RunningConsole;
  let browser: Browser;
  let page: Page;
  const pageErrors: string[] = [];

  before(async () => {
    mkdirSync(shots, { recursive: true });
    con = await kit.startConsole();
    browser = await kit.launchBrowser();
    page = await browser.newPage();
    page.on("pageerror", (e) => pageErrors.push((e as Error).message));
  });

  after(async () => {
    await browser?.close();
    const code = await con?.stop();
    assert.equal(code, 0, `the console's exit status; its output:\n${con?.output.join("\n")}`);
  });

  test("requests without the per-run secret are refused, and odd bodies get a message", async () => {
    const origin = new URL(con.url).origin;
    for (const path of ["/", "/api/status", "/wrong-secret/", "/livekit-client.js"]) {
      assert.equal((await fetch(origin + path)).status, 403, path);
    }
    const post = (cmd: string, body: string, type = "application/json") =>
      fetch(con.url + "api/" + cmd, { method: "POST", headers: { "content-type": type }, body });
    const cases: [string, string, string | undefined, RegExp][] = [
      ["start", "{not json", undefined, /not valid JSON/],
      ["start", "[1,2]", undefined, /JSON object/],
      ["start", JSON.stringify({ sourceId: "window:1", share: { width: 1280, height: 720, fps: 999, maxBitrateKbps: 1000 } }), undefined, /share\.fps/],
      ["start", JSON.stringify({ sourceId: "window:1; rm -rf /", audio: "microphone", share: {} }), undefined, /audio must be/],
      ["thumbnails", JSON.stringify({ sourceIds: ["a", "b", "c", "d", "e", "f"] }), undefined, /at most 5/],
      ["shortcuts/register", JSON.stringify({ accelerator: 42 }), undefined, /accelerator/],
      ["restart", JSON.stringify({ helper: "bash" }), undefined, /helper must be/],
      ["sources", "sourceIds=1", "application/x-www-form-urlencoded", /must be JSON/],
    ];
    for (const [cmd, body, type, message] of cases) {
      const r = await post(cmd, body, type);
      assert.equal(r.status, 400, `${cmd} ${body}`);
      assert.match(((await r.json()) as { error: { message: string } }).error.message, message);
    }
    const noKey = await fetch(origin + "/api/start", { method: "POST", headers: { "content-type": "application/json" }, body: "{}" });
    assert.equal(noKey.status, 403);
    // A page elsewhere that points a name of its own at 127.0.0.1 does not get in either.
    const rebound = spawnSync("curl", ["-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Host: evil.example:80", con.url]);
    if (rebound.status === 0) assert.equal(rebound.stdout.toString(), "403");
    // The page never receives the API secret: its status names the server, not the key.
    const status = await (await fetch(con.url + "api/status")).text();
    assert.doesNotMatch(status, /secret|apiKey/i);
  });

  test("pick a window, see its thumbnail, publish, watch it arrive, see the charts move, stop", async () => {
    const id = await kit.pickSource(page, con.url, "Quorvix demo (animated)");
    assert.match(id, /^window:\d+$/);
    // The inputs carry the bounds the console checks, from its status.
    const status = (await (await fetch(con.url + "api/status")).json()) as { limits: { share: { fps: { min: number; max: number } } } };
    assert.deepEqual(await page.$eval("#fps", (e) => [(e as HTMLInputElement).min, (e as HTMLInputElement).max]),
      [String(status.limits.share.fps.min), String(status.limits.share.fps.max)]);
    await kit.startSharing(page, { size: "1280x720", fps: 15, kbps: 1500, audio: "system-mix" });
    const [a, b] = await kit.watchShare(page, kit.hexColor("2a9d8f"));
    assert.equal(a.width, 480, "the window is 480 wide and fits the size cap unscaled");
    assert.notEqual(a.marker!.x, b.marker!.x);
    const f = await kit.until("moving charts and viewer figures", 30000, async () => {
      const f = await kit.figures(page);
      return f.statsSamples >= 6 && f.stats && f.stats.fps > 0 && f.viewer.fps > 0 ? f : null;
    });
    // The encoder crops to its block size: the viewer gets the size of the layer sent.
    const sent = (f.stats!.videoLayers ?? []).map((l) => `${l.width}×${l.height}`);
    assert.ok(sent.includes(`${f.viewer.width}×${f.viewer.height}`), `received ${f.viewer.width}×${f.viewer.height}, sent ${sent}`);
    assert.deepEqual([f.stats!.width, f.stats!.height], [480, 270]);
    assert.ok(f.stats!.bitrateKbps > 0);
    assert.ok(f.viewer.audio, "the share's audio track arrives");
    const charted = await page.$eval("#chart-kbps", (c) => {
      const g = (c as HTMLCanvasElement).getContext("2d")!;
      const d = g.getImageData(0, 0, (c as HTMLCanvasElement).width, (c as HTMLCanvasElement).height).data;
      let blue = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i + 2] > 180 && d[i] < 100) blue++;
      return blue;
    });
    assert.ok(charted > 20, "the bit-rate line is drawn");
    // The helper's total counts audio too, its layers only video: the page says so.
    assert.match(await page.$eval("#stats-now", (e) => e.textContent ?? ""), /kbit\/s \(video \+ audio\)/);
    assert.match(await page.$eval("#layers", (e) => e.textContent ?? ""), /^video layer /);
    await page.screenshot({ path: join(shots, "console-sharing.png") as `${string}.png` });
    await page.click("#stop");
    await kit.until("\"stopped\"", 30000, async () => (await kit.stateText(page)) === "stopped");
  });

  test("register a shortcut and see down and up after XTEST key events", async () => {
    await page.$eval("#accelerator", (e) => ((e as HTMLInputElement).value = "Ctrl+Shift+K"));
    await page.click("#register button");
    await kit.until("the registration listed", 10000, () => page.$eval("#registered", (e) => e.textContent?.includes("Ctrl+Shift+K")));
    const r = spawnSync("xdotool", ["key", "ctrl+shift+k"], { env: { ...process.env, DISPLAY: con.display, XAUTHORITY: con.xauthority }, timeout: 10000 });
    assert.equal(r.status, 0, r.stderr.toString());
    const log = await kit.until("down and up in the key log", 10000, async () => {
      const rows = await page.$$eval("#keylog li", (li) => li.map((e) => e.textContent ?? ""));
      return rows.some((t) => /down\s+Ctrl\+Shift\+K/.test(t)) && rows.some((t) => /up\s+Ctrl\+Shift\+K/.test(t)) ? rows : null;
    });
    assert.match(log.join("\n"), /\d\d:\d\d:\d\d\.\d{3}/);
    await page.screenshot({ path: join(shots, "console-shortcuts.png") as `${string}.png` });
  });

  test("the virtual display lets in only clients with its cookie", () => {
    const env = { ...process.env, DISPLAY: con.display };
    const without = spawnSync("xdotool", ["getmouselocation"], { env: { ...env, XAUTHORITY: "/nonexistent" }, timeout: 10000 });
    assert.notEqual(without.status, 0, "a client without the cookie is refused");
    const withCookie = spawnSync("xdotool", ["getmouselocation"], { env: { ...env, XAUTHORITY: con.xauthority }, timeout: 10000 });
    assert.equal(withCookie.status, 0, withCookie.stderr.toString());
  });

  test("a killed helper shows on the page and comes back with Restart", async () => {
    const status = (await (await fetch(con.url + "api/status")).json()) as { helpers: { name: string; pid?: number }[] };
    const pid = status.helpers.find((h) => h.name === "capture")?.pid;
    assert.ok(pid, "the status names the capture helper's process");
    process.kill(pid, "SIGKILL");
    const pill = await kit.until("the page showing the dead helper", 10000, () =>
      page.$eval('[data-helper="capture"]', (e) => (e.classList.contains("down") ? e.textContent : null)),
    );
    assert.match(pill ?? "", /killed by SIGKILL/);
    const refused = await fetch(con.url + "api/sources", { method: "POST", headers: { "content-type": "application/json" }, body: "{}" });
    assert.equal(refused.status, 503);
    await page.click('[data-helper="capture"] button');
    await kit.until("the helper running again", 20000, () =>
      page.$eval('[data-helper="capture"]', (e) => e.classList.contains("up")),
    );
    await page.click("#refresh");
    await kit.until("sources listed by the new helper", 20000, () => page.$$eval(".source", (s) => s.length > 0));
  });

  test("two Restarts at once (a double click) leave one helper", async () => {
    const before = children(con.proc.pid!, "quorvix-capture");
    assert.equal(before.length, 1);
    const restart = () => fetch(con.url + "api/restart", { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ helper: "capture" }) });
    const answers = await Promise.all([restart(), restart()]);
    assert.deepEqual(answers.map((r) => r.status), [200, 200]);
    const after = children(con.proc.pid!, "quorvix-capture");
    assert.equal(after.length, 1, `capture helpers running: ${after}`);
    assert.notEqual(after[0], before[0]);
  });

  test("the page survives losing the console: it says so, and nothing on it throws", async () => {
    assert.equal(await con.stop(), 0, con.output.join("\n"));
    // The event stream's own "error" comes now; before, the page took it for a helper's.
    const shown = () => page.evaluate(() => document.getElementById("connection")?.hidden === false);
    await kit.until("the page noticing the console is gone", 20000, async () => pageErrors.length > 0 || (await shown()));
    assert.deepEqual(pageErrors, []);
    assert.ok(await shown());
  });
});

describe("the self-check (scripts/run.sh --check)", () => {
  test("passes, prints the figures and leaves a screenshot", async () => {
    const shot = join(shots, "check.png");
    const r = spawnSync(process.execPath, [join(dirname(fileURLToPath(import.meta.url)), "..", "src", "check.js"), shot], {
      timeout: 240000,
      encoding: "utf8",
    });
    const out = `${r.stdout}\n${r.stderr}`;
    assert.equal(r.status, 0, out);
    assert.match(r.stdout, /Check: passed/);
    assert.match(r.stdout, /viewer: received \d+×\d+ at [\d.]+ fps/);
    assert.match(r.stdout, /helper: [\d.]+ fps, \d+ kbit\/s/);
    assert.ok(statSync(shot).size > 10000, "the screenshot is saved");
  });
});

describe("a LiveKit deployment given by URL, key and secret", () => {
  test("tokens are signed with the given key; the secret reaches neither the page nor the output", async () => {
    const binary = process.env.QUORVIX_LIVEKIT_SERVER ?? join(repo, ".tools", "bin", "livekit-server");
    const lk = await new LocalLiveKit(binary, freeTcpPort, "debug").start();
    const con = await kit.startConsole(["--livekit-url", lk.url, "--lab"], { LIVEKIT_API_KEY: lk.apiKey, LIVEKIT_API_SECRET: lk.apiSecret });
    const seen: string[] = [];
    const call = async (cmd: string, body?: object) => {
      const r = await fetch(con.url + cmd, body ? { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) } : {});
      const text = await r.text();
      seen.push(text);
      assert.equal(r.status, 200, `${cmd}: ${text}`);
      return JSON.parse(text);
    };
    try {
      seen.push(await (await fetch(con.url)).text(), await (await fetch(con.url + "app.js")).text());
      const status = await call("api/status");
      assert.equal(status.livekitUrl, lk.url);
      assert.match(status.room, /^quorvix-[0-9a-f]{12}$/, "a room name of this run, not a well-known one");
      const viewer = await call("api/viewer", {});
      const claims = await new TokenVerifier(lk.apiKey, lk.apiSecret).verify(viewer.token);
      assert.equal(claims.video?.room, status.room);
      assert.equal(claims.video?.canPublish, false);
      // The helper gets tokens, never the key and secret.
      const pid = status.helpers.find((h: { name: string }) => h.name === "capture").pid;
      // (Not printed on failure: it would show the secret.)
      const environ = readFileSync(`/proc/${pid}/environ`, "latin1").split("\0");
      assert.deepEqual(environ.filter((v) => v.startsWith("LIVEKIT_API_")).map((v) => v.split("=")[0]), []);
      // The helper publishes into the given server with a token of its own: a screen share only,
      // under an identity of this share.
      const rooms = new RoomServiceClient(lk.url.replace(/^ws/, "http"), lk.apiKey, lk.apiSecret);
      const share = { sourceId: "lab:canvas", audio: "system-mix", share: { width: 640, height: 360, fps: 15, maxBitrateKbps: 500 } };
      await call("api/start", share);
      const [sharer] = await rooms.listParticipants(status.room);
      assert.match(sharer.identity, /^quorvix-capture-[0-9a-f]{12}$/);
      assert.deepEqual(sharer.permission?.canPublishSources, [TrackSource.SCREEN_SHARE, TrackSource.SCREEN_SHARE_AUDIO]);
      assert.equal(sharer.permission?.canPublishData, false);
      assert.equal(sharer.permission?.canSubscribe, false);
      // Its media goes over UDP, as real clients' does (ICE-TCP is only the fallback).
      await kit.until("the share's media over UDP", 30000, () => lk.mediaTransport(sharer.identity) === "udp").catch((e) => {
        throw new Error(`${e.message}: its pair is ${lk.mediaTransport(sharer.identity) ?? "none"}`);
      });
      await call("api/stop", {});
      // A restart while publishing ends the helper's input first: it leaves the room itself, at
      // once, instead of lingering as a participant until the server gives up on it.
      await call("api/start", share);
      const [again] = await rooms.listParticipants(status.room);
      assert.notEqual(again.identity, sharer.identity, "each share has an identity of its own");
      await call("api/restart", { helper: "capture" });
      // (Killed, it stays listed for far longer than this bound.)
      await kit.until("the sharer leaving the room", 10000, async () => (await rooms.listParticipants(status.room)).length === 0, 100);
    } finally {
      await con.stop();
      await lk.stop();
    }
    for (const text of [...seen, ...con.output]) assert.ok(!text.includes(lk.apiSecret), "the API secret leaked");
  });
});
