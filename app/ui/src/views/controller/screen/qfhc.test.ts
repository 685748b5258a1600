import { afterEach, describe, expect, it, vi } from "vitest";
import { drawQfhc, parseQfhcMessage } from "./qfhc";
import { RemoteScreen } from "./screen";
import { FakeImageData, recordCanvas } from "../../../testing";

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
});
