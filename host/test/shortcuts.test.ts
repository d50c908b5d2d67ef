import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { HelperError, ShortcutsClient, type KeyEvent } from "../src/index.js";
import { SHORTCUTS, Xvfb, cleanEnv, next, within } from "./rig.js";

const T = 15000;

describe("shortcuts client on a real X server", () => {
  const x = new Xvfb();
  let s: ShortcutsClient;
  before(async () => {
    await x.start();
    s = await ShortcutsClient.spawn({ command: SHORTCUTS, env: cleanEnv({ DISPLAY: x.display }) });
  });
  after(async () => {
    await s?.close();
    await x.stop();
  });

  test("ready says the key tap runs", () => {
    assert.deepEqual(s.ready, { available: true, permission: "granted" });
  });

  test("answers pair in order: registered, refusals, unregistered", async () => {
    const results = await within(
      T,
      Promise.allSettled([
        s.register("Ctrl+Alt+J"),
        s.register("Ctrl+Alt+J"),
        s.register("Ctrl+Nope"),
        s.unregister("Ctrl+Alt+J"),
        s.unregister("never registered"),
      ]),
    );
    assert.deepEqual(results.map((r) => r.status), ["fulfilled", "rejected", "rejected", "fulfilled", "fulfilled"]);
    const [, dup, bad] = results as PromiseRejectedResult[];
    assert.ok(dup.reason instanceof HelperError && dup.reason.code === "conflict");
    assert.match(dup.reason.message, /already registered: Ctrl\+Alt\+J/);
    assert.ok(bad.reason instanceof HelperError && bad.reason.code === "bad_request");
    assert.match(bad.reason.message, /unknown accelerator: Ctrl\+Nope/);
  });

  test("XTEST key presses arrive as down and up with their times", async () => {
    await within(T, s.register("Ctrl+Shift+K"));
    const down = next<KeyEvent>((fn) => s.on("down", fn));
    const up = next<KeyEvent>((fn) => s.on("up", fn));
    const before = Date.now();
    x.keys("key", "ctrl+shift+k");
    const [d, u] = await within(T, Promise.all([down, up]), "down and up");
    assert.equal(d.accelerator, "Ctrl+Shift+K");
    assert.equal(u.accelerator, "Ctrl+Shift+K");
    assert.ok(d.at >= before - 1000 && d.at <= u.at, `times ${before} ${d.at} ${u.at}`);
    await within(T, s.unregister("Ctrl+Shift+K"));
  });
});
