// H.264 units from the video channel and their decoding with WebCodecs.
//
// A unit: u8 flags (bit 0: key frame), u32 big-endian width and height, u64 big-endian
// microseconds, then Annex-B data.

export interface H264Unit {
  key: boolean;
  width: number;
  height: number;
  timestamp: number;
  data: Uint8Array;
}

export const H264_HEADER = 17;

export function parseH264Unit(buffer: ArrayBuffer): H264Unit {
  if (buffer.byteLength < H264_HEADER) throw "the video unit is shorter than its header";
  const view = new DataView(buffer);
  return {
    key: (view.getUint8(0) & 1) !== 0,
    width: view.getUint32(1),
    height: view.getUint32(5),
    timestamp: Number(view.getBigUint64(9)),
    data: new Uint8Array(buffer, H264_HEADER),
  };
}

// The NAL units of an Annex-B stream (start codes of three or four bytes).
export function* nalUnits(data: Uint8Array): Generator<Uint8Array> {
  let start = -1;
  let i = 0;
  while (i + 2 < data.length) {
    if (data[i] === 0 && data[i + 1] === 0 && data[i + 2] === 1) {
      if (start >= 0) {
        let end = i;
        if (end > start && data[end - 1] === 0) end--;
        yield data.subarray(start, end);
      }
      i += 3;
      start = i;
    } else {
      i++;
    }
  }
  if (start >= 0 && start < data.length) yield data.subarray(start);
}

const hex2 = (n: number) => n.toString(16).padStart(2, "0");

// "avc1." with the profile, constraint flags and level of the stream's first SPS, or null
// when the data holds no SPS.
export function codecFromAnnexB(data: Uint8Array): string | null {
  for (const nal of nalUnits(data)) {
    if ((nal[0] & 0x1f) === 7 && nal.length >= 4) return `avc1.${hex2(nal[1])}${hex2(nal[2])}${hex2(nal[3])}`;
  }
  return null;
}

export function decoderConfig(codec: string): VideoDecoderConfig {
  // No description: the decoder then reads the parameter sets from the Annex-B data.
  return { codec, optimizeForLatency: true };
}

export interface H264Sink {
  // A decoded picture, with the time from its unit's decode call to its output.
  draw(frame: VideoFrame, decodeMs: number | null): void;
  // The decoder cannot be used: go back to whole pictures.
  fallback(): void;
  // A decode failed: ask the host for a key frame.
  keyframe(): void;
}

const MAX_IN_DECODER = 64;

// Feeds units to a VideoDecoder made from the first key unit's SPS. A decode error resets the
// decoder and waits for the next key unit.
export class H264Decoder {
  private decoder: VideoDecoder | null = null;
  private codec: string | null = null;
  private pending: H264Unit[] | null = null;
  private waitKey = true;
  private stopped = false;
  // When each unit still in the decoder went in, by its timestamp.
  private readonly submitted = new Map<number, number>();

  constructor(private readonly sink: H264Sink) {}

  push(unit: H264Unit): void {
    if (this.stopped) return;
    if (this.pending) {
      if (this.pending.length < 240) this.pending.push(unit);
      return;
    }
    if (this.waitKey && !unit.key) return;
    if (!this.decoder) {
      const codec = codecFromAnnexB(unit.data) ?? this.codec;
      if (!codec) return;
      this.pending = [unit];
      void this.open(codec);
      return;
    }
    this.decode(unit);
  }

  private async open(codec: string): Promise<void> {
    let supported = false;
    try {
      supported = (await VideoDecoder.isConfigSupported(decoderConfig(codec))).supported === true;
    } catch {
      supported = false;
    }
    const queued = this.pending ?? [];
    this.pending = null;
    if (this.stopped) return;
    if (!supported) {
      this.stop();
      this.sink.fallback();
      return;
    }
    this.codec = codec;
    this.decoder = new VideoDecoder({
      output: (frame) => {
        const since = this.submitted.get(frame.timestamp);
        this.submitted.delete(frame.timestamp);
        try {
          this.sink.draw(frame, since === undefined ? null : performance.now() - since);
        } finally {
          frame.close();
        }
      },
      error: () => this.reset(),
    });
    this.decoder.configure(decoderConfig(codec));
    for (const u of queued) this.decode(u);
  }

  private decode(unit: H264Unit): void {
    if (!this.decoder || this.decoder.state !== "configured") return;
    if (this.waitKey && !unit.key) return;
    this.waitKey = false;
    // Units the decoder dropped leave their entries; a bound keeps them from piling up.
    if (this.submitted.size >= MAX_IN_DECODER) this.submitted.clear();
    this.submitted.set(unit.timestamp, performance.now());
    try {
      this.decoder.decode(new EncodedVideoChunk({ type: unit.key ? "key" : "delta", timestamp: unit.timestamp, data: unit.data }));
    } catch {
      this.reset();
    }
  }

  private reset(): void {
    if (this.stopped) return;
    try {
      this.decoder?.close();
    } catch {
      // already closed by the error
    }
    this.decoder = null;
    this.waitKey = true;
    this.submitted.clear();
    this.sink.keyframe();
  }

  get configuredCodec(): string | null {
    return this.codec;
  }

  stop(): void {
    this.stopped = true;
    try {
      if (this.decoder && this.decoder.state !== "closed") this.decoder.close();
    } catch {
      // nothing left to release
    }
    this.decoder = null;
  }
}

// Whether this page may decode H.264 itself; tests hide the decoder with a storage flag.
// The engine's decoder is slow to answer the first time a page asks for one (it starts its
// media framework, seconds on a first run): asked once while a connect is being made, the
// session's first H.264 picture does not wait for that.
let warming: Promise<unknown> | null = null;
export function warmH264Decoder(): void {
  if (warming || !webCodecsAvailable()) return;
  warming = VideoDecoder.isConfigSupported(decoderConfig("avc1.42c01f")).catch(() => null);
}

export function webCodecsAvailable(): boolean {
  if (localStorage.getItem("qfh.noWebCodecs")) return false;
  return typeof (globalThis as { VideoDecoder?: unknown }).VideoDecoder === "function";
}
