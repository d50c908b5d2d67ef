// The console page: drives the helpers through the console server and watches the room as a
// participant does. Helper data is shown with textContent only.
"use strict";

const LK = window.LivekitClient;
const $ = (id) => document.getElementById(id);
const WINDOW_S = 120; // chart span

const ui = {
  sources: [],
  chosen: null,
  history: [], // {t, fps, kbps, dropped, layers: {rid: kbps}}
  lastStats: null,
  viewer: { joined: false, width: 0, height: 0, fps: 0, framesDecoded: 0, layer: "", audio: false, encrypted: false, encryptionErrors: 0 },
  keys: [],
  // The console's bounds (its status's "limits"): thumbnails per request, share settings.
  limits: null,
};
window.qvx = ui; // for people poking around in the devtools, and for the browser test

// ------------------------------------------------------------------------------------------
// Talking to the console server

async function api(command, body = {}) {
  const r = await fetch("api/" + command, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify(body),
  });
  let j = {};
  try { j = await r.json(); } catch { /* no body */ }
  if (!r.ok) throw new Error((j.error && j.error.message) || `${r.status} ${r.statusText}`);
  return j;
}

function el(tag, props = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === "class") e.className = v;
    else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  return e;
}

function showError(id, text) {
  const p = $(id);
  p.textContent = text || "";
  p.hidden = !text;
}

// ------------------------------------------------------------------------------------------
// Helpers and status

function renderHelpers(list) {
  const box = $("helpers");
  box.replaceChildren();
  for (const h of list) {
    const pill = el("span", { class: "pill " + (h.running ? "up" : "down"), "data-helper": h.name },
      `${h.name}: ${h.running ? "running" : h.problem || "not running"}`);
    if (!h.running) {
      pill.append(el("button", { type: "button", onclick: () => restart(h.name) }, "Restart"));
    }
    box.append(pill);
    if (h.name === "capture" && !h.running) setState("error", "the capture helper is not running");
  }
}

async function restart(name) {
  try {
    const s = await api("restart", { helper: name });
    renderHelpers(s.helpers);
    if (name === "capture") setState("idle");
  } catch (e) {
    showError("share-error", e.message);
  }
}

function setState(state, reason) {
  const s = $("state");
  s.className = "state " + state;
  s.textContent = reason ? `${state}: ${reason}` : state;
  $("start").disabled = state === "capturing" || state === "starting";
  if (state !== "capturing" && state !== "starting") $("stats-now").textContent = "not capturing";
}

// ------------------------------------------------------------------------------------------
// Sources and thumbnails

async function refresh() {
  showError("share-error", "");
  $("refresh").disabled = true;
  try {
    const { sources } = await api("sources");
    ui.sources = sources;
    const box = $("sources");
    box.replaceChildren();
    if (!sources.length) box.append(el("p", { class: "muted" }, "Nothing to share."));
    for (const s of sources) {
      // A window the desktop's own dialog picks at the start (GNOME): no card of its own, a button.
      const byDesktop = s.chosenBy === "desktop";
      const tile = el("div", { class: byDesktop ? "source by-desktop" : "source", "data-id": s.id, title: s.id,
                               onclick: () => choose(s.id) },
        el("div", { class: "thumb" }, el("span", { class: "muted" }, byDesktop ? "the desktop asks which window" : "…")),
        el("div", { class: "title" }, byDesktop ? "Choose a window…" : s.title || "(untitled)"),
        el("div", { class: "id" }, `${s.kind} · ${s.id}`));
      box.append(tile);
    }
    if (ui.chosen && !sources.some((s) => s.id === ui.chosen)) choose(null);
    else if (ui.chosen) choose(ui.chosen);
    // A page at a time, as the helper renders them; each page shows as soon as it arrives.
    // Before the first status, one at a time: never more than the console takes.
    const page = ui.limits?.thumbnailPage ?? 1;
    const pictured = sources.filter((s) => s.chosenBy !== "desktop");
    for (let i = 0; i < pictured.length; i += page) {
      const ids = pictured.slice(i, i + page).map((s) => s.id);
      const { items } = await api("thumbnails", { sourceIds: ids });
      for (const item of items) {
        const tile = [...box.children].find((t) => t.dataset.id === item.sourceId);
        if (!tile) continue;
        const thumb = tile.querySelector(".thumb");
        thumb.replaceChildren(item.thumbnail && item.thumbnail.startsWith("data:image/")
          ? el("img", { src: item.thumbnail, alt: "" })
          : el("span", { class: "muted" }, "no picture"));
      }
    }
  } catch (e) {
    showError("share-error", e.message);
  } finally {
    $("refresh").disabled = false;
  }
}

