// The two helpers as the console runs them: started, watched, restarted on request; every event
// is passed on to the page.
import {
  CaptureClient,
  ShortcutsClient,
  describeExit,
  type CaptureReady,
  type ExitInfo,
  type ShortcutsReady,
} from "@quorvix/host";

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
}

export class Helpers {
  capture: CaptureClient | undefined;
  shortcuts: ShortcutsClient | undefined;
  private problems: Partial<Record<HelperName, string>> = {};
  private stopping = false;
  private accelerators = new Set<string>();

  constructor(
    private readonly cfg: HelperConfig,
    private readonly broadcast: (b: Broadcast) => void,
  ) {}

  async startAll(): Promise<void> {
    await Promise.all([this.start("capture"), this.start("shortcuts")]);
  }

  status(): HelperStatus[] {
    return (["capture", "shortcuts"] as HelperName[]).map((name) => {
      const c = name === "capture" ? this.capture : this.shortcuts;
      const running = !!c && !c.exitStatus;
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

  async restart(name: HelperName): Promise<void> {
    const old = name === "capture" ? this.capture : this.shortcuts;
    if (old && !old.exitStatus) {
      old.kill();
      await old.whenExited();
    }
    await this.start(name);
  }

  async start(name: HelperName): Promise<void> {
    const base = {
      env: { ...process.env, ...this.cfg.env },
      onStderr: (line: string) => {
        // The engine's own diagnostics; keep them visible on the console's terminal, minus secrets.
        process.stderr.write(`[${name}] ${this.hide(line)}\n`);
      },
    };
    try {
      if (name === "capture") {
        const c = await CaptureClient.spawn({ ...base, command: this.cfg.captureBin, args: this.cfg.captureArgs });
        this.capture = c;
        c.on("state", (s) => this.broadcast({ type: "state", data: s }));
        c.on("stats", (s) => this.broadcast({ type: "stats", data: s }));
        c.on("error", (e) => this.broadcast({ type: "error", data: { helper: name, ...e } }));
        c.on("exit", (e) => this.exited(name, e));
      } else {
        const s = await ShortcutsClient.spawn({ ...base, command: this.cfg.shortcutsBin, args: this.cfg.shortcutsArgs });
        this.shortcuts = s;
        this.accelerators.clear();
        s.on("down", (k) => this.broadcast({ type: "key", data: { kind: "down", ...k } }));
        s.on("up", (k) => this.broadcast({ type: "key", data: { kind: "up", ...k } }));
        s.on("error", (e) => this.broadcast({ type: "error", data: { helper: name, ...e } }));
        s.on("exit", (e) => this.exited(name, e));
      }
      delete this.problems[name];
    } catch (err) {
      this.problems[name] = this.hide((err as Error).message);
    }
    this.broadcast({ type: "helpers", data: this.status() });
  }

  private exited(name: HelperName, e: ExitInfo): void {
    if (this.stopping) return;
    this.problems[name] = describeExit(e);
    if (name === "shortcuts") this.accelerators.clear();
    this.broadcast({ type: "helpers", data: this.status() });
  }

  hide(text: string): string {
    let out = text;
    for (const s of this.cfg.secrets()) if (s) out = out.split(s).join("[redacted]");
    return out;
  }

  async stopAll(): Promise<void> {
    this.stopping = true;
    await Promise.all([this.capture?.close(), this.shortcuts?.close()]);
  }
}
