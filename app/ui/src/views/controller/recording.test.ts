import { afterEach, describe, expect, it, vi } from "vitest";
import {
  ChunkUploader, H264_NOT_RECORDABLE, TerminalRecorder, ViewerRecorder, provenText, recordingCanvasSize,
  recordingChoice, recordingStamp, recordingsPanel, terminalSessionLabel, type RecordedScreen, type Verification,
} from "./recording";
import { fakeShell, settle } from "../../testing";

const LABEL = { protocol: "qfhp", peer: "198.51.100.7:9000", peer_id: "a1b2", security: "end-to-end encrypted" };
const STOPPED = { file: "x.avi", folder: "/v", bytes: 10, sha256: "ab", duration_ms: 5 };

// The chunks the page posted: their sequence headers and bodies as text; `fail` answers the
// chunk with that sequence number with an error.
function chunkSink(fail?: { seq: string; error: string }) {
  const chunks: Array<{ id: string; seq: string; body: string }> = [];
  vi.stubGlobal("fetch", async (_url: string, init: RequestInit) => {
    const h = init.headers as Record<string, string>;
    if (fail && h["x-recording-seq"] === fail.seq) return new Response(JSON.stringify({ ok: false, error: fail.error }));
    chunks.push({ id: h["x-recording-id"], seq: h["x-recording-seq"], body: new TextDecoder().decode(init.body as Uint8Array) });
    return new Response(JSON.stringify({ ok: true, value: null }));
  });
  return chunks;
}

afterEach(() => {
  delete (window as any).webkit;
  vi.unstubAllGlobals();
  vi.useRealTimers();
  document.body.replaceChildren();
});

describe("recording choices", () => {
  it("the first type the engine records, else an AVI the back-end draws", () => {
    const engine = (canRecord: boolean, types: string[]) => ({ canRecord, isTypeSupported: (t: string) => types.includes(t) });
    const cases: Array<[boolean, string[], { mediaType: string; source: string }]> = [
      [true, ["video/webm", "video/webm;codecs=vp8", "video/mp4"], { mediaType: "video/mp4", source: "chunks" }],
      [true, ["video/webm;codecs=vp9", "video/webm"], { mediaType: "video/webm;codecs=vp9", source: "chunks" }],
      [true, ["video/ogg"], { mediaType: "video/x-msvideo", source: "frames" }],
      [false, ["video/mp4;codecs=avc1.640028"], { mediaType: "video/x-msvideo", source: "frames" }],
    ];
    for (const [can, types, want] of cases) expect(recordingChoice(engine(can, types))).toEqual(want);
  });

  it("stamps and canvas sizes", () => {
    expect(recordingStamp(new Date(2026, 11, 3, 4, 5, 6))).toBe("2026-12-03 04-05-06");
    const sizes: Array<[number, number, number, number]> = [
      [3840, 2160, 1920, 1080], [1280, 1024, 1280, 1024], [2560, 1600, 1728, 1080], [1001, 767, 1000, 766],
      [1, 1, 2, 2], [0, 0, 1280, 720], [5000, 100, 1920, 38],
    ];
    for (const [w, h, ww, wh] of sizes) expect(recordingCanvasSize(w, h)).toEqual({ width: ww, height: wh });
  });

  it("the verdict is proven only with a matching manifest, a log entry and a whole chain", () => {
    const v: Verification = { file: "a.avi", bytes: 1, sha256: "ab", manifest: "match", logged_at_ms: 1_700_000_000_000, log_intact: true };
    expect(provenText(v)).toMatch(/^Proven: a\.avi is the recording logged at /);
    expect(provenText({ ...v, manifest: "differs", logged_at_ms: null }))
      .toBe("Not proven: the file differs from its manifest; no activity entry holds its SHA-256");
    expect(provenText({ ...v, manifest: "missing", log_intact: false }))
      .toBe("Not proven: no manifest lies beside the file; the activity log's chain is broken");
  });
});

