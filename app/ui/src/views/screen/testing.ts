// Test helpers: a canvas context that records what is drawn, and ImageData for happy-dom.
import { vi } from "vitest";

export class FakeImageData {
  constructor(readonly data: Uint8ClampedArray, readonly width: number, readonly height: number) {}
}

export interface DrawCall {
  op: string;
  args: unknown[];
}

export function recordCanvas(): DrawCall[] {
  const calls: DrawCall[] = [];
  vi.stubGlobal("ImageData", FakeImageData);
  const ctx = {
    putImageData: (...args: unknown[]) => calls.push({ op: "putImageData", args }),
    drawImage: (...args: unknown[]) => calls.push({ op: "drawImage", args }),
  };
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(() => ctx as unknown as RenderingContext);
  return calls;
}
