import { afterEach, describe, expect, it, vi } from "vitest";
import { dispatchEvent } from "../../../bridge";
import { CTRL_ALT_DEL, cursorCss, keepEarlyFrame, RemoteScreen } from "./screen";
import { backEnd, ok, recordCanvas, settle } from "../../../testing";
import { VIEW_SIZE_PERIOD_MS } from "./input";

// A wheel turn at a point of the page (the test DOM's WheelEvent keeps no position of its own).
function wheelAt(clientX: number, clientY: number, init: WheelEventInit): WheelEvent {
  const ev = new WheelEvent("wheel", { cancelable: true, ...init });
  Object.defineProperties(ev, { clientX: { value: clientX }, clientY: { value: clientY } });
  return ev;
}

const inputs = (calls: Array<{ cmd: string; args: any }>) => calls.filter((c) => c.cmd === "send_input").map((c) => c.args.event);

// A screen showing a 1280 × 960 source on a canvas shown at 640 × 480 from (100, 50).
async function shownScreen(control: boolean) {
  const calls = backEnd();
  const drawn = recordCanvas();
  vi.stubGlobal("createImageBitmap", async () => ({ close: () => {} }));
  const screen = new RemoteScreen("pictures", control);
  document.body.append(screen.root);
  vi.spyOn(screen.canvas, "getBoundingClientRect").mockReturnValue({ left: 100, top: 50, width: 640, height: 480, right: 740, bottom: 530, x: 100, y: 50, toJSON: () => ({}) } as DOMRect);
  screen.start();
  dispatchEvent("qfh://frame", { seq: 0, width: 1280, height: 960, jpeg_base64: btoa("jpeg") });
  await settle();
  return { calls, drawn, screen };
}

afterEach(() => {
  delete (window as any).webkit;
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  document.body.replaceChildren();
});

