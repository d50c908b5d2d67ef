// The page's controls: helpers, sources, start and stop, shortcuts, and the event stream that
// feeds them; started last, once the other parts of the page are defined.

// ------------------------------------------------------------------------------------------
// Helpers and status

function renderHelpers(list: HelperStatus[]) {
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

async function restart(name: string) {
  try {
    const s = await api("restart", { helper: name });
    renderHelpers(s.helpers);
    if (name === "capture") setState("idle");
  } catch (e) {
    showError("share-error", message(e));
  }
}

function setState(state: string, reason?: string) {
  const s = $("state");
  s.className = "state " + state;
  s.textContent = reason ? `${state}: ${reason}` : state;
  $<HTMLButtonElement>("start").disabled = state === "capturing" || state === "starting";
  if (state !== "capturing" && state !== "starting") $("stats-now").textContent = "not capturing";
}

// ------------------------------------------------------------------------------------------
// Sources and thumbnails

async function refresh() {
  showError("share-error", "");
  $<HTMLButtonElement>("refresh").disabled = true;
  try {
    const { sources } = (await api("sources")) as { sources: Source[] };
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
      const { items } = (await api("thumbnails", { sourceIds: ids })) as { items: { sourceId: string; thumbnail?: string }[] };
      for (const item of items) {
        const tile = [...box.children].find((t) => (t as HTMLElement).dataset.id === item.sourceId);
        const thumb = tile?.querySelector(".thumb");
        if (!thumb) continue;
        thumb.replaceChildren(item.thumbnail && item.thumbnail.startsWith("data:image/")
          ? el("img", { src: item.thumbnail, alt: "" })
          : el("span", { class: "muted" }, "no picture"));
      }
    }
  } catch (e) {
    showError("share-error", message(e));
  } finally {
    $<HTMLButtonElement>("refresh").disabled = false;
  }
}

function choose(id: string | null) {
  ui.chosen = id;
  for (const t of $("sources").children) t.classList.toggle("chosen", (t as HTMLElement).dataset.id === id);
  const s = ui.sources.find((x) => x.id === id);
  $("chosen").textContent = s ? `${s.title} (${s.id})` : "none chosen";
  $("choose-again-box").hidden = !(s && s.chosenBy === "desktop");
}

// ------------------------------------------------------------------------------------------
// Start and stop

async function start(ev: Event) {
  ev.preventDefault();
  showError("share-error", "");
  if (!ui.chosen) {
    showError("share-error", "Choose a source first (Refresh, then click one).");
    return;
  }
  const [w, h] = $<HTMLSelectElement>("size").value.split("x").map(Number);
  // "Automatic" sends no member: the helper then decides by the share's size.
  const layers = $<HTMLSelectElement>("share-layers").value;
  const body = {
    sourceId: ui.chosen,
    audio: $<HTMLSelectElement>("audio").value,
    share: { width: w, height: h, fps: Number(input("fps").value), maxBitrateKbps: Number(input("kbps").value),
             ...(layers ? { layers: Number(layers) } : {}) },
    passphrase: input("passphrase").value,
    chooseAgain: !$("choose-again-box").hidden && input("choose-again").checked,
  };
  setState("starting");
  try {
    await api("start", body);
    setState("capturing");
  } catch (e) {
    setState("error", message(e));
    showError("share-error", message(e));
  }
}

async function changeKey() {
  showError("share-error", "");
  try {
    await api("encryption-key", { passphrase: input("passphrase").value, keyIndex: 0 });
  } catch (e) {
    showError("share-error", message(e));
  }
}

async function stop() {
  showError("share-error", "");
  try {
    await api("stop");
    setState("stopped");
  } catch (e) {
    showError("share-error", message(e));
  }
}

// ------------------------------------------------------------------------------------------
// Shortcuts

// The share inputs' bounds are the console's own, from its status.
function applyLimits(limits: Limits | undefined) {
  if (!limits) return;
  ui.limits = limits;
  for (const [id, key] of [["fps", "fps"], ["kbps", "maxBitrateKbps"]] as const) {
    input(id).min = String(limits.share[key].min);
    input(id).max = String(limits.share[key].max);
  }
}

function renderRegistered(list: string[]) {
  const ul = $("registered");
  ul.replaceChildren(...list.map((acc) => el("li", {}, acc,
    el("button", { type: "button", title: "unregister", onclick: () => unregister(acc) }, "×"))));
}

async function register(ev: Event) {
  ev.preventDefault();
  showError("keys-error", "");
  try {
    const r = await api("shortcuts/register", { accelerator: input("accelerator").value });
    renderRegistered(r.registered);
  } catch (e) {
    showError("keys-error", message(e));
  }
}

async function unregister(acc: string) {
  try {
    const r = await api("shortcuts/unregister", { accelerator: acc });
    renderRegistered(r.registered);
  } catch (e) {
    showError("keys-error", message(e));
  }
}

function onKey(k: KeyEvent) {
  ui.keys.push(k);
  const d = new Date(k.at);
  const time = d.toLocaleTimeString([], { hour12: false }) + "." + String(d.getMilliseconds()).padStart(3, "0");
  const li = el("li", { class: k.kind }, `${time}  ${k.kind.padEnd(4)}  ${k.accelerator}`);
  $("keylog").prepend(li);
  while ($("keylog").children.length > 50) $("keylog").lastElementChild?.remove();
}

// ------------------------------------------------------------------------------------------
// Events from the helpers

function connectEvents() {
  const es = new EventSource("events");
  // Each event's data has the shape its handler names.
  const on = (name: string, fn: (data: any) => void) =>
    es.addEventListener(name, (e) => fn(JSON.parse((e as MessageEvent<string>).data)));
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
  on("state", (s: { state: string; reason?: string }) => {
    if (s.state === "error") {
      setState("error", s.reason);
      showError("share-error", `The capture ended: ${s.reason}`);
    } else setState(s.state);
  });
  on("stats", onStats);
  // The desktop's own dialog asks which window or screen: the person has to look there.
  on("dialog", (d: { shown: boolean }) => {
    if ($("state").classList.contains("starting")) setState("starting", d.shown ? "choose in the desktop's dialog" : "");
  });
  on("key", onKey);
  on("helper-error", (e: { helper: string; code: string; message: string }) => showError(e.helper === "shortcuts" ? "keys-error" : "share-error", `${e.code}: ${e.message}`));
}

$("refresh").addEventListener("click", refresh);
$("share").addEventListener("submit", start);
$("stop").addEventListener("click", stop);
$("change-key").addEventListener("click", changeKey);
$("register").addEventListener("submit", register);
$("viewer-join").addEventListener("submit", (ev) => { ev.preventDefault(); void joinRoom(); });
connectEvents();
void joinRoom();
setInterval(viewerFigures, 1000);
setInterval(drawCharts, 1000);
drawCharts();
