// The console's LiveKit side without a browser: which URLs it accepts, what redaction hides, the
// local server's start-up check, and what the console needs at run time.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { LocalLiveKit, freeTcpPort, livekitUrlProblem, redact } from "../src/livekit.js";

const here = dirname(fileURLToPath(import.meta.url)); // console/dist/test
const consoleDir = resolve(here, "..", "..");
const repo = resolve(consoleDir, "..");
const LIVEKIT_SERVER = process.env.QUORVIX_LIVEKIT_SERVER ?? join(repo, ".tools", "bin", "livekit-server");

describe("LiveKit URLs", () => {
  test("wss:// anywhere, ws:// only on this machine", () => {
    const cases: [string, boolean][] = [
      ["wss://example.livekit.cloud", true],
      ["wss://10.0.0.5:7443", true],
      ["ws://127.0.0.1:7880", true],
      ["ws://127.8.0.1:7880", true],
      ["ws://localhost:7880", true],
      ["ws://[::1]:7880", true],
      ["ws://example.livekit.cloud", false],
      ["ws://127.0.0.1.example.net", false],
      ["ws://10.0.0.5:7880", false],
      ["ws://0.0.0.0:7880", false],
      ["http://127.0.0.1:7880", false],
      ["not a url", false],
    ];
    for (const [url, ok] of cases) assert.equal(livekitUrlProblem(url) === undefined, ok, url);
  });

  test("the console refuses ws:// to another host before it starts anything", () => {
    const r = spawnSync(process.execPath, [join(consoleDir, "dist", "src", "main.js"), "--livekit-url", "ws://livekit.example.net"], {
      env: { ...process.env, LIVEKIT_API_KEY: "k", LIVEKIT_API_SECRET: "s" },
      encoding: "utf8",
      timeout: 30000,
    });
    assert.equal(r.status, 2, r.stdout + r.stderr);
    assert.match(r.stderr, /use wss:\/\/ for livekit\.example\.net/);
  });
});

describe("redaction", () => {
  test("secrets, the parts of a dotted one, and JWT-shaped text", () => {
    const jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ2In0.c2lnbmF0dXJlLWJ5dGVz";
    const cases: [string, string[], string][] = [
      ["key s3cr3t-value here", ["s3cr3t-value"], "key [redacted] here"],
      [`token ${jwt} used`, [], "token [redacted] used"],
      ["payload eyJzdWIiOiJ2In0 alone", [jwt], "payload [redacted] alone"],
      ["signature c2lnbmF0dXJlLWJ5dGVz alone", [jwt], "signature [redacted] alone"],
      ["nothing secret", ["", "absent-secret"], "nothing secret"],
    ];
    for (const [text, secrets, want] of cases) assert.equal(redact(text, ...secrets), want, text);
  });
});

describe("the local LiveKit server", () => {
  test("an answer on its port from another program is not taken for the server's", async () => {
    // The port is chosen free and released before the server binds it: another program may
    // take it in between. Here one does, and answers every request with 200.
    const port = await freeTcpPort();
    const impostor = createServer((_, res) => res.end("OK"));
    await new Promise<void>((r) => impostor.listen(port, "127.0.0.1", r));
    const lk = new LocalLiveKit(LIVEKIT_SERVER);
    try {
      await assert.rejects(lk.start(20000, port), /livekit-server exited at start|could not bind|did not answer/);
    } finally {
      await lk.stop();
      impostor.close();
    }
  });

  test("a picked port that another program binds first does not stop the server from starting", async () => {
    // The first port handed out is already taken (as by an outgoing connection between the pick
    // and the server's bind); the server must start on fresh ones.
    const squatter = createServer();
    await new Promise<void>((r) => squatter.listen(0, "127.0.0.1", r));
    const taken = (squatter.address() as { port: number }).port;
    let handed = 0;
    const lk = new LocalLiveKit(LIVEKIT_SERVER, async () => (handed++ === 0 ? taken : freeTcpPort()));
    try {
      await lk.start(20000);
      assert.ok(handed > 2, "fresh ports were picked");
      assert.notEqual(lk.url, `ws://127.0.0.1:${taken}`);
      const r = await fetch(lk.url.replace("ws:", "http:") + "/");
      assert.equal(r.status, 200);
    } finally {
      await lk.stop();
      squatter.close();
    }
  });
});

describe("packages", () => {
  test("the console's run-time imports are exactly its dependencies (the test tools are dev dependencies)", () => {
    const pkg = JSON.parse(readFileSync(join(consoleDir, "package.json"), "utf8")) as { dependencies: Record<string, string> };
    // Bare imports of every module main.js reaches; livekit-client is not imported but served to the page.
    const seen = new Set<string>(["livekit-client"]);
    const todo = [join(consoleDir, "dist", "src", "main.js")];
    const done = new Set<string>();
    while (todo.length) {
      const file = todo.pop()!;
      if (done.has(file)) continue;
      done.add(file);
      for (const m of readFileSync(file, "utf8").matchAll(/(?:^|\n)\s*(?:import|export)\b[^'"]*?from\s*["']([^"']+)["']|import\(\s*["']([^"']+)["']\s*\)/g)) {
        const from = m[1] ?? m[2];
        if (from.startsWith(".")) todo.push(resolve(dirname(file), from));
        else if (!from.startsWith("node:")) seen.add(from.startsWith("@") ? from.split("/").slice(0, 2).join("/") : from.split("/")[0]);
      }
    }
    assert.deepEqual([...seen].sort(), Object.keys(pkg.dependencies).sort());
  });
});