describe("remote screen", () => {
  it("draws each picture and acknowledges it", async () => {
    const { calls, drawn, screen } = await shownScreen(false);
    expect([screen.canvas.width, screen.canvas.height]).toEqual([1280, 960]);
    expect(screen.source).toEqual({ width: 1280, height: 960 });
    expect(drawn.map((d) => d.op)).toEqual(["drawImage"]);
    expect(calls.filter((c) => c.cmd === "frame_ack")).toHaveLength(1);
    // A picture that cannot be decoded is still acknowledged, so the stream goes on.
    vi.stubGlobal("createImageBitmap", async () => { throw new Error("bad picture"); });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    dispatchEvent("qfh://frame", { seq: 1, width: 1280, height: 960, jpeg_base64: btoa("x") });
    await settle();
    expect(calls.filter((c) => c.cmd === "frame_ack")).toHaveLength(2);
    screen.stop();
  });

  it("draws a part over the picture it was made for, and answers any other part as missed", async () => {
    const { calls, drawn, screen } = await shownScreen(false);
    const acks = () => calls.filter((c) => c.cmd === "frame_ack").map((c) => c.args ?? {});
    const part = (seq: number, base: number, x: number, y: number, width = 1280) =>
      dispatchEvent("qfh://frame", { seq, width, height: 960, jpeg_base64: btoa("part"), x, y, base });
    part(1, 0, 16, 32);
    await settle();
    expect(drawn.at(-1)!.args.slice(1)).toEqual([16, 32]);
    part(2, 1, 48, 64);
    await settle();
    expect(drawn.at(-1)!.args.slice(1)).toEqual([48, 64]);
    expect(acks()).toEqual([{}, {}, {}]);
    // Over a picture the canvas does not show, or of another size: nothing drawn, and every
    // part after it is missed too until a whole picture comes.
    part(3, 1, 0, 0);
    part(4, 3, 0, 0);
    part(5, 2, 0, 0, 640);
    await settle();
    expect(drawn).toHaveLength(3);
    expect(acks().slice(3)).toEqual([{ missed: true }, { missed: true }, { missed: true }]);
    dispatchEvent("qfh://frame", { seq: 6, width: 1280, height: 960, jpeg_base64: btoa("whole") });
    part(7, 6, 160, 0);
    await settle();
    expect(drawn.slice(3).map((d) => d.args.slice(1))).toEqual([[0, 0], [160, 0]]);
    expect(acks().slice(6)).toEqual([{}, {}]);
    screen.stop();
  });

  it("keeps the parts that follow a whole picture while one is being drawn", async () => {
    const { drawn, screen } = await shownScreen(false);
    let release!: () => void;
    vi.stubGlobal("createImageBitmap", () => new Promise((r) => { release = () => r({ close: () => {} }); }));
    dispatchEvent("qfh://frame", { seq: 1, width: 1280, height: 960, jpeg_base64: btoa("whole") });
    await settle();
    for (const [seq, x] of [[2, 16], [3, 32]])
      dispatchEvent("qfh://frame", { seq, width: 1280, height: 960, jpeg_base64: btoa("part"), x, y: 0, base: seq - 1 });
    vi.stubGlobal("createImageBitmap", async () => ({ close: () => {} }));
    release();
    await settle();
    expect(drawn.map((d) => d.args.slice(1))).toEqual([[0, 0], [0, 0], [16, 0], [32, 0]]);
    screen.stop();
  });

  it("draws the picture that came while the connect was being answered, once", async () => {
    const calls = backEnd();
    const drawn = recordCanvas();
    vi.stubGlobal("createImageBitmap", async () => ({ close: () => {} }));
    keepEarlyFrame();
    dispatchEvent("qfh://frame", { seq: 0, width: 320, height: 200, jpeg_base64: btoa("old") });
    dispatchEvent("qfh://frame", { seq: 1, width: 320, height: 240, jpeg_base64: btoa("newest") });
    // A part that came after it is drawn over it.
    dispatchEvent("qfh://frame", { seq: 2, width: 320, height: 240, jpeg_base64: btoa("part"), x: 16, y: 16, base: 1 });
    const screen = new RemoteScreen("pictures", false);
    document.body.append(screen.root);
    screen.start();
    await settle();
    expect([screen.canvas.width, screen.canvas.height]).toEqual([320, 240]);
    expect(drawn.map((d) => [d.op, ...d.args.slice(1)])).toEqual([["drawImage", 0, 0], ["drawImage", 16, 16]]);
    expect(calls.filter((c) => c.cmd === "frame_ack")).toHaveLength(2);
    // Pictures shown by a running screen are not kept for the next one.
    dispatchEvent("qfh://frame", { seq: 2, width: 640, height: 480, jpeg_base64: btoa("shown") });
    await settle();
    screen.stop();
    const next = new RemoteScreen("pictures", false);
    document.body.append(next.root);
    next.start();
    await settle();
    expect(next.canvas.width).toBe(0);
    // A new connect forgets what came before it.
    next.stop();
    dispatchEvent("qfh://frame", { seq: 3, width: 800, height: 600, jpeg_base64: btoa("stale") });
    keepEarlyFrame();
    const third = new RemoteScreen("pictures", false);
    third.start();
    await settle();
    expect(third.canvas.width).toBe(0);
    third.stop();
  });

  it("sends scaled clicks and wheel steps, and keys only while focused", async () => {
    const { calls, screen } = await shownScreen(true);
    const c = screen.canvas;
    c.dispatchEvent(new KeyboardEvent("keydown", { code: "KeyA", bubbles: true }));
    c.dispatchEvent(new PointerEvent("pointermove", { clientX: 200, clientY: 100 }));
    expect(inputs(calls)).toEqual([]);
    c.dispatchEvent(new PointerEvent("pointerdown", { clientX: 420, clientY: 290, button: 0 }));
    c.dispatchEvent(new PointerEvent("pointerup", { clientX: 420, clientY: 290, button: 0 }));
    c.dispatchEvent(new PointerEvent("pointerdown", { clientX: 101, clientY: 51, button: 2 }));
    c.dispatchEvent(wheelAt(420, 290, { deltaY: 100 }));
    const down = new KeyboardEvent("keydown", { code: "KeyA", cancelable: true });
    c.dispatchEvent(down);
    c.dispatchEvent(new KeyboardEvent("keyup", { code: "KeyA" }));
    c.dispatchEvent(new KeyboardEvent("keydown", { code: "Unidentified" }));
    await settle();
    expect(document.activeElement).toBe(c);
    expect(down.defaultPrevented).toBe(true);
    expect(inputs(calls)).toEqual([
      { kind: "move", x: 640, y: 480 },
      { kind: "button", button: "left", pressed: true },
      { kind: "move", x: 640, y: 480 },
      { kind: "button", button: "left", pressed: false },
      { kind: "move", x: 2, y: 2 },
      { kind: "button", button: "right", pressed: true },
      { kind: "move", x: 640, y: 480 },
      { kind: "scroll", dx: 0, dy: -1 },
      { kind: "key", code: 0x41, pressed: true },
      { kind: "key", code: 0x41, pressed: false },
    ]);
    // Moves are coalesced: one per animation frame, the newest position.
    c.dispatchEvent(new PointerEvent("pointermove", { clientX: 110, clientY: 60 }));
    c.dispatchEvent(new PointerEvent("pointermove", { clientX: 120, clientY: 70 }));
    await new Promise((r) => requestAnimationFrame(() => r(null)));
    await settle();
    expect(inputs(calls).slice(10)).toEqual([{ kind: "move", x: 40, y: 40 }]);
    screen.stop();
  });

  it("keeps a key and a button held until the back-end took their release", async () => {
    const { screen } = await shownScreen(true);
    const c = screen.canvas;
    let refuse = true;
    const calls = backEnd((cmd, args) =>
      cmd === "send_input" && refuse && args.event.pressed === false ? { ok: false, error: "the session has ended" } : ok());
    c.dispatchEvent(new PointerEvent("pointerdown", { clientX: 420, clientY: 290, button: 0 }));
    c.dispatchEvent(new KeyboardEvent("keydown", { code: "KeyA" }));
    c.dispatchEvent(new KeyboardEvent("keyup", { code: "KeyA" }));
    c.dispatchEvent(new PointerEvent("pointerup", { clientX: 420, clientY: 290, button: 0 }));
    await settle();
    const releases = () => inputs(calls).filter((e) => e.pressed === false);
    expect(releases()).toEqual([{ kind: "key", code: 0x41, pressed: false }, { kind: "button", button: "left", pressed: false }]);
    // Not taken: sent again when the view loses the keyboard, once taken never again.
    refuse = false;
    c.dispatchEvent(new FocusEvent("blur"));
    await settle();
    c.dispatchEvent(new FocusEvent("blur"));
    await settle();
    expect(releases().slice(2)).toEqual([{ kind: "button", button: "left", pressed: false }, { kind: "key", code: 0x41, pressed: false }]);
    screen.stop();
  });

  it("releases what it pressed when it loses the keyboard or ends, keys in reverse order", async () => {
    const hide = () => {
      Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true });
      document.dispatchEvent(new Event("visibilitychange"));
    };
    const cases: Array<[string, (screen: RemoteScreen) => void]> = [
      ["the view loses the focus", (s) => s.canvas.dispatchEvent(new FocusEvent("blur"))],
      ["the window loses the focus", () => window.dispatchEvent(new FocusEvent("blur"))],
      ["the page is hidden", hide],
      ["the page goes", () => window.dispatchEvent(new Event("pagehide"))],
      ["the session ends", (s) => s.stop()],
    ];
    for (const [name, loseFocus] of cases) {
      const { calls, screen } = await shownScreen(true);
      const c = screen.canvas;
      c.dispatchEvent(new PointerEvent("pointerdown", { clientX: 420, clientY: 290, button: 0 }));
      for (const code of ["ShiftLeft", "ControlRight", "KeyA"]) c.dispatchEvent(new KeyboardEvent("keydown", { code }));
      await settle();
      const before = inputs(calls).length;
      loseFocus(screen);
      await settle();
      expect(inputs(calls).slice(before), name).toEqual([
        { kind: "button", button: "left", pressed: false },
        { kind: "key", code: 0x41, pressed: false },
        { kind: "key", code: 0xa3, pressed: false },
        { kind: "key", code: 0xa0, pressed: false },
      ]);
      // Released once: their late releases are not sent again, and nothing more goes at the end.
      c.dispatchEvent(new KeyboardEvent("keyup", { code: "ShiftLeft" }));
      c.dispatchEvent(new PointerEvent("pointerup", { clientX: 420, clientY: 290, button: 0 }));
      screen.stop();
      await settle();
      expect(inputs(calls).slice(before + 4), name).toEqual([]);
      Object.defineProperty(document, "visibilityState", { value: "visible", configurable: true });
      document.body.replaceChildren();
    }
  });

  it("sends a held modifier once, repeats other keys, and a new press after a release", async () => {
    const { calls, screen } = await shownScreen(true);
    const c = screen.canvas;
    c.focus();
    const keys: Array<[string, string]> = [
      ["keydown", "ShiftLeft"], ["keydown", "ShiftLeft"], ["keydown", "KeyB"], ["keydown", "KeyB"],
      ["keyup", "KeyB"], ["keyup", "ShiftLeft"], ["keyup", "ShiftLeft"], ["keydown", "KeyB"],
    ];
    for (const [type, code] of keys) c.dispatchEvent(new KeyboardEvent(type, { code, repeat: type === "keydown" }));
    c.blur();
    c.focus();
    c.dispatchEvent(new KeyboardEvent("keydown", { code: "KeyC" }));
    await settle();
    expect(inputs(calls)).toEqual([
      { kind: "key", code: 0xa0, pressed: true },
      { kind: "key", code: 0x42, pressed: true },
      { kind: "key", code: 0x42, pressed: true },
      { kind: "key", code: 0x42, pressed: false },
      { kind: "key", code: 0xa0, pressed: false },
      { kind: "key", code: 0x42, pressed: true },
      { kind: "key", code: 0x42, pressed: false },
      { kind: "key", code: 0x43, pressed: true },
    ]);
    screen.stop();
  });

  it("sends Ctrl+Alt+Del as six key events, only with control", async () => {
    const { calls, screen } = await shownScreen(true);
    screen.sendCtrlAltDel();
    await settle();
    expect(inputs(calls)).toEqual([
      { kind: "key", code: 0x11, pressed: true }, { kind: "key", code: 0x12, pressed: true },
      { kind: "key", code: 0x2e, pressed: true }, { kind: "key", code: 0x2e, pressed: false },
      { kind: "key", code: 0x12, pressed: false }, { kind: "key", code: 0x11, pressed: false },
    ]);
    expect(CTRL_ALT_DEL).toHaveLength(6);
    screen.stop();
    const viewer = await shownScreen(false);
    viewer.screen.sendCtrlAltDel();
    await settle();
    expect(inputs(viewer.calls)).toEqual([]);
    viewer.screen.stop();
  });

  it("tells the host the view's box, in device pixels, before the first picture", async () => {
    const calls = backEnd();
    vi.stubGlobal("fetch", () => new Promise(() => {}));
    vi.stubGlobal("VideoDecoder", class {});
    vi.stubGlobal("devicePixelRatio", 1.5);
    const screen = new RemoteScreen("h264", true);
    document.body.append(screen.root);
    vi.spyOn(screen.root, "getBoundingClientRect").mockReturnValue({ left: 0, top: 0, width: 800, height: 601, right: 800, bottom: 601, x: 0, y: 0, toJSON: () => ({}) } as DOMRect);
    screen.start();
    screen.fit();
    await settle();
    expect(screen.source).toEqual({ width: 0, height: 0 });
    expect(calls.filter((c) => c.cmd === "video_view_size").map((c) => c.args)).toEqual([{ width: 1200, height: 902 }]);
    expect(calls.map((c) => c.cmd)).toContain("video_subscribe");
    screen.stop();
  });

  it("takes moves and the wheel over the view before any click, and never scrolls the page", async () => {
    const { calls, screen } = await shownScreen(true);
    const c = screen.canvas;
    const focus = vi.spyOn(c, "focus");
    // Not clicked yet: the pointer over the view moves the remote pointer.
    c.dispatchEvent(new PointerEvent("pointermove", { clientX: 420, clientY: 290 }));
    await new Promise((r) => requestAnimationFrame(() => r(null)));
    await settle();
    expect(document.activeElement).not.toBe(c);
    expect(inputs(calls)).toEqual([{ kind: "move", x: 640, y: 480 }]);
    // The wheel scrolls the remote side where the pointer is, and not this page.
    const wheels = [
      wheelAt(110, 60, { deltaY: 120 }),
      wheelAt(110, 60, { deltaY: -3 }),
      wheelAt(110, 60, { deltaX: 0, deltaY: 0 }),
    ];
    for (const w of wheels) c.dispatchEvent(w);
    await settle();
    expect(wheels.map((w) => w.defaultPrevented)).toEqual([true, true, true]);
    expect(inputs(calls).slice(1)).toEqual([
      { kind: "move", x: 20, y: 20 }, { kind: "scroll", dx: 0, dy: -1 },
      { kind: "move", x: 20, y: 20 }, { kind: "scroll", dx: 0, dy: 1 },
    ]);
    // A press takes the focus without scrolling the page, and its release follows it even
    // after the pointer left the view.
    const press = new PointerEvent("pointerdown", { clientX: 420, clientY: 290, button: 0, cancelable: true });
    c.dispatchEvent(press);
    c.dispatchEvent(new PointerEvent("pointerup", { clientX: 900, clientY: 700, button: 0 }));
    await settle();
    expect(press.defaultPrevented).toBe(true);
    expect(focus.mock.calls).toEqual([[{ preventScroll: true }]]);
    expect(document.activeElement).toBe(c);
    expect(inputs(calls).slice(5)).toEqual([
      { kind: "move", x: 640, y: 480 }, { kind: "button", button: "left", pressed: true },
      { kind: "move", x: 1279, y: 959 }, { kind: "button", button: "left", pressed: false },
    ]);
    // A release whose press the remote side never got is not sent.
    c.dispatchEvent(new PointerEvent("pointerup", { clientX: 420, clientY: 290, button: 2 }));
    await settle();
    expect(inputs(calls)).toHaveLength(9);
    screen.stop();
  });

  it("shows the remote screen as large as its box allows, never above one pixel per pixel, and tells the host", async () => {
    const { calls, screen } = await shownScreen(false);
    const sizes = () => calls.filter((c) => c.cmd === "video_view_size").map((c) => [c.args.width, c.args.height]);
    const cases: Array<[string, number, number, [number, number]]> = [
      ["window smaller than the screen", 800, 700, [800, 600]],
      ["short and wide window", 1600, 480, [640, 480]],
      ["maximised window larger than the screen", 1900, 1000, [1280, 960]],
    ];
    for (const [name, w, h, want] of cases) {
      vi.spyOn(screen.root, "getBoundingClientRect").mockReturnValue({ left: 0, top: 0, width: w, height: h, right: w, bottom: h, x: 0, y: 0, toJSON: () => ({}) } as DOMRect);
      screen.fit();
      expect([screen.canvas.style.width, screen.canvas.style.height], name).toEqual(want.map((v) => `${v}px`));
      await new Promise((r) => setTimeout(r, VIEW_SIZE_PERIOD_MS + 20));
      expect(sizes().at(-1), name).toEqual(want);
    }
    screen.stop();
  });

  it("sends nothing without control", async () => {
    const { calls, screen } = await shownScreen(false);
    screen.canvas.dispatchEvent(new PointerEvent("pointerdown", { clientX: 420, clientY: 290, button: 0 }));
    screen.canvas.focus();
    screen.canvas.dispatchEvent(new KeyboardEvent("keydown", { code: "KeyA" }));
    await settle();
    expect(inputs(calls)).toEqual([]);
    screen.stop();
  });

  it("shows the host's cursor shape and hides it when the host does", async () => {
    const { screen } = await shownScreen(true);
    vi.spyOn(HTMLCanvasElement.prototype, "toDataURL").mockReturnValue("data:image/png;base64,AAAA");
    const rgba = btoa(String.fromCharCode(...new Uint8Array(2 * 2 * 4).fill(200)));
    dispatchEvent("qfh://cursor-shape", { width: 2, height: 2, hot_x: 1, hot_y: 0, rgba_base64: rgba });
    expect(screen.canvas.style.cursor).toBe(cursorCss("data:image/png;base64,AAAA", 1, 0));
    expect(cursorCss("data:x", 1, 0)).toBe('url("data:x") 1 0, default');
    dispatchEvent("qfh://cursor", { x: 1, y: 2, visible: false });
    expect(screen.canvas.style.cursor).toBe("none");
    dispatchEvent("qfh://cursor", { x: 1, y: 2, visible: true });
    expect(screen.canvas.style.cursor).toContain("data:image/png");
    // A shape whose bytes do not match its size is ignored.
    dispatchEvent("qfh://cursor-shape", { width: 3, height: 3, hot_x: 0, hot_y: 0, rgba_base64: rgba });
    expect(screen.canvas.style.cursor).toContain("1 0");
    screen.stop();
  });

  it("decodes H.264 itself only when WebCodecs is there and not hidden by the test hook", async () => {
    const cases: Array<[string, boolean, boolean, string]> = [
      ["no decoder", false, false, "video_unsubscribe"],
      ["decoder hidden", true, true, "video_unsubscribe"],
      ["decoder", true, false, "video_subscribe"],
    ];
    for (const [name, decoder, hidden, want] of cases) {
      const calls = backEnd();
      vi.stubGlobal("fetch", () => new Promise(() => {}));
      if (decoder) vi.stubGlobal("VideoDecoder", class {});
      if (hidden) localStorage.setItem("qfh.noWebCodecs", "1");
      const screen = new RemoteScreen("h264", false);
      screen.start();
      await settle();
      expect(calls.map((c) => c.cmd).filter((c) => c.startsWith("video_") && c !== "video_view_size"), name).toEqual([want]);
      screen.stop();
      localStorage.removeItem("qfh.noWebCodecs");
      vi.unstubAllGlobals();
    }
  });
});
