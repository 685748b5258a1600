import { afterEach, describe, expect, it, vi } from "vitest";
import { x264Key as readX264Key } from "./fixtures/x264-key";
import { codecFromAnnexB, H264Decoder, nalUnits, parseH264Unit } from "./h264";
import { RemoteScreen } from "./screen";
import { dispatchEvent } from "../../../bridge";
import { backEnd, recordCanvas, settle as settleDrawing } from "../../../testing";

// One key frame of a 64 × 48 picture from x264 (Baseline), Annex-B.
const x264Key = readX264Key();

function unit(flags: number, width: number, height: number, micros: bigint, data: Uint8Array): ArrayBuffer {
  const buf = new ArrayBuffer(17 + data.length);
  const v = new DataView(buf);
  v.setUint8(0, flags);
  v.setUint32(1, width);
  v.setUint32(5, height);
  v.setBigUint64(9, micros);
  new Uint8Array(buf, 17).set(data);
  return buf;
}

const DELTA = new Uint8Array([0, 0, 0, 1, 0x41, 0x9a, 0x00]);

describe("H.264 units", () => {
  it("reads flags, big-endian size and time, and the Annex-B data", () => {
    const u = parseH264Unit(unit(0x03, 1920, 1080, 123456789012n, x264Key));
    expect([u.key, u.width, u.height, u.timestamp, u.data.length, u.data[4]]).toEqual([true, 1920, 1080, 123456789012, x264Key.length, 0x67]);
    expect(parseH264Unit(unit(0x02, 1, 2, 0n, DELTA)).key).toBe(false);
    expect(() => parseH264Unit(new ArrayBuffer(16))).toThrow();
  });

  it("takes the codec string from x264's SPS", () => {
    expect([...nalUnits(x264Key)].map((n) => n[0] & 0x1f).slice(0, 3)).toEqual([7, 8, 6]);
    // Constrained Baseline (0x42, constraint flags 0xc0), level 1.0 (0x0a).
    expect(codecFromAnnexB(x264Key)).toBe("avc1.42c00a");
    expect(codecFromAnnexB(DELTA)).toBeNull();
  });
});

// A stand-in for WebCodecs that records configuration and chunks.
class FakeDecoder {
  static made: FakeDecoder[] = [];
  static supported = true;
  state = "unconfigured";
  config: VideoDecoderConfig | null = null;
  chunks: Array<{ type: string; timestamp: number }> = [];
  constructor(readonly init: VideoDecoderInit) {
    FakeDecoder.made.push(this);
  }
  static async isConfigSupported(config: VideoDecoderConfig) {
    return { supported: FakeDecoder.supported, config };
  }
  configure(c: VideoDecoderConfig) {
    this.config = c;
    this.state = "configured";
  }
  decode(c: { type: string; timestamp: number }) {
    this.chunks.push({ type: c.type, timestamp: c.timestamp });
  }
  close() {
    this.state = "closed";
  }
}

class FakeChunk {
  type: string;
  timestamp: number;
  constructor(init: { type: string; timestamp: number }) {
    this.type = init.type;
    this.timestamp = init.timestamp;
  }
}

function sink() {
  const log: string[] = [];
  return { log, sink: { draw: () => log.push("draw"), fallback: () => log.push("fallback"), keyframe: () => log.push("keyframe") } };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("H.264 decoding", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    FakeDecoder.made = [];
    FakeDecoder.supported = true;
  });

  it("configures from the first key unit, decodes in order and resets on an error", async () => {
    vi.stubGlobal("VideoDecoder", FakeDecoder);
    vi.stubGlobal("EncodedVideoChunk", FakeChunk);
    const { log, sink: s } = sink();
    const d = new H264Decoder(s);
    d.push(parseH264Unit(unit(0, 64, 48, 1n, DELTA))); // before any key: dropped
    d.push(parseH264Unit(unit(1, 64, 48, 2n, x264Key)));
    d.push(parseH264Unit(unit(0, 64, 48, 3n, DELTA))); // while the support check runs: kept
    await settle();
    expect(FakeDecoder.made).toHaveLength(1);
    const first = FakeDecoder.made[0];
    expect(first.config).toEqual({ codec: "avc1.42c00a", optimizeForLatency: true });
    expect(first.chunks).toEqual([{ type: "key", timestamp: 2 }, { type: "delta", timestamp: 3 }]);
    // A decoded frame is drawn and closed.
    const frame = { close: vi.fn() };
    first.init.output(frame as unknown as VideoFrame);
    expect(frame.close).toHaveBeenCalledOnce();
    // A decode error: a key frame is asked for and deltas wait for the next key unit.
    first.init.error(new DOMException("bad", "EncodingError"));
    expect(first.state).toBe("closed");
    d.push(parseH264Unit(unit(0, 64, 48, 4n, DELTA)));
    d.push(parseH264Unit(unit(1, 64, 48, 5n, x264Key)));
    await settle();
    expect(FakeDecoder.made).toHaveLength(2);
    expect(FakeDecoder.made[1].chunks).toEqual([{ type: "key", timestamp: 5 }]);
    expect(log).toEqual(["draw", "keyframe"]);
  });

  it("falls back to pictures when the configuration is refused", async () => {
    FakeDecoder.supported = false;
    vi.stubGlobal("VideoDecoder", FakeDecoder);
    vi.stubGlobal("EncodedVideoChunk", FakeChunk);
    const { log, sink: s } = sink();
    const d = new H264Decoder(s);
    d.push(parseH264Unit(unit(1, 64, 48, 1n, x264Key)));
    await settle();
    d.push(parseH264Unit(unit(1, 64, 48, 2n, x264Key)));
    await settle();
    expect(log).toEqual(["fallback"]);
    expect(FakeDecoder.made).toEqual([]);
  });
});

