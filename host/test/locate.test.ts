// Finding the programs without `command`: the platform package, Electron's unpacked archive, and
// a clear error where there is no program.
import { test } from "node:test";
import assert from "node:assert/strict";
import { CaptureClient, ShortcutsClient, locateHelper, outsideAsar } from "../src/index.js";
import { CAPTURE, cleanEnv } from "./rig.js";

const installed = (paths: Record<string, string>) => (name: string) => {
  assert.equal(name, "@quorvix/helpers-linux-x64");
  return paths;
};
const pkg = "/app/node_modules/@quorvix/helpers-linux-x64";

test("the programs are taken from the platform package, outside an Electron archive", () => {
  const cases: Array<[string, string]> = [
    [`${pkg}/bin/quorvix-capture`, `${pkg}/bin/quorvix-capture`],
    ["/opt/App/resources/app.asar/node_modules/@quorvix/helpers-linux-x64/bin/quorvix-capture",
      "/opt/App/resources/app.asar.unpacked/node_modules/@quorvix/helpers-linux-x64/bin/quorvix-capture"],
    // Already outside, or only a name that looks like it: left alone.
    ["/opt/App/resources/app.asar.unpacked/node_modules/x/bin/quorvix-capture",
      "/opt/App/resources/app.asar.unpacked/node_modules/x/bin/quorvix-capture"],
    ["/home/me/my-app.asar/bin/quorvix-capture", "/home/me/my-app.asar/bin/quorvix-capture"],
  ];
  for (const [where, want] of cases) {
    const load = installed({ capture: where, shortcuts: `${pkg}/bin/quorvix-shortcuts` });
    assert.equal(locateHelper("quorvix-capture", { platform: "linux", arch: "x64", load }), want);
    assert.equal(outsideAsar(where), want);
  }
  const load = installed({ capture: `${pkg}/bin/quorvix-capture`, shortcuts: `${pkg}/bin/quorvix-shortcuts` });
  assert.equal(locateHelper("quorvix-shortcuts", { platform: "linux", arch: "x64", load }), `${pkg}/bin/quorvix-shortcuts`);
});

test("without a program the error names the package that is missing", () => {
  const missing = () => { throw new Error("Cannot find module '@quorvix/helpers-linux-x64'\nRequire stack: …"); };
  const cases: Array<[string, string, (n: string) => unknown, RegExp]> = [
    ["darwin", "arm64", missing, /no @quorvix\/helpers-darwin-arm64 package: the helpers are built for linux-x64 only; pass `command`/],
    ["linux", "arm64", missing, /no @quorvix\/helpers-linux-arm64 package/],
    ["win32", "x64", missing, /no @quorvix\/helpers-win32-x64 package/],
    ["linux", "x64", missing, /the package @quorvix\/helpers-linux-x64 is not installed \(Cannot find module '@quorvix\/helpers-linux-x64'\); it is an optional dependency of @quorvix\/host: install it .*or pass `command`$/],
    ["linux", "x64", () => ({ shortcuts: "/x" }), /the package @quorvix\/helpers-linux-x64 names no capture program/],
  ];
  for (const [platform, arch, load, message] of cases) {
    assert.throws(() => locateHelper("quorvix-capture", { platform, arch, load }), message, `${platform}-${arch}`);
  }
});

test("spawn looks the program up only without `command`", async () => {
  // This checkout has no platform package installed beside the client: the lookup's own error.
  for (const spawn of [() => CaptureClient.spawn({ env: cleanEnv() }), () => ShortcutsClient.spawn({ env: cleanEnv() })]) {
    await assert.rejects(spawn(), /the package @quorvix\/helpers-linux-x64 is not installed/);
  }
  const c = await CaptureClient.spawn({ command: CAPTURE, args: ["--lab-synthetic"], env: cleanEnv() });
  assert.equal((await c.listSources())[0].id, "lab:canvas");
  await c.close();
});
