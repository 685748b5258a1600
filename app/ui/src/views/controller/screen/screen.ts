// The remote screen: one canvas at the picture's size, shown scaled to fit with its aspect
// kept. Pictures come as decoded QFHC rectangles, H.264 units or JPEG pictures; the canvas
// shows the host's cursor shape and, with control, sends pointer and key input.
import { decodeBase64 } from "../../../base64";
import { Channel, errorText, invoke, listen, type Json } from "../../../bridge";
import { el } from "../../../dom";
import { H264Decoder, parseH264Unit, webCodecsAvailable } from "./h264";
import { buttonName, fitSize, scalePoint, ViewSizeReporter, wheelSteps } from "./input";
import { virtualKey } from "./keys";
import { drawQfhc, inflateQfhcMessage, parseQfhcMessage, qfhcDeflated } from "./qfhc";

export type ScreenKind = "qfhc" | "h264" | "pictures";

export interface CursorShapePayload {
  width: number;
  height: number;
  hot_x: number;
  hot_y: number;
  rgba_base64: string;
}

export interface FramePayload {
  seq: number;
  width: number;
  height: number;
  jpeg_base64: string;
  // A part of the picture: the JPEG goes at (x, y) over picture `base`, which must be the one
  // on the canvas. A whole picture has none of these.
  x?: number;
  y?: number;
  base?: number;
}

// A whole picture makes every picture before it moot; a part needs all those since the last
// whole one.
export function queueFrame(queue: FramePayload[], frame: FramePayload): FramePayload[] {
  if (frame.base === undefined) return [frame];
  queue.push(frame);
  return queue;
}

export function cursorCss(dataUrl: string, hotX: number, hotY: number): string {
  return `url("${dataUrl}") ${hotX} ${hotY}, default`;
}

// The shape as a PNG data URL, drawn on an offscreen canvas; null for an unusable shape.
export function cursorDataUrl(shape: CursorShapePayload): string | null {
  const rgba = decodeBase64(shape.rgba_base64);
  if (shape.width < 1 || shape.height < 1 || rgba.length !== shape.width * shape.height * 4) return null;
  const canvas = document.createElement("canvas");
  canvas.width = shape.width;
  canvas.height = shape.height;
  const ctx = canvas.getContext("2d");
  if (!ctx) return null;
  ctx.putImageData(new ImageData(new Uint8ClampedArray(rgba.buffer as ArrayBuffer), shape.width, shape.height), 0, 0);
  return canvas.toDataURL("image/png");
}

// What the page painted of the pictures it decodes itself, over the last second.
export interface PageFigures {
  fps_shown: number;
  // The mean time from a unit's decode call to its picture, in whole microseconds; 0 when
  // nothing was painted.
  decode_us: number;
}

// The pictures painted within the last second, each with its decode time when known.
export class PaintedPictures {
  private readonly painted: Array<{ at: number; decodeMs: number | null }> = [];

  add(at: number, decodeMs: number | null): void {
    this.painted.push({ at, decodeMs });
    this.forget(at);
  }

  lastSecond(now: number): PageFigures {
    this.forget(now);
    const timed = this.painted.filter((p) => p.decodeMs !== null);
    const total = timed.reduce((sum, p) => sum + p.decodeMs!, 0);
    return { fps_shown: this.painted.length, decode_us: timed.length ? Math.round((total / timed.length) * 1000) : 0 };
  }

  private forget(now: number): void {
    let old = 0;
    while (old < this.painted.length && this.painted[old].at <= now - 1000) old++;
    if (old) this.painted.splice(0, old);
  }
}

type InputDto =
  | { kind: "move"; x: number; y: number }
  | { kind: "button"; button: string; pressed: boolean }
  | { kind: "scroll"; dx: number; dy: number }
  | { kind: "key"; code: number; pressed: boolean };

// A connect's first picture may be emitted before the page holds the connect's answer, when no
// screen listens yet; a host whose screen stays still sends no other. The newest whole picture
// and the parts after it are kept from the start of a connect and drawn when the screen starts.
let earlyFrames: FramePayload[] = [];
let earlyListening = false;
let screensRunning = 0;

export function keepEarlyFrame(): void {
  earlyFrames = [];
  if (earlyListening) return;
  earlyListening = true;
  listen("qfh://frame", (p) => {
    if (screensRunning === 0) earlyFrames = queueFrame(earlyFrames, p as unknown as FramePayload);
  });
}

