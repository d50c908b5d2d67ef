// The picker's "Choose a window…" entry (Wayland desktops whose own dialog picks the window, such
// as GNOME), in a real browser. No desktop here lists such an entry on demand: the capture
// helper runs on its sim platform, with a scripted dialog that keeps the start waiting.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "puppeteer-core";
import * as kit from "../src/harness.js";

const BY_DESKTOP = 4294967294;
const SCENE = {
  displays: [{ id: 1, width: 640, height: 360, scale: 1 }],
  applications: [{ pid: 4242, name: "Editor" }],
  windows: [
    { id: 7, frame: [0, 0, 400, 300], title: "Notes", pid: 4242, snapshot: { width: 400, height: 300 } },
    { id: BY_DESKTOP, frame: [0, 0, 640, 360], title: "A window chosen in the desktop's dialog", chosenInDesktopDialog: true },
  ],
  // Longer than the helper's 10 s start bound: the person in the dialog is waited for.
  stream: { dialogMs: 12000, video: { fps: 15 } },
};

describe("the picker's \"Choose a window…\" entry (sim platform)", () => {
  let dir: string;
  let con: kit.RunningConsole;
  let browser: Browser;
  let page: Page;
  const pageErrors: string[] = [];

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), "quorvix-console-picker-"));
    const scene = join(dir, "scene.json");
    writeFileSync(scene, JSON.stringify(SCENE));
    con = await kit.startConsole([], { QUORVIX_PLATFORM: `sim:${scene}` });
    browser = await kit.launchBrowser();
    page = await browser.newPage();
    page.on("pageerror", (e) => pageErrors.push((e as Error).message));
  });

  after(async () => {
    await browser?.close();
    const code = await con?.stop();
    rmSync(dir, { recursive: true, force: true });
    assert.equal(code, 0, `the console's exit status; its output:\n${con?.output.join("\n")}`);
  });

  test("a button without a picture, \"choose again\" beside it, and the page says to look at the desktop's dialog", async () => {
    await kit.pickSource(page, con.url, "Notes"); // the listed window gets its thumbnail
    const tile = `.source[data-id="window:${BY_DESKTOP}"]`;
    assert.equal(await page.$eval(tile, (e) => e.querySelector(".title")?.textContent), "Choose a window…");
    assert.equal(await page.$eval(tile, (e) => e.querySelector("img")), null, "no thumbnail is asked for it");
    assert.equal(await page.$eval("#choose-again-box", (e) => (e as HTMLElement).hidden), true, "only for the dialog entry");
    // Hidden is what the user sees too, not only the attribute.
    assert.equal(await page.$eval("#choose-again-box", (e) => getComputedStyle(e).display), "none");
    await page.click(tile);
    assert.equal(await page.$eval("#choose-again-box", (e) => (e as HTMLElement).hidden), false);
    await page.click("#choose-again");
    await page.click("#start");
    await kit.until("the page asking to choose in the desktop's dialog", 20000, async () =>
      (await kit.stateText(page)) === "starting: choose in the desktop's dialog");
    await kit.until("\"capturing\" after the dialog", 40000, async () => {
      const st = await kit.stateText(page);
      if (st.startsWith("error")) throw new Error(st);
      return st === "capturing";
    });
    await page.click("#stop");
    await kit.until("\"stopped\"", 30000, async () => (await kit.stateText(page)) === "stopped");
    assert.deepEqual(pageErrors, []);
  });
});
