// The LiveKit server the console publishes into: a local one it starts itself (the default), or
// a deployment given by URL, key and secret. Tokens are made here; the secret never leaves.
import { spawn, type ChildProcess } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdtempSync, openSync, closeSync, readFileSync, readdirSync, readlinkSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { createSocket, type Socket } from "node:dgram";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { AccessToken, TrackSource } from "livekit-server-sdk";

export interface LiveKitTarget {
  /** WebSocket URL that publishers and viewers connect to. */
  url: string;
  apiKey: string;
  /** Write-only from the page's point of view: never sent to it, never logged. */
  readonly apiSecret: string;
}

/**
 * Lifetime of the tokens the console mints. A token is needed only to join; the server hands a
 * connected participant fresh ones, so a short life limits what a leaked one is worth.
 */
export const TOKEN_TTL_SECONDS = 10 * 60;

export interface Grant {
  identity: string;
  room: string;
  /** The track sources it may publish (none: it may not publish). */
  publishSources: TrackSource[];
  subscribe: boolean;
  ttlSeconds?: number;
}

/** A share's publisher: its screen-share video and audio, nothing else, and it sees nobody. */
export const SHARE_SOURCES = [TrackSource.SCREEN_SHARE, TrackSource.SCREEN_SHARE_AUDIO];

/** A room token with no more than `g` asks for: no data messages, no metadata changes. */
export async function makeToken(target: LiveKitTarget, g: Grant): Promise<string> {
  const at = new AccessToken(target.apiKey, target.apiSecret, {
    identity: g.identity,
    name: g.identity,
    ttl: g.ttlSeconds ?? TOKEN_TTL_SECONDS,
  });
  const publish = g.publishSources.length > 0;
  at.addGrant({
    roomJoin: true,
    room: g.room,
    canPublish: publish,
    ...(publish ? { canPublishSources: g.publishSources } : {}),
    canSubscribe: g.subscribe,
    // Left out, LiveKit lets every participant send data messages.
    canPublishData: false,
    canUpdateOwnMetadata: false,
  });
  return at.toJwt();
}

/** Why a LiveKit URL is refused, if it is: tokens go over it, so off this machine it must be wss://. */
export function livekitUrlProblem(url: string): string | undefined {
  let u: URL;
  try {
    u = new URL(url);
  } catch {
    return `not a URL: ${url}`;
  }
  if (u.protocol === "wss:") return undefined;
  if (u.protocol !== "ws:") return `a LiveKit URL starts with wss:// (or ws:// on this machine): ${url}`;
  const h = u.hostname;
  if (h === "localhost" || h === "[::1]" || /^127\.\d+\.\d+\.\d+$/.test(h)) return undefined;
  return `ws:// is accepted only for a server on this machine (loopback); use wss:// for ${h}`;
}

/** The origins a page reaches a LiveKit server at: its WebSocket URL and the HTTP(S) one of the same host. */
export function livekitOrigins(url: string): string[] {
  const u = new URL(url);
  const http = u.protocol === "wss:" ? "https:" : "http:";
  return [`${u.protocol}//${u.host}`, `${http}//${u.host}`];
}

// JWTs (header and payload are base64url JSON, so both start with "eyJ").
const JWT = /\beyJ[A-Za-z0-9_-]+\.eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*/g;

/**
 * Replaces every occurrence of the given secrets in a text (error texts of libraries and the
 * helpers), each part of a dotted one (a token's payload alone still names its grants), and any
 * JWT-shaped text.
 */
export function redact(text: string, ...secrets: string[]): string {
  let out = text.replace(JWT, "[redacted]");
  const all = new Set<string>();
  for (const s of secrets) {
    if (!s) continue;
    all.add(s);
    if (s.includes(".")) for (const part of s.split(".")) if (part.length >= 8) all.add(part);
  }
  for (const s of [...all].sort((a, b) => b.length - a.length)) out = out.split(s).join("[redacted]");
  return out;
}

/** The lowest port the kernel hands to outgoing connections; ports below it are only ever taken
 * by a program that binds them by number. */
function ephemeralLow(): number {
  try {
    const low = Number(readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/)[0]);
    if (Number.isInteger(low) && low > 12000) return low;
  } catch {
    // not Linux, or no /proc: the kernel default
  }
  return 32768;
}

/** A port that is free now (checked, not reserved), picked below the ephemeral range: a port from
 * that range can be taken by any outgoing connection before the server binds it. */
async function freePort(bind: (port: number) => Promise<boolean>, fallback: () => Promise<number>): Promise<number> {
  const low = ephemeralLow();
  for (let i = 0; i < 200; i++) {
    const port = 10000 + Math.floor(Math.random() * (low - 10000));
    if (await bind(port)) return port;
  }
  return fallback();
}

function tcpBinds(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const srv = createServer();
    srv.once("error", () => resolve(false));
    srv.listen(port, "127.0.0.1", () => srv.close(() => resolve(true)));
  });
}

function udpBinds(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const s = createSocket("udp4");
    s.once("error", () => {
      s.close();
      resolve(false);
    });
    s.bind(port, "127.0.0.1", () => s.close(() => resolve(true)));
  });
}

