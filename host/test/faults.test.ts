// The client against helpers that misbehave in ways the real ones do not on their own: a helper
// that stops answering, answers that do not fit, endless lines, a process that leaves its output
// open behind it. Stand-in scripts play those helpers.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import {
  CaptureClient,
  CaptureFailedError,
  HelperError,
  HelperExitedError,
  HelperFaultError,
  HelperTimeoutError,
  ShortcutsClient,
  type ExitInfo,
} from "../src/index.js";
import { CAPTURE_READY, SHORTCUTS_READY, fakeHelper, within } from "./rig.js";

const T = 20000;
const quick = { timeouts: { listSources: 400, getThumbnails: 400, start: 400, stop: 400, register: 400, unregister: 400 }, endGraceMs: 500 };

describe("a helper that stops answering", () => {
  // Each case: a helper that answers some commands and then nothing; the command that waits in
  // vain times out, the others waiting with it fail too, and the helper is ended, not reused.
  const cases: { name: string; spawn: (o: object) => Promise<CaptureClient | ShortcutsClient>; send: (c: never) => Promise<unknown>[]; timedOut: string }[] = [
    {
      name: "capture: a listing never answered; the queued thumbnails and a stop fail with it",
      spawn: (o) => CaptureClient.spawn({ ...fakeHelper(CAPTURE_READY, ""), ...o }),
      send: (c: CaptureClient) => [c.listSources(), c.getThumbnails(["display:1"]), c.stop()],
      timedOut: "listSources",
    },
    {
      name: "capture: the first listing answered, the second not",
      spawn: (o) =>
        CaptureClient.spawn({ ...fakeHelper(CAPTURE_READY, `let n = 0; onCommand(() => { if (n++ === 0) out("sources", { sources: [] }); });`), ...o }),
      send: (c: CaptureClient) => [c.listSources(), c.listSources()],
      timedOut: "listSources",
    },
    {
      name: "shortcuts: a register never answered; the unregister behind it fails with it",
      spawn: (o) => ShortcutsClient.spawn({ ...fakeHelper(SHORTCUTS_READY, ""), ...o }),
      send: (c: ShortcutsClient) => [c.register("Ctrl+K"), c.unregister("Ctrl+K")],
      timedOut: "register",
    },
  ];
  for (const k of cases) {
    test(k.name, async () => {
      const stderr: string[] = [];
      const c = await k.spawn({ ...quick, onStderr: (l: string) => stderr.push(l) });
      const exits: ExitInfo[] = [];
      (c as CaptureClient).on("exit", (e) => exits.push(e));
      const results = await within(T, Promise.allSettled(k.send(c as never)));
      const reasons = results.map((r) => (r.status === "rejected" ? r.reason : undefined));
      const timeout = reasons.find((r) => r instanceof HelperTimeoutError) as HelperTimeoutError | undefined;
      assert.ok(timeout, `one command times out: ${results.map((r) => r.status)}`);
      assert.equal(timeout.command, k.timedOut);
      assert.equal(timeout.timeoutMs, 400);
      for (const r of reasons.filter((r) => r !== timeout)) {
        if (r) assert.ok(r instanceof HelperFaultError, String(r));
      }
      // Not reused: later commands are refused at once, and the helper is ended.
      const later = c instanceof CaptureClient ? c.listSources() : (c as ShortcutsClient).register("Ctrl+J");
      await assert.rejects(later, (e: Error) => e instanceof HelperFaultError || e instanceof HelperExitedError);
      const exit = await within(T, c.whenExited(), "the helper's end");
      assert.match(exit.fault ?? "", new RegExp(`${k.timedOut} got no answer within 400 ms`));
      assert.equal(exit.expected, false);
      // Its input was ended first (the capture helper stops its publisher then); this one
      // ignores that, so it is killed.
      assert.ok(stderr.includes("eof"), "the helper's input was ended before the kill");
      assert.equal(exit.signal, "SIGKILL");
      assert.equal(exits.length, 1);
    });
  }

  test("shortcuts: each deadline starts when the answer before it came, not when all were sent", async () => {
    // Answers 700 ms apart: the last comes long after a single 2 s deadline from sending.
    const c = await ShortcutsClient.spawn({
      ...fakeHelper(
        SHORTCUTS_READY,
        `const q = []; let busy = false;
         const work = () => { if (busy || !q.length) return; busy = true;
           setTimeout(() => { const a = q.shift(); out("registered", { accelerator: a }); busy = false; work(); }, 700); };
         onCommand((t, d) => { q.push(d.accelerator); work(); });`,
      ),
      timeouts: { register: 2000 },
    });
    try {
      await within(T, Promise.all(["Ctrl+A", "Ctrl+B", "Ctrl+C", "Ctrl+D"].map((a) => c.register(a))));
    } finally {
      c.kill();
    }
  });
});

