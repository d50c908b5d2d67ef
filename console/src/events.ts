// The event stream to the open pages: helper events and status, with a bound on what a page that
// does not read may have waiting.
import type { IncomingMessage, ServerResponse } from "node:http";

/** Bytes an event stream may have waiting for a page that does not read; past it the stream is dropped (the page reconnects). */
const MAX_STREAM_BACKLOG = 1024 * 1024;
const KEEP_ALIVE_MS = 15000;

export class EventStreams {
  private streams = new Set<ServerResponse>();
  private keepAlive: NodeJS.Timeout | undefined;

  start(): void {
    this.keepAlive = setInterval(() => this.push(": keep-alive\n\n"), KEEP_ALIVE_MS);
  }

  /** Opens a stream for a page; its first event is "hello" with `hello`. */
  open(req: IncomingMessage, res: ServerResponse, hello: unknown): void {
    res.writeHead(200, {
      "content-type": "text/event-stream",
      "cache-control": "no-store",
      connection: "keep-alive",
    });
    res.write(frame("hello", hello));
    this.streams.add(res);
    res.on("error", () => this.streams.delete(res));
    req.on("close", () => this.streams.delete(res));
  }

  send(type: string, data: unknown): void {
    this.push(frame(type, data));
  }

  close(): void {
    clearInterval(this.keepAlive);
    for (const res of this.streams) res.end();
    this.streams.clear();
  }

  private push(text: string): void {
    for (const res of this.streams) {
      if (res.writableLength > MAX_STREAM_BACKLOG) {
        // The page does not keep up (or is gone without a word): drop it rather than buffer without
        // end; an EventSource reconnects and starts again from "hello".
        this.streams.delete(res);
        res.destroy();
        continue;
      }
      res.write(text);
    }
  }
}

function frame(type: string, data: unknown): string {
  return `event: ${type}\ndata: ${JSON.stringify(data)}\n\n`;
}