function choose(id) {
  ui.chosen = id;
  for (const t of $("sources").children) t.classList.toggle("chosen", t.dataset.id === id);
  const s = ui.sources.find((x) => x.id === id);
  $("chosen").textContent = s ? `${s.title} (${s.id})` : "none chosen";
  $("choose-again-box").hidden = !(s && s.chosenBy === "desktop");
}

// ------------------------------------------------------------------------------------------
// Start and stop

async function start(ev) {
  ev.preventDefault();
  showError("share-error", "");
  if (!ui.chosen) {
    showError("share-error", "Choose a source first (Refresh, then click one).");
    return;
  }
  const [w, h] = $("size").value.split("x").map(Number);
  const body = {
    sourceId: ui.chosen,
    audio: $("audio").value,
    share: { width: w, height: h, fps: Number($("fps").value), maxBitrateKbps: Number($("kbps").value) },
    passphrase: $("passphrase").value,
    chooseAgain: !$("choose-again-box").hidden && $("choose-again").checked,
  };
  setState("starting");
  try {
    await api("start", body);
    setState("capturing");
  } catch (e) {
    setState("error", e.message);
    showError("share-error", e.message);
  }
}

async function changeKey() {
  showError("share-error", "");
  try {
    await api("encryption-key", { passphrase: $("passphrase").value, keyIndex: 0 });
  } catch (e) {
    showError("share-error", e.message);
  }
}

async function stop() {
  showError("share-error", "");
  try {
    await api("stop");
    setState("stopped");
  } catch (e) {
    showError("share-error", e.message);
  }
}

// ------------------------------------------------------------------------------------------
// Statistics and charts

function onStats(s) {
  // Stats flow only while a source runs (a stop can race a start and lose).
  if (!$("state").classList.contains("capturing")) setState("capturing");
  const t = performance.now() / 1000;
  const layers = {};
  for (const l of s.videoLayers || []) layers[l.rid] = l.bitrateKbps;
  ui.lastStats = s;
  ui.history.push({ t, fps: s.fps, kbps: s.bitrateKbps, dropped: s.droppedFrames, layers });
  while (ui.history.length && ui.history[0].t < t - WINDOW_S) ui.history.shift();
  // The helper's total counts every byte sent (video and audio); its layers are video only.
  $("stats-now").textContent = `${s.fps.toFixed(1)} fps · ${s.bitrateKbps.toFixed(0)} kbit/s (video + audio) · dropped ${s.droppedFrames}`
    + (s.width ? ` · published ${s.width}×${s.height}` : "");
  $("layers").textContent = (s.videoLayers || []).map((l) =>
    `video layer ${l.rid}: ${l.width}×${l.height} ${Number(l.fps).toFixed(0)} fps ${l.bitrateKbps.toFixed(0)} kbit/s${l.active ? "" : " (paused)"}`,
  ).join("   ");
  drawCharts();
}

const COLORS = ["#2563eb", "#16a34a", "#d97706", "#9333ea", "#dc2626"];

function drawChart(canvas, series) {
  const dpr = window.devicePixelRatio || 1;
  const w = canvas.clientWidth || canvas.width, h = canvas.clientHeight || canvas.height;
  canvas.width = w * dpr;
  canvas.height = h * dpr;
  const g = canvas.getContext("2d");
  g.scale(dpr, dpr);
  g.clearRect(0, 0, w, h);
  const now = performance.now() / 1000;
  let max = 1;
  for (const s of series) for (const p of s.points) max = Math.max(max, p[1]);
  max *= 1.1;
  const x = (t) => 30 + ((t - (now - WINDOW_S)) / WINDOW_S) * (w - 34);
  const y = (v) => h - 14 - (v / max) * (h - 24);
  g.strokeStyle = "#e5e7eb";
  g.fillStyle = "#6b7280";
  g.font = "10px system-ui";
  for (const f of [0, 0.5, 1]) {
    const v = (max / 1.1) * f;
    g.beginPath(); g.moveTo(30, y(v)); g.lineTo(w - 4, y(v)); g.stroke();
    g.fillText(v >= 100 ? v.toFixed(0) : v.toFixed(1), 2, y(v) + 3);
  }
  g.fillText("−2 min", 30, h - 2);
  g.fillText("now", w - 22, h - 2);
  series.forEach((s, i) => {
    g.strokeStyle = COLORS[i % COLORS.length];
    g.lineWidth = 1.5;
    g.beginPath();
    s.points.forEach((p, j) => (j ? g.lineTo(x(p[0]), y(p[1])) : g.moveTo(x(p[0]), y(p[1]))));
    g.stroke();
    if (series.length > 1) { g.fillStyle = g.strokeStyle; g.fillText(s.name, 36 + i * 60, 10); }
  });
}

