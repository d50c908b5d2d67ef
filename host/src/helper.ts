// The process frame shared by both clients: spawn, line channel, "ready", deadlines, exit.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { locateHelper, type HelperProgram } from "./locate.js";
import type { Envelope, ErrorData } from "./protocol.js";

export interface SpawnOptions {
  /**
   * Path of the helper program. Default: the program in the installed platform package
   * (`@quorvix/helpers-linux-x64`); spawning fails with an error naming the package when it is
   * missing or this platform has none.
   */
  command?: string;
  args?: string[];
  /** The whole environment of the helper (default: this process's). */
  env?: NodeJS.ProcessEnv;
  cwd?: string;
  /** Each line the helper writes on standard error (diagnostics only; default: dropped). Lines are cut at 64 KiB. */
  onStderr?: (line: string) => void;
  /** Milliseconds to wait for "ready" (default 15000). */
  readyTimeoutMs?: number;
  /**
   * Milliseconds each command may wait for its answer, by command name (defaults:
   * CAPTURE_TIMEOUTS, SHORTCUTS_TIMEOUTS). A command that misses its deadline ends the helper:
   * answers pair with commands by order, so a late answer would be taken for the next command's.
   */
  timeouts?: Partial<Record<string, number>>;
  /** Longest line read from the helper's standard output, in bytes (default 16 MiB); a longer one ends the helper. */
  maxLineBytes?: number;
  /**
   * Milliseconds a helper that the client ends (a missed deadline, a broken answer) gets after
   * the end of its input before it is killed (default 5000).
   */
  endGraceMs?: number;
  /** Called with what an event listener threw (default: a process warning); the channel goes on. */
  onListenerError?: (err: unknown, event: string) => void;
}

const MAX_LINE_BYTES = 16 * 1024 * 1024;
const MAX_STDERR_LINE_BYTES = 64 * 1024;
/** After the helper has exited, how long its output may stay open (held by a process it started). */
const CLOSE_AFTER_EXIT_MS = 1000;

/** Most UTF-16 code units of one helper text kept in an error or fault message. */
export const MAX_HELPER_TEXT = 1024;

/**
 * A text taken from a helper's output into an error or fault message, cut to MAX_HELPER_TEXT
 * with an ellipsis: a broken or hostile helper's line may be megabytes long, and errors end up
 * in logs and on pages.
 */
export function clip(text: unknown): string {
  const s = typeof text === "string" ? text : String(text);
  if (s.length <= MAX_HELPER_TEXT) return s;
  const c = s.charCodeAt(MAX_HELPER_TEXT - 1);
  const end = c >= 0xd800 && c <= 0xdbff ? MAX_HELPER_TEXT - 1 : MAX_HELPER_TEXT; // keep surrogate pairs whole
  return `${s.slice(0, end)}…`;
}

/** A command the helper rejected: the "error" event it answered with (its texts cut, see clip). */
export class HelperError extends Error {
  readonly code: string;
  readonly command: string;
  constructor(command: string, data: ErrorData) {
    super(`${command}: ${clip(data.code)}: ${clip(data.message)}`);
    this.name = "HelperError";
    this.code = typeof data.code === "string" ? clip(data.code) : data.code;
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

/**
 * The client ended the helper because it could no longer be trusted to answer (a missed
 * deadline, an answer that does not fit the command, an over-long line). Commands still waiting
 * then, and any sent after, reject with this; the helper is not reused: spawn a new one.
 */
export class HelperFaultError extends Error {
  readonly reason: string;
  constructor(what: string, reason: string) {
    super(`${what}: ${reason}`);
    this.name = "HelperFaultError";
    this.reason = reason;
  }
}

/** The command was not answered within its deadline (the helper is ended, see HelperFaultError). */
export class HelperTimeoutError extends HelperFaultError {
  readonly command: string;
  readonly timeoutMs: number;
  constructor(program: string, command: string, timeoutMs: number) {
    super(command, `${program} gave no answer within ${timeoutMs} ms`);
    this.name = "HelperTimeoutError";
    this.command = command;
    this.timeoutMs = timeoutMs;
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
  /** Why the client ended the helper (a missed deadline, a broken answer), if it did. */
  fault?: string;
}

export function describeExit(e: ExitInfo): string {
  if (e.startError) return `${e.program} could not be started (${e.startError})`;
  const how = e.signal ? `killed by ${e.signal}` : `exited with status ${e.code}`;
  if (e.fault) return `${e.program} ${how} after its client gave up on it (${e.fault})`;
  return `${e.program} ${how}${e.expected ? "" : " unexpectedly"}`;
}

type Listener<T> = (value: T) => void;

function warnListenerError(err: unknown, event: string): void {
  process.emitWarning(`a listener of "${event}" threw: ${(err as Error)?.message ?? String(err)}`, "QuorvixListenerWarning");
}

/** A minimal typed event emitter; a listener that throws is reported and does not break the channel. */
export class Emitter<M extends { [K in keyof M]: unknown }> {
  private listeners = new Map<keyof M, Set<Listener<never>>>();
  protected onListenerError: (err: unknown, event: string) => void = warnListenerError;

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
        // Rethrowing would end the host app's process over one bad listener.
        try {
          this.onListenerError(err, String(name));
        } catch {
          // the reporter itself failed; nothing more to do
        }
      }
    }
  }
}

