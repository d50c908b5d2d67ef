// The console's commands (POST api/...): each checks its body and drives a helper. A command
// answers with the body of a 200, or throws (a Refusal, or the helper's own error).
import { randomBytes } from "node:crypto";
import type { CaptureClient, StartOptions } from "@quorvix/host";
import type { HelperName, Helpers } from "./helpers.js";
import { SHARE_SOURCES, makeToken, type LiveKitTarget } from "./livekit.js";
import { Refusal, bad, parseAccelerator, parseKeyChange, parseStart, parseThumbnailIds, type Json } from "./validation.js";

export interface CommandContext {
  helpers: Helpers;
  livekit: LiveKitTarget;
  room: string;
  /** Tokens handed to the helper; hidden from every text. */
  rememberSecret: (s: string) => void;
  /** The console's status, as the page's "hello" has it. */
  status: () => Json;
}

type Command = (c: CommandContext, body: Json) => Promise<unknown>;

function captureClient(c: CommandContext): CaptureClient {
  const cap = c.helpers.capture;
  if (!cap || cap.exitStatus) throw new Refusal(503, "the capture helper is not running; restart it");
  return cap;
}

async function shortcut(c: CommandContext, body: Json, on: boolean): Promise<unknown> {
  const acc = parseAccelerator(body);
  const sc = c.helpers.shortcuts;
  if (!sc || sc.exitStatus) throw new Refusal(503, "the shortcut helper is not running; restart it");
  if (on) await sc.register(acc);
  else await sc.unregister(acc);
  c.helpers.noteRegistered(acc, on);
  return { accelerator: acc, registered: c.helpers.registered() };
}

export const COMMANDS: Record<string, Command> = {
  "api/sources": async (c) => ({ sources: await captureClient(c).listSources() }),

  "api/thumbnails": async (c, body) => ({ items: await captureClient(c).getThumbnails(parseThumbnailIds(body)) }),

  "api/start": async (c, body) => {
    const s = parseStart(body);
    const cap = captureClient(c);
    const opts: StartOptions = { sourceId: s.sourceId, audio: s.audio };
    if (s.chooseAgain) opts.chooseAgain = true;
    if (s.publish) {
      // A new identity for each share: a token that leaks names no identity in use later.
      const token = await makeToken(c.livekit, {
        identity: `quorvix-capture-${randomBytes(6).toString("hex")}`,
        room: c.room,
        publishSources: SHARE_SOURCES,
        subscribe: false,
      });
      c.rememberSecret(token);
      opts.publish = { url: c.livekit.url, token, share: s.share };
      if (s.passphrase) {
        c.rememberSecret(s.passphrase);
        opts.publish.encryption = { sharedKey: s.passphrase };
      }
    }
    await cap.start(opts);
    return { state: "capturing" };
  },

  // Rotation of the running share's key. Index 0 replaces the key in place, the only index the
  // web client's passphrase provider sets.
  "api/encryption-key": async (c, body) => {
    const { key, keyIndex } = parseKeyChange(body);
    c.rememberSecret(key);
    await captureClient(c).setEncryptionKey(key, keyIndex);
    return { keyIndex };
  },

  "api/stop": async (c) => {
    await captureClient(c).stop();
    return { state: "stopped" };
  },

  "api/viewer": async (c) => {
    const identity = `viewer-${randomBytes(4).toString("hex")}`;
    const token = await makeToken(c.livekit, { identity, room: c.room, publishSources: [], subscribe: true });
    return { url: c.livekit.url, room: c.room, identity, token };
  },

  "api/shortcuts/register": (c, body) => shortcut(c, body, true),
  "api/shortcuts/unregister": (c, body) => shortcut(c, body, false),

  "api/restart": async (c, body) => {
    const name = body.helper;
    if (name !== "capture" && name !== "shortcuts") throw bad('helper must be "capture" or "shortcuts"');
    await c.helpers.restart(name as HelperName);
    return c.status();
  },
};
