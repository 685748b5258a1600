import { afterEach, describe, expect, it, vi } from "vitest";
import { buttonName, fitSize, scalePoint, VIEW_SIZE_PERIOD_MS, ViewSizeReporter, wheelSteps } from "./input";

afterEach(() => vi.useRealTimers());

describe("pointer positions", () => {
  it("scales shown points to the source screen", () => {
    const cases: Array<[string, [number, number, number, number, number, number], { x: number; y: number }]> = [
      ["1:1", [10, 20, 800, 600, 800, 600], { x: 10, y: 20 }],
      ["1:1 far corner", [799.5, 599.5, 800, 600, 800, 600], { x: 799, y: 599 }],
      ["1:2", [10, 20, 400, 300, 800, 600], { x: 20, y: 40 }],
      ["1:2 last shown pixel", [399, 299, 400, 300, 800, 600], { x: 798, y: 598 }],
      ["1.28", [10, 10, 1000, 750, 1280, 960], { x: 12, y: 12 }],
      ["1.28 middle", [500, 375, 1000, 750, 1280, 960], { x: 640, y: 480 }],
      ["outside clamps", [-5, 800, 1000, 750, 1280, 960], { x: 0, y: 959 }],
      ["nothing shown", [5, 5, 0, 0, 1280, 960], { x: 0, y: 0 }],
    ];
    for (const [name, args, want] of cases) expect(scalePoint(...args), name).toEqual(want);
  });

  it("fits the picture into its box with its aspect kept, never above one pixel per pixel", () => {
    const cases: Array<[string, [number, number, number, number], { width: number; height: number }]> = [
      ["wide box", [1000, 500, 1920, 1080], { width: 888, height: 500 }],
      ["tall box", [400, 1000, 1920, 1080], { width: 400, height: 225 }],
      ["box larger than the picture", [2000, 2000, 100, 50], { width: 100, height: 50 }],
      ["box as large as the picture", [1280, 1024, 1280, 1024], { width: 1280, height: 1024 }],
      ["maximised window, one side short", [1500, 900, 1280, 1024], { width: 1125, height: 900 }],
      ["no picture", [100, 100, 0, 0], { width: 0, height: 0 }],
      ["no box", [0, 300, 640, 480], { width: 0, height: 0 }],
    ];
    for (const [name, args, want] of cases) expect(fitSize(...args), name).toEqual(want);
  });

  it("names buttons and turns wheel deltas into single steps, upwards positive", () => {
    expect([0, 1, 2, 3].map(buttonName)).toEqual(["left", "middle", "right", null]);
    expect(wheelSteps(0, 120)).toEqual({ dx: 0, dy: -1 });
    expect(wheelSteps(0, -3)).toEqual({ dx: 0, dy: 1 });
    expect(wheelSteps(-40, 0)).toEqual({ dx: -1, dy: 0 });
    expect(wheelSteps(0, 0)).toEqual({ dx: 0, dy: 0 });
  });
});

describe("view size", () => {
  it("sends a changed size at most once per period, the newest one last", () => {
    vi.useFakeTimers();
    const sent: Array<[number, number]> = [];
    const r = new ViewSizeReporter((w, h) => sent.push([w, h]));
    r.report(800, 600);
    expect(sent).toEqual([[800, 600]]);
    r.report(800, 600);
    r.report(810, 600);
    r.report(820, 610);
    expect(sent).toHaveLength(1);
    vi.advanceTimersByTime(VIEW_SIZE_PERIOD_MS - 1);
    expect(sent).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(sent).toEqual([[800, 600], [820, 610]]);
    // The same size again sends nothing, even after the period.
    vi.advanceTimersByTime(1000);
    r.report(820, 610);
    vi.advanceTimersByTime(1000);
    expect(sent).toHaveLength(2);
    r.report(0, 0);
    expect(sent).toHaveLength(2);
    r.report(1024, 768);
    expect(sent.at(-1)).toEqual([1024, 768]);
  });
});