/** A command sent and not yet answered. */
export interface Pending {
  name: string;
  resolve: (ev: Envelope) => void;
  reject: (err: Error) => void;
  /** The deadline's timer, while it runs. */
  timer?: NodeJS.Timeout;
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
 * Splits a byte stream into lines of at most `max` bytes. A longer line is handed to `onLong`
 * cut to `max` bytes, and its rest up to the next LF is dropped.
 */
class LineSplitter {
  private parts: Buffer[] = [];
  private size = 0;
  private skipping = false;

  constructor(
    private readonly max: number,
    private readonly onLine: (line: string) => void,
    private readonly onLong: (head: string) => void,
  ) {}

  push(chunk: Buffer): void {
    let start = 0;
    for (;;) {
      const nl = chunk.indexOf(10, start);
      const piece = chunk.subarray(start, nl < 0 ? chunk.length : nl);
      if (!this.skipping) {
        if (this.size + piece.length > this.max) {
          this.parts.push(piece.subarray(0, this.max - this.size));
          const head = this.take();
          this.skipping = true;
          this.onLong(head);
        } else if (piece.length > 0) {
          this.parts.push(piece);
          this.size += piece.length;
        }
      }
      if (nl < 0) return;
      if (this.skipping) this.skipping = false;
      else this.onLine(this.take());
      start = nl + 1;
    }
  }

  /** The last line when the stream ends without an LF. */
  end(): void {
    if (!this.skipping && this.size > 0) this.onLine(this.take());
  }

  private take(): string {
    const line = Buffer.concat(this.parts).toString("utf8");
    this.parts = [];
    this.size = 0;
    return line.endsWith("\r") ? line.slice(0, -1) : line;
  }
}

/**
 * Owns one helper child process. Subclasses decide which pending command an event answers
 * (`route`); this class keeps the order, the "ready" handshake, the deadlines and the end of the
 * process.
 */
export abstract class HelperProcess<M extends BaseEvents, R> extends Emitter<M> {
  readonly program: string;
  protected readonly child: ChildProcessWithoutNullStreams;
  private readyValue: R | undefined;
  private exitInfo: ExitInfo | undefined;
  private closing = false;
  private faultReason: string | undefined;
  private startError: string | undefined;
  private readonly exited: Promise<ExitInfo>;
  private readonly timeouts: Partial<Record<string, number>>;
  private readonly endGraceMs: number;
  /** Lines before "ready" go to the handshake. */
  private onReadyLine: ((line: string) => void) | undefined;