// Ctrl, Alt and Delete pressed, then released: the chord the local desktop keeps for itself.
export const CTRL_ALT_DEL: ReadonlyArray<readonly [number, boolean]> = [
  [0x11, true], [0x12, true], [0x2e, true], [0x2e, false], [0x12, false], [0x11, false],
];

// Shift, Ctrl, Alt, the Windows keys and Caps Lock: their auto-repeat changes nothing remotely,
// and a second press there would count as a second key held.
const MODIFIER_KEYS = new Set([0x10, 0x11, 0x12, 0x14, 0x5b, 0x5c, 0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5]);

export class RemoteScreen {
  readonly root: HTMLElement;
  readonly canvas: HTMLCanvasElement;
  private readonly ctx: CanvasRenderingContext2D | null;
  private sourceWidth = 0;
  private sourceHeight = 0;
  private readonly cleanups: Array<() => void> = [];
  private channel: Channel | null = null;
  private h264: H264Decoder | null = null;
  private shapeCss = "";
  private cursorHidden = false;
  private pendingMove: { x: number; y: number } | null = null;
  private moveFrame: number | null = null;
  // Buttons and keys (by their KeyboardEvent.code, in press order) whose press the remote side
  // got; only their release is sent, and whatever is held is released when the view loses the
  // keyboard or ends, so nothing stays down over there.
  private readonly pressed = new Set<string>();
  private readonly heldKeys = new Map<string, number>();
  private readonly h264Painted = new PaintedPictures();
  // Released here, but the back-end did not take the release (the session was busy or
  // ending): still held over there as far as the view knows, and released again with the rest.
  private readonly unreleasedButtons = new Set<string>();
  private readonly unreleasedKeys = new Map<string, number>();
  private frameChain: Promise<void> = Promise.resolve();
  // QFHC messages are drawn in the order they came; a deflated one holds the later ones back
  // until it is inflated.
  private qfhcChain: Promise<void> = Promise.resolve();
  private qfhcWaiting = 0;
  private pendingFrames: FramePayload[] = [];
  // The seq of the picture the canvas shows, which a part must build on; null when unknown.
  private drawnSeq: number | null = null;
  private drawing = false;
  private stopped = false;
  private readonly firstPictureWaiters: Array<() => void> = [];
  private readonly viewSize = new ViewSizeReporter((width, height) => {
    invoke("video_view_size", { width, height }).catch(() => {});
  });

  constructor(private readonly kind: ScreenKind, private readonly control: boolean) {
    this.canvas = el("canvas", { id: "remote-screen", tabindex: "0", "aria-label": "Remote screen" });
    this.canvas.width = 0;
    this.canvas.height = 0;
    this.ctx = this.canvas.getContext("2d");
    this.root = el("div", { class: "screen-box", id: "screen-box" }, this.canvas);
  }

  // True while this page decodes the session's H.264 itself.
  get decodesH264(): boolean {
    return this.h264 !== null;
  }

  get source(): { width: number; height: number } {
    return { width: this.sourceWidth, height: this.sourceHeight };
  }

  // What this page's H.264 decoder painted over the last second; null while the page does not
  // decode H.264 itself (the back-end then counts the pictures it hands over).
  pageFigures(): PageFigures | null {
    return this.h264 ? this.h264Painted.lastSecond(performance.now()) : null;
  }

  sendCtrlAltDel(): void {
    if (!this.control) return;
    for (const [code, pressed] of CTRL_ALT_DEL) this.send({ kind: "key", code, pressed });
  }

  // Sends the release of every button and key held (keys in the reverse order of their
  // presses), and again those whose release was not taken; resolves once the back-end has
  // answered them. A release it does not take stays to be sent again.
  releaseHeld(): Promise<void> {
    const buttons = [...this.unreleasedButtons, ...this.pressed];
    const keys = [...this.unreleasedKeys, ...[...this.heldKeys].reverse()];
    this.pressed.clear();
    this.heldKeys.clear();
    this.unreleasedButtons.clear();
    this.unreleasedKeys.clear();
    const sends = [
      ...buttons.map((button) => this.releaseButton(button)),
      ...keys.map(([name, code]) => this.releaseKey(name, code)),
    ];
    return Promise.all(sends).then(() => {});
  }

  private releaseButton(button: string): Promise<void> {
    return this.sendTaken({ kind: "button", button, pressed: false }).then((taken) => {
      if (!taken && !this.pressed.has(button)) this.unreleasedButtons.add(button);
    });
  }

