// The console's server and helper keeping, in this process: requests, the event stream, tokens,
// and helpers that misbehave in ways the real ones do not on their own (stand-in scripts).
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer, request } from "node:http";
import type { AddressInfo } from "node:net";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { TokenVerifier } from "livekit-server-sdk";
import { launchBrowser, until as waitFor } from "../src/harness.js";
import { Helpers, type HelperConfig } from "../src/helpers.js";
import { ConsoleServer, parseStart } from "../src/server.js";
import type { Broadcast } from "../src/helpers.js";

const consoleDir = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
const LIVEKIT = { url: "wss://livekit.example.net:7443", apiKey: "test-key", apiSecret: "test-secret-of-at-least-32-characters" };
const TOKEN = "tok.eyJzZWNyZXQiOiJwYXJ0In0.signature-part";

/** A stand-in helper (Node script): `out(t, d)` writes an event, `onCommand(fn)` sees each command. */
function fake(ready: object, body: string): string[] {
  return ["-e", `
    const out = (t, d) => process.stdout.write(JSON.stringify({ t, d }) + "\\n");
    const handlers = []; const onCommand = (fn) => handlers.push(fn);
    require("readline").createInterface({ input: process.stdin })
      .on("line", (l) => { const m = JSON.parse(l); for (const h of handlers) h(m.t, m.d); })
      .on("close", () => process.exit(0));
    ${body}
    out("ready", ${JSON.stringify(ready)});`];
}
const CAPTURE_READY = { protocolVersion: 1, capabilities: { audio: false, applicationAudio: false, excludesOwnOutput: false, hdr: false } };
const SHORTCUTS_READY = { available: true, permission: "granted" };

/** A console server over the given helpers (not started unless asked), on a free port or `port`. */
async function serve(cfg: Partial<HelperConfig> = {}, port?: number) {
  const events: Broadcast[] = [];
  let server: ConsoleServer | undefined;
  const helpers = new Helpers(
    {
      captureBin: process.execPath,
      captureArgs: fake(CAPTURE_READY, ""),
      shortcutsBin: process.execPath,
      shortcutsArgs: fake(SHORTCUTS_READY, ""),
      env: {},
      secrets: () => [LIVEKIT.apiSecret, TOKEN],
      ...cfg,
    },
    (b) => {
      events.push(b);
      server?.broadcast(b);
    },
  );
  server = new ConsoleServer({
    helpers,
    livekit: LIVEKIT,
    room: "test-room",
    publicDir: join(consoleDir, "public"),
    pageScript: join(consoleDir, "dist", "page", "app.js"),
    livekitClientJs: join(consoleDir, "node_modules", "livekit-client", "dist", "livekit-client.umd.js"),
    port,
    desktop: "none",
    rememberSecret: () => {},
  });
  const url = await server.listen();
  const post = (cmd: string, body: unknown = {}) =>
    fetch(url + "api/" + cmd, { method: "POST", headers: { "content-type": "application/json" }, body: typeof body === "string" ? body : JSON.stringify(body) });
  const stop = async () => {
    await helpers.stopAll();
    await server!.close();
  };
  return { url, server, helpers, events, post, stop };
}

const until = async <T>(what: string, probe: () => T | undefined, ms = 15000): Promise<T> => {
  const end = Date.now() + ms;
  for (;;) {
    const v = probe();
    if (v) return v;
    if (Date.now() > end) throw new Error(`${what}: not within ${ms} ms`);
    await new Promise((r) => setTimeout(r, 25));
  }
};

