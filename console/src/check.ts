// The self-check (scripts/run.sh --check): the console on a virtual desktop shares the animated
// window into a local room; a browser viewer must receive it. Saves a screenshot of the console
// with the received video, prints the figures, exits 0 only if pixels and figures are right.
import { mkdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import {
  figures,
  hexColor,
  launchBrowser,
  pickSource,
  startConsole,
  startSharing,
  stateText,
  until,
  watchShare,
} from "./harness.js";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..", "..");
const WINDOW = "Quorvix demo (animated)";
const COLOR = "2a9d8f"; // the virtual desktop's animated window

async function main(): Promise<number> {
  const out = process.argv[2] ?? join(repo, "build", "console", "check.png");
  mkdirSync(dirname(out), { recursive: true });
  const say = (s: string) => console.log(s);
  say("Starting the console on a virtual desktop with a local LiveKit server ...");
  const con = await startConsole();
  const browser = await launchBrowser().catch(async (e) => {
    await con.stop();
    throw e;
  });
  const problems: string[] = [];
  try {
    const page = await browser.newPage();
    const id = await pickSource(page, con.url, WINDOW);
    say(`  picked "${WINDOW}" (${id}); its thumbnail is shown`);
    await startSharing(page, { size: "1280x720", fps: 15, kbps: 1500, audio: "system-mix" });
    say("  the helper reports: capturing");
    const [a, b] = await watchShare(page, hexColor(COLOR));
    say(`  the viewer shows ${a.width}×${a.height}, colour rgb(${a.color!.join(", ")}) (window: #${COLOR}),`
      + ` marker moved from x=${a.marker!.x.toFixed(0)} to x=${b.marker!.x.toFixed(0)}`);
    const f = await until("viewer and helper figures", 30000, async () => {
      const f = await figures(page);
      return f.viewer.fps > 0 && f.stats && f.stats.fps > 0 && f.stats.bitrateKbps > 0 && f.statsSamples >= 10 ? f : null;
    });
    const s = f.stats!;
    say(`  viewer: received ${f.viewer.width}×${f.viewer.height} at ${f.viewer.fps.toFixed(1)} fps, layer ${f.viewer.layer},`
      + ` ${f.viewer.framesDecoded} frames decoded, audio ${f.viewer.audio ? "received" : "none"}`);
    say(`  helper: ${s.fps.toFixed(1)} fps, ${s.bitrateKbps.toFixed(0)} kbit/s, dropped ${s.droppedFrames},`
      + ` published ${s.width}×${s.height}`
      + (s.videoLayers ?? []).map((l) => `; layer ${l.rid} ${l.width}×${l.height} ${l.bitrateKbps.toFixed(0)} kbit/s`).join(""));
    const layers = s.videoLayers ?? [];
    if (!layers.some((l) => l.width === f.viewer.width && l.height === f.viewer.height)) {
      problems.push(`the viewer receives ${f.viewer.width}×${f.viewer.height}, which is none of the layers sent`
        + ` (${layers.map((l) => `${l.width}×${l.height}`).join(", ")})`);
    }
    if (!f.viewer.audio) problems.push("the viewer receives no audio track");
    await page.screenshot({ path: out as `${string}.png` });
    say(`  saved a screenshot of the console: ${out}`);
    await page.click("#stop");
    await until("the helper's \"stopped\"", 30000, async () => (await stateText(page)) === "stopped");
    say("  the helper reports: stopped");
  } catch (err) {
    problems.push((err as Error).message);
  } finally {
    await browser.close();
    const code = await con.stop();
    if (code !== 0) problems.push(`the console exited with ${code}:\n${con.output.slice(-20).join("\n")}`);
  }
  for (const p of problems) console.error(`check failed: ${p}`);
  say(problems.length ? "Check: FAILED" : "Check: passed");
  return problems.length ? 1 : 0;
}

main().then(
  (code) => process.exit(code),
  (err) => {
    console.error(`check failed: ${(err as Error).message}`);
    process.exit(1);
  },
);
