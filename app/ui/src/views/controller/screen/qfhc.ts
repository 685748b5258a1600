// Decoded-QFHC channel messages: a 24-byte little-endian header, then per rectangle its
// x, y, width and height (u32 each) and width × height RGBA pixels, rows top to bottom. A large
// message (a whole picture) comes deflated: its header's flags byte says so, and everything
// after the header is one raw deflate stream.

export interface QfhcRect {
  x: number;
  y: number;
  width: number;
  height: number;
  rgba: Uint8ClampedArray;
}

export interface QfhcMessage {
  width: number;
  height: number;
  // The host's screen size; the header's 0 means the picture's own size.
  sourceWidth: number;
  sourceHeight: number;
  mode: number;
  key: boolean;
  rects: QfhcRect[];
}

export const QFHC_HEADER = 24;
const FLAGS_AT = 18;
const DEFLATED = 1;

export function qfhcDeflated(buffer: ArrayBuffer): boolean {
  return buffer.byteLength >= QFHC_HEADER && (new Uint8Array(buffer)[FLAGS_AT] & DEFLATED) !== 0;
}

// The plain form of a deflated message, inflated by the engine's own inflater; a
// stream that does not inflate rejects.
export async function inflateQfhcMessage(buffer: ArrayBuffer): Promise<ArrayBuffer> {
  const inflater = new DecompressionStream("deflate-raw");
  const writer = inflater.writable.getWriter();
  writer.write(new Uint8Array(buffer, QFHC_HEADER)).catch(() => {});
  writer.close().catch(() => {});
  const parts: Uint8Array[] = [];
  let size = QFHC_HEADER;
  const reader = inflater.readable.getReader();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    parts.push(value);
    size += value.length;
  }
  const out = new Uint8Array(size);
  out.set(new Uint8Array(buffer, 0, QFHC_HEADER));
  out[FLAGS_AT] &= ~DEFLATED;
  let at = QFHC_HEADER;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out.buffer;
}

// Reads a whole message or throws its fault; nothing is returned from a truncated or
// inconsistent message, so nothing of it is drawn.
export function parseQfhcMessage(buffer: ArrayBuffer): QfhcMessage {
  const view = new DataView(buffer);
  if (buffer.byteLength < QFHC_HEADER) throw "the picture message is shorter than its header";
  const width = view.getUint32(0, true);
  const height = view.getUint32(4, true);
  const sw = view.getUint32(8, true);
  const sh = view.getUint32(12, true);
  const count = view.getUint32(20, true);
  const rects: QfhcRect[] = [];
  let at = QFHC_HEADER;
  for (let i = 0; i < count; i++) {
    if (at + 16 > buffer.byteLength) throw "the picture message ends inside a rectangle";
    const x = view.getUint32(at, true);
    const y = view.getUint32(at + 4, true);
    const w = view.getUint32(at + 8, true);
    const h = view.getUint32(at + 12, true);
    at += 16;
    const size = w * h * 4;
    if (at + size > buffer.byteLength) throw "the picture message ends inside a rectangle";
    if (x + w > width || y + h > height) throw "a rectangle lies outside the picture";
    rects.push({ x, y, width: w, height: h, rgba: new Uint8ClampedArray(buffer, at, size) });
    at += size;
  }
  return {
    width,
    height,
    sourceWidth: sw || width,
    sourceHeight: sh || height,
    mode: view.getUint8(16),
    key: view.getUint8(17) !== 0,
    rects,
  };
}

// Draws every rectangle of a message at its place.
export function drawQfhc(ctx: CanvasRenderingContext2D, message: QfhcMessage): void {
  for (const r of message.rects) {
    if (r.width === 0 || r.height === 0) continue;
    ctx.putImageData(new ImageData(r.rgba, r.width, r.height), r.x, r.y);
  }
}