describe("console server: requests", () => {
  let s: Awaited<ReturnType<typeof serve>>;
  before(async () => {
    s = await serve();
  });
  after(() => s.stop());

  test("a body over 64 KiB is answered 413 with a message, not cut off", async () => {
    const r = await s.post("sources", JSON.stringify({ pad: "x".repeat(100 * 1024) }));
    assert.equal(r.status, 413);
    assert.match(((await r.json()) as { error: { message: string } }).error.message, /larger than 65536 bytes/);
  });

  test("the page may connect to this server and the LiveKit server only", async () => {
    const csp = (await fetch(s.url)).headers.get("content-security-policy") ?? "";
    const connect = /connect-src ([^;]*)/.exec(csp)?.[1].trim().split(/\s+/);
    assert.deepEqual(connect, ["'self'", "wss://livekit.example.net:7443", "https://livekit.example.net:7443"]);
  });

  test("a viewer token joins one room to watch: no publishing, no data, no metadata, short-lived", async () => {
    const v = (await (await s.post("viewer")).json()) as { token: string; identity: string };
    const claims = await new TokenVerifier(LIVEKIT.apiKey, LIVEKIT.apiSecret).verify(v.token);
    assert.equal(claims.sub, v.identity);
    assert.deepEqual(
      { ...claims.video },
      { roomJoin: true, room: "test-room", canPublish: false, canSubscribe: true, canPublishData: false, canUpdateOwnMetadata: false },
    );
    assert.ok(claims.exp! - claims.nbf! <= 600, `lifetime ${claims.exp! - claims.nbf!} s`);
  });

  test("a page that does not read its event stream is dropped, not buffered without end", async () => {
    const path = new URL(s.url).pathname + "events";
    const sock = connect(Number(new URL(s.url).port), "127.0.0.1");
    await new Promise((r) => sock.once("connect", r));
    sock.write(`GET ${path} HTTP/1.1\r\nHost: ${new URL(s.url).host}\r\n\r\n`);
    sock.pause();
    let got = 0;
    sock.on("data", (c: Buffer) => (got += c.length));
    const closed = new Promise((r) => sock.once("close", r));
    await new Promise((r) => setTimeout(r, 200));
    // 64 MiB of events, far more than the socket buffers hold.
    const big = "x".repeat(64 * 1024);
    for (let i = 0; i < 1024; i++) {
      s.server.broadcast({ type: "stats", data: { big } });
      if (i % 64 === 0) await new Promise((r) => setImmediate(r));
    }
    sock.resume();
    await until("the stream dropped", () => sock.destroyed || sock.readableEnded || undefined, 20000).catch(() => undefined);
    await Promise.race([closed, new Promise((r) => setTimeout(r, 20000))]);
    assert.ok(sock.destroyed || sock.readableEnded, "the server ended the stream");
    assert.ok(got < 16 * 1024 * 1024, `the page was sent ${got} bytes`);
    sock.destroy();
  });
});

describe("console server: framing", () => {
  let s: Awaited<ReturnType<typeof serve>>;
  before(async () => {
    s = await serve();
  });
  after(() => s.stop());

  /** Status and headers of one request; the event stream is left at its headers. */
  const head = (method: string, url: string, hostHeader?: string) =>
    new Promise<{ status: number; headers: Record<string, unknown> }>((res, rej) => {
      const req = request(url, { method, headers: { "content-type": "application/json", ...(hostHeader ? { host: hostHeader } : {}) } }, (r) => {
        res({ status: r.statusCode ?? 0, headers: r.headers });
        r.destroy();
      });
      req.on("error", rej);
      req.end(method === "POST" ? "{}" : undefined);
    });

  test("every answer forbids framing: pages, the API, the event stream and refusals", async () => {
    const origin = new URL(s.url).origin;
    const cases: [string, string, number, string?][] = [
      ["GET", s.url, 200],
      ["GET", s.url + "app.js", 200],
      ["GET", s.url + "livekit-client.e2ee.worker.js", 200],
      ["GET", s.url + "api/status", 200],
      ["GET", s.url + "events", 200],
      ["POST", s.url + "api/no-such-command", 404],
      ["PUT", s.url + "api/status", 405],
      ["GET", origin + "/", 403],
      ["GET", s.url, 403, "evil.example"],
    ];
    for (const [method, url, status, hostHeader] of cases) {
      const r = await head(method, url, hostHeader);
      const what = `${method} ${url.replace(s.server.secret, "<secret>")}${hostHeader ? ` Host ${hostHeader}` : ""}`;
      assert.equal(r.status, status, what);
      assert.equal(r.headers["x-frame-options"], "DENY", what);
      assert.match(String(r.headers["content-security-policy"]), /(^|;\s*)frame-ancestors 'none'(;|$)/, what);
    }
  });

  test("a page of another origin cannot show the console in a frame (Chromium)", async () => {
    // The attacker's page: another port on the same machine is another origin.
    const evil = createServer((_req, res) => {
      res.writeHead(200, { "content-type": "text/html" });
      res.end(`<!doctype html><iframe id="f" src="${s.url}" width="800" height="600"></iframe>`);
    });
    await new Promise<void>((r) => evil.listen(0, "127.0.0.1", () => r()));
    const browser = await launchBrowser();
    try {
      const page = await browser.newPage();
      await page.goto(`http://127.0.0.1:${(evil.address() as AddressInfo).port}/`, { waitUntil: "load" });
      const frame = await until("the frame", () => page.frames().find((f) => f !== page.mainFrame()));
      // Chromium answers a refused frame with its own error page; the console's page never runs.
      const shown = await frame.evaluate(() => ({ title: document.title, refresh: !!document.getElementById("refresh") }));
      assert.notEqual(shown.title, "Quorvix console", JSON.stringify(shown));
      assert.equal(shown.refresh, false, JSON.stringify(shown));
    } finally {
      await browser.close();
      await new Promise((r) => evil.close(r));
    }
  });
});

