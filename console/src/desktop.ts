// A virtual desktop for machines without a display: Xvfb with a few real windows, and a private
// PulseAudio server on a null sink playing a tone, so that there is something to share and hear.
import { spawn, type ChildProcess } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdtempSync, rmSync, existsSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Readable } from "node:stream";

export interface DesktopOptions {
  /** The animated window program (quorvix-demo-window). */
  demoWindow: string;
  width?: number;
  height?: number;
  /** Colour of the animated window, RRGGBB. */
  color?: string;
  /** Tone frequency in Hz (0: no tone). */
  toneHz?: number;
}

export interface DesktopWindow {
  title: string;
  /** X window id, when the program announces it. */
  xid?: number;
  color?: string;
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/**
 * An X authority file with one MIT-MAGIC-COOKIE-1 entry for any display (family "wild"): the
 * display number is known only once Xvfb has picked it. Entry: family, address, display number,
 * auth name, auth data, each but the first a 16-bit big-endian length and bytes.
 */
export function xauthEntry(cookie: Buffer): Buffer {
  const field = (b: Buffer) => Buffer.concat([Buffer.from([b.length >> 8, b.length & 255]), b]);
  return Buffer.concat([
    Buffer.from([0xff, 0xff]),
    field(Buffer.alloc(0)),
    field(Buffer.alloc(0)),
    field(Buffer.from("MIT-MAGIC-COOKIE-1")),
    field(cookie),
  ]);
}

async function waitFor(what: string, ms: number, check: () => boolean | Promise<boolean>): Promise<void> {
  const deadline = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`${what} did not happen within ${ms} ms`);
    await sleep(50);
  }
}

function firstLine(stream: Readable, ms: number, what: string): Promise<string> {
  return new Promise((resolve, reject) => {
    let buf = "";
    const t = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
    const onData = (chunk: Buffer) => {
      buf += chunk.toString();
      const nl = buf.indexOf("\n");
      if (nl >= 0) {
        clearTimeout(t);
        stream.off("data", onData);
        resolve(buf.slice(0, nl).trim());
      }
    };
    stream.on("data", onData);
    stream.once("end", () => {
      clearTimeout(t);
      reject(new Error(`${what} ended before answering`));
    });
  });
}

export class VirtualDesktop {
  display = "";
  pulseServer = "";
  readonly windows: DesktopWindow[] = [];
  private procs: ChildProcess[] = [];
  private runtime = mkdtempSync(join(tmpdir(), "quorvix-console-desktop-"));
  /** The cookie file the X server wants from every client: other users of the machine lack it. */
  readonly xauthority = join(this.runtime, "Xauthority");

  constructor(private readonly opts: DesktopOptions) {}

  /** What the helpers need to see this desktop and hear its audio. */
  get env(): Record<string, string> {
    return { DISPLAY: this.display, XAUTHORITY: this.xauthority, PULSE_SERVER: this.pulseServer };
  }

  async start(): Promise<this> {
    try {
      await this.startX();
      await this.startPulse();
      await this.startWindows();
      this.startTone();
      return this;
    } catch (err) {
      await this.stop();
      throw err;
    }
  }

  private track(p: ChildProcess): ChildProcess {
    p.on("error", () => {}); // a missing program shows as a failed wait below
    this.procs.push(p);
    return p;
  }

  private async startX(): Promise<void> {
    const w = this.opts.width ?? 1280;
    const h = this.opts.height ?? 720;
    writeFileSync(this.xauthority, xauthEntry(randomBytes(16)), { mode: 0o600 });
    const x = this.track(
      spawn("Xvfb", ["-displayfd", "3", "-auth", this.xauthority, "-screen", "0", `${w}x${h}x24`, "-nolisten", "tcp", "-noreset"], {
        stdio: ["ignore", "ignore", "ignore", "pipe"],
      }),
    );
    const n = await firstLine(x.stdio[3] as Readable, 10000, "Xvfb");
    this.display = `:${n}`;
  }