describe("answers that do not fit", () => {
  test("shortcuts: an echo of another accelerator ends the helper instead of answering the wrong command", async () => {
    const c = await ShortcutsClient.spawn({
      ...fakeHelper(SHORTCUTS_READY, `onCommand((t, d) => out(t + "ed", { accelerator: d.accelerator === "Ctrl+A" ? "Ctrl+B" : d.accelerator }));`),
      endGraceMs: 500,
    });
    const [a, b] = await within(T, Promise.allSettled([c.register("Ctrl+A"), c.register("Ctrl+B")]));
    assert.ok(a.status === "rejected" && a.reason instanceof HelperFaultError, String(a.status));
    assert.match(a.reason.message, /"registered" "Ctrl\+B" does not answer register "Ctrl\+A"/);
    assert.ok(b.status === "rejected" && b.reason instanceof HelperFaultError, "the command after it is not paired either");
    const exit = await within(T, c.whenExited());
    assert.match(exit.fault ?? "", /does not answer/);
  });

  test("capture: an output line past the cap ends the helper; the command waiting fails at once", async () => {
    // 17 MiB without an end of line, against the default cap of 16 MiB.
    const c = await CaptureClient.spawn({
      ...fakeHelper(CAPTURE_READY, `onCommand(() => process.stdout.write("x".repeat(17 * 1024 * 1024)));`),
      endGraceMs: 500,
    });
    await assert.rejects(within(T, c.listSources()), (e: HelperFaultError) => e instanceof HelperFaultError && /longer than 16777216 bytes/.test(e.message));
    assert.match((await within(T, c.whenExited())).fault ?? "", /longer than/);
  });

  test("a long line on standard error reaches onStderr cut", async () => {
    const lines: string[] = [];
    const c = await CaptureClient.spawn({
      ...fakeHelper(CAPTURE_READY, `process.stderr.write("e".repeat(1024 * 1024) + "\\nshort\\n");`),
      onStderr: (l) => lines.push(l),
    });
    try {
      await within(T, (async () => { while (!lines.includes("short")) await new Promise((r) => setTimeout(r, 20)); })(), "stderr lines");
      assert.equal(lines.length, 2);
      assert.ok(lines[0].length <= 64 * 1024 + 20 && lines[0].endsWith("[line cut]"), `first line ${lines[0].length} characters`);
    } finally {
      c.kill();
    }
  });
});

describe("a helper that answers with endless texts", () => {
  // A 15 MiB text (and a 512 KiB code), within the 16 MiB line cap: every text taken into an
  // error keeps its head and is cut to 1 KiB with an ellipsis, whichever error carries it.
  const BIG = `const big = "x".repeat(15 * 1024 * 1024), code = "x".repeat(512 * 1024);`;
  const cases: { name: string; run: () => Promise<{ client: CaptureClient | ShortcutsClient; sent: Promise<unknown> }>; kind: new (...a: never[]) => Error }[] = [
    {
      name: "capture: an \"error\" with an endless code and message",
      run: async () => {
        const client = await CaptureClient.spawn(fakeHelper(CAPTURE_READY, `${BIG} onCommand(() => out("error", { code, message: big }));`));
        return { client, sent: client.listSources() };
      },
      kind: HelperError,
    },
    {
      name: "capture: a start that fails with an endless reason",
      run: async () => {
        const client = await CaptureClient.spawn(fakeHelper(CAPTURE_READY, `${BIG} onCommand(() => out("state", { state: "error", reason: big }));`));
        return { client, sent: client.start({ sourceId: "display:1" }) };
      },
      kind: CaptureFailedError,
    },
    {
      name: "shortcuts: an \"error\" with an endless code and message",
      run: async () => {
        const client = await ShortcutsClient.spawn(fakeHelper(SHORTCUTS_READY, `${BIG} onCommand(() => out("error", { code, message: big }));`));
        return { client, sent: client.register("Ctrl+K") };
      },
      kind: HelperError,
    },
    {
      name: "shortcuts: \"registered\" echoing an endless accelerator",
      run: async () => {
        const client = await ShortcutsClient.spawn({
          ...fakeHelper(SHORTCUTS_READY, `${BIG} onCommand(() => out("registered", { accelerator: big }));`),
          endGraceMs: 500,
        });
        return { client, sent: client.register("Ctrl+K") };
      },
      kind: HelperFaultError,
    },
  ];
  for (const k of cases) {
    test(k.name, async () => {
      const { client, sent } = await within(T, k.run());
      try {
        const err = await within(T, sent.then(() => assert.fail("answered"), (e: Error) => e));
        assert.ok(err instanceof k.kind, String(err));
        const texts = Object.entries({ ...err, message: err.message }).filter(([, v]) => typeof v === "string") as [string, string][];
        for (const [key, text] of texts) assert.ok(text.length <= 4096, `${key}: ${text.length} characters`);
        assert.match(err.message, /x{1000}…/, "the head is kept and the cut shown");
        if (err instanceof HelperFaultError) {
          const exit = await within(T, client.whenExited());
          assert.ok((exit.fault ?? "").length <= 4096 && (exit.fault ?? "").includes("…"), `fault: ${exit.fault?.length} characters`);
        }
      } finally {
        client.kill();
      }
    });
  }
});

describe("the end of a helper", () => {
  test("an exit is noticed although a process it started holds its output open", async () => {
    const pids: string[] = [];
    const c = await CaptureClient.spawn({
      ...fakeHelper(
        CAPTURE_READY,
        `const g = require("child_process").spawn("sleep", ["60"], { stdio: ["ignore", "inherit", "inherit"] });
         err("grandchild " + g.pid);
         onCommand(() => process.exit(3));`,
      ),
      onStderr: (l) => pids.push(...(/^grandchild (\d+)$/.exec(l)?.slice(1) ?? [])),
    });
    try {
      await assert.rejects(within(T, c.listSources()), (e: HelperExitedError) => e instanceof HelperExitedError && e.exit.code === 3);
      assert.equal(c.exitStatus?.code, 3);
    } finally {
      for (const pid of pids) spawnSync("kill", [pid]);
    }
  });
});
