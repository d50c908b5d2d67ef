// The LiveKit server the console publishes into: a local one it starts itself (the default), or
// a deployment given by URL, key and secret. Tokens are made here; the secret never leaves.
import { spawn, type ChildProcess } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdtempSync, openSync, closeSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { createSocket } from "node:dgram";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { AccessToken } from "livekit-server-sdk";

export interface LiveKitTarget {
  /** WebSocket URL that publishers and viewers connect to. */
  url: string;
  apiKey: string;
  /** Write-only from the page's point of view: never sent to it, never logged. */
  readonly apiSecret: string;
}

export interface Grant {
  identity: string;
  room: string;
  publish: boolean;
  subscribe: boolean;
  ttlSeconds?: number;
}

export async function makeToken(target: LiveKitTarget, g: Grant): Promise<string> {
  const at = new AccessToken(target.apiKey, target.apiSecret, {
    identity: g.identity,
    name: g.identity,
    ttl: g.ttlSeconds ?? 6 * 3600,
  });
  at.addGrant({ roomJoin: true, room: g.room, canPublish: g.publish, canSubscribe: g.subscribe });
  return at.toJwt();
}

/** Replaces every occurrence of the given secrets in a text (error texts of libraries). */
export function redact(text: string, ...secrets: string[]): string {
  let out = text;
  for (const s of secrets) if (s) out = out.split(s).join("[redacted]");
  return out;
}

export function freeTcpPort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const addr = srv.address();
      const port = typeof addr === "object" && addr ? addr.port : 0;
      srv.close(() => resolve(port));
    });
  });
}

function freeUdpPort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const s = createSocket("udp4");
    s.on("error", reject);
    s.bind(0, "127.0.0.1", () => {
      const port = s.address().port;
      s.close(() => resolve(port));
    });
  });
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** One livekit-server process on 127.0.0.1 with a throw-away key. */
export class LocalLiveKit implements LiveKitTarget {
  readonly apiKey = "quorvix-console";
  readonly apiSecret = randomBytes(24).toString("hex"); // the server wants at least 32 characters
  url = "";
  private proc: ChildProcess | undefined;
  private logDir = mkdtempSync(join(tmpdir(), "quorvix-console-livekit-"));
  private logPath = join(this.logDir, "server.log");

  constructor(private readonly binary: string) {}

  async start(timeoutMs = 30000): Promise<this> {
    const port = await freeTcpPort();
    const tcpPort = await freeTcpPort();
    const udpPort = await freeUdpPort();
    const config = {
      port,
      bind_addresses: ["127.0.0.1"],
      rtc: {
        tcp_port: tcpPort,
        udp_port: udpPort,
        // A fixed node address keeps the server from asking public STUN servers for its own;
        // media candidates are gathered on loopback only.
        node_ip: "127.0.0.1",
        use_external_ip: false,
        enable_loopback_candidate: true,
        interfaces: { includes: ["lo"] },
        stun_servers: [`127.0.0.1:${udpPort}`],
      },
      keys: { [this.apiKey]: this.apiSecret },
      logging: { level: "warn" },
    };
    const log = openSync(this.logPath, "w");
    // The config (with the secret) goes through the environment, not the visible command line.
    this.proc = spawn(this.binary, [], {
      env: { ...process.env, LIVEKIT_CONFIG: JSON.stringify(config) },
      stdio: ["ignore", log, log],
    });
    closeSync(log);
    let spawnError: Error | undefined;
    this.proc.on("error", (e) => (spawnError = e));
    this.url = `ws://127.0.0.1:${port}`;
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      if (spawnError) throw new Error(`livekit-server could not start: ${spawnError.message}`);
      if (this.proc.exitCode !== null) throw new Error(`livekit-server exited at start:\n${this.logTail()}`);
      try {
        const r = await fetch(`http://127.0.0.1:${port}/`, { signal: AbortSignal.timeout(1000) });
        if (r.ok) return this;
      } catch {
        // not listening yet
      }
      if (Date.now() > deadline) {
        const tail = this.logTail();
        await this.stop();
        throw new Error(`livekit-server did not answer within ${timeoutMs} ms:\n${tail}`);
      }
      await sleep(100);
    }
  }

  logTail(lines = 20): string {
    try {
      const text = readFileSync(this.logPath, "utf8");
      return redact(text.split("\n").slice(-lines).join("\n"), this.apiSecret);
    } catch {
      return "";
    }
  }

  async stop(): Promise<void> {
    const p = this.proc;
    this.proc = undefined;
    if (p && p.exitCode === null && p.signalCode === null) {
      const gone = new Promise((r) => p.once("exit", r));
      p.kill("SIGTERM");
      const t = setTimeout(() => p.kill("SIGKILL"), 10000);
      await gone;
      clearTimeout(t);
    }
    rmSync(this.logDir, { recursive: true, force: true });
  }
}