  private releaseKey(name: string, code: number): Promise<void> {
    return this.sendTaken({ kind: "key", code, pressed: false }).then((taken) => {
      if (!taken && !this.heldKeys.has(name)) this.unreleasedKeys.set(name, code);
    });
  }

  start(): void {
    screensRunning++;
    this.cleanups.push(() => screensRunning--);
    this.cleanups.push(listen("qfh://frame", (p) => this.onFrame(p as unknown as FramePayload)));
    const early = earlyFrames;
    earlyFrames = [];
    for (const frame of early) this.onFrame(frame);
    this.cleanups.push(listen("qfh://cursor-shape", (p) => this.onCursorShape(p as unknown as CursorShapePayload)));
    this.cleanups.push(listen("qfh://cursor", (p) => this.onCursor(p)));
    if (this.kind === "qfhc") this.subscribe("qfhc_subscribe", (m) => this.onQfhc(m));
    else if (this.kind === "h264") this.startH264();
    this.observeSize();
    if (this.control) this.bindInput();
  }

  stop(): void {
    void this.releaseHeld();
    this.stopped = true;
    for (const c of this.cleanups.splice(0)) c();
    this.channel?.close();
    this.channel = null;
    this.h264?.stop();
    this.h264 = null;
    this.viewSize.stop();
    if (this.moveFrame !== null) cancelAnimationFrame(this.moveFrame);
  }

  private subscribe(command: string, onMessage: (m: ArrayBuffer) => void): void {
    const channel = new Channel(onMessage);
    this.channel = channel;
    channel.closed.catch(() => {});
    invoke(command, { channel }).catch((e) => console.warn(`${command}: ${errorText(e)}`));
  }

  private startH264(): void {
    if (!webCodecsAvailable()) {
      this.fallBackToPictures();
      return;
    }
    this.h264 = new H264Decoder({
      draw: (frame, decodeMs) => {
        this.resize(frame.displayWidth, frame.displayHeight);
        this.ctx?.drawImage(frame, 0, 0);
        this.drawnOver();
        this.h264Painted.add(performance.now(), decodeMs);
      },
      fallback: () => this.fallBackToPictures(),
      keyframe: () => {
        invoke("video_keyframe").catch(() => {});
      },
    });
    this.subscribe("video_subscribe", (m) => {
      let unit;
      try {
        unit = parseH264Unit(m);
      } catch {
        return;
      }
      this.setSource(unit.width, unit.height);
      this.h264?.push(unit);
    });
  }

  // The host then sends whole pictures, which arrive as qfh://frame.
  private fallBackToPictures(): void {
    this.h264?.stop();
    this.h264 = null;
    this.channel?.close();
    this.channel = null;
    invoke("video_unsubscribe").catch((e) => console.warn(`video_unsubscribe: ${errorText(e)}`));
  }

  private setSource(width: number, height: number): void {
    if (this.sourceWidth === width && this.sourceHeight === height) return;
    this.sourceWidth = width;
    this.sourceHeight = height;
    this.fit();
  }

  // Runs `f` once the first picture is drawn (at once when it has been).
  onFirstPicture(f: () => void): void {
    if (this.canvas.width > 0) f();
    else this.firstPictureWaiters.push(f);
  }

  private resize(width: number, height: number): void {
    if (this.canvas.width === width && this.canvas.height === height) return;
    // The first picture is drawn right after this: the back-end logs it as painted.
    if (this.canvas.width === 0) {
      requestAnimationFrame(() => void invoke("screen_painted").catch(() => {}));
      queueMicrotask(() => {
        for (const f of this.firstPictureWaiters.splice(0)) f();
      });
    }
    this.canvas.width = width;
    this.canvas.height = height;
    this.fit();
  }

  // Scales the canvas into its box, aspect kept, at most one screen pixel per device pixel.
  // A host may send pictures smaller than its screen (for a small view): the screen's own
  // size is the limit, so that a larger window gets larger pictures again.
  fit(): void {
    const box = this.root.getBoundingClientRect();
    const ratio = window.devicePixelRatio || 1;
    const [width, height] = this.sourceWidth > 0
      ? [this.sourceWidth, this.sourceHeight] : [this.canvas.width, this.canvas.height];
    if (width === 0 || height === 0) {
      // No picture yet: the host learns the whole box now, so it need not wait for a size
      // that only a picture would give before it builds its first encoder.
      this.viewSize.report(Math.round(box.width * ratio), Math.round(box.height * ratio));
      return;
    }
    const size = fitSize(box.width, box.height, width / ratio, height / ratio);
    if (size.width === 0) return;
    this.canvas.style.width = `${size.width}px`;
    this.canvas.style.height = `${size.height}px`;
    // The host fits its pictures to what is shown, in device pixels; the reporter drops repeats.
    this.viewSize.report(Math.round(size.width * ratio), Math.round(size.height * ratio));
  }