describe("console server on port 80", () => {
  test("requests to http://127.0.0.1/ (no port in Host) are served", async (t) => {
    let s: Awaited<ReturnType<typeof serve>>;
    try {
      s = await serve({}, 80);
    } catch (err) {
      t.skip(`port 80 cannot be bound here (${(err as NodeJS.ErrnoException).code})`);
      return;
    }
    try {
      const url = s.url.replace(":80/", "/");
      const r = await fetch(url + "api/status");
      assert.equal(r.status, 200, await r.text());
      // Another name is still refused.
      const status = await new Promise<number | undefined>((res, rej) =>
        request(url, { headers: { host: "evil.example" } }, (r) => res(r.resume().statusCode)).on("error", rej).end(),
      );
      assert.equal(status, 403);
    } finally {
      await s.stop();
    }
  });
});

describe("console helpers that misbehave", () => {
  test("a capture helper that stops answering: the request ends 504 and a new helper takes its place", async () => {
    const s = await serve({ timeouts: { listSources: 500 }, endGraceMs: 1000 });
    try {
      await s.helpers.startAll();
      const first = s.helpers.capture!.pid;
      const r = await s.post("sources");
      assert.equal(r.status, 504);
      assert.match(((await r.json()) as { error: { message: string } }).error.message, /no answer within 500 ms/);
      await until("a new capture helper", () => {
        const st = s.helpers.status().find((h) => h.name === "capture")!;
        return st.running && st.pid !== first ? st : undefined;
      });
    } finally {
      await s.stop();
    }
  });

  test("\"state\" and \"error\" texts reach the page without secrets", async () => {
    const script = `onCommand(() => {
      out("state", { state: "error", reason: "connect failed for ${TOKEN}" });
      out("sources", { sources: [] });
      out("error", { code: "internal", message: "engine said ${LIVEKIT.apiSecret} and part eyJzZWNyZXQiOiJwYXJ0In0" });
    });`;
    const s = await serve({ captureArgs: fake(CAPTURE_READY, script) });
    try {
      await s.helpers.startAll();
      assert.equal((await s.post("sources")).status, 200);
      for (const type of ["state", "helper-error"]) {
        const e = await until(`the ${type} event`, () => s.events.find((e) => e.type === type));
        const text = JSON.stringify(e.data);
        assert.match(text, /\[redacted\]/);
        for (const secret of [LIVEKIT.apiSecret, "eyJzZWNyZXQiOiJwYXJ0In0", "signature-part"]) assert.ok(!text.includes(secret), text);
      }
    } finally {
      await s.stop();
    }
  });
});

