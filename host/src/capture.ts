// Client for quorvix-capture.
import {
  HelperError,
  HelperProcess,
  clip,
  type BaseEvents,
  type Pending,
  type SpawnOptions,
} from "./helper.js";
import type {
  CaptureReady,
  CaptureState,
  DialogState,
  Envelope,
  ErrorData,
  SourceEntry,
  StartOptions,
  Stats,
  ThumbnailItem,
} from "./protocol.js";

/** Most thumbnails the helper renders for one "getThumbnails". */
export const THUMBNAIL_PAGE = 5;
/** Most ids one "getThumbnails" may name. */
export const THUMBNAIL_IDS_MAX = 100;

/**
 * How long each command may wait for its answer (ms). Each covers the helper's own bounds: a
 * listing or a thumbnail page fetches the shareable content (5 s time-out) first; a start then
 * gives the room connect and the source together 10 s before the helper gives it up. While the
 * desktop's share dialog asks the user ("dialog" shown), the start's deadline is `dialog` from
 * then (the helper waits 5 minutes for the person); once the dialog is answered, `start` again
 * from then. A "stop" sent during a start ends it and is answered within 2 s; its deadline still
 * adds what is left of the start's, for a helper that answers it only after the start.
 */
export const CAPTURE_TIMEOUTS: Readonly<
  Record<"listSources" | "getThumbnails" | "start" | "stop" | "dialog", number>
> = Object.freeze({
  listSources: 15000,
  getThumbnails: 20000,
  start: 30000,
  stop: 30000,
  dialog: 330000,
});

/** A capture that the helper accepted but that failed to start ("state" "error"); the reason cut, see clip. */
export class CaptureFailedError extends Error {
  readonly reason: string;
  constructor(reason: unknown) {
    const cut = clip(reason);
    super(`start: capture failed: ${cut}`);
    this.name = "CaptureFailedError";
    this.reason = cut;
  }
}

export interface CaptureEvents extends BaseEvents {
  /** Every "state": the answers to start and stop, and a capture that ended by itself. */
  state: CaptureState;
  stats: Stats;
  /**
   * During a start: the desktop's own share dialog asks the user (`shown` true; tell them where
   * to look) or has been answered (false). The start's deadline follows it.
   */
  dialog: DialogState;
  /** An "error" that answers no command of this client. */
  error: ErrorData;
}

interface Job extends Pending {
  d: object;
  /** When its deadline ends (Date.now() time), once sent. */
  deadline?: number;
}

/**
 * One running quorvix-capture.
 *
 * The helper answers without request ids, so answers are paired with commands by name and
 * order. "listSources", "getThumbnails" and "start" may each be answered by an "error", and
 * in the helper's real mode they complete out of order; this client therefore keeps at most one
 * of them in flight and queues the rest. "stop" is answered only by "state" "stopped" and goes
 * out at once, also while a start is in flight. A "start" waits for earlier stops to be
 * answered, so that a "state" "error" is never mistaken for the wrong capture's.
 *
 * Every command has a deadline (CAPTURE_TIMEOUTS, or `timeouts` of the spawn options); one that
 * passes ends the helper (HelperTimeoutError), since its late answer would pair with the wrong
 * command. Spawn a new helper then.
 */
export class CaptureClient extends HelperProcess<CaptureEvents, CaptureReady> {
  private queue: Job[] = [];
  private inFlight: Job | undefined;
  private stops: Pending[] = [];
  private capturingNow = false;

  private constructor(opts: SpawnOptions) {
    super(opts, CAPTURE_TIMEOUTS, "quorvix-capture");
  }

  /** Starts the helper and resolves once it has said "ready". */
  static async spawn(opts: SpawnOptions): Promise<CaptureClient> {
    const c = new CaptureClient(opts);
    await c.begin(opts, (ev) => {
      const d = ev.d as Partial<CaptureReady>;
      return typeof d.protocolVersion === "number" && typeof d.capabilities === "object" ? (d as CaptureReady) : undefined;
    });
    return c;
  }

  /** Whether a capture runs, as far as the helper's events tell ("capturing" or "stats" last). */
  get capturing(): boolean {
    return this.capturingNow;
  }

  async listSources(): Promise<SourceEntry[]> {
    const ev = await this.enqueue("listSources", {});
    return (ev.d as { sources: SourceEntry[] }).sources;
  }

  /** One "getThumbnails": the helper renders at most the first five of `sourceIds`. */
  async getThumbnails(sourceIds: string[]): Promise<ThumbnailItem[]> {
    const ev = await this.enqueue("getThumbnails", { sourceIds });
    return (ev.d as { items: ThumbnailItem[] }).items;
  }

  /** Thumbnails for any number of ids, asked for five at a time, in order. */
  async thumbnails(sourceIds: string[]): Promise<ThumbnailItem[]> {
    const pages: Promise<ThumbnailItem[]>[] = [];
    for (let i = 0; i < sourceIds.length; i += THUMBNAIL_PAGE) {
      pages.push(this.getThumbnails(sourceIds.slice(i, i + THUMBNAIL_PAGE)));
    }
    return (await Promise.all(pages)).flat();
  }

