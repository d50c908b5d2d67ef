// The console's HTTP server: one page, a JSON API for the helper commands, and an event stream.
// Bound to 127.0.0.1; every path sits under a random per-run secret.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import { randomBytes } from "node:crypto";
import { dirname, join } from "node:path";
import { EventStreams } from "./events.js";
import type { Broadcast, Helpers } from "./helpers.js";
import { NO_FRAMING, authorise, failure, readJsonBody, sendFile, sendJson } from "./http.js";
import { livekitOrigins, type LiveKitTarget } from "./livekit.js";
import { COMMANDS } from "./routes.js";
import { PAGE_LIMITS, Refusal, type Json } from "./validation.js";

export { Refusal, parseStart } from "./validation.js";

export interface ConsoleOptions {
  helpers: Helpers;
  livekit: LiveKitTarget;
  room: string;
  /** Where index.html and style.css are. */
  publicDir: string;
  /** The page's script, compiled from page/*.ts (dist/page/app.js). */
  pageScript: string;
  /** The browser build of livekit-client. */
  livekitClientJs: string;
  port?: number;
  /** Shown on the page: what the helpers see. */
  desktop: string;
  /** Tokens handed to the helper; hidden from every text. */
  rememberSecret: (s: string) => void;
}

export class ConsoleServer {
  readonly secret = randomBytes(24).toString("base64url");
  private server: Server | undefined;
  private events = new EventStreams();
  private port = 0;
  /** The page's files: path after the secret → file and type. */
  private readonly files: Record<string, [string, string]>;

  constructor(private readonly o: ConsoleOptions) {
    const page = (name: string, type: string): [string, string] => [join(o.publicDir, name), type];
    this.files = {
      "": page("index.html", "text/html"),
      "index.html": page("index.html", "text/html"),
      "app.js": [o.pageScript, "text/javascript"],
      "style.css": page("style.css", "text/css"),
      "livekit-client.js": [o.livekitClientJs, "text/javascript"],
      // The web client's decryption worker, from the same package and under the same policy.
      "livekit-client.e2ee.worker.js": [join(dirname(o.livekitClientJs), "livekit-client.e2ee.worker.js"), "text/javascript"],
    };
  }

  get url(): string {
    return `http://127.0.0.1:${this.port}/${this.secret}/`;
  }

  /** Passes a helper event to every open page. */
  broadcast(b: Broadcast): void {
    this.events.send(b.type, b.data);
  }

  async listen(): Promise<string> {
    this.server = createServer((req, res) => {
      for (const [name, value] of Object.entries(NO_FRAMING)) res.setHeader(name, value);
      this.handle(req, res).catch((err) => this.fail(res, err));
    });
    await new Promise<void>((resolve, reject) => {
      this.server!.once("error", reject);
      this.server!.listen(this.o.port ?? 0, "127.0.0.1", () => resolve());
    });
    const addr = this.server.address();
    this.port = typeof addr === "object" && addr ? addr.port : 0;
    this.events.start();
    return this.url;
  }

  async close(): Promise<void> {
    this.events.close();
    await new Promise<void>((resolve) => (this.server ? this.server.close(() => resolve()) : resolve()));
  }

  private fail(res: ServerResponse, err: unknown): void {
    if (res.headersSent) {
      res.end();
      return;
    }
    const { status, body } = failure(err, (s) => this.o.helpers.hide(s));
    sendJson(res, status, body);
  }

  private async handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const path = authorise(req, this.port, this.secret);
    const method = req.method ?? "GET";
    if (method === "GET") {
      const file = Object.hasOwn(this.files, path) ? this.files[path] : undefined;
      if (file) return sendFile(res, file[0], file[1], livekitOrigins(this.o.livekit.url));
      if (path === "events") return this.events.open(req, res, this.status());
      if (path === "api/status") return sendJson(res, 200, this.status());
      throw new Refusal(404, `no such page: ${path}`);
    }
    if (method !== "POST") throw new Refusal(405, "only GET and POST are served");
    const body = await readJsonBody(req);
    const command = Object.hasOwn(COMMANDS, path) ? COMMANDS[path] : undefined;
    if (!command) throw new Refusal(404, `no such command: ${path}`);
    const { helpers, livekit, room, rememberSecret } = this.o;
    sendJson(res, 200, await command({ helpers, livekit, room, rememberSecret, status: () => this.status() }, body));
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
      limits: PAGE_LIMITS,
    };
  }
}
