// The page's side of the bridge to the back-end: commands (JSON in, JSON or an error text
// out), raw-body commands with headers, `qfh://` events, and binary channels.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

interface ShellWindow {
  webkit?: { messageHandlers?: { qfh?: MessageHandler } };
  __QFH_WINDOW__?: { label?: string; ipc?: string };
  __qfhIpc?: { event(name: string, payload: Json): void };
}

const NOT_REACHABLE = "the back-end is not reachable from this page";

function shell(): ShellWindow {
  return window as unknown as ShellWindow;
}

// The label of this window (`main`, `indicator`, `session`, …).
export function windowLabel(): string {
  return shell().__QFH_WINDOW__?.label ?? "main";
}

function ipcOrigin(): string {
  return shell().__QFH_WINDOW__?.ipc ?? "ipc://localhost";
}

// The back-end answers every call with one envelope: {"ok":true,"value":…} or
// {"ok":false,"error":"…"}. A rejection is the error text itself, shown unchanged.
export function unwrapReply(reply: unknown): Json {
  if (typeof reply !== "string") throw "the back-end sent an unreadable answer";
  let envelope: { ok?: unknown; value?: Json; error?: unknown };
  try {
    envelope = JSON.parse(reply);
  } catch {
    throw "the back-end sent an unreadable answer";
  }
  if (envelope.ok === true) return envelope.value ?? null;
  throw typeof envelope.error === "string" ? envelope.error : JSON.stringify(envelope.error);
}

function handler(): MessageHandler {
  const h = shell().webkit?.messageHandlers?.qfh;
  if (!h) throw NOT_REACHABLE;
  return h;
}

// Turns a thrown value into the text the views show.
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

export async function invoke<T = Json>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  // Through JSON so that channels (and anything else with toJSON) travel as their reference.
  const plain = JSON.parse(JSON.stringify(args));
  let reply: unknown;
  try {
    reply = await handler().postMessage({ cmd, args: plain });
  } catch (e) {
    throw errorText(e);
  }
  return unwrapReply(reply) as T;
}

// A command whose argument is a raw byte body with request headers. It travels as a POST to
// the channel origin, so the bytes are never re-encoded.
export async function invokeRaw<T = Json>(
  cmd: string,
  body: Uint8Array,
  headers: Record<string, string>,
): Promise<T> {
  let reply: string;
  try {
    const response = await fetch(`${ipcOrigin()}/invoke/${encodeURIComponent(cmd)}`, {
      method: "POST",
      body: body as BodyInit,
      headers: { "content-type": "application/octet-stream", ...headers },
      cache: "no-store",
    });
    if (!response.ok) throw `the back-end refused the call (${response.status})`;
    reply = await response.text();
  } catch (e) {
    throw errorText(e);
  }
  return unwrapReply(reply) as T;
}

// ---- events ----

type Listener = (payload: Json) => void;
const listeners = new Map<string, Set<Listener>>();

export function listen(name: string, fn: Listener): () => void {
  let set = listeners.get(name);
  if (!set) {
    set = new Set();
    listeners.set(name, set);
  }
  set.add(fn);
  return () => {
    set!.delete(fn);
  };
}

export function dispatchEvent(name: string, payload: Json): void {
  for (const fn of [...(listeners.get(name) ?? [])]) {
    try {
      fn(payload);
    } catch (e) {
      console.error(`listener of ${name} failed`, e);
    }
  }
}

// ---- binary channels ----

// Splits the channel's byte stream into its messages: each is a 4-byte little-endian length
// followed by that many bytes.
export class FrameReader {
  private header = new Uint8Array(4);
  private headerFill = 0;
  private body: Uint8Array | null = null;
  private bodyFill = 0;

  constructor(private readonly onMessage: (message: ArrayBuffer) => void) {}

  push(chunk: Uint8Array): void {
    let at = 0;
    while (at < chunk.length) {
      if (this.body === null) {
        const take = Math.min(4 - this.headerFill, chunk.length - at);
        this.header.set(chunk.subarray(at, at + take), this.headerFill);
        this.headerFill += take;
        at += take;
        if (this.headerFill < 4) return;
        const len = new DataView(this.header.buffer).getUint32(0, true);
        this.headerFill = 0;
        this.body = new Uint8Array(len);
        this.bodyFill = 0;
      }
      const take = Math.min(this.body.length - this.bodyFill, chunk.length - at);
      this.body.set(chunk.subarray(at, at + take), this.bodyFill);
      this.bodyFill += take;
      at += take;
      if (this.bodyFill === this.body.length) {
        const done = this.body;
        this.body = null;
        this.onMessage(done.buffer as ArrayBuffer);
      }
    }
  }

  // True when the stream ended in the middle of a message.
  get partial(): boolean {
    return this.body !== null || this.headerFill > 0;
  }
}

let nextChannelId = 1;

// A channel the page hands to a command (as an argument); the back-end then pushes binary
// messages on it. `closed` settles when the back-end ends it or the page closes it.
export class Channel {
  readonly id: number;
  readonly closed: Promise<void>;
  private readonly abort = new AbortController();

  constructor(onMessage: (message: ArrayBuffer) => void) {
    this.id = nextChannelId++;
    const reader = new FrameReader(onMessage);
    this.closed = this.pump(reader);
  }

  private async pump(frames: FrameReader): Promise<void> {
    const response = await fetch(`${ipcOrigin()}/channel/${this.id}`, {
      signal: this.abort.signal,
      cache: "no-store",
    });
    if (!response.ok || !response.body) throw `channel ${this.id} refused (${response.status})`;
    const reader = response.body.getReader();
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        if (value) frames.push(value);
      }
    } catch (e) {
      if (this.abort.signal.aborted) return;
      throw errorText(e);
    }
    if (frames.partial) throw `channel ${this.id} ended inside a message`;
  }

  close(): void {
    this.abort.abort();
  }

  toJSON(): { __qfh_channel: number } {
    return { __qfh_channel: this.id };
  }
}

// The back-end delivers events by calling this.
shell().__qfhIpc = { event: dispatchEvent };