function drawCharts() {
  const H = ui.history;
  drawChart($("chart-fps"), [{ name: "fps", points: H.map((p) => [p.t, p.fps]) }]);
  const rids = [...new Set(H.flatMap((p) => Object.keys(p.layers)))].sort();
  drawChart($("chart-kbps"), [
    { name: "total", points: H.map((p) => [p.t, p.kbps]) },
    ...rids.map((r) => ({ name: `layer ${r}`, points: H.filter((p) => r in p.layers).map((p) => [p.t, p.layers[r]]) })),
  ]);
  drawChart($("chart-dropped"), [{ name: "dropped", points: H.map((p) => [p.t, p.dropped]) }]);
}

// ------------------------------------------------------------------------------------------
// Shortcuts

// The share inputs' bounds are the console's own, from its status.
function applyLimits(limits) {
  if (!limits) return;
  ui.limits = limits;
  for (const [id, key] of [["fps", "fps"], ["kbps", "maxBitrateKbps"]]) {
    $(id).min = String(limits.share[key].min);
    $(id).max = String(limits.share[key].max);
  }
}

function renderRegistered(list) {
  const ul = $("registered");
  ul.replaceChildren(...list.map((acc) => el("li", {}, acc,
    el("button", { type: "button", title: "unregister", onclick: () => unregister(acc) }, "×"))));
}

async function register(ev) {
  ev.preventDefault();
  showError("keys-error", "");
  try {
    const r = await api("shortcuts/register", { accelerator: $("accelerator").value });
    renderRegistered(r.registered);
  } catch (e) {
    showError("keys-error", e.message);
  }
}

async function unregister(acc) {
  try {
    const r = await api("shortcuts/unregister", { accelerator: acc });
    renderRegistered(r.registered);
  } catch (e) {
    showError("keys-error", e.message);
  }
}

function onKey(k) {
  ui.keys.push(k);
  const d = new Date(k.at);
  const time = d.toLocaleTimeString([], { hour12: false }) + "." + String(d.getMilliseconds()).padStart(3, "0");
  const li = el("li", { class: k.kind }, `${time}  ${k.kind.padEnd(4)}  ${k.accelerator}`);
  $("keylog").prepend(li);
  while ($("keylog").children.length > 50) $("keylog").lastChild.remove();
}

// ------------------------------------------------------------------------------------------
// The viewer: a participant of the room, through LiveKit's own web client

let room = null;
let videoTrack = null;

async function joinRoom() {
  const passphrase = $("viewer-passphrase").value;
  try {
    if (room) {
      const old = room;
      room = null;
      await old.disconnect();
      if (videoTrack) videoTrack.detach();
      videoTrack = null;
      $("no-video").hidden = false;
    }
    Object.assign(ui.viewer, { encrypted: !!passphrase, encryptionErrors: 0 });
    const { url, token, room: name, identity } = await api("viewer");
    // With a passphrase, frames are decrypted in LiveKit's worker, keyed as the helper keys them.
    let keyProvider = null;
    const options = { adaptiveStream: false, dynacast: false };
    if (passphrase) {
      keyProvider = new LK.ExternalE2EEKeyProvider();
      options.encryption = { keyProvider, worker: new Worker("livekit-client.e2ee.worker.js") };
    }
    room = new LK.Room(options);
    if (keyProvider) {
      await keyProvider.setKey(passphrase);
      await room.setE2EEEnabled(true);
    }
    room.on(LK.RoomEvent.EncryptionError, () => { ui.viewer.encryptionErrors++; });
    room.on(LK.RoomEvent.TrackSubscribed, (track) => {
      if (track.kind === "video") {
        videoTrack = track;
        track.attach($("video"));
        $("no-video").hidden = true;
      } else if (track.kind === "audio") {
        const a = track.attach();
        a.id = "room-audio";
        document.body.append(a);
        ui.viewer.audio = true;
      }
    });
    room.on(LK.RoomEvent.TrackUnsubscribed, (track) => {
      track.detach().forEach((e) => { if (e.id === "room-audio") e.remove(); });
      if (track === videoTrack) {
        videoTrack = null;
        $("no-video").hidden = false;
      } else if (track.kind === "audio") ui.viewer.audio = false;
    });
    room.on(LK.RoomEvent.Disconnected, () => {
      ui.viewer.joined = false;
      $("viewer-state").textContent = "left the room";
    });
    await room.connect(url, token, { autoSubscribe: true });
    ui.viewer.joined = true;
    $("viewer-state").textContent = `in room "${name}" as ${identity}` + (passphrase ? " (end-to-end encrypted)" : "");
    if (!room.canPlaybackAudio) {
      const b = el("button", { type: "button", onclick: () => room.startAudio().then(() => b.remove()) }, "Play audio");
      $("viewer-state").append(" ", b);
    }
  } catch (e) {
    $("viewer-state").textContent = "could not join: " + e.message;
  }
}

