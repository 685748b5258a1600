import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Channel, FrameReader, dispatchEvent, errorText, invoke, invokeRaw, listen, unwrapReply, windowLabel } from "./bridge";

type Posted = { cmd: string; args?: unknown };

function installHandler(answer: (m: Posted) => unknown) {
  const posted: Posted[] = [];
  (window as any).webkit = {
    messageHandlers: {
      qfh: {
        postMessage: async (m: Posted) => {
          posted.push(m);
          return answer(m);
        },
      },
    },
  };
  return posted;
}

function frame(bytes: number[]): number[] {
  const n = bytes.length;
  return [n & 255, (n >> 8) & 255, (n >> 16) & 255, (n >>> 24) & 255, ...bytes];
}

afterEach(() => {
  delete (window as any).webkit;
  delete (window as any).__QFH_WINDOW__;
  vi.unstubAllGlobals();
});

describe("commands", () => {
  it("resolves with the value and rejects with the error text unchanged", async () => {
    const posted = installHandler((m) =>
      m.cmd === "device_info"
        ? JSON.stringify({ ok: true, value: { id: "ab" } })
        : JSON.stringify({ ok: false, error: `Command ${m.cmd} not found` }),
    );
    await expect(invoke("device_info")).resolves.toEqual({ id: "ab" });
    await expect(invoke("nope", { a: 1 })).rejects.toBe("Command nope not found");
    expect(posted).toEqual([
      { cmd: "device_info", args: {} },
      { cmd: "nope", args: { a: 1 } },
    ]);
  });

  it("sends a channel as its reference", async () => {
    vi.stubGlobal("fetch", () => new Promise(() => {}));
    const posted = installHandler(() => JSON.stringify({ ok: true, value: null }));
    const ch = new Channel(() => {});
    await invoke("qfhc_subscribe", { channel: ch });
    expect(posted[0].args).toEqual({ channel: { __qfh_channel: ch.id } });
  });

  it("explains a page without a back-end", async () => {
    await expect(invoke("device_info")).rejects.toBe("the back-end is not reachable from this page");
  });

  it("refuses unreadable answers", () => {
    expect(() => unwrapReply(42)).toThrow();
    expect(() => unwrapReply("{")).toThrowError();
    try {
      unwrapReply("not json");
    } catch (e) {
      expect(e).toBe("the back-end sent an unreadable answer");
    }
    expect(unwrapReply('{"ok":true}')).toBeNull();
  });

  it("posts raw bodies with their headers to the channel origin", async () => {
    const calls: Array<{ url: string; init: RequestInit }> = [];
    vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
      calls.push({ url, init });
      return new Response(JSON.stringify({ ok: false, error: "recording chunk 3 out of order (expected 2)" }));
    });
    const body = new Uint8Array([1, 2, 3]);
    await expect(invokeRaw("recording_chunk", body, { "x-recording-id": "1", "x-recording-seq": "3" })).rejects.toBe(
      "recording chunk 3 out of order (expected 2)",
    );
    expect(calls[0].url).toBe("ipc://localhost/invoke/recording_chunk");
    expect(calls[0].init.method).toBe("POST");
    expect(calls[0].init.body).toBe(body);
    expect((calls[0].init.headers as Record<string, string>)["x-recording-seq"]).toBe("3");
  });
});

describe("events", () => {
  it("reach their listeners until they stop listening", () => {
    const seen: unknown[] = [];
    const stop = listen("qfh://network", (p) => seen.push(p));
    (window as any).__qfhIpc.event("qfh://network", { lan_only: true });
    dispatchEvent("qfh://other", 1);
    stop();
    dispatchEvent("qfh://network", 2);
    expect(seen).toEqual([{ lan_only: true }]);
  });

  it("a failing listener does not stop the others", () => {
    const seen: number[] = [];
    const quiet = vi.spyOn(console, "error").mockImplementation(() => {});
    listen("qfh://x", () => {
      throw new Error("boom");
    });
    listen("qfh://x", (p) => seen.push(p as number));
    dispatchEvent("qfh://x", 5);
    expect(seen).toEqual([5]);
    quiet.mockRestore();
  });
});

describe("channel frames", () => {
  it("splits messages across any chunking", () => {
    const stream = [...frame([1, 2, 3]), ...frame([]), ...frame(Array.from({ length: 300 }, (_, i) => i & 255))];
    for (const size of [1, 2, 3, 5, 7, 64, stream.length]) {
      const got: number[][] = [];
      const r = new FrameReader((m) => got.push([...new Uint8Array(m)]));
      for (let i = 0; i < stream.length; i += size) r.push(new Uint8Array(stream.slice(i, i + size)));
      expect(got.length).toBe(3);
      expect(got[0]).toEqual([1, 2, 3]);
      expect(got[1]).toEqual([]);
      expect(got[2].length).toBe(300);
      expect(got[2][299]).toBe(299 & 255);
      expect(r.partial).toBe(false);
    }
    const r = new FrameReader(() => {});
    r.push(new Uint8Array(frame([9, 9]).slice(0, 5)));
    expect(r.partial).toBe(true);
  });

  it("reads the channel's stream and reports a cut-off message", async () => {
    const chunks = [new Uint8Array(frame([7, 8])), new Uint8Array(frame([9]).slice(0, 3))];
    vi.stubGlobal("fetch", async (url: string) => {
      expect(url).toMatch(/^ipc:\/\/localhost\/channel\/\d+$/);
      return new Response(new ReadableStream({ start(c) { for (const x of chunks) c.enqueue(x); c.close(); } }));
    });
    const got: number[][] = [];
    const ch = new Channel((m) => got.push([...new Uint8Array(m)]));
    await expect(ch.closed).rejects.toBe(`channel ${ch.id} ended inside a message`);
    expect(got).toEqual([[7, 8]]);
  });
});

describe("window label", () => {
  beforeEach(() => delete (window as any).__QFH_WINDOW__);
  it("comes from the shell, main by default", () => {
    expect(windowLabel()).toBe("main");
    (window as any).__QFH_WINDOW__ = { label: "indicator" };
    expect(windowLabel()).toBe("indicator");
  });
  it("error texts", () => {
    expect(errorText("x")).toBe("x");
    expect(errorText(new Error("y"))).toBe("y");
  });
});
