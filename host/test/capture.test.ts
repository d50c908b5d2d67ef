import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { CaptureClient, CaptureFailedError, HelperError, HelperExitedError, HelperTimeoutError, type CaptureState, type ExitInfo, type Stats } from "../src/index.js";
import { join } from "node:path";
import { BIN, CAPTURE, cleanEnv, next, simScene, within } from "./rig.js";

const T = 20000;
const DISPLAY = { displays: [{ id: 1, width: 640, height: 360, scale: 1 }] };

function lab(): Promise<CaptureClient> {
  return CaptureClient.spawn({ command: CAPTURE, args: ["--lab-synthetic"], env: cleanEnv() });
}

async function sim(scene: object): Promise<CaptureClient> {
  const s = simScene(scene);
  const c = await CaptureClient.spawn({ command: CAPTURE, env: s.env });
  c.whenExited().then(s.cleanup);
  return c;
}

const states = (c: CaptureClient) => (fn: (s: CaptureState) => void) => c.on("state", fn);

describe("capture client in lab mode", () => {
  let c: CaptureClient;
  before(async () => {
    c = await lab();
  });
  after(async () => {
    await c.close();
  });

  test("ready, the source list, and thumbnail items in the order asked", async () => {
    assert.equal(c.ready.protocolVersion, 1);
    assert.deepEqual(c.ready.capabilities, { audio: true, applicationAudio: true, excludesOwnOutput: true, hdr: false });
    const sources = await within(T, c.listSources());
    assert.deepEqual(sources.map((s) => [s.id, s.kind, s.title]), [["lab:canvas", "display", "Lab canvas (640×360)"]]);
    assert.deepEqual(await within(T, c.getThumbnails(["a", "b", "a"])), [{ sourceId: "a" }, { sourceId: "b" }, { sourceId: "a" }]);
  });

  test("answers pair with the commands that asked, also when fired together", async () => {
    const [sources, thumbs, unknown, stopped, tooMany] = await within(
      T,
      Promise.allSettled([
        c.listSources(),
        c.getThumbnails(["x"]),
        c.start({ sourceId: "display:1" }),
        c.stop(),
        c.getThumbnails(Array(101).fill("x")),
      ]),
    );
    assert.equal(sources.status, "fulfilled");
    assert.deepEqual(thumbs.status === "fulfilled" && thumbs.value, [{ sourceId: "x" }]);
    assert.ok(unknown.status === "rejected" && unknown.reason instanceof HelperError);
    assert.equal(unknown.reason.code, "not_found");
    assert.match(unknown.reason.message, /unknown capture source: display:1/);
    assert.equal(stopped.status, "fulfilled");
    assert.ok(tooMany.status === "rejected" && tooMany.reason instanceof HelperError);
    assert.equal(tooMany.reason.code, "bad_request");
  });

  test("start, stats, a refused second start, stop", async () => {
    const seen: string[] = [];
    const off = c.on("state", (s) => seen.push(s.state));
    const firstStats = next<Stats>((fn) => c.on("stats", fn));
    await within(T, c.start({ sourceId: "lab:canvas" }));
    assert.equal(c.capturing, true);
    const stats = await within(T, firstStats, "first stats");
    assert.deepEqual(Object.keys(stats).sort(), ["bitrateKbps", "droppedFrames", "fps"]);
    await assert.rejects(c.start({ sourceId: "lab:canvas" }), (e: HelperError) => e.code === "conflict");
    assert.equal(c.capturing, true, "a refused start leaves the capture running");
    await within(T, c.stop());
    assert.equal(c.capturing, false);
    off();
    assert.deepEqual(seen, ["capturing", "stopped"]);
  });

  test("a listener that throws is reported, and the events and answers go on", async () => {
    const warnings: string[] = [];
    const onWarning = (w: Error) => warnings.push(w.message);
    process.on("warning", onWarning);
    const offThrow = c.on("state", () => {
      throw new Error("listener bug");
    });
    try {
      const seen: string[] = [];
      const off = c.on("state", (s) => seen.push(s.state));
      await within(T, c.start({ sourceId: "lab:canvas" }));
      await within(T, c.stop());
      off();
      assert.deepEqual(seen, ["capturing", "stopped"], "the listener after the throwing one still hears every event");
      assert.equal((await within(T, c.listSources())).length, 1);
      await new Promise((r) => setImmediate(r));
      assert.ok(warnings.some((w) => /a listener of "state" threw: listener bug/.test(w)), String(warnings));
    } finally {
      offThrow();
      process.off("warning", onWarning);
    }
  });

  test("a malformed publish target is the helper's error, not the client's", async () => {
    const bad = { url: "ws://127.0.0.1:1", token: "t", share: { width: 640, height: 360, fps: 30.5, maxBitrateKbps: 100 } };
    await assert.rejects(
      within(T, c.start({ sourceId: "lab:canvas", publish: bad })),
      (e: HelperError) => e.code === "bad_request" && /malformed publish target/.test(e.message),
    );
  });
});

