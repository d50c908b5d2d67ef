// What the client's tests run against: the built helpers, scene files for the sim platform, and
// a private Xvfb for the shortcut helper.
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import type { Readable } from "node:stream";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..", "..");
export const BIN = join(process.env.QUORVIX_BUILD ?? join(repo, "build"), "bin");
export const CAPTURE = join(BIN, "quorvix-capture");
export const SHORTCUTS = join(BIN, "quorvix-shortcuts");

/** The environment without anything that would pick a platform or display for the helpers. */
export function cleanEnv(extra: Record<string, string> = {}): NodeJS.ProcessEnv {
  const env = { ...process.env };
  for (const k of Object.keys(env)) {
    if (k.startsWith("QUORVIX_") || k === "DISPLAY" || k === "WAYLAND_DISPLAY") delete env[k];
  }
  return { ...env, ...extra };
}

/** A scene file for the capture helper's sim platform; removed by the returned cleanup. */
export function simScene(scene: object): { env: NodeJS.ProcessEnv; cleanup: () => void } {
  const dir = mkdtempSync(join(tmpdir(), "quorvix-host-test-"));
  const path = join(dir, "scene.json");
  writeFileSync(path, JSON.stringify(scene));
  return { env: cleanEnv({ QUORVIX_PLATFORM: `sim:${path}` }), cleanup: () => rmSync(dir, { recursive: true, force: true }) };
}

/** Rejects when `p` takes longer than `ms`: no test waits without a bound. */
export function within<T>(ms: number, p: Promise<T>, what = "operation"): Promise<T> {
  let t: NodeJS.Timeout;
  return Promise.race([
    p.finally(() => clearTimeout(t)),
    new Promise<T>((_, reject) => {
      t = setTimeout(() => reject(new Error(`${what} took longer than ${ms} ms`)), ms);
    }),
  ]);
}

/** Resolves with the next value `subscribe` delivers that passes `match`. */
export function next<T>(subscribe: (fn: (v: T) => void) => () => void, match: (v: T) => boolean = () => true): Promise<T> {
  return new Promise((resolve) => {
    const off = subscribe((v) => {
      if (match(v)) {
        off();
        resolve(v);
      }
    });
  });
}

export class Xvfb {
  display = "";
  private proc: ChildProcess | undefined;

  async start(): Promise<this> {
    this.proc = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset"], {
      stdio: ["ignore", "ignore", "ignore", "pipe"],
    });
    const pipe = this.proc.stdio[3] as Readable;
    const n = await within(
      10000,
      new Promise<string>((res, rej) => {
        let buf = "";
        pipe.on("data", (c: Buffer) => {
          buf += c.toString();
          if (buf.includes("\n")) res(buf.trim());
        });
        this.proc!.once("exit", () => rej(new Error("Xvfb ended at start")));
      }),
      "Xvfb start",
    );
    this.display = `:${n}`;
    return this;
  }

  /** Real key events through XTEST. */
  keys(...args: string[]): void {
    const r = spawnSync("xdotool", args, { env: { ...process.env, DISPLAY: this.display }, timeout: 10000 });
    if (r.status !== 0) throw new Error(`xdotool ${args.join(" ")} failed: ${r.stderr}`);
  }

  async stop(): Promise<void> {
    const p = this.proc;
    if (!p || p.exitCode !== null) return;
    const gone = new Promise((r) => p.once("exit", r));
    p.kill("SIGTERM");
    await within(10000, gone, "Xvfb stop").catch(() => p.kill("SIGKILL"));
  }
}

/**
 * A stand-in helper for paths the real ones never take (a helper that stops answering, a
 * broken answer): a Node script given `out(t, d)`, `err(text)` and `onCommand((t, d) => ...)`.
 * It says `ready` (with `ready`) at once; end of input is reported on standard error as "eof"
 * and otherwise ignored, as a hung helper would.
 */
export function fakeHelper(ready: object, body: string): { command: string; args: string[] } {
  const prelude = `
    const out = (t, d) => process.stdout.write(JSON.stringify({ t, d }) + "\\n");
    const err = (s) => process.stderr.write(s + "\\n");
    const handlers = [];
    const onCommand = (fn) => handlers.push(fn);
    const rl = require("readline").createInterface({ input: process.stdin });
    rl.on("line", (l) => { const m = JSON.parse(l); for (const h of handlers) h(m.t, m.d); });
    rl.on("close", () => { err("eof"); setInterval(() => {}, 1000); });
  `;
  return { command: process.execPath, args: ["-e", `${prelude}\n${body}\nout("ready", ${JSON.stringify(ready)});`] };
}

export const CAPTURE_READY = { protocolVersion: 1, capabilities: { audio: false, applicationAudio: false, excludesOwnOutput: false, hdr: false } };
export const SHORTCUTS_READY = { available: true, permission: "granted" };
