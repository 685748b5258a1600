// Recording the session the user looks at: a viewer session through the engine's media
// recorder (pieces uploaded in order) or, where the engine cannot record, as an AVI the
// back-end draws from the pictures it shows; an SSH terminal as asciicast text. Also the
// recordings panel with its list and the verification of a chosen file.
import { errorText, invoke, invokeRaw } from "../../bridge";
import { el, panel, showError } from "../../dom";

export interface SessionLabel {
  protocol: string;
  peer: string;
  peer_id: string;
  security: string;
}

export interface RecordingStopped {
  file: string;
  folder: string;
  bytes: number;
  sha256: string;
  duration_ms: number;
}

export interface RecordingEntry {
  file: string;
  protocol: string;
  peer: string;
  started_ms: number;
  duration_ms: number;
  bytes: number;
  sha256: string;
}

export interface Verification {
  file: string;
  bytes: number;
  sha256: string;
  manifest: "match" | "differs" | "missing";
  logged_at_ms: number | null;
  log_intact: boolean;
}

// Tells the recordings panel that a recording was saved.
export const RECORDING_SAVED = "qfh-recording-saved";

const MEDIA_TYPES = [
  "video/mp4;codecs=avc1.640028", "video/mp4;codecs=avc1", "video/mp4",
  "video/webm;codecs=vp9", "video/webm;codecs=vp8", "video/webm",
];
const AVI = "video/x-msvideo";
const CAST = "application/x-asciicast";
const BITS_PER_SECOND = 2_500_000;
const PIECE_MS = 1000;

export interface RecorderEngine {
  canRecord: boolean;
  isTypeSupported(type: string): boolean;
}

// The Linux web view accepts the MP4 types but its recorder hands out empty pieces, so it
// counts as an engine that cannot record.
export function browserEngine(): RecorderEngine {
  const recorder = (globalThis as { MediaRecorder?: typeof MediaRecorder }).MediaRecorder;
  const capture = typeof HTMLCanvasElement !== "undefined" && "captureStream" in HTMLCanvasElement.prototype;
  const linux = /Linux/.test(navigator.userAgent) && !/Android/.test(navigator.userAgent);
  return {
    canRecord: typeof recorder === "function" && capture && !linux,
    isTypeSupported: (t) => typeof recorder === "function" && recorder.isTypeSupported(t),
  };
}

export function recordingChoice(engine: RecorderEngine): { mediaType: string; source: "chunks" | "frames" } {
  const type = engine.canRecord ? MEDIA_TYPES.find((t) => engine.isTypeSupported(t)) : undefined;
  return type ? { mediaType: type, source: "chunks" } : { mediaType: AVI, source: "frames" };
}

const two = (n: number) => String(n).padStart(2, "0");

