// A host app as a new team writes it: nothing but @quorvix/host, the programs found in the
// platform package npm installed with it. One JSON line per step on standard output.
//
//   LIVEKIT_URL, LIVEKIT_TOKEN  where the lab share goes (the app's backend would hand these out);
//                               the share runs until a line (Enter) or the end of standard input
//   SHORTCUT                    the accelerator to register (default Ctrl+Shift+F9)
//   WAIT_FOR_KEY=1              wait for one press and release of it before ending
import { mkdirSync, writeFileSync } from "node:fs";
import { createInterface } from "node:readline";
import { CaptureClient, ShortcutsClient } from "@quorvix/host";

const say = (step, data = {}) => console.log(JSON.stringify({ step, ...data }));
const bounded = (ms, what, p) => Promise.race([p, new Promise((_, no) =>
  setTimeout(() => no(new Error(`${what}: nothing within ${ms} ms`)), ms).unref())]);

// What can be shared, and a preview of each, as the share picker shows them.
const capture = await CaptureClient.spawn({});
const sources = await capture.listSources();
say("sources", { sources: sources.map((s) => ({ id: s.id, kind: s.kind, title: s.title })) });
const thumbs = await capture.thumbnails(sources.map((s) => s.id));
mkdirSync("thumbnails", { recursive: true });
const cards = [];
for (const t of thumbs) {
  if (!t.thumbnail) continue;
  const file = `thumbnails/${t.sourceId.replace(/[^a-z0-9]/gi, "_")}.jpg`;
  writeFileSync(file, Buffer.from(t.thumbnail.split(",", 2)[1], "base64"));
  cards.push(`<figure><img src="${file}"><figcaption>${t.sourceId}</figcaption></figure>`);
}
writeFileSync("picker.html", `<!doctype html><title>Share your screen</title>${cards.join("\n")}\n`);
say("thumbnails", { files: cards.length, page: "picker.html" });
await capture.close();

// A lab share (the helper's moving test pattern) into the room, until it sends, then stopped.
if (process.env.LIVEKIT_URL) {
  const lab = await CaptureClient.spawn({ args: ["--lab-synthetic"] });
  const sending = new Promise((resolve) => lab.on("stats", (s) => { if (s.bitrateKbps > 0) resolve(s); }));
  await lab.start({
    sourceId: "lab:canvas", audio: "system-mix",
    publish: { url: process.env.LIVEKIT_URL, token: process.env.LIVEKIT_TOKEN ?? "",
      share: { width: 1280, height: 720, fps: 15, maxBitrateKbps: 1500 } },
  });
  say("capturing");
  const s = await bounded(30000, "sending", sending);
  say("sending", { width: s.width, height: s.height, bitrateKbps: s.bitrateKbps });
  // "Stop sharing": a line on standard input, or its end.
  const input = createInterface({ input: process.stdin });
  await new Promise((resolve) => { input.once("line", resolve); input.once("close", resolve); });
  input.close();
  process.stdin.destroy();
  await lab.stop();
  say("stopped");
  await lab.close();
}

// A global shortcut, as push-to-talk uses one.
const keys = await ShortcutsClient.spawn({});
const accelerator = process.env.SHORTCUT ?? "Ctrl+Shift+F9";
const pressed = [];
const both = new Promise((resolve) => {
  keys.on("down", (k) => pressed.push(`down ${k.accelerator}`));
  keys.on("up", (k) => { pressed.push(`up ${k.accelerator}`); resolve(); });
});
await keys.register(accelerator);
say("registered", { accelerator, permission: keys.ready?.permission });
if (process.env.WAIT_FOR_KEY === "1") {
  await bounded(30000, "key press", both);
  say("pressed", { events: pressed });
}
await keys.close();
say("done");
