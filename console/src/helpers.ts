// The two helpers as the console runs them: started, watched, restarted on request (or when the
// client gave up on one); every event is passed on to the page.
import {
  CaptureClient,
  ShortcutsClient,
  describeExit,
  type CaptureReady,
  type ErrorData,
  type ExitInfo,
  type ShortcutsReady,
} from "@quorvix/host";
import { redact } from "./livekit.js";

export type HelperName = "capture" | "shortcuts";

export interface HelperStatus {
  name: HelperName;
  running: boolean;
  pid?: number;
  ready?: CaptureReady | ShortcutsReady;
  /** Why it is not running (an exit or a failed start). */
  problem?: string;
}

/** A message for the page's event stream. */
export interface Broadcast {
  type: string;
  data: unknown;
}

export interface HelperConfig {
  captureBin: string;
  captureArgs: string[];
  shortcutsBin: string;
  shortcutsArgs: string[];
  env: NodeJS.ProcessEnv;
  /** Hidden from any text that reaches the page or the log (tokens, the API secret). */
  secrets: () => string[];
  /** Command deadlines (default: the client's). */
  timeouts?: Partial<Record<string, number>>;
  /** How long a helper gets to exit after its input ended before it is killed (default 8000 ms). */
  endGraceMs?: number;
}

type Client = CaptureClient | ShortcutsClient;

/** The environment without the LiveKit API key and secret: the helpers get tokens, never those. */
export function helperEnv(...envs: NodeJS.ProcessEnv[]): NodeJS.ProcessEnv {
  const env: NodeJS.ProcessEnv = Object.assign({}, ...envs);
  for (const k of Object.keys(env)) if (k.startsWith("LIVEKIT_API_")) delete env[k];
  return env;
}

export class Helpers {
  capture: CaptureClient | undefined;
  shortcuts: ShortcutsClient | undefined;
  private problems: Partial<Record<HelperName, string>> = {};
  private stopping = false;
  private accelerators = new Set<string>();
  private restarts = new Map<HelperName, Promise<void>>();

  constructor(
    private readonly cfg: HelperConfig,
    private readonly broadcast: (b: Broadcast) => void,
  ) {}

  async startAll(): Promise<void> {
    await Promise.all([this.start("capture"), this.start("shortcuts")]);
  }

  private client(name: HelperName): Client | undefined {
    return name === "capture" ? this.capture : this.shortcuts;
  }

  status(): HelperStatus[] {
    return (["capture", "shortcuts"] as HelperName[]).map((name) => {
      const c = this.client(name);
      const running = !!c && !c.exitStatus && !c.fault;
      return {
        name,
        running,
        pid: running ? c!.pid : undefined,
        ready: running ? c!.ready : undefined,
        problem: running ? undefined : this.problems[name] ?? "not started",
      };
    });
  }

  /** The accelerators the running shortcut helper holds. */
  registered(): string[] {
    return [...this.accelerators];
  }

  noteRegistered(acc: string, on: boolean): void {
    if (on) this.accelerators.add(acc);
    else this.accelerators.delete(acc);
  }

  /**
   * Ends the helper and starts a new one. One restart at a time: a second request while one
   * runs (a double click) waits for that one instead of starting a second helper.
   */
  restart(name: HelperName): Promise<void> {
    let r = this.restarts.get(name);
    if (!r) {
      r = this.replace(name).finally(() => this.restarts.delete(name));
      this.restarts.set(name, r);
    }
    return r;
  }

  private async replace(name: HelperName): Promise<void> {
    const old = this.client(name);
    // End of input first: the capture helper then stops its publisher and leaves the room;
    // killed, it would stay a participant until the server times it out.
    if (old && !old.exitStatus) await old.close(this.cfg.endGraceMs ?? 8000);
    if (this.stopping) return;
    await this.start(name);
  }

  async start(name: HelperName): Promise<void> {
    const base = {
      env: helperEnv(process.env, this.cfg.env),
      timeouts: this.cfg.timeouts,
      onStderr: (line: string) => {
        // The engine's own diagnostics; keep them visible on the console's terminal, minus secrets.
        process.stderr.write(`[${name}] ${this.hide(line)}\n`);
      },
      onListenerError: (err: unknown, event: string) => {
        process.stderr.write(`[${name}] passing on "${event}" failed: ${this.hide(String((err as Error)?.message ?? err))}\n`);
      },
    };
    // Not "error": that name is the browser's own event of an event stream.
    const onError = (e: ErrorData) =>
      this.broadcast({ type: "helper-error", data: { helper: name, code: e.code, message: this.hide(e.message) } });
    try {
      if (name === "capture") {
        const cap = await CaptureClient.spawn({ ...base, command: this.cfg.captureBin, args: this.cfg.captureArgs });
        if (this.stopping) return void (await cap.close());
        this.capture = cap;
        cap.on("state", (s) => this.broadcast({ type: "state", data: s.state === "error" ? { ...s, reason: this.hide(s.reason) } : s }));
        cap.on("stats", (s) => this.broadcast({ type: "stats", data: s }));
        cap.on("dialog", (d) => this.broadcast({ type: "dialog", data: d }));
        cap.on("error", onError);
        cap.on("exit", (e) => this.exited(name, cap, e));
      } else {
        const s = await ShortcutsClient.spawn({ ...base, command: this.cfg.shortcutsBin, args: this.cfg.shortcutsArgs });
        if (this.stopping) return void (await s.close());
        this.shortcuts = s;
        this.accelerators.clear();
        s.on("down", (k) => this.broadcast({ type: "key", data: { kind: "down", ...k } }));
        s.on("up", (k) => this.broadcast({ type: "key", data: { kind: "up", ...k } }));
        s.on("error", onError);
        s.on("exit", (e) => this.exited(name, s, e));
      }
      delete this.problems[name];
    } catch (err) {
      this.problems[name] = this.hide((err as Error).message);
    }
    this.broadcast({ type: "helpers", data: this.status() });
  }

  private exited(name: HelperName, c: Client, e: ExitInfo): void {
    if (this.stopping || c !== this.client(name)) return;
    this.problems[name] = this.hide(describeExit(e));
    if (name === "shortcuts") this.accelerators.clear();
    this.broadcast({ type: "helpers", data: this.status() });
    // The client gave up on it (no answer in time, an answer that does not fit): its answers
    // can no longer be paired with commands, so a new one takes its place. A crash waits for
    // the person's Restart.
    if (e.fault) void this.restart(name);
  }

  hide(text: string): string {
    return redact(text, ...this.cfg.secrets());
  }

  async stopAll(): Promise<void> {
    this.stopping = true;
    await Promise.allSettled([...this.restarts.values()]);
    await Promise.all([this.capture?.close(), this.shortcuts?.close()]);
  }
}
