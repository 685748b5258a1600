import { afterEach, describe, expect, it, vi } from "vitest";
import { drawQfhc, inflateQfhcMessage, parseQfhcMessage, qfhcDeflated } from "./qfhc";
import { RemoteScreen } from "./screen";
import { dispatchEvent } from "../../../bridge";
import { backEnd, FakeImageData, recordCanvas, settle } from "../../../testing";

interface Rect { x: number; y: number; w: number; h: number; fill: number }

// Builds a message as the back-end does: little-endian header, then rectangles with RGBA.
function message(width: number, height: number, sw: number, sh: number, mode: number, key: number, rects: Rect[]): ArrayBuffer {
  const size = 24 + rects.reduce((n, r) => n + 16 + r.w * r.h * 4, 0);
  const buf = new ArrayBuffer(size);
  const v = new DataView(buf);
  v.setUint32(0, width, true);
  v.setUint32(4, height, true);
  v.setUint32(8, sw, true);
  v.setUint32(12, sh, true);
  v.setUint8(16, mode);
  v.setUint8(17, key);
  v.setUint32(20, rects.length, true);
  let at = 24;
  for (const r of rects) {
    [r.x, r.y, r.w, r.h].forEach((n, i) => v.setUint32(at + 4 * i, n, true));
    at += 16;
    new Uint8Array(buf, at, r.w * r.h * 4).fill(r.fill);
    at += r.w * r.h * 4;
  }
  return buf;
}

// The deflated form of a message, as the back-end sends a large one.
async function deflated(plain: ArrayBuffer): Promise<ArrayBuffer> {
  const deflater = new CompressionStream("deflate-raw");
  const writer = deflater.writable.getWriter();
  void writer.write(new Uint8Array(plain, 24));
  void writer.close();
  const parts: Uint8Array[] = [];
  const reader = deflater.readable.getReader();
  for (let r = await reader.read(); !r.done; r = await reader.read()) parts.push(r.value);
  const body = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  parts.reduce((at, p) => (body.set(p, at), at + p.length), 0);
  const out = new Uint8Array(24 + body.length);
  out.set(new Uint8Array(plain, 0, 24));
  out[18] = 1;
  out.set(body, 24);
  return out.buffer;
}

afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe("decoded-QFHC messages", () => {
  it("reads the header fields and two rectangles with their pixels", () => {
    const m = parseQfhcMessage(message(640, 480, 1920, 1440, 2, 1, [
      { x: 0, y: 0, w: 2, h: 1, fill: 7 },
      { x: 600, y: 470, w: 40, h: 10, fill: 9 },
    ]));
    expect({ ...m, rects: undefined }).toEqual({ width: 640, height: 480, sourceWidth: 1920, sourceHeight: 1440, mode: 2, key: true, rects: undefined });
    expect(m.rects.map((r) => [r.x, r.y, r.width, r.height, r.rgba.length, r.rgba[0], r.rgba.at(-1)]))
      .toEqual([[0, 0, 2, 1, 8, 7, 7], [600, 470, 40, 10, 1600, 9, 9]]);
    // A source size of 0 means the picture's own size.
    const same = parseQfhcMessage(message(64, 32, 0, 0, 0, 0, []));
    expect([same.sourceWidth, same.sourceHeight, same.key, same.rects.length]).toEqual([64, 32, false, 0]);
  });

  it("draws each rectangle at its place", () => {
    const calls: unknown[][] = [];
    vi.stubGlobal("ImageData", FakeImageData);
    const ctx = { putImageData: (...a: unknown[]) => calls.push(a) } as unknown as CanvasRenderingContext2D;
    drawQfhc(ctx, parseQfhcMessage(message(100, 100, 0, 0, 0, 1, [{ x: 1, y: 2, w: 3, h: 4, fill: 1 }, { x: 50, y: 60, w: 5, h: 6, fill: 2 }])));
    expect(calls.map(([img, x, y]) => [(img as FakeImageData).width, (img as FakeImageData).height, x, y])).toEqual([[3, 4, 1, 2], [5, 6, 50, 60]]);
  });

  it("refuses a truncated or inconsistent message and draws nothing of it", () => {
    const good = message(100, 80, 0, 0, 0, 1, [{ x: 0, y: 0, w: 10, h: 10, fill: 3 }, { x: 20, y: 20, w: 10, h: 10, fill: 4 }]);
    const cases: Array<[string, ArrayBuffer]> = [
      ["header cut", good.slice(0, 23)],
      ["rectangle header cut", good.slice(0, 24 + 16 + 400 + 8)],
      ["last pixel missing", good.slice(0, good.byteLength - 1)],
      ["rectangle outside", message(10, 10, 0, 0, 0, 1, [{ x: 5, y: 5, w: 6, h: 1, fill: 0 }])],
    ];
    for (const [name, buf] of cases) expect(() => parseQfhcMessage(buf), name).toThrow();

    const drawn = recordCanvas();
    const screen = new RemoteScreen("qfhc", false);
    for (const [, buf] of cases) screen.onQfhc(buf);
    expect(drawn).toEqual([]);
    expect([screen.canvas.width, screen.canvas.height]).toEqual([0, 0]);
    // The whole message resizes the canvas, keeps the source size and draws both rectangles.
    screen.onQfhc(message(100, 80, 200, 160, 0, 1, [{ x: 0, y: 0, w: 10, h: 10, fill: 3 }, { x: 20, y: 20, w: 10, h: 10, fill: 4 }]));
    expect([screen.canvas.width, screen.canvas.height]).toEqual([100, 80]);
    expect(screen.source).toEqual({ width: 200, height: 160 });
    expect(drawn.map((c) => c.args.slice(1))).toEqual([[0, 0], [20, 20]]);
  });

  it("inflates a deflated message to its plain form, and draws it before the messages after it", async () => {
    const whole = message(300, 200, 1280, 1024, 0, 1, [{ x: 0, y: 0, w: 300, h: 200, fill: 5 }]);
    const packed = await deflated(whole);
    expect([qfhcDeflated(packed), qfhcDeflated(whole)]).toEqual([true, false]);
    const inflated = new Uint8Array(await inflateQfhcMessage(packed));
    const plain = new Uint8Array(whole);
    expect([inflated.length, inflated.findIndex((b, i) => b !== plain[i])]).toEqual([plain.length, -1]);
    await expect(inflateQfhcMessage(packed.slice(0, 40))).rejects.toBeDefined();

    const drawn = recordCanvas();
    const screen = new RemoteScreen("qfhc", false);
    // A broken stream draws nothing and holds nothing back.
    screen.onQfhc(packed.slice(0, 40));
    screen.onQfhc(packed);
    screen.onQfhc(message(300, 200, 1280, 1024, 0, 0, [{ x: 10, y: 20, w: 2, h: 2, fill: 9 }]));
    expect(drawn).toEqual([]);
    await vi.waitFor(() => expect(drawn.length).toBe(2));
    expect(drawn.map((c) => [(c.args[0] as FakeImageData).width, ...c.args.slice(1)])).toEqual([[300, 0, 0], [2, 10, 20]]);
    expect([screen.canvas.width, screen.canvas.height]).toEqual([300, 200]);
    // With nothing waiting, a plain message is drawn at once.
    screen.onQfhc(message(300, 200, 1280, 1024, 0, 0, [{ x: 0, y: 0, w: 1, h: 1, fill: 1 }]));
    expect(drawn.length).toBe(3);
  });

  it("takes a QFHC picture as the one shown: a part made for the picture before is missed, and so is a delivery that does not inflate", async () => {
    const calls = backEnd();
    const drawn = recordCanvas();
    vi.stubGlobal("createImageBitmap", async () => ({ close: () => {} }));
    const acks = () => calls.filter((c) => c.cmd === "frame_ack").map((c) => c.args ?? {});
    const screen = new RemoteScreen("qfhc", false);
    screen.start();
    // A whole JPEG picture (a host before its codec choice), then a part over it: drawn.
    dispatchEvent("qfh://frame", { seq: 0, width: 300, height: 200, jpeg_base64: btoa("whole") });
    dispatchEvent("qfh://frame", { seq: 1, width: 300, height: 200, jpeg_base64: btoa("part"), x: 16, y: 0, base: 0 });
    await settle();
    expect(drawn.length).toBe(2);
    // A QFHC picture over the canvas: a part built on picture 1 would leave the rest wrong.
    screen.onQfhc(message(300, 200, 300, 200, 0, 1, [{ x: 0, y: 0, w: 300, h: 200, fill: 5 }]));
    expect(drawn.length).toBe(3);
    dispatchEvent("qfh://frame", { seq: 2, width: 300, height: 200, jpeg_base64: btoa("part"), x: 32, y: 0, base: 1 });
    await settle();
    expect(drawn.length).toBe(3);
    expect(acks()).toEqual([{}, {}, { missed: true }]);
    // The whole picture that answer brings is drawn, and a part over it again.
    dispatchEvent("qfh://frame", { seq: 3, width: 300, height: 200, jpeg_base64: btoa("whole") });
    dispatchEvent("qfh://frame", { seq: 4, width: 300, height: 200, jpeg_base64: btoa("part"), x: 48, y: 0, base: 3 });
    await settle();
    expect(drawn.length).toBe(5);
    expect(acks().slice(3)).toEqual([{}, {}]);

    // A broken deflate stream: answered as missed, so the next picture comes whole, and the
    // page builds no part on what it held before.
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const packed = await deflated(message(300, 200, 300, 200, 0, 1, [{ x: 0, y: 0, w: 300, h: 200, fill: 7 }]));
    screen.onQfhc(packed.slice(0, 40));
    await vi.waitFor(() => expect(acks().length).toBe(6));
    expect(acks()[5]).toEqual({ missed: true });
    dispatchEvent("qfh://frame", { seq: 5, width: 300, height: 200, jpeg_base64: btoa("part"), x: 0, y: 16, base: 4 });
    await settle();
    expect(drawn.length).toBe(5);
    expect(acks()[6]).toEqual({ missed: true });
    screen.stop();
  });
});