// Local date and time as 2026-12-13 23-44-29.
export function recordingStamp(d: Date = new Date()): string {
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ` +
    `${two(d.getHours())}-${two(d.getMinutes())}-${two(d.getSeconds())}`;
}

// The recorded canvas: the picture scaled down (never up) to fit 1920×1080, even sides of at least 2.
export function recordingCanvasSize(width: number, height: number): { width: number; height: number } {
  if (width <= 0 || height <= 0) return { width: 1280, height: 720 };
  const k = Math.min(1, 1920 / width, 1080 / height);
  // Rounded down, so a side never grows past the picture or the limit.
  const even = (v: number) => Math.max(2, Math.floor((v * k) / 2 + 1e-9) * 2);
  return { width: even(width), height: even(height) };
}

// Sends pieces strictly one after another; after the first failure none is sent, and the stop
// reason says what was lost.
export class ChunkUploader {
  private seq = 0;
  private chain: Promise<void> = Promise.resolve();
  private lost: string | null = null;

  constructor(private readonly id: number) {}

  send(piece: Uint8Array | Promise<Uint8Array>): void {
    this.chain = this.chain.then(async () => {
      if (this.lost !== null) return;
      try {
        const bytes = await piece;
        if (bytes.length === 0) return;
        await invokeRaw("recording_chunk", bytes, { "x-recording-id": String(this.id), "x-recording-seq": String(this.seq) });
        this.seq++;
      } catch (e) {
        this.lost = errorText(e);
      }
    });
  }

  drained(): Promise<void> {
    return this.chain;
  }

  stopReason(reason: string): string {
    return this.lost === null ? reason : `${reason} (data lost: ${this.lost})`;
  }
}

interface Started {
  id: number;
  file: string;
}

function startRecording(mediaType: string, session: SessionLabel, source?: string): Promise<Started> {
  const args: Record<string, unknown> = { mediaType, session, stamp: recordingStamp() };
  if (source !== undefined) args.source = source;
  return invoke<Started>("recording_start", args);
}

async function stopRecording(id: number, reason: string): Promise<RecordingStopped> {
  const result = await invoke<RecordingStopped>("recording_stop", { id, reason });
  window.dispatchEvent(new CustomEvent(RECORDING_SAVED));
  return result;
}

// What a viewer recording needs of the remote screen.
export interface RecordedScreen {
  canvas: HTMLCanvasElement;
  // True while the page itself decodes H.264: the back-end then holds no picture to draw.
  decodesH264(): boolean;
  // The local pointer over the canvas, in canvas pixels; null when it is elsewhere.
  pointer(): { x: number; y: number } | null;
}

export const H264_NOT_RECORDABLE = "this session's pictures arrive as H.264, which cannot be recorded here";

export class ViewerRecorder {
  private constructor(
    readonly file: string,
    private readonly id: number,
    private readonly media: { recorder: MediaRecorder; uploader: ChunkUploader; stopDrawing: () => void } | null,
  ) {}

  static async start(label: SessionLabel, screen: RecordedScreen, engine: RecorderEngine = browserEngine()): Promise<ViewerRecorder> {
    const choice = recordingChoice(engine);
    if (choice.source === "frames") {
      if (screen.decodesH264()) throw H264_NOT_RECORDABLE;
      const started = await startRecording(choice.mediaType, label, "frames");
      return new ViewerRecorder(started.file, started.id, null);
    }
    const started = await startRecording(choice.mediaType, label, "chunks");
    try {
      return new ViewerRecorder(started.file, started.id, ViewerRecorder.record(started.id, choice.mediaType, screen));
    } catch (e) {
      await invoke("recording_stop", { id: started.id, reason: `stopped by the user (data lost: ${errorText(e)})` }).catch(() => {});
      throw errorText(e);
    }
  }

  private static record(id: number, mediaType: string, screen: RecordedScreen) {
    const size = recordingCanvasSize(screen.canvas.width, screen.canvas.height);
    const canvas = document.createElement("canvas");
    canvas.width = size.width;
    canvas.height = size.height;
    const ctx = canvas.getContext("2d");
    let frame = 0;
    const draw = () => {
      if (ctx && screen.canvas.width > 0) {
        ctx.drawImage(screen.canvas, 0, 0, size.width, size.height);
        const p = screen.pointer();
        if (p) {
          const k = size.width / screen.canvas.width;
          ctx.fillStyle = "#fff";
          ctx.strokeStyle = "#000";
          ctx.beginPath();
          ctx.moveTo(p.x * k, p.y * k);
          ctx.lineTo(p.x * k, p.y * k + 16);
          ctx.lineTo(p.x * k + 11, p.y * k + 11);
          ctx.closePath();
          ctx.fill();
          ctx.stroke();
        }
      }
      frame = requestAnimationFrame(draw);
    };
    draw();
    const uploader = new ChunkUploader(id);
    const recorder = new MediaRecorder(canvas.captureStream(), { mimeType: mediaType, videoBitsPerSecond: BITS_PER_SECOND });
    recorder.addEventListener("dataavailable", (ev) => {
      if (ev.data.size > 0) uploader.send(ev.data.arrayBuffer().then((b) => new Uint8Array(b)));
    });
    recorder.start(PIECE_MS);
    return { recorder, uploader, stopDrawing: () => cancelAnimationFrame(frame) };
  }

  async stop(reason: string): Promise<RecordingStopped> {
    let why = reason;
    if (this.media) {
      const { recorder, uploader, stopDrawing } = this.media;
      if (recorder.state !== "inactive") {
        const stopped = new Promise((r) => recorder.addEventListener("stop", r, { once: true }));
        recorder.stop();
        await stopped;
      }
      stopDrawing();
      await uploader.drained();
      why = uploader.stopReason(reason);
    }
    return stopRecording(this.id, why);
  }
}

export interface TerminalLabel {
  addr: string;
  algorithm: string;
  fingerprint: string;
}

export function terminalSessionLabel(t: TerminalLabel): SessionLabel {
  return { protocol: "ssh", peer: t.addr, peer_id: t.fingerprint, security: `SSH; host key ${t.algorithm} ${t.fingerprint}` };
}

// An SSH terminal as asciicast v2 text: the header line, then one event per line; pending
// lines go out as one piece a second and when stopping.
export class TerminalRecorder {
  private pending = "";
  private readonly decoder = new TextDecoder();
  private readonly timer: ReturnType<typeof setInterval>;
  private readonly t0: number;

  private constructor(
    readonly file: string,
    private readonly id: number,
    private readonly uploader: ChunkUploader,
    size: { cols: number; rows: number },
    title: string,
    private readonly now: () => number,
  ) {
    this.t0 = now();
    this.pending = `${JSON.stringify({
      version: 2, width: size.cols, height: size.rows, timestamp: Math.floor(Date.now() / 1000), title,
      env: { TERM: "xterm-256color" },
    })}\n`;
    this.timer = setInterval(() => this.flush(), PIECE_MS);
  }

  static async start(label: SessionLabel, size: { cols: number; rows: number }, now: () => number = () => performance.now()): Promise<TerminalRecorder> {
    const started = await startRecording(CAST, label);
    return new TerminalRecorder(started.file, started.id, new ChunkUploader(started.id), size, `${label.protocol}://${label.peer}`, now);
  }

  private event(kind: string, data: string): void {
    const seconds = Math.round(Math.max(0, this.now() - this.t0)) / 1000;
    this.pending += `${JSON.stringify([seconds, kind, data])}\n`;
  }

  // Output bytes as the server sent them; a character split across calls is kept whole.
  output(bytes: Uint8Array): void {
    const text = this.decoder.decode(bytes, { stream: true });
    if (text) this.event("o", text);
  }

  resize(size: { cols: number; rows: number }): void {
    this.event("r", `${size.cols}x${size.rows}`);
  }

  private flush(): void {
    if (!this.pending) return;
    this.uploader.send(new TextEncoder().encode(this.pending));
    this.pending = "";
  }

  async stop(reason: string): Promise<RecordingStopped> {
    clearInterval(this.timer);
    const rest = this.decoder.decode();
    if (rest) this.event("o", rest);
    this.flush();
    await this.uploader.drained();
    return stopRecording(this.id, this.uploader.stopReason(reason));
  }
}