describe("chunk upload", () => {
  it("numbers the pieces in order, skips empty ones and sends nothing after a failure", async () => {
    const chunks = chunkSink({ seq: "2", error: "cannot write the recording: disk full" });
    const up = new ChunkUploader(7);
    const later = new Promise<Uint8Array>((r) => setTimeout(() => r(new TextEncoder().encode("a")), 20));
    up.send(later);
    up.send(new Uint8Array());
    up.send(new TextEncoder().encode("b"));
    up.send(new TextEncoder().encode("c"));
    up.send(new TextEncoder().encode("d"));
    await up.drained();
    expect(chunks).toEqual([{ id: "7", seq: "0", body: "a" }, { id: "7", seq: "1", body: "b" }]);
    expect(up.stopReason("stopped by the user")).toBe("stopped by the user (data lost: cannot write the recording: disk full)");
    expect(new ChunkUploader(1).stopReason("the session ended")).toBe("the session ended");
  });
});

function screen(decodesH264 = false): RecordedScreen {
  const canvas = document.createElement("canvas");
  canvas.width = 2560;
  canvas.height = 1440;
  return { canvas, decodesH264: () => decodesH264, pointer: () => null };
}

const cannot = { canRecord: false, isTypeSupported: () => false };

describe("viewer recordings", () => {
  it("an AVI drawn by the back-end is only started and stopped; H.264 pictures are refused", async () => {
    const shell = fakeShell({ recording_start: { id: 3, file: "QuillFernHarbor a.avi" }, recording_stop: STOPPED });
    await expect(ViewerRecorder.start(LABEL, screen(true), cannot)).rejects.toBe(H264_NOT_RECORDABLE);
    expect(shell.calls).toEqual([]);
    const r = await ViewerRecorder.start(LABEL, screen(), cannot);
    expect(r.file).toBe("QuillFernHarbor a.avi");
    const start = shell.called("recording_start")[0];
    expect(start).toEqual({ mediaType: "video/x-msvideo", session: LABEL, stamp: start.stamp, source: "frames" });
    expect(start.stamp).toMatch(/^\d{4}-\d\d-\d\d \d\d-\d\d-\d\d$/);
    await expect(r.stop("stopped by the user")).resolves.toEqual(STOPPED);
    expect(shell.called("recording_stop")).toEqual([{ id: 3, reason: "stopped by the user" }]);
  });

  it("the engine's recorder: a scaled canvas at 2.5 Mbit/s in pieces of a second, each piece uploaded before the stop", async () => {
    const made: FakeRecorder[] = [];
    class FakeRecorder extends EventTarget {
      state = "inactive";
      started = 0;
      constructor(readonly stream: unknown, readonly options: { mimeType: string; videoBitsPerSecond: number }) {
        super();
        made.push(this);
      }
      piece(text: string) {
        const ev = new Event("dataavailable") as Event & { data: Blob };
        ev.data = new Blob([text]);
        this.dispatchEvent(ev);
      }
      start(ms: number) {
        this.state = "recording";
        this.started = ms;
      }
      stop() {
        this.state = "inactive";
        this.piece("tail");
        this.dispatchEvent(new Event("stop"));
      }
    }
    let captured: HTMLCanvasElement | null = null;
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(() => ({ drawImage() {} }) as unknown as RenderingContext);
    (HTMLCanvasElement.prototype as any).captureStream = function (this: HTMLCanvasElement) {
      captured = this;
      return {};
    };
    vi.stubGlobal("MediaRecorder", FakeRecorder);
    const chunks = chunkSink();
    const shell = fakeShell({ recording_start: { id: 9, file: "a.webm" }, recording_stop: STOPPED });
    try {
      const r = await ViewerRecorder.start(LABEL, screen(true), { canRecord: true, isTypeSupported: (t) => t === "video/webm" });
      expect(shell.called("recording_start")[0]).toMatchObject({ mediaType: "video/webm", source: "chunks" });
      expect(made[0].options).toEqual({ mimeType: "video/webm", videoBitsPerSecond: 2_500_000 });
      expect(made[0].started).toBe(1000);
      expect([captured!.width, captured!.height]).toEqual([1920, 1080]);
      made[0].piece("one");
      made[0].piece("");
      made[0].piece("two");
      await r.stop("the session ended");
      expect(chunks.map((c) => [c.seq, c.body])).toEqual([["0", "one"], ["1", "two"], ["2", "tail"]]);
      expect(shell.called("recording_stop")).toEqual([{ id: 9, reason: "the session ended" }]);
    } finally {
      delete (HTMLCanvasElement.prototype as any).captureStream;
    }
  });
});