  protected constructor(opts: SpawnOptions, defaultTimeouts: Record<string, number>, program: HelperProgram) {
    super();
    if (opts.onListenerError) this.onListenerError = opts.onListenerError;
    this.timeouts = { ...defaultTimeouts, ...opts.timeouts };
    this.endGraceMs = opts.endGraceMs ?? 5000;
    const command = opts.command ?? locateHelper(program);
    this.program = command.split("/").pop() ?? command;
    this.child = spawn(command, opts.args ?? [], {
      env: opts.env ?? process.env,
      cwd: opts.cwd,
      stdio: ["pipe", "pipe", "pipe"],
    });
    // A helper that has died makes writes fail with EPIPE; the exit path reports it.
    this.child.stdin.on("error", () => {});
    const onStderr = opts.onStderr;
    const errLines = new LineSplitter(MAX_STDERR_LINE_BYTES, (l) => onStderr?.(l), (head) => onStderr?.(`${head} [line cut]`));
    this.child.stderr.on("data", (c: Buffer) => errLines.push(c));
    this.child.stderr.on("end", () => errLines.end());
    const maxLine = opts.maxLineBytes ?? MAX_LINE_BYTES;
    const outLines = new LineSplitter(
      maxLine,
      (line) => this.onLine(line),
      () => this.giveUp(`an output line longer than ${maxLine} bytes`),
    );
    this.child.stdout.on("data", (c: Buffer) => outLines.push(c));
    this.child.stdout.on("end", () => outLines.end());
    this.exited = new Promise<ExitInfo>((resolve) => {
      let afterExit: NodeJS.Timeout | undefined;
      // "close" comes after stdout has been read to its end, so every answer is routed first.
      this.child.on("close", (code, signal) => {
        clearTimeout(afterExit);
        resolve(this.finish(code, signal));
      });
      // A process the helper started may hold its output open after it has gone: "close" then
      // never comes, and the exit alone has to do.
      this.child.on("exit", (code, signal) => {
        afterExit = setTimeout(() => {
          this.child.stdout.destroy();
          this.child.stderr.destroy();
          resolve(this.finish(code, signal));
        }, CLOSE_AFTER_EXIT_MS);
      });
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

  /** Waits for "ready" (the first line). */
  private handshake(timeoutMs: number, parseReady: (ev: Envelope) => R | undefined): Promise<R> {
    return new Promise<R>((resolve, reject) => {
      const timer = setTimeout(() => {
        reject(new Error(`${this.program} sent no "ready" within ${timeoutMs} ms`));
        this.kill();
      }, timeoutMs);
      this.exited.then((e) => {
        clearTimeout(timer);
        reject(new HelperExitedError(`${this.program} ended before "ready"`, e));
      });
      this.onReadyLine = (line) => {
        const ev = parseLine(line);
        const r = ev?.t === "ready" ? parseReady(ev) : undefined;
        if (r === undefined) {
          this.emit("garbage", line);
          return;
        }
        this.readyValue = r;
        this.onReadyLine = undefined;
        clearTimeout(timer);
        resolve(r);
      };
    });
  }

  private onLine(line: string): void {
    if (this.exitInfo || this.faultReason) return;
    if (this.readyValue === undefined) {
      this.onReadyLine?.(line);
      return;
    }
    const ev = parseLine(line);
    if (!ev) {
      this.emit("garbage", line);
      return;
    }
    this.emit("event", ev);
    this.route(ev);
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

  /** Set once the client has given up on the helper (see HelperFaultError); it is then ending. */
  get fault(): string | undefined {
    return this.faultReason;
  }

  get pid(): number | undefined {
    return this.child.pid;
  }

  /** Why a command cannot be sent now, if it cannot. */
  protected refusal(t: string): Error | undefined {
    if (this.exitInfo) return new HelperExitedError(`${t} not sent`, this.exitInfo);
    if (this.faultReason) return new HelperFaultError(`${t} not sent`, `${this.program} is being ended: ${this.faultReason}`);
    if (this.closing) return new Error(`${t} not sent: ${this.program} is closing`);
    return undefined;
  }

  /** Writes one command line. Throws when the helper is gone. */
  protected write(t: string, d: object): void {
    const no = this.refusal(t);
    if (no) throw no;
    this.child.stdin.write(JSON.stringify({ t, d }) + "\n");
  }

  /** The deadline of a command, in milliseconds. */
  protected timeoutOf(name: string): number {
    return this.timeouts[name] ?? 30000;
  }

  /**
   * Starts the deadline of `p` (`ms`, default its command's). Answering or failing `p` through
   * `settle` stops it.
   */
  protected arm(p: Pending, ms = this.timeoutOf(p.name)): void {
    clearTimeout(p.timer);
    p.timer = setTimeout(() => {
      p.timer = undefined;
      this.giveUp(`${p.name} got no answer within ${ms} ms`, p, new HelperTimeoutError(this.program, p.name, ms));
    }, ms);
  }

  /** Stops the deadline of an answered command. */
  protected settle(p: Pending): void {
    clearTimeout(p.timer);
    p.timer = undefined;
  }

  /**
   * Gives up on the helper: every waiting command fails (`culprit` with `culpritError`), the
   * helper's input is ended (the capture helper stops its publisher then) and it is killed if
   * it has not exited after the grace time. Reported through `on("exit")` with `fault`.
   */
  protected giveUp(reason: string, culprit?: Pending, culpritError?: Error): void {
    if (this.exitInfo || this.faultReason) return;
    this.faultReason = reason;
    const err = new HelperFaultError(`${this.program} ended`, reason);
    this.failPending((p) => {
      this.settle(p);
      return p === culprit && culpritError ? culpritError : err;
    });
    void this.close(this.endGraceMs);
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
    const info: ExitInfo = {
      program: this.program,
      code,
      signal,
      expected: this.closing && !this.faultReason && code === 0,
      startError: this.startError,
      fault: this.faultReason,
    };
    this.exitInfo = info;
    this.failPending((p) => {
      this.settle(p);
      return new HelperExitedError(`${p.name} unanswered`, info);
    });
    this.emit("exit", info);
    return info;
  }

  /** Routes one event (after "ready") to the pending command it answers, if any. */
  protected abstract route(ev: Envelope): void;
  /** Rejects every unanswered command with the error `why` gives for it. */
  protected abstract failPending(why: (p: Pending) => Error): void;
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
