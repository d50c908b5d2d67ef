// What the page may send: each request's checks and the bounds they use, kept in one place.
import { THUMBNAIL_PAGE, type AudioMode, type ShareSettings } from "@quorvix/host";

/** A request the console refuses, with the status and a message for the page. */
export class Refusal extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
  }
}

export const bad = (message: string) => new Refusal(400, message);

export type Json = Record<string, unknown>;

export function isObject(v: unknown): v is Json {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

export const AUDIO_MODES: AudioMode[] = ["none", "system-mix", "application"];

/**
 * The share settings the page offers; the page reads them from the console's status. The least
 * side is the publisher's (LK_PUBLISHER_MIN_SIDE in livekit-publisher/include/lk_publisher.h).
 */
export const SHARE_LIMITS = {
  width: { min: 16, max: 7680 },
  height: { min: 16, max: 4320 },
  fps: { min: 1, max: 60 },
  maxBitrateKbps: { min: 50, max: 100000 },
} as const;

/** How many video layers a share may ask for; left out, the helper decides by the share's size. */
export const SHARE_LAYERS = [1, 2] as const;

/** What the page needs to know of the bounds above, sent with every status. */
export const PAGE_LIMITS = { thumbnailPage: THUMBNAIL_PAGE, share: SHARE_LIMITS } as const;

const MAX_SOURCE_ID = 200;
const MAX_ACCELERATOR = 100;
/** Key indexes of a rotation: the helper's key ring (LK_PUBLISHER_KEY_RING_SIZE - 1, lk_publisher.h). */
const MAX_KEY_INDEX = 15;
/** A passphrase's bounds in bytes of UTF-8: the helper's own (LK_PUBLISHER_*_SHARED_KEY_BYTES, lk_publisher.h). */
const PASSPHRASE_BYTES = { min: 8, max: 1024 };

export function wholeIn(v: unknown, name: string, lo: number, hi: number): number {
  if (typeof v !== "number" || !Number.isInteger(v) || v < lo || v > hi) {
    throw bad(`${name} must be a whole number from ${lo} to ${hi}`);
  }
  return v;
}

export function text(v: unknown, name: string, max: number): string {
  if (typeof v !== "string" || v.length === 0 || v.length > max) {
    throw bad(`${name} must be a non-empty string of at most ${max} characters`);
  }
  return v;
}

/**
 * The end-to-end encryption passphrase of a start: absent or empty for a clear share, else 8 to
 * 1024 bytes of UTF-8 (the helper's bounds). Never quoted back.
 */
export function passphrase(v: unknown): string | undefined {
  if (v === undefined || v === "") return undefined;
  const bytes = typeof v === "string" ? Buffer.byteLength(v, "utf8") : -1;
  if (bytes < PASSPHRASE_BYTES.min || bytes > PASSPHRASE_BYTES.max) {
    throw bad(`passphrase must be empty or ${PASSPHRASE_BYTES.min} to ${PASSPHRASE_BYTES.max} bytes of text`);
  }
  return v as string;
}

/** The body of a start request: what the page may choose. The URL and token are ours. */
export function parseStart(body: Json): { sourceId: string; audio: AudioMode; share: ShareSettings; publish: boolean; passphrase?: string; chooseAgain: boolean } {
  const sourceId = text(body.sourceId, "sourceId", MAX_SOURCE_ID);
  const audio = body.audio ?? "none";
  if (typeof audio !== "string" || !AUDIO_MODES.includes(audio as AudioMode)) {
    throw bad(`audio must be one of ${AUDIO_MODES.join(", ")}`);
  }
  if (!isObject(body.share)) throw bad("share must be an object with width, height, fps and maxBitrateKbps");
  const within = (key: keyof typeof SHARE_LIMITS) =>
    wholeIn((body.share as Json)[key], `share.${key}`, SHARE_LIMITS[key].min, SHARE_LIMITS[key].max);
  const share: ShareSettings = { width: within("width"), height: within("height"), fps: within("fps"), maxBitrateKbps: within("maxBitrateKbps") };
  const layers = (body.share as Json).layers;
  if (layers !== undefined) {
    if (!SHARE_LAYERS.includes(layers as 1 | 2)) throw bad("share.layers must be 1 or 2, or left out for the helper to decide by size");
    share.layers = layers as 1 | 2;
  }
  const publish = body.publish ?? true;
  if (typeof publish !== "boolean") throw bad("publish must be true or false");
  const chooseAgain = body.chooseAgain ?? false;
  if (typeof chooseAgain !== "boolean") throw bad("chooseAgain must be true or false");
  return { sourceId, audio: audio as AudioMode, share, publish, passphrase: passphrase(body.passphrase), chooseAgain };
}

/** The source ids of one thumbnail request: a page as the helper renders it. */
export function parseThumbnailIds(body: Json): string[] {
  const ids = body.sourceIds;
  if (!Array.isArray(ids) || ids.length > THUMBNAIL_PAGE || !ids.every((x) => typeof x === "string" && x.length <= MAX_SOURCE_ID)) {
    throw bad(`sourceIds must be an array of at most ${THUMBNAIL_PAGE} source ids (strings)`);
  }
  return ids as string[];
}

/** A key rotation: the new passphrase (required) and its index. */
export function parseKeyChange(body: Json): { key: string; keyIndex: number } {
  const key = passphrase(body.passphrase);
  if (!key) throw bad(`passphrase must be empty or ${PASSPHRASE_BYTES.min} to ${PASSPHRASE_BYTES.max} bytes of text`);
  return { key, keyIndex: wholeIn(body.keyIndex ?? 0, "keyIndex", 0, MAX_KEY_INDEX) };
}

export function parseAccelerator(body: Json): string {
  return text(body.accelerator, "accelerator", MAX_ACCELERATOR);
}
