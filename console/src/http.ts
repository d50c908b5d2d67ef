// The console's HTTP plumbing: who may ask (Host and the per-run secret), reading a JSON body,
// answering with JSON or a file, and turning a failure into an answer that hides every secret.
import type { IncomingMessage, ServerResponse } from "node:http";
import { timingSafeEqual } from "node:crypto";
import { readFile } from "node:fs/promises";
import { CaptureFailedError, HelperError, HelperExitedError, HelperFaultError, HelperTimeoutError } from "@quorvix/host";
import { Refusal, bad, isObject, type Json } from "./validation.js";

/**
 * On every answer: no page may show the console in a frame, where it could be overlaid and its
 * buttons clicked by a person who thinks they click something else. The page files repeat the
 * directive in their own policy.
 */
export const NO_FRAMING = { "content-security-policy": "frame-ancestors 'none'", "x-frame-options": "DENY" } as const;

const MAX_BODY = 64 * 1024;
/** A larger body is read to its end (and refused) rather than cut off with a reset, up to this. */
const MAX_DRAIN = 4 * 1024 * 1024;

/** The path after the secret, or a refusal. */
export function authorise(req: IncomingMessage, port: number, secret: string): string {
  // A page from elsewhere that resolves some name to 127.0.0.1 sends its own name as Host.
  const host = req.headers.host ?? "";
  const hosts = ["127.0.0.1", "localhost"].flatMap((h) => (port === 80 ? [h, `${h}:80`] : [`${h}:${port}`]));
  if (!hosts.includes(host)) {
    throw new Refusal(403, "forbidden: unexpected Host");
  }
  const path = (req.url ?? "/").split("?")[0];
  const m = /^\/([^/]*)(\/.*)?$/.exec(path);
  const given = Buffer.from(m?.[1] ?? "");
  const want = Buffer.from(secret);
  if (given.length !== want.length || !timingSafeEqual(given, want)) {
    throw new Refusal(403, "forbidden: this console's address carries a per-run secret; use the printed URL");
  }
  return (m?.[2] ?? "/").slice(1);
}

export async function readJsonBody(req: IncomingMessage): Promise<Json> {
  const type = (req.headers["content-type"] ?? "").split(";")[0].trim();
  if (type !== "application/json") throw bad("the body must be JSON (content-type application/json)");
  const chunks: Buffer[] = [];
  let size = 0;
  // Leaving the loop early would destroy the request, and the client would see a reset
  // instead of the answer: an oversized body is read on (and dropped) up to MAX_DRAIN.
  for await (const chunk of req) {
    size += (chunk as Buffer).length;
    if (size > MAX_BODY) {
      chunks.length = 0;
      if (size > MAX_DRAIN) break;
      continue;
    }
    chunks.push(chunk as Buffer);
  }
  if (size > MAX_BODY) throw new Refusal(413, `the body is larger than ${MAX_BODY} bytes`);
  let v: unknown;
  try {
    v = JSON.parse(Buffer.concat(chunks).toString("utf8") || "{}");
  } catch {
    throw bad("the body is not valid JSON");
  }
  if (!isObject(v)) throw bad("the body must be a JSON object");
  return v;
}

export function sendJson(res: ServerResponse, status: number, body: unknown): void {
  const data = JSON.stringify(body);
  res.writeHead(status, {
    "content-type": "application/json; charset=utf-8",
    "cache-control": "no-store",
    "content-length": Buffer.byteLength(data),
    ...(status === 413 ? { connection: "close" } : {}),
  });
  res.end(data);
}

/** A page file, under a policy that lets it load only its own scripts and talk to `connect`. */
export async function sendFile(res: ServerResponse, path: string, type: string, connect: string[]): Promise<void> {
  const data = await readFile(path);
  res.writeHead(200, {
    "content-type": `${type}; charset=utf-8`,
    "cache-control": "no-store",
    "content-security-policy":
      `default-src 'self'; img-src 'self' data: blob:; media-src 'self' blob: mediastream:; connect-src 'self' ${connect.join(" ")}; style-src 'self' 'unsafe-inline'; ${NO_FRAMING["content-security-policy"]}`,
    "x-content-type-options": "nosniff",
    "referrer-policy": "no-referrer",
  });
  res.end(data);
}

/** The status and body that answer a failed request; `hide` takes every secret out of a text. */
export function failure(err: unknown, hide: (s: string) => string): { status: number; body: Json } {
  const answer = (status: number, code: string, message: string) => ({ status, body: { error: { code, message } } });
  if (err instanceof Refusal) return answer(err.status, "refused", err.message);
  if (err instanceof HelperError) return answer(422, err.code, hide(err.message));
  if (err instanceof CaptureFailedError) return answer(422, "capture_failed", hide(err.reason));
  // The helper is restarted (Helpers); the page may try again.
  if (err instanceof HelperTimeoutError) return answer(504, "helper_timeout", hide(err.message));
  if (err instanceof HelperFaultError || err instanceof HelperExitedError) return answer(503, "helper_gone", hide(err.message));
  return answer(500, "internal", hide(String((err as Error)?.message ?? err)));
}
