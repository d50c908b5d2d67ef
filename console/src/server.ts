// The console's HTTP server: one page, a JSON API for the helper commands, and an event stream.
// Bound to 127.0.0.1; every path sits under a random per-run secret.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import { randomBytes, timingSafeEqual } from "node:crypto";
import { readFile } from "node:fs/promises";
import { dirname, join } from "node:path";
import {
  CaptureFailedError,
  HelperError,
  HelperExitedError,
  HelperFaultError,
  HelperTimeoutError,
  type AudioMode,
  type ShareSettings,
  type StartOptions,
} from "@quorvix/host";
import type { Broadcast, HelperName, Helpers } from "./helpers.js";
import { SHARE_SOURCES, livekitOrigins, makeToken, type LiveKitTarget } from "./livekit.js";

export interface ConsoleOptions {
  helpers: Helpers;
  livekit: LiveKitTarget;
  room: string;
  /** Where index.html, app.js and style.css are. */
  publicDir: string;
  /** The browser build of livekit-client. */
  livekitClientJs: string;
  port?: number;
  /** Shown on the page: what the helpers see. */
  desktop: string;
  /** Tokens handed to the helper; hidden from every text. */
  rememberSecret: (s: string) => void;
}

const MAX_BODY = 64 * 1024;
/** A larger body is read to its end (and refused) rather than cut off with a reset, up to this. */
const MAX_DRAIN = 4 * 1024 * 1024;
/** Bytes an event stream may have waiting for a page that does not read; past it the stream is dropped (the page reconnects). */
const MAX_STREAM_BACKLOG = 1024 * 1024;
const AUDIO_MODES: AudioMode[] = ["none", "system-mix", "application"];

/** A request the console refuses, with the status and a message for the page. */
export class Refusal extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
  }
}

const bad = (message: string) => new Refusal(400, message);

type Json = Record<string, unknown>;

