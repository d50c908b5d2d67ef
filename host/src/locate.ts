// Where the helper programs are when no `command` is given: in the platform package that npm
// installed beside this one (an optional dependency, picked by its `os` and `cpu`).
import { createRequire } from "node:module";
import { sep } from "node:path";

export type HelperProgram = "quorvix-capture" | "quorvix-shortcuts";

/** The platform packages this release ships, by `${process.platform}-${process.arch}`. */
export const PLATFORM_PACKAGES: Readonly<Record<string, string>> = {
  "linux-x64": "@quorvix/helpers-linux-x64",
};

/** What a platform package's entry exports. */
export interface PlatformPackage {
  capture: string;
  shortcuts: string;
}

export interface LocateOptions {
  platform?: string;
  arch?: string;
  /** Loads a package by name (default: Node's require, relative to this package). */
  load?: (name: string) => unknown;
}

/**
 * Electron packs an app's files into `app.asar`, from which no program can be started; with
 * `asarUnpack` the programs are copied into `app.asar.unpacked` beside it, under the same inner
 * path, while module paths still name the archive.
 */
export function outsideAsar(path: string): string {
  const parts = path.split(sep);
  const i = parts.indexOf("app.asar");
  if (i < 0) return path;
  parts[i] = "app.asar.unpacked";
  return parts.join(sep);
}

/** The absolute path of a helper program in the installed platform package. */
export function locateHelper(program: HelperProgram, opts: LocateOptions = {}): string {
  const platform = opts.platform ?? process.platform;
  const arch = opts.arch ?? process.arch;
  const name = PLATFORM_PACKAGES[`${platform}-${arch}`];
  if (!name) {
    const shipped = Object.keys(PLATFORM_PACKAGES).join(", ");
    throw new Error(
      `${program}: no @quorvix/helpers-${platform}-${arch} package: the helpers are built for ${shipped} only; ` +
        "pass `command` with the path of a helper built for this platform");
  }
  const load = opts.load ?? createRequire(import.meta.url);
  let found: unknown;
  try {
    found = load(name);
  } catch (err) {
    const why = err instanceof Error ? err.message.split("\n")[0] : String(err);
    throw new Error(
      `${program}: the package ${name} is not installed (${why}); it is an optional dependency of ` +
        `@quorvix/host: install it (npm install ${name}, not with --omit=optional) or pass \`command\``);
  }
  const key = program === "quorvix-capture" ? "capture" : "shortcuts";
  const path = (found as Partial<PlatformPackage> | null)?.[key];
  if (typeof path !== "string") throw new Error(`${program}: the package ${name} names no ${key} program`);
  return outsideAsar(path);
}
