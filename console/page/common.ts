// The console page: drives the helpers through the console server and watches the room as a
// participant does. Helper data is shown with textContent only. A classic script (no import or
// export): livekit-client comes as the global of its browser build, loaded before this one.

// What the console server and the helpers send, as far as the page reads it.
interface Source { id: string; kind: string; title?: string; chosenBy?: string }
interface HelperStatus { name: string; running: boolean; problem?: string }
interface Layer { rid: string; width: number; height: number; fps: number; bitrateKbps: number; active: boolean }
interface Stats { fps: number; bitrateKbps: number; droppedFrames: number; width?: number; height?: number; videoLayers?: Layer[] }
interface Bound { min: number; max: number }
interface Limits { thumbnailPage: number; share: Record<"fps" | "maxBitrateKbps", Bound> }
interface KeyEvent { kind: string; accelerator: string; at: number }
interface Sample { t: number; fps: number; kbps: number; dropped: number; layers: Record<string, number> }
interface Series { name: string; points: [number, number][] }
interface ViewerSample {
  width: number;
  height: number;
  color: number[] | null;
  marker: { x: number; y: number; pixels: number } | null;
}

type LiveKit = typeof import("livekit-client");
interface Window {
  LivekitClient: LiveKit;
  qvx: typeof ui;
}

const LK = window.LivekitClient;
// Every element the page looks up is in index.html.
const $ = <T extends HTMLElement = HTMLElement>(id: string): T => document.getElementById(id) as T;
const input = (id: string) => $<HTMLInputElement>(id);
const WINDOW_S = 120; // chart span

const ui = {
  sources: [] as Source[],
  chosen: null as string | null,
  history: [] as Sample[],
  lastStats: null as Stats | null,
  viewer: { joined: false, width: 0, height: 0, fps: 0, framesDecoded: 0, layer: "", audio: false, encrypted: false, encryptionErrors: 0 },
  keys: [] as KeyEvent[],
  // The console's bounds (its status's "limits"): thumbnails per request, share settings.
  limits: null as Limits | null,
  sampleViewer: (): ViewerSample | null => null,
};
window.qvx = ui; // for people poking around in the devtools, and for the browser test

const message = (e: unknown): string => (e instanceof Error ? e.message : String(e));

// ------------------------------------------------------------------------------------------
// Talking to the console server

// The answer's shape is the command's: each caller names it.
async function api(command: string, body: object = {}): Promise<any> {
  const r = await fetch("api/" + command, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify(body),
  });
  let j: { error?: { message?: string } } = {};
  try { j = await r.json(); } catch { /* no body */ }
  if (!r.ok) throw new Error((j.error && j.error.message) || `${r.status} ${r.statusText}`);
  return j;
}

type Props = Record<string, string | ((ev: Event) => void)>;

function el(tag: string, props: Props = {}, ...children: (Node | string | number)[]): HTMLElement {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (typeof v === "function") e.addEventListener(k.slice(2), v);
    else if (k === "class") e.className = v;
    else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  return e;
}

function showError(id: string, text: string) {
  const p = $(id);
  p.textContent = text || "";
  p.hidden = !text;
}