function isObject(v: unknown): v is Json {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function wholeIn(v: unknown, name: string, lo: number, hi: number): number {
  if (typeof v !== "number" || !Number.isInteger(v) || v < lo || v > hi) {
    throw bad(`${name} must be a whole number from ${lo} to ${hi}`);
  }
  return v;
}

function text(v: unknown, name: string, max: number): string {
  if (typeof v !== "string" || v.length === 0 || v.length > max) {
    throw bad(`${name} must be a non-empty string of at most ${max} characters`);
  }
  return v;
}

/**
 * The end-to-end encryption passphrase of a start: absent or empty for a clear share, else 8 to
 * 1024 bytes of UTF-8 (the helper's bounds). Never quoted back.
 */
function passphrase(v: unknown): string | undefined {
  if (v === undefined || v === "") return undefined;
  const bytes = typeof v === "string" ? Buffer.byteLength(v, "utf8") : -1;
  if (bytes < 8 || bytes > 1024) throw bad("passphrase must be empty or 8 to 1024 bytes of text");
  return v as string;
}

/** The body of a start request: what the page may choose. The URL and token are ours. */
export function parseStart(body: Json): { sourceId: string; audio: AudioMode; share: ShareSettings; publish: boolean; passphrase?: string; chooseAgain: boolean } {
  const sourceId = text(body.sourceId, "sourceId", 200);
  const audio = body.audio ?? "none";
  if (typeof audio !== "string" || !AUDIO_MODES.includes(audio as AudioMode)) {
    throw bad(`audio must be one of ${AUDIO_MODES.join(", ")}`);
  }
  if (!isObject(body.share)) throw bad("share must be an object with width, height, fps and maxBitrateKbps");
  const share = {
    width: wholeIn(body.share.width, "share.width", 16, 7680),
    height: wholeIn(body.share.height, "share.height", 16, 4320),
    fps: wholeIn(body.share.fps, "share.fps", 1, 60),
    maxBitrateKbps: wholeIn(body.share.maxBitrateKbps, "share.maxBitrateKbps", 50, 100000),
  };
  const publish = body.publish ?? true;
  if (typeof publish !== "boolean") throw bad("publish must be true or false");
  const chooseAgain = body.chooseAgain ?? false;
  if (typeof chooseAgain !== "boolean") throw bad("chooseAgain must be true or false");
  return { sourceId, audio: audio as AudioMode, share, publish, passphrase: passphrase(body.passphrase), chooseAgain };
}

export class ConsoleServer {
  readonly secret = randomBytes(24).toString("base64url");
  private server: Server | undefined;
  private streams = new Set<ServerResponse>();
  private port = 0;
  private keepAlive: NodeJS.Timeout | undefined;

  constructor(private readonly o: ConsoleOptions) {}

  get url(): string {
    return `http://127.0.0.1:${this.port}/${this.secret}/`;
  }

  /** Passes a helper event to every open page. */
  broadcast(b: Broadcast): void {
    this.push(`event: ${b.type}\ndata: ${JSON.stringify(b.data)}\n\n`);
  }

  private push(frame: string): void {
    for (const res of this.streams) {
      if (res.writableLength > MAX_STREAM_BACKLOG) {
        // The page does not keep up (or is gone without a word): drop it rather than buffer without
        // end; an EventSource reconnects and starts again from "hello".
        this.streams.delete(res);
        res.destroy();
        continue;
      }
      res.write(frame);
    }
  }

  async listen(): Promise<string> {
    this.server = createServer((req, res) => {
      this.handle(req, res).catch((err) => this.fail(res, err));
    });
    await new Promise<void>((resolve, reject) => {
      this.server!.once("error", reject);
      this.server!.listen(this.o.port ?? 0, "127.0.0.1", () => resolve());
    });
    const addr = this.server.address();
    this.port = typeof addr === "object" && addr ? addr.port : 0;
    this.keepAlive = setInterval(() => this.push(": keep-alive\n\n"), 15000);
    return this.url;
  }

  async close(): Promise<void> {
    clearInterval(this.keepAlive);
    for (const res of this.streams) res.end();
    this.streams.clear();
    await new Promise<void>((resolve) => (this.server ? this.server.close(() => resolve()) : resolve()));
  }

  private fail(res: ServerResponse, err: unknown): void {
    let status = 500;
    let body: Json;
    if (err instanceof Refusal) {
      status = err.status;
      body = { error: { code: "refused", message: err.message } };
    } else if (err instanceof HelperError) {
      status = 422;
      body = { error: { code: err.code, message: this.o.helpers.hide(err.message) } };
    } else if (err instanceof CaptureFailedError) {
      status = 422;
      body = { error: { code: "capture_failed", message: this.o.helpers.hide(err.reason) } };
    } else if (err instanceof HelperTimeoutError) {
      // The helper is restarted (Helpers); the page may try again.
      status = 504;
      body = { error: { code: "helper_timeout", message: this.o.helpers.hide(err.message) } };
    } else if (err instanceof HelperFaultError || err instanceof HelperExitedError) {
      status = 503;
      body = { error: { code: "helper_gone", message: this.o.helpers.hide(err.message) } };
    } else {
      body = { error: { code: "internal", message: this.o.helpers.hide(String((err as Error)?.message ?? err)) } };
    }
    if (res.headersSent) {
      res.end();
      return;
    }
    this.send(res, status, body);
  }

  private send(res: ServerResponse, status: number, body: unknown): void {
    const data = JSON.stringify(body);
    res.writeHead(status, {
      "content-type": "application/json; charset=utf-8",
      "cache-control": "no-store",
      "content-length": Buffer.byteLength(data),
      ...(status === 413 ? { connection: "close" } : {}),
    });
    res.end(data);
  }

  /** The path after the secret, or a refusal. */
  private authorise(req: IncomingMessage): string {
    // A page from elsewhere that resolves some name to 127.0.0.1 sends its own name as Host.
    const host = req.headers.host ?? "";
    const hosts = ["127.0.0.1", "localhost"].flatMap((h) => (this.port === 80 ? [h, `${h}:80`] : [`${h}:${this.port}`]));
    if (!hosts.includes(host)) {
      throw new Refusal(403, "forbidden: unexpected Host");
    }
    const path = (req.url ?? "/").split("?")[0];
    const m = /^\/([^/]*)(\/.*)?$/.exec(path);
    const given = Buffer.from(m?.[1] ?? "");
    const want = Buffer.from(this.secret);
    if (given.length !== want.length || !timingSafeEqual(given, want)) {
      throw new Refusal(403, "forbidden: this console's address carries a per-run secret; use the printed URL");
    }
    return (m?.[2] ?? "/").slice(1);
  }

  private async body(req: IncomingMessage): Promise<Json> {
    const type = (req.headers["content-type"] ?? "").split(";")[0].trim();
    if (type !== "application/json") throw bad("the body must be JSON (content-type application/json)");
    const chunks: Buffer[] = [];
    let size = 0;
    // Leaving the loop early would destroy the request, and the client would see a reset
    // instead of the answer: an oversized body is read on (and dropped) up to MAX_DRAIN.
    for await (const chunk of req) {
      size += (chunk as Buffer).length;
      if (size > MAX_BODY) {
        chunks.length = 0;
        if (size > MAX_DRAIN) break;
        continue;
      }
      chunks.push(chunk as Buffer);
    }
    if (size > MAX_BODY) throw new Refusal(413, `the body is larger than ${MAX_BODY} bytes`);
    let v: unknown;
    try {
      v = JSON.parse(Buffer.concat(chunks).toString("utf8") || "{}");
    } catch {
      throw bad("the body is not valid JSON");
    }
    if (!isObject(v)) throw bad("the body must be a JSON object");
    return v;
  }

  private async handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const path = this.authorise(req);
    const method = req.method ?? "GET";
    if (method === "GET") {
      switch (path) {
        case "":
        case "index.html":
          return this.file(res, join(this.o.publicDir, "index.html"), "text/html");
        case "app.js":
          return this.file(res, join(this.o.publicDir, "app.js"), "text/javascript");
        case "style.css":
          return this.file(res, join(this.o.publicDir, "style.css"), "text/css");
        case "livekit-client.js":
          return this.file(res, this.o.livekitClientJs, "text/javascript");
        case "livekit-client.e2ee.worker.js":
          // The web client's decryption worker, from the same package and under the same policy.
          return this.file(res, join(dirname(this.o.livekitClientJs), "livekit-client.e2ee.worker.js"), "text/javascript");
        case "events":
          return this.events(req, res);
        case "api/status":
          return this.send(res, 200, this.status());
      }
      throw new Refusal(404, `no such page: ${path}`);
    }
    if (method !== "POST") throw new Refusal(405, "only GET and POST are served");
    const body = await this.body(req);
    const h = this.o.helpers;
    switch (path) {
      case "api/sources": {
        const sources = await this.captureClient().listSources();
        return this.send(res, 200, { sources });
      }
      case "api/thumbnails": {
        const ids = body.sourceIds;
        if (!Array.isArray(ids) || ids.length > 5 || !ids.every((x) => typeof x === "string" && x.length <= 200)) {
          throw bad("sourceIds must be an array of at most 5 source ids (strings)");
        }
        const items = await this.captureClient().getThumbnails(ids as string[]);
        return this.send(res, 200, { items });
      }
      case "api/start": {
        const s = parseStart(body);
        const cap = this.captureClient();
        const opts: StartOptions = { sourceId: s.sourceId, audio: s.audio };
        if (s.chooseAgain) opts.chooseAgain = true;
        if (s.publish) {
          // A new identity for each share: a token that leaks names no identity in use later.
          const token = await makeToken(this.o.livekit, {
            identity: `quorvix-capture-${randomBytes(6).toString("hex")}`,
            room: this.o.room,
            publishSources: SHARE_SOURCES,
            subscribe: false,
          });
          this.o.rememberSecret(token);
          opts.publish = { url: this.o.livekit.url, token, share: s.share };
          if (s.passphrase) {
            this.o.rememberSecret(s.passphrase);
            opts.publish.encryption = { sharedKey: s.passphrase };
          }
        }
        await cap.start(opts);
        return this.send(res, 200, { state: "capturing" });
      }
      case "api/encryption-key": {
        // Rotation of the running share's key. Index 0 replaces the key in place, the only index
        // the web client's passphrase provider sets.
        const key = passphrase(body.passphrase);
        if (!key) throw bad("passphrase must be empty or 8 to 1024 bytes of text");
        const keyIndex = wholeIn(body.keyIndex ?? 0, "keyIndex", 0, 15);
        this.o.rememberSecret(key);
        await this.captureClient().setEncryptionKey(key, keyIndex);
        return this.send(res, 200, { keyIndex });
      }
      case "api/stop":
        await this.captureClient().stop();
        return this.send(res, 200, { state: "stopped" });
      case "api/viewer": {
        const identity = `viewer-${randomBytes(4).toString("hex")}`;
        const token = await makeToken(this.o.livekit, { identity, room: this.o.room, publishSources: [], subscribe: true });
        return this.send(res, 200, { url: this.o.livekit.url, room: this.o.room, identity, token });
      }
      case "api/shortcuts/register":
      case "api/shortcuts/unregister": {
        const acc = text(body.accelerator, "accelerator", 100);
        const sc = h.shortcuts;
        if (!sc || sc.exitStatus) throw new Refusal(503, "the shortcut helper is not running; restart it");
        const on = path.endsWith("/register");
        if (on) await sc.register(acc);
        else await sc.unregister(acc);
        h.noteRegistered(acc, on);
        return this.send(res, 200, { accelerator: acc, registered: h.registered() });
      }
      case "api/restart": {
        const name = body.helper;
        if (name !== "capture" && name !== "shortcuts") throw bad('helper must be "capture" or "shortcuts"');
        await h.restart(name as HelperName);
        return this.send(res, 200, this.status());
      }
    }
    throw new Refusal(404, `no such command: ${path}`);
  }

  private captureClient() {
    const c = this.o.helpers.capture;
    if (!c || c.exitStatus) throw new Refusal(503, "the capture helper is not running; restart it");
    return c;
  }

  private status(): Json {
    const c = this.o.helpers.capture;
    return {
      helpers: this.o.helpers.status(),
      capturing: !!c && !c.exitStatus && c.capturing,
      registered: this.o.helpers.registered(),
      room: this.o.room,
      livekitUrl: this.o.livekit.url,
      desktop: this.o.desktop,
    };
  }

  private async file(res: ServerResponse, path: string, type: string): Promise<void> {
    const data = await readFile(path);
    res.writeHead(200, {
      "content-type": `${type}; charset=utf-8`,
      "cache-control": "no-store",
      // The page loads only its own scripts and talks only to this server and the LiveKit server.
      "content-security-policy":
        `default-src 'self'; img-src 'self' data: blob:; media-src 'self' blob: mediastream:; connect-src 'self' ${livekitOrigins(this.o.livekit.url).join(" ")}; style-src 'self' 'unsafe-inline'`,
      "x-content-type-options": "nosniff",
      "referrer-policy": "no-referrer",
    });
    res.end(data);
  }

  private events(req: IncomingMessage, res: ServerResponse): void {
    res.writeHead(200, {
      "content-type": "text/event-stream",
      "cache-control": "no-store",
      connection: "keep-alive",
    });
    res.write(`event: hello\ndata: ${JSON.stringify(this.status())}\n\n`);
    this.streams.add(res);
    res.on("error", () => this.streams.delete(res));
    req.on("close", () => this.streams.delete(res));
  }
}
