// Client for quorvix-shortcuts.
import { HelperError, HelperProcess, clip, type BaseEvents, type Pending, type SpawnOptions } from "./helper.js";
import type { Envelope, ErrorData, KeyEvent, ShortcutsReady } from "./protocol.js";

/**
 * How long each command may wait for its answer (ms). A register through the desktop's
 * GlobalShortcuts portal may take up to the portal call's 10 s time-out; an unregister there
 * binds the remaining set again, so it gets the same.
 */
export const SHORTCUTS_TIMEOUTS: Readonly<Record<"register" | "unregister", number>> = Object.freeze({
  register: 15000,
  unregister: 15000,
});

export interface ShortcutsEvents extends BaseEvents {
  down: KeyEvent;
  up: KeyEvent;
  /** An "error" that answers no command of this client. */
  error: ErrorData;
}

interface Command extends Pending {
  accelerator: string;
}

const ANSWER: Record<string, string> = { register: "registered", unregister: "unregistered" };

/**
 * One running quorvix-shortcuts. Every command is answered in order ("registered",
 * "unregistered" or "error"), so answers pair with commands first in, first out; a
 * "registered" or "unregistered" must also echo the accelerator of the command it pairs with.
 * An answer that does not, or one that misses its deadline (SHORTCUTS_TIMEOUTS, counted from
 * when the command before it was answered), ends the helper: the pairing can no longer be
 * trusted. Spawn a new helper then.
 */
export class ShortcutsClient extends HelperProcess<ShortcutsEvents, ShortcutsReady> {
  private pending: Command[] = [];

  private constructor(opts: SpawnOptions) {
    super(opts, SHORTCUTS_TIMEOUTS, "quorvix-shortcuts");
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
      const p: Command = { name, accelerator, resolve, reject };
      this.pending.push(p);
      if (this.pending.length === 1) this.arm(p);
    });
  }

  /** The first waiting command, answered now; the next one's deadline starts. */
  private next(): Command | undefined {
    const p = this.pending.shift();
    if (p) this.settle(p);
    if (this.pending.length > 0) this.arm(this.pending[0]);
    return p;
  }

  protected route(ev: Envelope): void {
    switch (ev.t) {
      case "down":
      case "up":
        this.emit(ev.t, ev.d as unknown as KeyEvent);
        return;
      case "registered":
      case "unregistered": {
        const acc = ev.d.accelerator;
        const p = this.pending[0];
        if (!p || ANSWER[p.name] !== ev.t || acc !== p.accelerator) {
          const asked = p ? `${p.name} ${clip(JSON.stringify(p.accelerator))}` : "no command";
          this.giveUp(`"${ev.t}" ${clip(JSON.stringify(acc))} does not answer ${asked}`);
          return;
        }
        this.next()!.resolve(ev);
        return;
      }
      case "error": {
        const p = this.pending.length > 0 ? this.next() : undefined;
        if (p) p.reject(new HelperError(p.name, ev.d as unknown as ErrorData));
        else this.emit("error", ev.d as unknown as ErrorData);
        return;
      }
    }
  }

  protected failPending(why: (p: Pending) => Error): void {
    const all = this.pending;
    this.pending = [];
    for (const p of all) p.reject(why(p));
  }
}