describe("start requests", () => {
  const share = { width: 1280, height: 720, fps: 15, maxBitrateKbps: 2500 };
  test("chooseAgain (the desktop's dialog shown again) is a boolean, false when absent", () => {
    assert.equal(parseStart({ sourceId: "window:4294967294", share }).chooseAgain, false);
    assert.equal(parseStart({ sourceId: "window:4294967294", share, chooseAgain: true }).chooseAgain, true);
    assert.throws(() => parseStart({ sourceId: "window:1", share, chooseAgain: "yes" }), /chooseAgain must be true or false/);
  });

  test("share.layers is 1, 2 or left out (no member passed on, the helper decides)", () => {
    for (const layers of [1, 2]) assert.equal(parseStart({ sourceId: "window:1", share: { ...share, layers } }).share.layers, layers);
    assert.ok(!("layers" in parseStart({ sourceId: "window:1", share }).share));
    for (const layers of [0, 3, 1.5, "1", null, true, [1]]) {
      assert.throws(() => parseStart({ sourceId: "window:1", share: { ...share, layers } }), /share\.layers must be 1 or 2, or left out/, JSON.stringify(layers));
    }
  });
});

describe("the layer choice on the page (Chromium, a stand-in capture helper)", () => {
  let dir: string;
  let log: string;
  let s: Awaited<ReturnType<typeof serve>>;
  /** Every start the helper was sent, in order. */
  const starts = () => (existsSync(log) ? readFileSync(log, "utf8").trim().split("\n").filter(Boolean).map((l) => JSON.parse(l)) : []);

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), "quorvix-console-layers-"));
    log = join(dir, "starts.jsonl");
    const script = `onCommand((t, d) => {
      if (t === "listSources") out("sources", { sources: [{ id: "window:7", kind: "window", title: "Notes" }] });
      if (t === "getThumbnails") out("thumbnails", { items: [] });
      if (t === "start") { require("fs").appendFileSync(${JSON.stringify(log)}, JSON.stringify(d) + "\\n"); out("state", { state: "capturing" }); }
      if (t === "stop") out("state", { state: "stopped" });
    });`;
    s = await serve({ captureArgs: fake(CAPTURE_READY, script) });
    await s.helpers.startAll();
  });
  after(async () => {
    await s.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  test("the chosen layers reach the helper's start; a bad value is refused and never sent", async () => {
    const browser = await launchBrowser();
    try {
      const page = await browser.newPage();
      await page.goto(s.url, { waitUntil: "load" });
      assert.equal(await page.$eval("#share-layers", (e) => (e as HTMLSelectElement).value), "", "automatic by default");
      await page.click("#refresh");
      await page.waitForSelector('.source[data-id="window:7"]', { timeout: 15000 });
      await page.click('.source[data-id="window:7"]');
      const state = () => page.$eval("#state", (e) => e.textContent ?? "");
      const choices = [["1", 1], ["2", 2], ["", undefined]] as const;
      for (const [i, [choice, layers]] of choices.entries()) {
        await page.select("#share-layers", choice);
        await page.select("#size", "1920x1080");
        await page.click("#start");
        await waitFor(`"capturing" (layers "${choice}")`, 15000, async () => (await state()) === "capturing");
        assert.equal(starts().length, i + 1);
        const sent = starts()[i].publish.share;
        assert.deepEqual(sent, { width: 1920, height: 1080, fps: 15, maxBitrateKbps: 2500, ...(layers ? { layers } : {}) }, `choice "${choice}"`);
        if (choice === "1") {
          const shots = join(process.env.QUORVIX_BUILD ?? join(consoleDir, "..", "build"), "console");
          mkdirSync(shots, { recursive: true });
          await page.screenshot({ path: join(shots, "console-layers.png") as `${string}.png` });
        }
        await page.click("#stop");
        await waitFor(`"stopped" (layers "${choice}")`, 15000, async () => (await state()) === "stopped");
      }
      // The server refuses what the page would never send, with a message, before the helper sees it.
      const r = await s.post("start", { sourceId: "window:7", share: { width: 1280, height: 720, fps: 15, maxBitrateKbps: 2500, layers: 3 } });
      assert.equal(r.status, 400);
      assert.match(((await r.json()) as { error: { message: string } }).error.message, /share\.layers must be 1 or 2, or left out/);
      assert.equal(starts().length, 3);
    } finally {
      await browser.close();
    }
  });
});