  /**
   * Starts a capture. Resolves on "capturing"; rejects with HelperError when the command is
   * refused, with CaptureFailedError when the source failed to start.
   */
  async start(opts: StartOptions): Promise<void> {
    await this.enqueue("start", opts);
  }

  /**
   * Rotates the key of the running end-to-end encrypted share: frames from now on are encrypted
   * under `sharedKey` at `keyIndex`. Give the viewers the key at that index first: frames carry
   * their index, so viewers holding both keys decode both sides of the switch. Rejects with
   * HelperError "conflict" when no encrypted share runs, "bad_request" for a malformed key.
   */
  async setEncryptionKey(sharedKey: string, keyIndex: number): Promise<void> {
    await this.enqueue("setEncryptionKey", { sharedKey, keyIndex });
  }

  /** Stops the capture (answered also when nothing runs). */
  stop(): Promise<void> {
    return new Promise<void>((resolve, reject) => {
      const p: Pending = { name: "stop", resolve: () => resolve(), reject };
      try {
        this.write("stop", {});
      } catch (err) {
        reject(err as Error);
        return;
      }
      this.stops.push(p);
      if (this.stops.length === 1) this.armStop(p);
    });
  }

  /** Stops are answered in order: the first one waiting has the deadline. */
  private armStop(p: Pending): void {
    const start = this.inFlight?.name === "start" ? this.inFlight : undefined;
    const left = start?.deadline ? Math.max(0, start.deadline - Date.now()) : 0;
    this.arm(p, this.timeoutOf("stop") + left);
  }

  private enqueue(name: string, d: object): Promise<Envelope> {
    return new Promise<Envelope>((resolve, reject) => {
      const no = this.refusal(name);
      if (no) {
        reject(no);
        return;
      }
      this.queue.push({ name, d, resolve, reject });
      this.pump();
    });
  }

  private pump(): void {
    while (!this.inFlight && this.queue.length > 0) {
      const job = this.queue[0];
      if (job.name === "start" && this.stops.length > 0) return; // resumed by "stopped"
      this.queue.shift();
      try {
        this.write(job.name, job.d);
        this.inFlight = job;
        const ms = this.timeoutOf(job.name);
        job.deadline = Date.now() + ms;
        this.arm(job, ms);
      } catch (err) {
        job.reject(err as Error);
      }
    }
  }

  private answer(name: string, ev: Envelope): boolean {
    const job = this.inFlight;
    if (!job || job.name !== name) return false;
    this.inFlight = undefined;
    this.settle(job);
    job.resolve(ev);
    this.pump();
    return true;
  }

  protected route(ev: Envelope): void {
    switch (ev.t) {
      case "sources":
        this.answer("listSources", ev);
        return;
      case "thumbnails":
        this.answer("getThumbnails", ev);
        return;
      case "encryptionKey":
        this.answer("setEncryptionKey", ev);
        return;
      case "stats":
        // Ticks run only while a source is in the slot: a "stop" that found the slot still empty
        // (its start completed after it) is followed by stats, and the capture is on after all.
        this.capturingNow = true;
        this.emit("stats", ev.d as unknown as Stats);
        return;
      case "error": {
        const data = ev.d as unknown as ErrorData;
        const job = this.inFlight;
        if (job) {
          this.inFlight = undefined;
          this.settle(job);
          job.reject(new HelperError(job.name, data));
          this.pump();
        } else {
          this.emit("error", data);
        }
        return;
      }
      case "state":
        this.routeState(ev);
        return;
      case "dialog": {
        // The person in the dialog gets the long deadline; the start's own comes back after.
        const d = ev.d as unknown as DialogState;
        const job = this.inFlight;
        if (job?.name === "start") {
          const ms = this.timeoutOf(d.shown ? "dialog" : "start");
          job.deadline = Date.now() + ms;
          this.arm(job, ms);
        }
        this.emit("dialog", d);
        return;
      }
    }
  }

  private routeState(ev: Envelope): void {
    const st = ev.d as unknown as CaptureState;
    if (st.state === "stopped") {
      this.capturingNow = false;
      const stop = this.stops.shift();
      if (stop) {
        this.settle(stop);
        stop.resolve(ev);
        if (this.stops.length > 0) this.armStop(this.stops[0]);
      }
      this.emit("state", st);
      this.pump();
      return;
    }
    if (st.state === "capturing") {
      this.capturingNow = true;
      this.emit("state", st);
      this.answer("start", ev);
      return;
    }
    if (st.state === "error") {
      // While capturing, an error ends that capture (stream gone, connection lost); a start in
      // flight then is answered by "conflict" or comes after. Otherwise it answers the start.
      const wasCapturing = this.capturingNow;
      this.capturingNow = false;
      this.emit("state", st);
      const job = this.inFlight;
      if (!wasCapturing && job?.name === "start") {
        this.inFlight = undefined;
        this.settle(job);
        job.reject(new CaptureFailedError(st.reason));
        this.pump();
      }
    }
  }

  protected failPending(why: (p: Pending) => Error): void {
    const all = [...(this.inFlight ? [this.inFlight] : []), ...this.stops, ...this.queue];
    this.inFlight = undefined;
    this.stops = [];
    this.queue = [];
    this.capturingNow = false;
    for (const p of all) p.reject(why(p));
  }
}