  private async startPulse(): Promise<void> {
    const socket = join(this.runtime, "native");
    this.track(
      spawn(
        "pulseaudio",
        [
          "-n",
          "--daemonize=no",
          "--exit-idle-time=-1",
          "--use-pid-file=no",
          "--log-level=0",
          "-L",
          "module-null-sink sink_name=quorvix_null sink_properties=device.description=QuorvixNull",
          "-L",
          `module-native-protocol-unix socket=${socket} auth-anonymous=1`,
        ],
        { env: { ...process.env, PULSE_RUNTIME_PATH: this.runtime, HOME: this.runtime }, stdio: "ignore" },
      ),
    );
    await waitFor("the private PulseAudio server", 10000, () => existsSync(socket));
    this.pulseServer = `unix:${socket}`;
  }

  private childEnv(): NodeJS.ProcessEnv {
    return { ...process.env, ...this.env };
  }

  private async startWindows(): Promise<void> {
    const color = this.opts.color ?? "2a9d8f";
    const title = "Quorvix demo (animated)";
    const demo = this.track(
      spawn(this.opts.demoWindow, ["--title", title, "--color", color, "--size", "480x270", "--pos", "40,40"], {
        env: this.childEnv(),
        stdio: ["ignore", "pipe", "ignore"],
      }),
    );
    const line = await firstLine(demo.stdout as Readable, 10000, "the animated window");
    this.windows.push({ title, color, xid: Number(line.split(" ")[1]) });

    const text = join(this.runtime, "welcome.txt");
    writeFileSync(
      text,
      [
        "Quorvix console: virtual desktop",
        "",
        "This xterm and the animated window next to it are real X windows",
        "on a private Xvfb display. Pick one in the console, start, and",
        "watch it arrive in the viewer. A 440 Hz tone plays on a private",
        "PulseAudio server: choose the audio mode system-mix to hear it.",
        "",
      ].join("\n"),
    );
    const termTitle = "Quorvix demo (text)";
    this.track(
      spawn(
        "xterm",
        ["-T", termTitle, "-geometry", "72x16+560+40", "-bg", "#f4f1de", "-fg", "#222222", "-e", "sh", "-c",
          `cat "$0"; exec sleep 1000000`, text],
        { env: this.childEnv(), stdio: "ignore" },
      ),
    );
    this.windows.push({ title: termTitle });
  }

  private startTone(): void {
    const hz = this.opts.toneHz ?? 440;
    if (!hz) return;
    const rate = 48000;
    const pcm = Buffer.alloc(rate * 4); // one second of 16-bit stereo; 440 Hz fits whole periods
    for (let i = 0; i < rate; i++) {
      const v = Math.round(Math.sin((2 * Math.PI * hz * i) / rate) * 0.2 * 32767);
      pcm.writeInt16LE(v, i * 4);
      pcm.writeInt16LE(v, i * 4 + 2);
    }
    const player = this.track(
      spawn("pacat", ["--playback", "--raw", "--format=s16le", `--rate=${rate}`, "--channels=2", "--device=quorvix_null"], {
        env: this.childEnv(),
        stdio: ["pipe", "ignore", "ignore"],
      }),
    );
    const sink = player.stdin!;
    sink.on("error", () => {});
    const feed = () => {
      while (sink.writable && sink.write(pcm)) {
        // pacat takes it at the sink's pace; 'drain' resumes
      }
    };
    sink.on("drain", feed);
    feed();
  }

  async stop(): Promise<void> {
    const procs = this.procs.reverse();
    this.procs = [];
    await Promise.all(
      procs.map(
        (p) =>
          new Promise<void>((resolve) => {
            if (p.exitCode !== null || p.signalCode !== null || p.pid === undefined) return resolve();
            const t = setTimeout(() => p.kill("SIGKILL"), 5000);
            p.once("exit", () => {
              clearTimeout(t);
              resolve();
            });
            p.kill("SIGTERM");
          }),
      ),
    );
    rmSync(this.runtime, { recursive: true, force: true });
  }
}