describe("terminal recordings", () => {
  it("asciicast: the header, output kept whole across split characters, resizes, sent a second at a time", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
    vi.setSystemTime(new Date(1_765_000_000_123));
    const chunks = chunkSink();
    const shell = fakeShell({ recording_start: { id: 4, file: "t.cast" }, recording_stop: STOPPED });
    let now = 1000;
    const label = terminalSessionLabel({ addr: "srv:2222", algorithm: "ssh-ed25519", fingerprint: "SHA256:abc" });
    expect(label).toEqual({ protocol: "ssh", peer: "srv:2222", peer_id: "SHA256:abc", security: "SSH; host key ssh-ed25519 SHA256:abc" });
    const r = await TerminalRecorder.start(label, { cols: 132, rows: 41 }, () => now);
    expect(shell.called("recording_start")[0]).toEqual({ mediaType: "application/x-asciicast", session: label, stamp: expect.any(String) });
    const euro = [...new TextEncoder().encode("€")];
    now = 1250.4;
    r.output(new Uint8Array([0x68, 0x69, euro[0]]));
    now = 1500;
    r.output(new Uint8Array(euro.slice(1)));
    vi.advanceTimersByTime(1000);
    await settle();
    now = 3000.6;
    r.resize({ cols: 100, rows: 30 });
    await r.stop("stopped by the user");
    expect(chunks.map((c) => c.seq)).toEqual(["0", "1"]);
    const lines = chunks.map((c) => c.body).join("").trimEnd().split("\n").map((l) => JSON.parse(l));
    expect(lines).toEqual([
      { version: 2, width: 132, height: 41, timestamp: 1_765_000_000, title: "ssh://srv:2222", env: { TERM: "xterm-256color" } },
      [0.25, "o", "hi"],
      [0.5, "o", "€"],
      [2.001, "r", "100x30"],
    ]);
    expect(shell.called("recording_stop")).toEqual([{ id: 4, reason: "stopped by the user" }]);
  });
});

describe("recordings panel", () => {
  it("lists the manifests and shows the verdict of a chosen file; a cancelled choice shows nothing", async () => {
    let verification: Verification | null = null;
    const shell = fakeShell({
      list_recordings: {
        folder: "/home/u/Videos/QuillFernHarbor",
        entries: [{ file: "<b>a.avi</b>", protocol: "qfhp", peer: "314 159 265", started_ms: 0, duration_ms: 61_000, bytes: 99, sha256: "cd" }],
      },
      verify_recording: () => verification,
    });
    document.body.append(recordingsPanel());
    const q = (s: string) => document.querySelector<HTMLElement>(s)!;
    await settle();
    expect(q("#recordings-folder").textContent).toBe("/home/u/Videos/QuillFernHarbor");
    expect(q("#recordings-list li .name").textContent).toBe("<b>a.avi</b> (qfhp 314 159 265)");
    expect(q("#recordings-list li").textContent).toContain("1:01 · 99 bytes");
    const scrolled: Element[] = [];
    HTMLElement.prototype.scrollIntoView = function (this: HTMLElement) { scrolled.push(this); };
    q("#recordings-verify").click();
    await settle();
    expect(q("#recordings-verdict").textContent).toBe("");
    expect(scrolled).toEqual([]);
    verification = { file: "a.avi", bytes: 99, sha256: "cd", manifest: "differs", logged_at_ms: 5, log_intact: true };
    q("#recordings-verify").click();
    await settle();
    // The verdict below the list is brought into sight.
    expect(scrolled).toEqual([q("#recordings-detail")]);
    delete (HTMLElement.prototype as any).scrollIntoView;
    expect(q("#recordings-verdict").textContent).toBe("Not proven: the file differs from its manifest");
    expect(q("#recordings-verdict").dataset.proven).toBe("false");
    expect(q("#recordings-verdict").className).toBe("verdict warn");
    verification = { ...verification, manifest: "match" };
    q("#recordings-verify").click();
    await settle();
    expect(q("#recordings-verdict").className).toBe("verdict good");
    expect(q("#recordings-detail").textContent).toBe("a.avi: 99 bytes, SHA-256 cd");
    window.dispatchEvent(new CustomEvent("qfh-recording-saved"));
    await settle();
    expect(shell.called("list_recordings").length).toBe(2);
  });
});
