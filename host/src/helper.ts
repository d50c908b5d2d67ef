// The process frame shared by both clients: spawn, line channel, "ready", exit.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { createInterface } from "node:readline";
import type { Envelope, ErrorData } from "./protocol.js";

export interface SpawnOptions {
  /** Path of the helper program. */
  command: string;
  args?: string[];
  /** The whole environment of the helper (default: this process's). */
  env?: NodeJS.ProcessEnv;
  cwd?: string;
  /** Each line the helper writes on standard error (diagnostics only; default: dropped). */
  onStderr?: (line: string) => void;
  /** Milliseconds to wait for "ready" (default 15000). */
  readyTimeoutMs?: number;
}

/** A command the helper rejected: the "error" event it answered with. */
export class HelperError extends Error {
  readonly code: string;
  readonly command: string;
  constructor(command: string, data: ErrorData) {
    super(`${command}: ${data.code}: ${data.message}`);
    this.name = "HelperError";
    this.code = data.code;
    this.command = command;
  }
}

/** The helper is gone (exited, killed, or its output ended) with the command still unanswered. */
export class HelperExitedError extends Error {
  readonly exit: ExitInfo;
  constructor(what: string, exit: ExitInfo) {
    super(`${what}: ${describeExit(exit)}`);
    this.name = "HelperExitedError";
    this.exit = exit;
  }
}

export interface ExitInfo {
  program: string;
  /** Exit status, or null when a signal ended it. */
  code: number | null;
  signal: NodeJS.Signals | null;
  /** True when the exit followed close() (end of input), not a crash or kill. */
  expected: boolean;
  /** Why the program could not be started at all (e.g. ENOENT), if so. */
  startError?: string;
}

export function describeExit(e: ExitInfo): string {
  if (e.startError) return `${e.program} could not be started (${e.startError})`;
  const how = e.signal ? `killed by ${e.signal}` : `exited with status ${e.code}`;
  return `${e.program} ${how}${e.expected ? "" : " unexpectedly"}`;
}

type Listener<T> = (value: T) => void;

/** A minimal typed event emitter; a listener that throws does not break the channel. */
export class Emitter<M extends { [K in keyof M]: unknown }> {
  private listeners = new Map<keyof M, Set<Listener<never>>>();

  on<K extends keyof M>(name: K, fn: Listener<M[K]>): () => void {
    let set = this.listeners.get(name);
    if (!set) this.listeners.set(name, (set = new Set()));
    set.add(fn as Listener<never>);
    return () => this.off(name, fn);
  }

  off<K extends keyof M>(name: K, fn: Listener<M[K]>): void {
    this.listeners.get(name)?.delete(fn as Listener<never>);
  }

  protected emit<K extends keyof M>(name: K, value: M[K]): void {
    for (const fn of [...(this.listeners.get(name) ?? [])]) {
      try {
        (fn as Listener<M[K]>)(value);
      } catch (err) {
        queueMicrotask(() => {
          throw err;
        });
      }
    }
  }
}

/** A command sent and not yet answered. */
export interface Pending {
  name: string;
  resolve: (ev: Envelope) => void;
  reject: (err: Error) => void;
}

/** Events every helper client reports, besides its own. */
export interface BaseEvents {
  /** Every event line, as read (after "ready"). */
  event: Envelope;
  /** The process ended; reported exactly once. */
  exit: ExitInfo;
  /** A line on standard output that is not an event envelope (a helper fault). */
  garbage: string;
}

/**
 * Owns one helper child process. Subclasses decide which pending command an event answers
 * (`route`); this class keeps the order, the "ready" handshake and the end of the process.
 */
export abstract class HelperProcess<M extends BaseEvents, R> extends Emitter<M> {
  readonly program: string;
  protected readonly child: ChildProcessWithoutNullStreams;
  private readyValue: R | undefined;
  private exitInfo: ExitInfo | undefined;
  private closing = false;
  private startError: string | undefined;
  private readonly exited: Promise<ExitInfo>;

  protected constructor(opts: SpawnOptions) {
    super();
    this.program = opts.command.split("/").pop() ?? opts.command;
    this.child = spawn(opts.command, opts.args ?? [], {
      env: opts.env ?? process.env,
      cwd: opts.cwd,
      stdio: ["pipe", "pipe", "pipe"],
    });
    // A helper that has died makes writes fail with EPIPE; the exit path reports it.
    this.child.stdin.on("error", () => {});
    const onStderr = opts.onStderr;
    const errLines = createInterface({ input: this.child.stderr });
    errLines.on("line", (line) => onStderr?.(line));
    this.exited = new Promise<ExitInfo>((resolve) => {
      // "close" comes after stdout has been read to its end, so every answer is routed first.
      this.child.on("close", (code, signal) => resolve(this.finish(code, signal)));
      // A program that cannot be started gives "error" and then "close".
      this.child.on("error", (err) => (this.startError ??= err.message));
    });
  }

