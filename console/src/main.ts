// The console: starts a LiveKit server (or uses a given one), a desktop when there is none, both
// helpers and the web page, prints the page's address and runs until interrupted.
import { randomBytes } from "node:crypto";
import { existsSync, readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";
import { VirtualDesktop } from "./desktop.js";
import { Helpers } from "./helpers.js";
import { LocalLiveKit, livekitUrlProblem, redact, type LiveKitTarget } from "./livekit.js";
import { ConsoleServer } from "./server.js";

const here = dirname(fileURLToPath(import.meta.url)); // console/dist/src
const consoleDir = resolve(here, "..", "..");
const repo = resolve(consoleDir, "..");

const USAGE = `usage: node console/dist/src/main.js [options]

  --port N              port on 127.0.0.1 (default: a free one)
  --room NAME           LiveKit room (default: a new random name each run)
  --desktop MODE        auto (default: virtual when DISPLAY is unset), virtual, or current
  --lab                 the capture helper serves its synthetic lab canvas instead of the screen
  --build DIR           where the helpers are built (default: build/ of this repo)
  --livekit-url URL     use this LiveKit server instead of starting a local one (wss://, or
                        ws:// on this machine); its API key and secret come from
                        LIVEKIT_API_KEY and LIVEKIT_API_SECRET (or --livekit-key and
                        --livekit-secret-file)
  --livekit-key KEY
  --livekit-secret-file PATH
  --ready-file PATH     write the console's URL there once it serves (for scripts)

Environment: LIVEKIT_URL, LIVEKIT_API_KEY, LIVEKIT_API_SECRET; QUORVIX_LIVEKIT_SERVER (the local
server's program, default .tools/bin/livekit-server).`;

async function main(): Promise<number> {
  let args;
  try {
    args = parseArgs({
      options: {
        port: { type: "string" },
        room: { type: "string" },
        desktop: { type: "string", default: "auto" },
        lab: { type: "boolean", default: false },
        build: { type: "string", default: join(repo, "build") },
        "livekit-url": { type: "string" },
        "livekit-key": { type: "string" },
        "livekit-secret-file": { type: "string" },
        "ready-file": { type: "string" },
        help: { type: "boolean", default: false },
      },
      strict: true,
    }).values;
  } catch (err) {
    console.error(`${(err as Error).message}\n\n${USAGE}`);
    return 2;
  }
  if (args.help) {
    console.log(USAGE);
    return 0;
  }
  const say = (s: string) => console.log(s);
  const url = args["livekit-url"] ?? process.env.LIVEKIT_URL;
  const urlProblem = url === undefined ? undefined : livekitUrlProblem(url);
  if (urlProblem) {
    console.error(`--livekit-url: ${urlProblem}`);
    return 2;
  }
  const bin = join(args.build!, "bin");
  const captureBin = join(bin, "quorvix-capture");
  const shortcutsBin = join(bin, "quorvix-shortcuts");
  for (const p of [captureBin, shortcutsBin]) {
    if (!existsSync(p)) {
      console.error(`${p} is missing: run scripts/build.sh`);
      return 1;
    }
  }
  const mode = args.desktop!;
  if (!["auto", "virtual", "current"].includes(mode)) {
    console.error(`--desktop must be auto, virtual or current\n\n${USAGE}`);
    return 2;
  }
  // Not a well-known name: a room nobody else guesses into.
  const room = args.room ?? `quorvix-${randomBytes(6).toString("hex")}`;
  if (!/^[A-Za-z0-9_-]{1,64}$/.test(room)) {
    console.error("--room takes letters, digits, - and _ (at most 64)");
    return 2;
  }
  const port = args.port === undefined ? 0 : Number(args.port);
  if (!Number.isInteger(port) || port < 0 || port > 65535) {
    console.error("--port must be a port number");
    return 2;
  }

  const envKey = process.env.LIVEKIT_API_KEY;
  const envSecret = process.env.LIVEKIT_API_SECRET;
  // Read once; no program the console starts (helpers, X server, LiveKit server) inherits them.
  for (const k of Object.keys(process.env)) if (k.startsWith("LIVEKIT_API_")) delete process.env[k];

  const cleanups: (() => Promise<void>)[] = [];
  const cleanup = async () => {
    while (cleanups.length) await cleanups.pop()!().catch(() => {});
  };
  const secrets: string[] = [];
  try {
    // The LiveKit server.
    let livekit: LiveKitTarget;
    if (url) {
      const apiKey = args["livekit-key"] ?? envKey ?? "";
      const secretFile = args["livekit-secret-file"];
      const apiSecret = secretFile ? readFileSync(secretFile, "utf8").trim() : envSecret ?? "";
      if (!apiKey || !apiSecret) {
        console.error("a LiveKit URL needs an API key and secret (LIVEKIT_API_KEY, LIVEKIT_API_SECRET)");
        return 2;
      }
      livekit = { url, apiKey, apiSecret };
      say(`LiveKit: ${url} (given), room "${room}"`);
    } else {
      const server = process.env.QUORVIX_LIVEKIT_SERVER ?? join(repo, ".tools", "bin", "livekit-server");
      const local = new LocalLiveKit(server);
      cleanups.push(() => local.stop());
      await local.start();
      livekit = local;
      say(`LiveKit: local server ${local.url}, room "${room}"`);
    }
    secrets.push(livekit.apiSecret);

    // The desktop the helpers see.
    let env: Record<string, string> = {};
    let desktop = "this machine's display";
    if (mode === "virtual" || (mode === "auto" && !process.env.DISPLAY && !process.env.WAYLAND_DISPLAY)) {
      const vd = new VirtualDesktop({ demoWindow: join(bin, "quorvix-demo-window") });
      cleanups.push(() => vd.stop());
      await vd.start();
      env = vd.env;
      desktop = `virtual X display ${vd.display}: ${vd.windows.map((w) => `"${w.title}"`).join(", ")}, a 440 Hz tone`;
      say(`X authority of the virtual display: ${vd.xauthority}`);
    } else {
      desktop = `display ${process.env.DISPLAY ?? process.env.WAYLAND_DISPLAY}`;
    }
    say(`Desktop: ${desktop}`);

    // Helpers and page.
    let server: ConsoleServer | undefined;
    const helpers = new Helpers(
      {
        captureBin,
        captureArgs: args.lab ? ["--lab-synthetic"] : [],
        shortcutsBin,
        shortcutsArgs: [],
        env,
        secrets: () => secrets,
      },
      (b) => server?.broadcast(b),
    );
    server = new ConsoleServer({
      helpers,
      livekit,
      room,
      publicDir: join(consoleDir, "public"),
      pageScript: join(consoleDir, "dist", "page", "app.js"),
      livekitClientJs: join(consoleDir, "node_modules", "livekit-client", "dist", "livekit-client.umd.js"),
      port,
      desktop,
      rememberSecret: (s) => {
        secrets.push(s);
        if (secrets.length > 50) secrets.splice(1, 1); // keep the API secret, drop the oldest token
      },
    });
    cleanups.push(() => helpers.stopAll());
    await helpers.startAll();
    for (const s of helpers.status()) {
      say(`Helper ${s.name}: ${s.running ? "ready" : `not running (${s.problem})`}`);
    }
    const page = await server.listen();
    cleanups.push(() => server!.close());
    say(`\nOpen the console: ${page}\n(only this user on this machine can; Ctrl-C stops everything)`);
    if (args["ready-file"]) {
      const { writeFileSync } = await import("node:fs");
      writeFileSync(args["ready-file"], page + "\n", { mode: 0o600 });
    }
    await new Promise<void>((resolve) => {
      process.once("SIGINT", () => resolve());
      process.once("SIGTERM", () => resolve());
    });
    say("Stopping ...");
  } catch (err) {
    console.error(`console: ${redact(String((err as Error).message ?? err), ...secrets)}`);
    await cleanup();
    return 1;
  }
  await cleanup();
  return 0;
}

main().then(
  (code) => process.exit(code),
  (err) => {
    console.error(err);
    process.exit(1);
  },
);
