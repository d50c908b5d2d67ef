// The page's statistics: the helper's "stats" over the last two minutes, drawn on canvases.

// ------------------------------------------------------------------------------------------
// Statistics and charts

function onStats(s: Stats) {
  // Stats flow only while a source runs (a stop can race a start and lose).
  if (!$("state").classList.contains("capturing")) setState("capturing");
  const t = performance.now() / 1000;
  const layers: Record<string, number> = {};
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

function drawChart(canvas: HTMLCanvasElement, series: Series[]) {
  const dpr = window.devicePixelRatio || 1;
  const w = canvas.clientWidth || canvas.width, h = canvas.clientHeight || canvas.height;
  canvas.width = w * dpr;
  canvas.height = h * dpr;
  const g = canvas.getContext("2d");
  if (!g) return;
  g.scale(dpr, dpr);
  g.clearRect(0, 0, w, h);
  const now = performance.now() / 1000;
  let max = 1;
  for (const s of series) for (const p of s.points) max = Math.max(max, p[1]);
  max *= 1.1;
  const x = (t: number) => 30 + ((t - (now - WINDOW_S)) / WINDOW_S) * (w - 34);
  const y = (v: number) => h - 14 - (v / max) * (h - 24);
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
  const chart = (id: string) => $<HTMLCanvasElement>(id);
  drawChart(chart("chart-fps"), [{ name: "fps", points: H.map((p) => [p.t, p.fps]) }]);
  const rids = [...new Set(H.flatMap((p) => Object.keys(p.layers)))].sort();
  drawChart(chart("chart-kbps"), [
    { name: "total", points: H.map((p) => [p.t, p.kbps]) },
    ...rids.map((r) => ({ name: `layer ${r}`, points: H.filter((p) => r in p.layers).map((p): [number, number] => [p.t, p.layers[r]]) })),
  ]);
  drawChart(chart("chart-dropped"), [{ name: "dropped", points: H.map((p) => [p.t, p.dropped]) }]);
}
