// Client for quorvix-shortcuts.
import {
  HelperError,
  HelperExitedError,
  HelperProcess,
  type BaseEvents,
  type ExitInfo,
  type Pending,
  type SpawnOptions,
} from "./helper.js";
import type { Envelope, ErrorData, KeyEvent, ShortcutsReady } from "./protocol.js";

export interface ShortcutsEvents extends BaseEvents {
  down: KeyEvent;
  up: KeyEvent;
  /** An "error" that answers no command of this client. */
  error: ErrorData;
}

/**
 * One running quorvix-shortcuts. Every command is answered at once and in order ("registered",
 * "unregistered" or "error"), so answers pair with commands first in, first out.
 */
export class ShortcutsClient extends HelperProcess<ShortcutsEvents, ShortcutsReady> {
  private pending: Pending[] = [];

  private constructor(opts: SpawnOptions) {
    super(opts);
  }

  static async spawn(opts: SpawnOptions): Promise<ShortcutsClient> {
    const c = new ShortcutsClient(opts);
    await c.begin(opts, (ev) => {
      const d = ev.d as Partial<ShortcutsReady>;
      return typeof d.permission === "string" ? (d as ShortcutsReady) : undefined;
    });
    return c;
  }

  /** Registers an accelerator such as "Ctrl+Shift+K"; rejects with HelperError when refused. */
  async register(accelerator: string): Promise<void> {
    await this.send("register", accelerator);
  }

  /** Drops a registration (answered also when it did not exist). */
  async unregister(accelerator: string): Promise<void> {
    await this.send("unregister", accelerator);
  }

  private send(name: string, accelerator: string): Promise<Envelope> {
    return new Promise<Envelope>((resolve, reject) => {
      try {
        this.write(name, { accelerator });
      } catch (err) {
        reject(err as Error);
        return;
      }
      this.pending.push({ name, resolve, reject });
    });
  }

  protected route(ev: Envelope): void {
    switch (ev.t) {
      case "down":
      case "up":
        this.emit(ev.t, ev.d as unknown as KeyEvent);
        return;
      case "registered":
      case "unregistered": {
        const p = this.pending.shift();
        p?.resolve(ev);
        return;
      }
      case "error": {
        const p = this.pending.shift();
        if (p) p.reject(new HelperError(p.name, ev.d as unknown as ErrorData));
        else this.emit("error", ev.d as unknown as ErrorData);
        return;
      }
    }
  }

  protected failPending(exit: ExitInfo): void {
    const all = this.pending;
    this.pending = [];
    for (const p of all) p.reject(new HelperExitedError(`${p.name} unanswered`, exit));
  }
}