describe("capture client on the sim platform", () => {
  test("the helper renders five thumbnails a request; thumbnails() asks page by page", async () => {
    const displays = [1, 2, 3, 4, 5, 6, 7].map((id) => ({ id, width: 640, height: 360, scale: 1, snapshot: { width: 640, height: 360 } }));
    const c = await sim({ displays });
    try {
      const ids = displays.map((d) => `display:${d.id}`);
      assert.equal((await within(T, c.getThumbnails(ids))).length, 5);
      const all = await within(T, c.thumbnails(ids));
      assert.deepEqual(all.map((i) => i.sourceId), ids);
      assert.ok(all.every((i) => i.thumbnail?.startsWith("data:image/jpeg;base64,")));
    } finally {
      await c.close();
    }
  });

  test("a slow listing and an immediate refusal each reach their own command", async () => {
    const c = await sim({ ...DISPLAY, listing: { delayMs: 400 } });
    try {
      const [sources, refused] = await within(
        T,
        Promise.allSettled([c.listSources(), c.getThumbnails(Array(101).fill("display:1"))]),
      );
      assert.ok(sources.status === "fulfilled");
      assert.deepEqual(sources.value.map((s) => s.id), ["display:1"]);
      assert.ok(refused.status === "rejected" && refused.reason instanceof HelperError);
      assert.match(refused.reason.message, /getThumbnails needs sourceIds/);
    } finally {
      await c.close();
    }
  });

  test("a window the desktop's own dialog picks is listed as such, and starts with chooseAgain", async () => {
    const c = await sim({
      ...DISPLAY,
      applications: [{ pid: 4242, name: "Editor" }],
      windows: [
        { id: 7, frame: [0, 0, 400, 300], title: "Notes", pid: 4242 },
        { id: 4294967294, frame: [0, 0, 640, 360], title: "A window chosen in the desktop's dialog", chosenInDesktopDialog: true },
      ],
    });
    try {
      const windows = (await within(T, c.listSources())).filter((s) => s.kind === "window");
      assert.deepEqual(
        windows.map((s) => [s.id, s.chosenBy, s.capabilities.applicationAudio]),
        [["window:7", undefined, true], ["window:4294967294", "desktop", false]],
      );
      await within(T, c.start({ sourceId: "window:4294967294", chooseAgain: true }));
      assert.equal(c.capturing, true);
      await within(T, c.stop());
    } finally {
      await c.close();
    }
  });

  test("a source that fails to start rejects with its reason", async () => {
    const c = await sim({ ...DISPLAY, stream: { startError: "the display is asleep" } });
    try {
      await assert.rejects(
        within(T, c.start({ sourceId: "display:1" })),
        (e: CaptureFailedError) => e instanceof CaptureFailedError && /the display is asleep/.test(e.reason),
      );
      assert.equal(c.capturing, false);
    } finally {
      await c.close();
    }
  });

  test("a capture that ends by itself is a state event, and the next start is accepted", async () => {
    const c = await sim({ ...DISPLAY, stream: { stopAfterMs: 300, stopError: "the display went away" } });
    try {
      const ended = next(states(c), (s) => s.state === "error");
      await within(T, c.start({ sourceId: "display:1" }));
      const s = await within(T, ended, "the capture's end");
      assert.deepEqual(s, { state: "error", reason: "the display went away" });
      assert.equal(c.capturing, false);
      await within(T, c.start({ sourceId: "display:1" }));
      await within(T, c.stop());
    } finally {
      await c.close();
    }
  });

  test("stop while a start is in progress ends that start: the start fails, then the stop resolves", async () => {
    const c = await sim({ ...DISPLAY, stream: { startDelayMs: 500 } });
    try {
      const states: string[] = [];
      c.on("state", (st) => states.push(st.state));
      const started = c.start({ sourceId: "display:1" });
      const stopped = c.stop();
      await assert.rejects(within(T, started), (e: unknown) =>
        e instanceof CaptureFailedError && e.reason === "the capture was stopped before it started");
      await within(T, stopped);
      assert.deepEqual(states, ["error", "stopped"]);
      assert.equal(c.capturing, false);
      await within(T, c.start({ sourceId: "display:1" }));
      assert.equal(c.capturing, true);
      await within(T, c.stop());
    } finally {
      await c.close();
    }
  });

  test("while the desktop's dialog asks the user, the start waits for them with the dialog deadline", async () => {
    // A start deadline far shorter than the person takes: the dialog's own deadline holds it.
    const s = simScene({ ...DISPLAY, stream: { dialogMs: 4000 } });
    const c = await CaptureClient.spawn({ command: CAPTURE, env: s.env, timeouts: { start: 1500, dialog: 20000 } });
    c.whenExited().then(s.cleanup);
    try {
      const shown: boolean[] = [];
      c.on("dialog", (d) => shown.push(d.shown));
      await within(T, c.start({ sourceId: "display:1" }));
      assert.deepEqual(shown, [true, false]);
      assert.equal(c.capturing, true);
      await within(T, c.stop());
    } finally {
      await c.close();
    }
  });

  test("a dialog nobody answers still meets a deadline: the dialog's", async () => {
    const s = simScene({ ...DISPLAY, stream: { dialogMs: 600000 } });
    const c = await CaptureClient.spawn({ command: CAPTURE, env: s.env, timeouts: { start: 60000, dialog: 1500 } });
    c.whenExited().then(s.cleanup);
    await assert.rejects(within(T, c.start({ sourceId: "display:1" })), (e: unknown) =>
      e instanceof HelperTimeoutError && e.command === "start");
    await within(T, c.whenExited());
  });

  test("a helper that dies rejects what is pending, is reported once, and refuses what follows", async () => {
    const c = await sim({ ...DISPLAY, listing: { delayMs: 5000 } });
    const exits: ExitInfo[] = [];
    c.on("exit", (e) => exits.push(e));
    const pending = c.listSources();
    const queued = c.getThumbnails(["display:1"]);
    c.kill();
    for (const p of [pending, queued] as Promise<unknown>[]) {
      await assert.rejects(within(T, p), (e: HelperExitedError) => e instanceof HelperExitedError && e.exit.signal === "SIGKILL");
    }
    await assert.rejects(c.listSources(), HelperExitedError);
    await assert.rejects(c.stop(), HelperExitedError);
    assert.equal(exits.length, 1);
    assert.equal(exits[0].expected, false);
    assert.match(exits[0].program, /quorvix-capture/);
  });

  test("stats after a \"stopped\" that raced the start's completion mean the capture runs", async () => {
    // An older helper could answer a stop sent during a start before that start filled its slot,
    // and post "stopped" after "capturing": only the stats that follow show the capture is on.
    const script = `
      const out = (t, d) => process.stdout.write(JSON.stringify({ t, d }) + "\\n");
      out("ready", { protocolVersion: 1, capabilities: {} });
      let n = 0;
      require("readline").createInterface({ input: process.stdin }).on("line", () => {
        if (++n === 2) {
          out("state", { state: "capturing" });
          out("state", { state: "stopped" });
          out("stats", { fps: 15, bitrateKbps: 1, droppedFrames: 0 });
        }
      });`;
    const c = await CaptureClient.spawn({ command: process.execPath, args: ["-e", script] });
    try {
      const stats = next<Stats>((fn) => c.on("stats", fn));
      await within(T, Promise.all([c.start({ sourceId: "display:1" }), c.stop()]));
      await within(T, stats);
      assert.equal(c.capturing, true);
    } finally {
      c.kill();
    }
  });

  test("close ends the input and the helper exits with status 0", async () => {
    const c = await lab();
    const exit = await within(T, c.close());
    assert.deepEqual([exit.code, exit.signal, exit.expected], [0, null, true]);
  });

  test("a program that is not a helper, or not there, fails the start with a clear error", async () => {
    await assert.rejects(
      CaptureClient.spawn({ command: "/bin/true", env: cleanEnv() }),
      (e: Error) => /ended before "ready": true exited with status 0/.test(e.message),
    );
    await assert.rejects(
      CaptureClient.spawn({ command: "/nonexistent/quorvix-capture", env: cleanEnv() }),
      (e: Error) => /quorvix-capture could not be started \(.*ENOENT/.test(e.message),
    );
  });
});

describe("end-to-end encrypted shares (over the helper's recording stand-in of the publisher)", () => {
  const target = (encryption?: { sharedKey: string }) => ({
    url: "ws://127.0.0.1:7880",
    token: "t",
    share: { width: 640, height: 360, fps: 15, maxBitrateKbps: 500 },
    ...(encryption ? { encryption } : {}),
  });

  test("one member turns encryption on; keys rotate while sharing and only then", async () => {
    const c = await CaptureClient.spawn({ command: join(BIN, "quorvix-capture-fakepub"), args: ["--lab-synthetic"], env: cleanEnv() });
    try {
      await assert.rejects(
        within(T, c.start({ sourceId: "lab:canvas", publish: target({ sharedKey: "short" }) })),
        (e: HelperError) => e.code === "bad_request" && /malformed publish target/.test(e.message),
      );
      await within(T, c.start({ sourceId: "lab:canvas", publish: target({ sharedKey: "correct horse battery staple" }) }));
      // Fired together: each answer reaches its own command.
      const [rotated, badIndex, listed] = await within(
        T,
        Promise.allSettled([c.setEncryptionKey("the next passphrase", 1), c.setEncryptionKey("the next passphrase", 16), c.listSources()]),
      );
      assert.equal(rotated.status, "fulfilled");
      assert.ok(badIndex.status === "rejected" && badIndex.reason instanceof HelperError && badIndex.reason.code === "bad_request");
      assert.equal(listed.status, "fulfilled");
      await within(T, c.stop());
      await assert.rejects(within(T, c.setEncryptionKey("the next passphrase", 2)), (e: HelperError) => e.code === "conflict");
      await within(T, c.start({ sourceId: "lab:canvas", publish: target() }));
      await assert.rejects(within(T, c.setEncryptionKey("the next passphrase", 2)), (e: HelperError) => e.code === "conflict");
      await within(T, c.stop());
    } finally {
      await c.close();
    }
  });
});
