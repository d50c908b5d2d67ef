// Drives the console the way a person does, in the system's headless Chromium: used by the
// self-check (scripts/run.sh --check) and by the browser tests.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import puppeteer, { type Browser, type Page } from "puppeteer-core";

const here = dirname(fileURLToPath(import.meta.url)); // console/dist/src

export const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** Polls `probe` until it gives something truthy; throws with `what` at the deadline. */
export async function until<T>(what: string, ms: number, probe: () => Promise<T | undefined | null | false> | T | undefined | null | false, every = 250): Promise<T> {
  const deadline = Date.now() + ms;
  let last: unknown;
  for (;;) {
    try {
      const v = await probe();
      if (v) return v;
    } catch (err) {
      last = err;
    }
    if (Date.now() > deadline) {
      throw new Error(`${what}: not within ${ms} ms${last ? ` (${(last as Error).message})` : ""}`);
    }
    await sleep(every);
  }
}

export interface RunningConsole {
  url: string;
  /** The virtual X display the helpers see, and the cookie file it wants from clients. */
  display: string;
  xauthority: string;
  proc: ChildProcess;
  output: string[];
  stop(): Promise<number | null>;
}

/** Starts the console (node main.js) with a virtual desktop and its own local LiveKit server. */
export async function startConsole(extraArgs: string[] = [], env: Record<string, string> = {}, timeoutMs = 60000): Promise<RunningConsole> {
  const build = process.env.QUORVIX_BUILD ? ["--build", process.env.QUORVIX_BUILD] : [];
  const proc = spawn(process.execPath, [join(here, "main.js"), "--desktop", "virtual", ...build, ...extraArgs], {
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env, DISPLAY: "", ...env },
  });
  const output: string[] = [];
  let url = "";
  let display = "";
  let xauthority = "";
  const collect = (chunk: Buffer) => {
    for (const line of chunk.toString().split("\n")) {
      if (!line) continue;
      output.push(line);
      const u = /Open the console: (\S+)/.exec(line);
      if (u) url = u[1];
      const d = /virtual X display (:\d+)/.exec(line);
      if (d) display = d[1];
      const x = /X authority of the virtual display: (\S+)/.exec(line);
      if (x) xauthority = x[1];
    }
  };
  proc.stdout!.on("data", collect);
  proc.stderr!.on("data", collect);
  const stop = async () => {
    if (proc.exitCode !== null || proc.signalCode !== null) return proc.exitCode;
    const gone = new Promise<number | null>((r) => proc.once("exit", (code) => r(code)));
    proc.kill("SIGTERM");
    const t = setTimeout(() => proc.kill("SIGKILL"), 20000);
    const code = await gone;
    clearTimeout(t);
    return code;
  };
  try {
    await until("the console's URL", timeoutMs, () => {
      if (proc.exitCode !== null) throw new Error(`the console exited:\n${output.join("\n")}`);
      return url;
    });
  } catch (err) {
    await stop();
    throw err;
  }
  return { url, display, xauthority, proc, output, stop };
}

export function chromiumPath(): string {
  const p = process.env.QUORVIX_CHROMIUM ?? "/usr/bin/chromium";
  if (!existsSync(p)) throw new Error(`${p} is missing: scripts/setup.sh installs Debian's chromium`);
  return p;
}

export async function launchBrowser(): Promise<Browser> {
  return puppeteer.launch({
    executablePath: chromiumPath(),
    headless: true,
    defaultViewport: { width: 1280, height: 1000 },
    args: [
      ...(process.getuid?.() === 0 ? ["--no-sandbox"] : []),
      "--autoplay-policy=no-user-gesture-required",
      // Plain host candidates (no mDNS names) and loopback ones: the server is on 127.0.0.1.
      "--disable-features=WebRtcHideLocalIpsWithMdns",
      "--allow-loopback-in-peer-connection",
      "--force-webrtc-ip-handling-policy=default",
      "--disable-gpu",
      "--no-first-run",
      "--no-default-browser-check",
      "--mute-audio",
    ],
    timeout: 60000,
  });
}