export function savedText(r: RecordingStopped): string {
  return `Saved ${r.file} (${r.bytes} bytes) in ${r.folder}`;
}

// A view's Record button and the status line beside it.
export interface RecordControl {
  button: HTMLButtonElement;
  status: HTMLElement;
  started(file: string): void;
  // The end of a recording: what was saved, or nothing when saving failed.
  stopped(saved: RecordingStopped | null): void;
}

export function recordControl(prefix: string): RecordControl {
  const button = el("button", { type: "button", id: `${prefix}-record`, "aria-pressed": "false" }, "Record");
  const status = el("p", { id: `${prefix}-recording`, class: "note", role: "status" });
  const pressed = (on: boolean) => {
    button.textContent = on ? "Stop recording" : "Record";
    button.setAttribute("aria-pressed", on ? "true" : "false");
  };
  return {
    button,
    status,
    started(file) {
      status.textContent = `Recording to ${file}`;
      pressed(true);
    },
    stopped(saved) {
      if (saved) status.textContent = savedText(saved);
      pressed(false);
    },
  };
}

export function provenText(v: Verification): string {
  const problems: string[] = [];
  if (v.manifest === "differs") problems.push("the file differs from its manifest");
  if (v.manifest === "missing") problems.push("no manifest lies beside the file");
  if (v.logged_at_ms === null) problems.push("no activity entry holds its SHA-256");
  if (!v.log_intact) problems.push("the activity log's chain is broken");
  if (problems.length === 0) return `Proven: ${v.file} is the recording logged at ${new Date(v.logged_at_ms!).toLocaleString()}`;
  return `Not proven: ${problems.join("; ")}`;
}

function durationText(ms: number): string {
  const s = Math.round(ms / 1000);
  return `${Math.floor(s / 60)}:${two(s % 60)}`;
}

// The recordings panel: the recordings folder's manifests, newest first, and the check of a file.
export function recordingsPanel(): HTMLElement {
  const p = panel("recordings", "Recordings");
  const folder = el("p", { id: "recordings-folder", class: "note mono" });
  const list = el("ul", { id: "recordings-list", class: "summary" });
  const verify = el("button", { type: "button", id: "recordings-verify" }, "Verify a recording…");
  const verdict = el("p", { id: "recordings-verdict", role: "status" });
  const detail = el("p", { id: "recordings-detail", class: "note mono" });
  p.body.append(folder, list, el("div", { class: "actions" }, verify), verdict, detail);

  const refresh = () => {
    invoke<{ folder: string; entries: RecordingEntry[] }>("list_recordings").then((r) => {
      folder.textContent = r.folder;
      list.replaceChildren(...r.entries.map((e) => {
        const item = el("li", {}, el("span", { class: "name" }), " ",
          el("span", { class: "note" }, `${new Date(e.started_ms).toLocaleString()} · ${durationText(e.duration_ms)} · ${e.bytes} bytes`));
        item.querySelector(".name")!.textContent = `${e.file} (${e.protocol} ${e.peer})`;
        item.dataset.sha256 = e.sha256;
        return item;
      }));
      if (r.entries.length === 0) list.append(el("li", { class: "note" }, "No recordings yet"));
    }, (e) => showError(p.error, errorText(e)));
  };
  refresh();
  window.addEventListener(RECORDING_SAVED, refresh);

  verify.addEventListener("click", () => {
    verify.disabled = true;
    showError(p.error, null);
    invoke<Verification | null>("verify_recording").then((v) => {
      if (v === null) return;
      verdict.textContent = provenText(v);
      const proven = v.manifest === "match" && v.logged_at_ms !== null && v.log_intact;
      verdict.dataset.proven = String(proven);
      verdict.className = proven ? "verdict good" : "verdict warn";
      detail.textContent = `${v.file}: ${v.bytes} bytes, SHA-256 ${v.sha256}`;
      // The answer sits below the list, often below the fold.
      detail.scrollIntoView?.({ block: "nearest", behavior: "smooth" });
    }, (e) => showError(p.error, errorText(e))).finally(() => (verify.disabled = false));
  });
  return p.root;
}