describe("H.264 decoder warm-up", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.resetModules();
    localStorage.removeItem("qfh.noWebCodecs");
  });

  // A fresh module each time: the warm-up happens once per page.
  const fresh = async () => (await import("./h264")).warmH264Decoder;

  it("asks the engine once per page, and not at all without WebCodecs", async () => {
    const asked: unknown[] = [];
    vi.stubGlobal("VideoDecoder", class {
      static isConfigSupported(c: unknown) {
        asked.push(c);
        return Promise.resolve({ supported: true });
      }
    });
    vi.resetModules();
    const warm = await fresh();
    warm();
    warm();
    expect(asked).toEqual([{ codec: "avc1.42c01f", optimizeForLatency: true }]);

    vi.resetModules();
    localStorage.setItem("qfh.noWebCodecs", "1");
    (await fresh())();
    expect(asked).toHaveLength(1);
  });
});

// The channel's stream as the back-end writes it: each message behind its little-endian length.
function channelStream(messages: ArrayBuffer[]): Response {
  const parts = messages.map((m) => {
    const framed = new Uint8Array(4 + m.byteLength);
    new DataView(framed.buffer).setUint32(0, m.byteLength, true);
    framed.set(new Uint8Array(m), 4);
    return framed;
  });
  return new Response(new ReadableStream({
    start(c) {
      for (const p of parts) c.enqueue(p);
    },
  }));
}

describe("the screen with H.264", () => {
  afterEach(() => {
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
    FakeDecoder.made = [];
  });

  it("takes an H.264 picture as the one shown: a part made for the picture before is missed, and the whole picture that follows is drawn", async () => {
    const calls = backEnd();
    const drawn = recordCanvas();
    vi.stubGlobal("createImageBitmap", async () => ({ close: () => {} }));
    vi.stubGlobal("VideoDecoder", FakeDecoder);
    vi.stubGlobal("EncodedVideoChunk", FakeChunk);
    vi.stubGlobal("fetch", async () => channelStream([unit(0x01, 300, 200, 7n, x264Key)]));
    const acks = () => calls.filter((c) => c.cmd === "frame_ack").map((c) => c.args ?? {});
    const screen = new RemoteScreen("h264", false);
    screen.start();
    // Whole JPEG pictures come before the codec choice; a part over the one shown is drawn.
    dispatchEvent("qfh://frame", { seq: 0, width: 300, height: 200, jpeg_base64: btoa("whole") });
    dispatchEvent("qfh://frame", { seq: 1, width: 300, height: 200, jpeg_base64: btoa("part"), x: 16, y: 0, base: 0 });
    await settleDrawing();
    expect(drawn.length).toBe(2);
    expect(acks()).toEqual([{}, {}]);
    // The stream's key unit reached the decoder; its picture, as large as the JPEG ones, is drawn.
    await vi.waitFor(() => expect(FakeDecoder.made[0]?.chunks).toEqual([{ type: "key", timestamp: 7 }]));
    const frame = { displayWidth: 300, displayHeight: 200, timestamp: 7, close: vi.fn() };
    FakeDecoder.made[0].init.output(frame as unknown as VideoFrame);
    expect(drawn.map((d) => d.op)).toEqual(["drawImage", "drawImage", "drawImage"]);
    expect(drawn[2].args[0]).toBe(frame);
    // The host falls back to pictures: its first part was built on picture 1, not on the canvas.
    dispatchEvent("qfh://frame", { seq: 2, width: 300, height: 200, jpeg_base64: btoa("part"), x: 32, y: 0, base: 1 });
    await settleDrawing();
    expect(drawn.length).toBe(3);
    expect(acks()).toEqual([{}, {}, { missed: true }]);
    // The whole picture that answer brings is drawn, and a part over it again.
    dispatchEvent("qfh://frame", { seq: 3, width: 300, height: 200, jpeg_base64: btoa("whole") });
    dispatchEvent("qfh://frame", { seq: 4, width: 300, height: 200, jpeg_base64: btoa("part"), x: 48, y: 0, base: 3 });
    await settleDrawing();
    expect(drawn.length).toBe(5);
    expect(acks().slice(3)).toEqual([{}, {}]);
    screen.stop();
  });
});