export interface ViewerSample {
  width: number;
  height: number;
  color: [number, number, number] | null;
  marker: { x: number; y: number; pixels: number } | null;
}

export interface Figures {
  viewer: { width: number; height: number; fps: number; framesDecoded: number; layer: string; audio: boolean };
  stats: { fps: number; bitrateKbps: number; droppedFrames: number; width?: number; height?: number; videoLayers?: { rid: string; width: number; height: number; bitrateKbps: number }[] } | null;
  statsSamples: number;
}

export function sampleViewer(page: Page): Promise<ViewerSample | null> {
  return page.evaluate(() => (window as unknown as { qvx: { sampleViewer(): ViewerSample | null } }).qvx.sampleViewer());
}

export function figures(page: Page): Promise<Figures> {
  return page.evaluate(() => {
    const q = (window as unknown as { qvx: { viewer: Figures["viewer"]; lastStats: Figures["stats"]; history: unknown[] } }).qvx;
    return { viewer: { ...q.viewer }, stats: q.lastStats, statsSamples: q.history.length };
  });
}

export function stateText(page: Page): Promise<string> {
  return page.$eval("#state", (e) => e.textContent ?? "");
}

/** Opens the page, lists the sources, waits for the thumbnail of the window titled `title`. */
export async function pickSource(page: Page, url: string, title: string): Promise<string> {
  await page.goto(url, { waitUntil: "load" });
  await until("the viewer joining the room", 30000, () => page.evaluate(() => (window as unknown as { qvx: { viewer: { joined: boolean } } }).qvx.viewer.joined));
  await page.click("#refresh");
  const id = await until(`a source titled "${title}" with its thumbnail`, 30000, () =>
    page.evaluate((t) => {
      for (const tile of document.querySelectorAll<HTMLElement>(".source")) {
        const img = tile.querySelector("img");
        if (tile.querySelector(".title")?.textContent === t && img && img.complete && img.naturalWidth > 0) {
          return tile.dataset.id ?? null;
        }
      }
      return null;
    }, title),
  );
  await page.click(`.source[data-id="${id}"]`);
  return id;
}

/** Start with the given settings and wait for "capturing". */
export async function startSharing(page: Page, s: { size: string; fps: number; kbps: number; audio: string }): Promise<void> {
  await page.select("#size", s.size);
  await page.$eval("#fps", (e, v) => ((e as HTMLInputElement).value = String(v)), s.fps);
  await page.$eval("#kbps", (e, v) => ((e as HTMLInputElement).value = String(v)), s.kbps);
  await page.select("#audio", s.audio);
  await page.click("#start");
  await until("the helper's \"capturing\"", 60000, async () => {
    const st = await stateText(page);
    if (st.startsWith("error")) throw new Error(st);
    return st === "capturing";
  });
}

const near = (a: number[], b: number[], tol: number) => a.every((v, i) => Math.abs(v - b[i]) <= tol);

export function hexColor(hex: string): [number, number, number] {
  const n = parseInt(hex, 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

/**
 * Waits until the viewer shows the window's colour and a marker that moves; returns the two
 * samples that prove it.
 */
export async function watchShare(page: Page, color: [number, number, number], tol = 24): Promise<[ViewerSample, ViewerSample]> {
  const first = await until("the viewer's picture in the window's colour with its marker", 60000, async () => {
    const s = await sampleViewer(page);
    return s && s.color && s.marker && near(s.color, color, tol) ? s : null;
  });
  const second = await until("the marker moving in the viewer", 20000, async () => {
    const s = await sampleViewer(page);
    return s && s.color && s.marker && near(s.color, color, tol) && Math.abs(s.marker.x - first.marker!.x) > 8 ? s : null;
  }, 400);
  return [first, second];
}