async function viewerFigures() {
  const v = ui.viewer;
  if (!videoTrack) {
    Object.assign(v, { width: 0, height: 0, fps: 0 });
    $("viewer-figures").textContent = v.joined ? "waiting for a screen share" : "—";
    return;
  }
  try {
    const report = await videoTrack.getRTCStatsReport();
    report && report.forEach((s) => {
      if (s.type === "inbound-rtp" && s.kind === "video") {
        v.width = s.frameWidth || 0;
        v.height = s.frameHeight || 0;
        v.fps = s.framesPerSecond || 0;
        v.framesDecoded = s.framesDecoded || 0;
      }
    });
  } catch { /* the track went away */ }
  // Which simulcast layer arrives: the published layer of the received width.
  const layers = (ui.lastStats && ui.lastStats.videoLayers) || [];
  const match = layers.find((l) => l.width === v.width);
  v.layer = match ? match.rid : layers.length ? "?" : "single";
  $("viewer-figures").textContent = `received ${v.width}×${v.height} · ${v.fps.toFixed(1)} fps`
    + ` · layer ${v.layer} · ${v.framesDecoded} frames decoded · audio ${v.audio ? "playing" : "none"}`;
}

/** The received picture in numbers: mean colour without the white marker, and where the marker is. */
ui.sampleViewer = function () {
  const video = $("video");
  if (!video.videoWidth) return null;
  const c = document.createElement("canvas");
  c.width = video.videoWidth;
  c.height = video.videoHeight;
  const g = c.getContext("2d", { willReadFrequently: true });
  g.drawImage(video, 0, 0);
  const d = g.getImageData(0, 0, c.width, c.height).data;
  let n = 0, r = 0, gr = 0, b = 0, mx = 0, my = 0, mn = 0;
  for (let i = 0, p = 0; i < d.length; i += 4, p++) {
    if (d[i] > 215 && d[i + 1] > 215 && d[i + 2] > 215) {
      mx += p % c.width; my += Math.floor(p / c.width); mn++;
    } else {
      r += d[i]; gr += d[i + 1]; b += d[i + 2]; n++;
    }
  }
  return {
    width: c.width, height: c.height,
    color: n ? [r / n, gr / n, b / n].map(Math.round) : null,
    marker: mn ? { x: mx / mn, y: my / mn, pixels: mn } : null,
  };
};

// ------------------------------------------------------------------------------------------
// Events from the helpers

function connectEvents() {
  const es = new EventSource("events");
  const on = (name, fn) => es.addEventListener(name, (e) => fn(JSON.parse(e.data)));
  // The stream's own "error": the console is unreachable; the browser keeps trying.
  es.addEventListener("error", () => {
    $("connection").hidden = false;
  });
  on("hello", (s) => {
    $("connection").hidden = true;
    renderHelpers(s.helpers);
    renderRegistered(s.registered);
    applyLimits(s.limits);
    $("where").textContent = `room "${s.room}" on ${s.livekitUrl} · ${s.desktop}`;
    if (s.capturing) setState("capturing");
  });
  on("helpers", renderHelpers);
  on("state", (s) => {
    if (s.state === "error") {
      setState("error", s.reason);
      showError("share-error", `The capture ended: ${s.reason}`);
    } else setState(s.state);
  });
  on("stats", onStats);
  // The desktop's own dialog asks which window or screen: the person has to look there.
  on("dialog", (d) => {
    if ($("state").classList.contains("starting")) setState("starting", d.shown ? "choose in the desktop's dialog" : "");
  });
  on("key", onKey);
  on("helper-error", (e) => showError(e.helper === "shortcuts" ? "keys-error" : "share-error", `${e.code}: ${e.message}`));
}

$("refresh").addEventListener("click", refresh);
$("share").addEventListener("submit", start);
$("stop").addEventListener("click", stop);
$("change-key").addEventListener("click", changeKey);
$("register").addEventListener("submit", register);
$("viewer-join").addEventListener("submit", (ev) => { ev.preventDefault(); joinRoom(); });
connectEvents();
joinRoom();
setInterval(viewerFigures, 1000);
setInterval(drawCharts, 1000);
drawCharts();