  onQfhc(buffer: ArrayBuffer): void {
    if (!qfhcDeflated(buffer) && this.qfhcWaiting === 0) {
      this.drawQfhcMessage(buffer);
      return;
    }
    // Inflating starts at once; the drawing waits for the messages before it.
    const plain = qfhcDeflated(buffer) ? inflateQfhcMessage(buffer) : Promise.resolve(buffer);
    plain.catch(() => {});
    this.qfhcWaiting++;
    this.qfhcChain = this.qfhcChain
      .then(() => plain)
      .then((b) => {
        if (!this.stopped) this.drawQfhcMessage(b);
      }, (e) => {
        console.warn(`a picture could not be shown: ${errorText(e)}`);
        // The canvas lacks what that delivery changed: the next picture comes whole.
        this.drawnOver();
        if (!this.stopped) invoke("frame_ack", { missed: true }).catch(() => {});
      })
      .finally(() => this.qfhcWaiting--);
  }

  private drawQfhcMessage(buffer: ArrayBuffer): void {
    let message;
    try {
      message = parseQfhcMessage(buffer);
    } catch {
      return;
    }
    this.resize(message.width, message.height);
    this.setSource(message.sourceWidth, message.sourceHeight);
    if (this.ctx) drawQfhc(this.ctx, message);
    this.drawnOver();
  }

  // Another path drew on the canvas: no JPEG part may build on the picture it held before.
  private drawnOver(): void {
    this.drawnSeq = null;
  }

  // One picture at a time; a newer whole one waiting replaces those not yet drawn.
  private onFrame(frame: FramePayload): void {
    this.pendingFrames = queueFrame(this.pendingFrames, frame);
    if (this.drawing) return;
    this.drawing = true;
    this.frameChain = this.frameChain.then(async () => {
      while (this.pendingFrames.length > 0 && !this.stopped) await this.drawFrame(this.pendingFrames.shift()!);
      this.drawing = false;
    });
  }

  // Draws a whole picture, or a part over the picture it was made for; anything else is
  // answered as missed, and the next picture then comes whole.
  private async drawFrame(frame: FramePayload): Promise<void> {
    const part = frame.base !== undefined;
    let drawn = false;
    try {
      if (part && (frame.base !== this.drawnSeq || this.canvas.width !== frame.width || this.canvas.height !== frame.height))
        return;
      const blob = new Blob([decodeBase64(frame.jpeg_base64) as BlobPart], { type: "image/jpeg" });
      const bitmap = await createImageBitmap(blob);
      if (!part) {
        this.resize(frame.width, frame.height);
        if (this.kind === "pictures" || this.sourceWidth === 0) this.setSource(frame.width, frame.height);
      }
      this.ctx?.drawImage(bitmap, part ? frame.x ?? 0 : 0, part ? frame.y ?? 0 : 0);
      bitmap.close();
      drawn = true;
    } catch (e) {
      console.warn(`a picture could not be shown: ${errorText(e)}`);
    } finally {
      this.drawnSeq = drawn ? frame.seq : null;
      await invoke("frame_ack", drawn ? {} : { missed: true }).catch(() => {});
    }
  }

  onCursorShape(shape: CursorShapePayload): void {
    const url = cursorDataUrl(shape);
    if (!url) return;
    this.shapeCss = cursorCss(url, shape.hot_x, shape.hot_y);
    this.applyCursor();
  }

  private onCursor(payload: Json): void {
    const p = payload as { visible?: boolean } | null;
    this.cursorHidden = p?.visible === false;
    this.applyCursor();
  }

  private applyCursor(): void {
    this.canvas.style.cursor = this.cursorHidden ? "none" : this.shapeCss;
  }

  private observeSize(): void {
    if (typeof ResizeObserver !== "function") return;
    const boxObserver = new ResizeObserver(() => this.fit());
    boxObserver.observe(this.root);
    this.cleanups.push(() => boxObserver.disconnect());
  }

  private send(event: InputDto): Promise<void> {
    return this.sendTaken(event).then(() => {});
  }