function anyTcpPort(): Promise<number> {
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

function anyUdpPort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const s = createSocket("udp4");
    s.on("error", reject);
    s.bind(0, "127.0.0.1", () => {
      const port = s.address().port;
      s.close(() => resolve(port));
    });
  });
}

export const freeTcpPort = (): Promise<number> => freePort(tcpBinds, anyTcpPort);
const freeUdpPort = (): Promise<number> => freePort(udpBinds, anyUdpPort);

/** Thrown when the server could not bind a port that was free when it was picked. */
class PortTaken extends Error {}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** Whether process `pid` holds the socket listening on 127.0.0.1:`port` (Linux: /proc). */
export function listensOn(pid: number | undefined, port: number): boolean {
  if (pid === undefined) return false;
  const inodes = new Set<string>();
  const want = `:${port.toString(16).toUpperCase().padStart(4, "0")}`;
  for (const table of ["/proc/net/tcp", "/proc/net/tcp6"]) {
    let text = "";
    try {
      text = readFileSync(table, "utf8");
    } catch {
      continue;
    }
    for (const line of text.split("\n").slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length > 9 && f[1].endsWith(want) && f[3] === "0A") inodes.add(f[9]);
    }
  }
  let fds: string[] = [];
  try {
    fds = readdirSync(`/proc/${pid}/fd`);
  } catch {
    return false;
  }
  for (const fd of fds) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m && inodes.has(m[1])) return true;
    } catch {
      // closed meanwhile
    }
  }
  return false;
}

/** One livekit-server process on 127.0.0.1 with a throw-away key. */
export class LocalLiveKit implements LiveKitTarget {
  readonly apiKey = "quorvix-console";
  readonly apiSecret = randomBytes(24).toString("hex"); // the server wants at least 32 characters
  url = "";
  private proc: ChildProcess | undefined;
  private logDir = mkdtempSync(join(tmpdir(), "quorvix-console-livekit-"));
  private logPath = join(this.logDir, "server.log");
  private stun: Socket | undefined;

  /** `pickTcpPort`: how free TCP ports are found (a test can hand out a taken one). `logLevel`
   * "debug" puts the server's ICE decisions in its log (see mediaTransport). */
  constructor(
    private readonly binary: string,
    private readonly pickTcpPort: () => Promise<number> = freeTcpPort,
    private readonly logLevel = "warn",
  ) {}

  /** `port`: where it listens (default: a free one). Ports are checked free, not reserved: when
   * another program binds one first, the server starts again on fresh ones (unless `port` was
   * given). */
  async start(timeoutMs = 30000, port?: number): Promise<this> {
    for (let attempt = 1; ; attempt++) {
      try {
        return await this.startOnce(timeoutMs, port);
      } catch (e) {
        if (!(e instanceof PortTaken) || port !== undefined || attempt >= 5) throw e;
      }
    }
  }

  private async startOnce(timeoutMs: number, givenPort?: number): Promise<this> {
    const port = givenPort ?? (await this.pickTcpPort());
    const tcpPort = await this.pickTcpPort();
    const udpPort = await freeUdpPort();
    const stunPort = await this.stunPort();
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
        // The STUN server handed to clients (without one the server hands out public ones). Not
        // the media port: a WebRTC client takes every packet from its STUN server's address for a
        // STUN answer, so the server's checks from that port never reach ICE and media falls back
        // to TCP. A socket of our own that never answers.
        stun_servers: [`127.0.0.1:${stunPort}`],
      },
      keys: { [this.apiKey]: this.apiSecret },
      logging: { level: this.logLevel },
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
      if (this.proc.exitCode !== null) {
        const tail = this.logTail();
        this.proc = undefined;
        if (/address already in use/.test(tail)) throw new PortTaken(`livekit-server could not bind a port picked as free:\n${tail}`);
        throw new Error(`livekit-server exited at start:\n${tail}`);
      }
      try {
        const r = await fetch(`http://127.0.0.1:${port}/`, { signal: AbortSignal.timeout(1000) });
        // The port was free a moment ago, not reserved: the answer must come from our server.
        if (r.ok && listensOn(this.proc.pid, port)) return this;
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

  /** Held open for the server's life, so nothing else can take the address clients treat as
   * their STUN server's. */
  private stunPort(): Promise<number> {
    const held = this.stun;
    if (held) return Promise.resolve(held.address().port);
    return new Promise((resolve, reject) => {
      const s = createSocket("udp4");
      s.once("error", reject);
      s.on("message", () => {}); // read and dropped: it never answers
      s.bind(0, "127.0.0.1", () => {
        s.unref();
        this.stun = s;
        resolve(s.address().port);
      });
    });
  }

  /** The protocol ("udp", "tcp") of the participant's last selected candidate pair on the
   * server's side (undefined while the log does not say; it says only at logLevel "debug"). */
  mediaTransport(identity: string): string | undefined {
    let proto: string | undefined;
    try {
      for (const line of readFileSync(this.logPath, "utf8").split("\n")) {
        if (!line.includes("selected ICE candidate pair") || !line.includes(`"participant": "${identity}"`)) continue;
        proto = /"localProtocol": "(\w+)"/.exec(line)?.[1] ?? proto;
      }
    } catch {
      // no log yet
    }
    return proto;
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
    this.stun?.close();
    this.stun = undefined;
    rmSync(this.logDir, { recursive: true, force: true });
  }
}