  /** Waits for "ready"; a helper that does not say it in time is killed. */
  protected async begin(opts: SpawnOptions, parseReady: (ev: Envelope) => R | undefined): Promise<void> {
    try {
      await this.handshake(opts.readyTimeoutMs ?? 15000, parseReady);
    } catch (err) {
      this.kill();
      throw err;
    }
  }

  /** Starts reading and waits for "ready" (the first line). */
  private async handshake(timeoutMs: number, parseReady: (ev: Envelope) => R | undefined): Promise<R> {
    const lines = createInterface({ input: this.child.stdout, crlfDelay: Infinity });
    const ready = new Promise<R>((resolve, reject) => {
      const timer = setTimeout(() => {
        reject(new Error(`${this.program} sent no "ready" within ${timeoutMs} ms`));
        this.kill();
      }, timeoutMs);
      this.exited.then((e) => {
        clearTimeout(timer);
        reject(new HelperExitedError(`${this.program} ended before "ready"`, e));
      });
      lines.on("line", (line) => {
        const ev = parseLine(line);
        if (!ev) {
          this.emit("garbage", line);
          return;
        }
        if (this.readyValue === undefined) {
          const r = ev.t === "ready" ? parseReady(ev) : undefined;
          if (r === undefined) {
            this.emit("garbage", line);
            return;
          }
          this.readyValue = r;
          clearTimeout(timer);
          resolve(r);
          return;
        }
        this.emit("event", ev);
        this.route(ev);
      });
    });
    return ready;
  }

  /** The data of "ready". */
  get ready(): R {
    if (this.readyValue === undefined) throw new Error(`${this.program} is not ready`);
    return this.readyValue;
  }

  /** Set once the process has ended. */
  get exitStatus(): ExitInfo | undefined {
    return this.exitInfo;
  }

  get pid(): number | undefined {
    return this.child.pid;
  }

  /** Writes one command line. Throws when the helper is gone. */
  protected write(t: string, d: object): void {
    if (this.exitInfo) throw new HelperExitedError(`${t} not sent`, this.exitInfo);
    if (this.closing) throw new Error(`${t} not sent: ${this.program} is closing`);
    this.child.stdin.write(JSON.stringify({ t, d }) + "\n");
  }

  /** Ends the helper's input (its way to quit) and waits for it to exit. */
  async close(timeoutMs = 10000): Promise<ExitInfo> {
    if (!this.exitInfo) {
      this.closing = true;
      this.child.stdin.end();
      const timer = setTimeout(() => this.kill(), timeoutMs);
      try {
        return await this.exited;
      } finally {
        clearTimeout(timer);
      }
    }
    return this.exitInfo;
  }

  /** Kills the helper at once (SIGKILL). */
  kill(): void {
    if (!this.exitInfo) this.child.kill("SIGKILL");
  }

  /** Resolves when the process has ended, however it ended. */
  whenExited(): Promise<ExitInfo> {
    return this.exited;
  }

  private finish(code: number | null, signal: NodeJS.Signals | null): ExitInfo {
    if (this.exitInfo) return this.exitInfo;
    const info: ExitInfo = { program: this.program, code, signal, expected: this.closing && code === 0, startError: this.startError };
    this.exitInfo = info;
    this.failPending(info);
    this.emit("exit", info);
    return info;
  }

  /** Routes one event (after "ready") to the pending command it answers, if any. */
  protected abstract route(ev: Envelope): void;
  /** Rejects every unanswered command with the exit. */
  protected abstract failPending(exit: ExitInfo): void;
}

export function parseLine(line: string): Envelope | undefined {
  let v: unknown;
  try {
    v = JSON.parse(line);
  } catch {
    return undefined;
  }
  if (typeof v !== "object" || v === null || Array.isArray(v)) return undefined;
  const o = v as Record<string, unknown>;
  if (typeof o.t !== "string" || typeof o.d !== "object" || o.d === null || Array.isArray(o.d)) return undefined;
  return { t: o.t, d: o.d as Record<string, unknown> };
}

/** Removes and returns the first element of `list` that `match` accepts. */
export function takeFirst<T>(list: T[], match: (x: T) => boolean): T | undefined {
  const i = list.findIndex(match);
  return i < 0 ? undefined : list.splice(i, 1)[0];
}