  // Whether the back-end took the event.
  private sendTaken(event: InputDto): Promise<boolean> {
    return invoke("send_input", { event }).then(() => true, () => false);
  }

  private focused(): boolean {
    return document.activeElement === this.canvas;
  }

  private point(ev: MouseEvent): { x: number; y: number } {
    const r = this.canvas.getBoundingClientRect();
    return scalePoint(ev.clientX - r.left, ev.clientY - r.top, r.width, r.height, this.sourceWidth, this.sourceHeight);
  }

  private flushMove(): void {
    if (this.moveFrame !== null) cancelAnimationFrame(this.moveFrame);
    this.moveFrame = null;
    const p = this.pendingMove;
    this.pendingMove = null;
    if (p) this.send({ kind: "move", x: p.x, y: p.y });
  }

  private bindInput(): void {
    const c = this.canvas;
    const on = <K extends keyof HTMLElementEventMap>(type: K, fn: (ev: HTMLElementEventMap[K]) => void) => {
      c.addEventListener(type, fn as EventListener, { passive: false });
      this.cleanups.push(() => c.removeEventListener(type, fn as EventListener));
    };
    // The pointer and the wheel belong to the remote side while they are over the view,
    // clicked or not; keys only once the view has the focus.
    on("pointermove", (ev) => {
      if (this.sourceWidth === 0) return;
      this.pendingMove = this.point(ev);
      if (this.moveFrame === null) this.moveFrame = requestAnimationFrame(() => {
        this.moveFrame = null;
        this.flushMove();
      });
    });
    on("pointerdown", (ev) => {
      // Focusing must not scroll a view that is partly out of sight: the page would move
      // under the pointer between press and release, and the remote side would see a drag.
      c.focus({ preventScroll: true });
      const button = buttonName(ev.button);
      if (!button || this.sourceWidth === 0) return;
      ev.preventDefault();
      this.pressed.add(button);
      this.unreleasedButtons.delete(button);
      // The release then comes here even when the pointer left the view meanwhile.
      try {
        c.setPointerCapture(ev.pointerId);
      } catch {
        // a pointer that is already gone cannot be captured; its release never comes
      }
      this.pendingMove = this.point(ev);
      this.flushMove();
      this.send({ kind: "button", button, pressed: true });
    });
    on("pointerup", (ev) => {
      const button = buttonName(ev.button);
      if (!button || !this.pressed.delete(button) || this.sourceWidth === 0) return;
      ev.preventDefault();
      this.pendingMove = this.point(ev);
      this.flushMove();
      void this.releaseButton(button);
    });
    on("contextmenu", (ev) => ev.preventDefault());
    on("wheel", (ev) => {
      ev.preventDefault();
      if (this.sourceWidth === 0) return;
      const { dx, dy } = wheelSteps(ev.deltaX, ev.deltaY);
      if (dx === 0 && dy === 0) return;
      // The remote side scrolls what is under its pointer: bring it here first.
      this.pendingMove = this.point(ev);
      this.flushMove();
      this.send({ kind: "scroll", dx, dy });
    });
    on("keydown", (ev) => {
      if (!this.focused()) return;
      ev.preventDefault();
      const code = virtualKey(ev.code);
      if (code === null || ev.isComposing) return;
      if (this.heldKeys.has(ev.code)) {
        if (MODIFIER_KEYS.has(code)) return;
      } else {
        this.heldKeys.set(ev.code, code);
        this.unreleasedKeys.delete(ev.code);
      }
      this.send({ kind: "key", code, pressed: true });
    });
    on("keyup", (ev) => {
      if (this.focused()) ev.preventDefault();
      // A release whose press was not sent, or was already sent on a focus loss, is not sent.
      const code = this.heldKeys.get(ev.code);
      if (code === undefined) return;
      this.heldKeys.delete(ev.code);
      void this.releaseKey(ev.code, code);
    });
    // The release of a key or button held while the view loses the keyboard would never come
    // here: it is sent now.
    const release = () => void this.releaseHeld();
    const hidden = () => {
      if (document.visibilityState === "hidden") release();
    };
    on("blur", release);
    window.addEventListener("blur", release);
    window.addEventListener("pagehide", release);
    document.addEventListener("visibilitychange", hidden);
    this.cleanups.push(() => {
      window.removeEventListener("blur", release);
      window.removeEventListener("pagehide", release);
      document.removeEventListener("visibilitychange", hidden);
    });
  }
}
