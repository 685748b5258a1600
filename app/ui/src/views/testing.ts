// Test helpers: a stand-in back-end, a canvas context that records what is drawn, and ImageData for happy-dom.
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

export type Answer = { ok: true; value: unknown } | { ok: false; error: string };
export const ok = (value: unknown = null): Answer => ({ ok: true, value });
export const settle = () => new Promise((r) => setTimeout(r, 10));

// The back-end as the page sees it: one answer per call, and the calls in order.
export function backEnd(answer: (cmd: string, args: any) => Answer | Promise<Answer> = () => ok()) {
  const calls: Array<{ cmd: string; args: any }> = [];
  (window as any).webkit = {
    messageHandlers: {
      qfh: {
        postMessage: async (m: { cmd: string; args: any }) => {
          calls.push(m);
          return JSON.stringify(await answer(m.cmd, m.args));
        },
      },
    },
  };
  return calls;
}
