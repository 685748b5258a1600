import { afterEach, describe, expect, it, vi } from "vitest";
import { dispatchEvent } from "../../bridge";
import { headerLines, openSession, pathText, statsLine, type ConnectResult, type SessionStats } from "./session";
import { x264Key } from "./screen/fixtures/x264-key";
import { backEnd, filesAnswer, ok, recordCanvas, settle } from "../../testing";

const RESULT: ConnectResult = {
  host_id: "a1b2c3d4e5f60718293a4b5c6d7e8f90", first_contact: false, control: true, files: true, handshake_ms: 42,
  path: "relay", lan_blocked: true, protocol: "qfhp", screen: "pictures", e2ee: true, security: "end-to-end encrypted (Noise XX)",
};
const STATS: SessionStats = { fps_shown: 24, fps_received: 25, kbps_in: 1830, decode_ms: 1.5, rtt_ms: 12.6, host: null, stalled_ms: null, picture: null };

afterEach(() => {
  delete (window as any).webkit;
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  document.body.replaceChildren();
});

// The video channel of an H.264 session as the page reads it: `send` hands the page one key
// unit of a 64 × 48 picture (a 4-byte little-endian length, then the unit).
function videoChannel() {
  let ctl: ReadableStreamDefaultController<Uint8Array> | null = null;
  vi.stubGlobal("fetch", async () => new Response(new ReadableStream<Uint8Array>({ start: (c) => void (ctl = c) })));
  const key = x264Key();
  return {
    send() {
      const m = new Uint8Array(4 + 17 + key.length);
      const v = new DataView(m.buffer);
      v.setUint32(0, 17 + key.length, true);
      v.setUint8(4, 1);
      v.setUint32(5, 64);
      v.setUint32(9, 48);
      m.set(key, 21);
      ctl!.enqueue(m);
    },
  };
}

// WebCodecs as far as the page uses it: every chunk decodes to one picture at once, which comes
// out `delayMs` after it went in on the page's clock.
class DrawingDecoder {
  static delayMs = 0;
  state = "unconfigured";
  constructor(private readonly init: VideoDecoderInit) {}
  static async isConfigSupported(config: VideoDecoderConfig) {
    return { supported: true, config };
  }
  configure() {
    this.state = "configured";
  }
  decode(chunk: { init: { timestamp: number } }) {
    const now = performance.now();
    vi.mocked(performance.now).mockReturnValueOnce(now + DrawingDecoder.delayMs);
    this.init.output({ displayWidth: 64, displayHeight: 48, timestamp: chunk.init.timestamp, close: () => {} } as unknown as VideoFrame);
  }
  close() {
    this.state = "closed";
  }
}

describe("session texts", () => {
  it("header lines from the connect result", () => {
    expect(headerLines(RESULT)).toEqual({
      security: "end-to-end encrypted (Noise XX)", host: "Host a1b2c3",
      notes: ["The host's LAN port did not answer; the relay carries the session"],
    });
    expect(headerLines({ ...RESULT, host_id: "", first_contact: true, lan_blocked: false }))
      .toEqual({ security: RESULT.security, host: "Host identity not known", notes: ["First contact: this host's identity was pinned now"] });
    expect([pathText("direct"), pathText("lan"), pathText("relay")]).toEqual(["Path: direct", "Path: local network", "Path: relay"]);
    // The identity checked, whole: a certificate's SHA-256, or under VNC through SSH the SSH
    // server's host key (the VNC server itself has none).
    const cert = "0a".repeat(31) + "ff";
    const identity: Array<[Partial<ConnectResult>, string]> = [
      [{ protocol: "vnc", host_id: cert, first_contact: false }, `Server certificate SHA-256 ${"0A:".repeat(31)}FF (matches the pin)`],
      [{ protocol: "vnc-ssh", host_id: "", first_contact: true,
        security: "VNC through SSH (host key ssh-ed25519 SHA256:nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8 pinned now; no VNC login); " +
          "the VNC server is the SSH server's own machine: encrypted all the way" },
      "SSH server's host key ssh-ed25519 SHA256:nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8 (pinned now)"],
    ];
    for (const [r, host] of identity) expect(headerLines({ ...RESULT, ...r }).host).toBe(host);
  });

  it("the statistics line", () => {
    const cases: Array<[Partial<SessionStats>, string]> = [
      [{}, "24 fps · 1830 kbit/s · 13 ms round trip"],
      [{ rtt_ms: null }, "24 fps · 1830 kbit/s"],
      // The round trip from before a stall is not shown while it lasts.
      [{ fps_shown: 0, kbps_in: 0, stalled_ms: 3999 }, "0 fps · 0 kbit/s · — round trip · stalled 3 s"],
      [{ rtt_ms: null, stalled_ms: 2000 }, "24 fps · 1830 kbit/s · — round trip · stalled 2 s"],
      [{ picture: "The picture stopped updating" }, "24 fps · 1830 kbit/s · 13 ms round trip · The picture stopped updating"],
    ];
    for (const [over, line] of cases) expect(statsLine({ ...STATS, ...over })).toBe(line);
    // A session that counts no bytes shows no rate rather than a false 0 kbit/s.
    expect(statsLine({ ...STATS, kbps_in: 0 }, false)).toBe("24 fps · 13 ms round trip");
  });
});

describe("session view", () => {
  it("updates from the session's events, chats and disconnects", async () => {
    const calls = backEnd((cmd, args) => {
      const files = filesAnswer(cmd);
      if (files) return files;
      if (cmd === "chat_available") return ok(false);
      if (cmd === "lock_screen_host") return ok(false);
      if (cmd === "chat_send") return args.text.trim() ? ok(args.text === "second" ? 8 : 7) : { ok: false, error: "the message is empty" };
      return ok(null);
    });
    const ends: Array<string | null> = [];
    openSession(RESULT, "198.51.100.7:9000", (root) => document.body.append(root), (r) => ends.push(r));
    const q = <T extends HTMLElement>(sel: string) => document.querySelector<T>(sel)!;
    await settle();
    expect(q("#session-host").textContent).toBe("Host a1b2c3");
    expect(q("#session-path").textContent).toBe("Path: relay");
    dispatchEvent("qfh://path", "direct");
    expect(q("#session-path").textContent).toBe("Path: direct");
    dispatchEvent("qfh://stats", STATS as any);
    expect(q("#session-stats").textContent).toBe("24 fps · 1830 kbit/s · 13 ms round trip");
    expect(q("#session-lock").hidden).toBe(true);
    dispatchEvent("qfh://lock-screen-host", 3);
    expect(q("#session-lock").hidden).toBe(false);

    // Chat: off and out of sight until the host can chat.
    expect(q<HTMLInputElement>("#chat-input").disabled).toBe(true);
    expect(q("#chat-form").hidden).toBe(true);
    dispatchEvent("qfh://chat-ready", 3);
    expect(q<HTMLInputElement>("#chat-input").disabled).toBe(false);
    expect(q("#chat-form").hidden).toBe(false);
    q<HTMLInputElement>("#chat-input").value = "   ";
    q("#chat-form").dispatchEvent(new Event("submit", { cancelable: true }));
    await settle();
    expect(q("#chat-error").textContent).toBe("the message is empty");
    q<HTMLInputElement>("#chat-input").value = "hello <b>host</b>";
    q("#chat-form").dispatchEvent(new Event("submit", { cancelable: true }));
    await settle();
    expect(calls.find((c) => c.cmd === "chat_send" && c.args.text.startsWith("hello"))!.args).toEqual({ text: "hello <b>host</b>" });
    dispatchEvent("qfh://chat", { kind: "message", id: 1, text: "<img src=x onerror=alert(1)>hi", reason: null, time_ms: 1 });
    dispatchEvent("qfh://chat", { kind: "delivered", id: 7, text: null, reason: null, time_ms: 2 });
    const items = [...document.querySelectorAll("#chat-log li")];
    expect(items.map((li) => [li.textContent, li.classList.contains("delivered")])).toEqual([
      ["Youhello <b>host</b>", true],
      ["Host<img src=x onerror=alert(1)>hi", false],
    ]);
    expect(document.querySelectorAll("#chat-log img, #chat-log b")).toHaveLength(0);
    // The host's acknowledgement can come before the send's answer: the line is still marked.
    q<HTMLInputElement>("#chat-input").value = "second";
    q("#chat-form").dispatchEvent(new Event("submit", { cancelable: true }));
    dispatchEvent("qfh://chat", { kind: "delivered", id: 8, text: null, reason: null, time_ms: 3 });
    await settle();
    expect([...document.querySelectorAll("#chat-log li")].at(-1)!.classList.contains("delivered")).toBe(true);

    q<HTMLButtonElement>("#session-disconnect").click();
    await settle();
    expect(calls.at(-1)!.cmd).toBe("disconnect_session");
    expect(ends).toEqual([null]);
    expect(document.querySelector("#session")).toBeNull();
    expect(document.documentElement.dataset.session).toBeUndefined();
    // Events after the end reach nothing.
    dispatchEvent("qfh://disconnected", "late");
    expect(ends).toEqual([null]);
  });

  it("opens with chat and the lock-screen note when the host already sent them", async () => {
    backEnd((cmd) => filesAnswer(cmd) ?? ok(cmd === "chat_available" || cmd === "lock_screen_host"));
    const view = openSession(RESULT, "198.51.100.7:9000", (root) => document.body.append(root), () => {});
    await settle();
    expect(document.querySelector<HTMLInputElement>("#chat-input")!.disabled).toBe(false);
    expect(document.querySelector<HTMLElement>("#session-lock")!.hidden).toBe(false);
    view.close();
  });

  it("has a Files tab with a host of the own protocol, which dropped files bring forward", async () => {
    const calls = backEnd((cmd) => filesAnswer(cmd) ?? ok(false));
    const view = openSession(RESULT, "198.51.100.7:9000", (root) => document.body.append(root), () => {});
    await settle();
    const q = <T extends HTMLElement>(sel: string) => document.querySelector<T>(sel)!;
    const selected = () => [q("#tab-screen"), q("#tab-files")].map((t) => t.getAttribute("aria-selected"));
    expect(selected()).toEqual(["true", "false"]);
    expect([q("#screen-tab").hidden, q("#files").hidden]).toEqual([false, true]);
    expect(calls.filter((c) => c.cmd === "remote_list")).toHaveLength(0);
    q<HTMLButtonElement>("#tab-files").click();
    await settle();
    expect(selected()).toEqual(["false", "true"]);
    expect([q("#screen-tab").hidden, q("#files").hidden]).toEqual([true, false]);
    expect(calls.filter((c) => c.cmd === "remote_list").map((c) => c.args)).toEqual([{ path: [] }]);
    q<HTMLButtonElement>("#tab-screen").click();
    expect([q("#screen-tab").hidden, q("#files").hidden]).toEqual([false, true]);
    dispatchEvent("qfh://files-dropped", 2);
    expect(selected()).toEqual(["false", "true"]);
    expect(q("#files-status").textContent).toBe("2 files queued");
    view.close();

    // Other protocols carry no files: no tabs, and nothing is asked.
    const before = calls.length;
    const rdp = openSession({ ...RESULT, protocol: "rdp" }, "198.51.100.7", (root) => document.body.append(root), () => {});
    await settle();
    expect(document.querySelector("#files")).toBeNull();
    expect(q(".tabs").hidden).toBe(true);
    expect(calls.slice(before).map((c) => c.cmd).filter((c) => filesAnswer(c))).toEqual([]);
    dispatchEvent("qfh://files-dropped", 2);
    expect(q("#screen-tab").hidden).toBe(false);
    rdp.close();
  });

  it("says that it waits for the first picture until one is drawn, whatever figures come meanwhile", async () => {
    backEnd((cmd) => filesAnswer(cmd) ?? ok(false));
    recordCanvas();
    const channel = videoChannel();
    vi.spyOn(performance, "now").mockImplementation(() => 5000);
    vi.stubGlobal("VideoDecoder", DrawingDecoder);
    vi.stubGlobal("EncodedVideoChunk", class { constructor(readonly init: unknown) {} });
    const view = openSession({ ...RESULT, screen: "h264" }, "198.51.100.7:9000", (root) => document.body.append(root), () => {});
    await settle();
    const line = () => document.querySelector("#session-stats")!.textContent;
    expect(line()).toBe("Waiting for the host's first picture…");
    // A slow first picture: the session's figures come, none shown.
    dispatchEvent("qfh://stats", { ...STATS, fps_shown: 0, kbps_in: 12 } as any);
    expect(line()).toBe("Waiting for the host's first picture…");
    channel.send();
    await settle();
    expect(line()).toBe("…");
    dispatchEvent("qfh://stats", { ...STATS, fps_shown: 0 } as any);
    expect(line()).toBe("1 fps · 1830 kbit/s · 13 ms round trip");
    view.close();
  });

  it("counts the H.264 pictures the page painted over the last second, and tells the back-end", async () => {
    const calls = backEnd((cmd) => filesAnswer(cmd) ?? ok(false));
    const drawn = recordCanvas();
    const channel = videoChannel();
    let now = 10000;
    vi.spyOn(performance, "now").mockImplementation(() => now);
    vi.stubGlobal("VideoDecoder", DrawingDecoder);
    vi.stubGlobal("EncodedVideoChunk", class { constructor(readonly init: unknown) {} });
    const view = openSession({ ...RESULT, screen: "h264" }, "198.51.100.7:9000", (root) => document.body.append(root), () => {});
    await settle();
    DrawingDecoder.delayMs = 4;
    const picture = async (at: number) => {
      now = at;
      channel.send();
      await settle();
    };
    for (const at of [10100, 10400, 10700]) await picture(at);
    expect(drawn.filter((d) => d.op === "drawImage")).toHaveLength(3);
    const line = () => document.querySelector("#session-stats")!.textContent;
    const figures = () => calls.filter((c) => c.cmd === "page_figures").map((c) => c.args);
    // The back-end counts none of them: the line shows the page's own count.
    const tick = (at: number) => {
      now = at;
      dispatchEvent("qfh://stats", { ...STATS, fps_shown: 0 } as any);
      return line();
    };
    expect(tick(11000)).toBe("3 fps · 1830 kbit/s · 13 ms round trip");
    // Two lines close together (a busy page takes them late) both count the same second.
    expect(tick(11050)).toBe("3 fps · 1830 kbit/s · 13 ms round trip");
    await picture(11300);
    expect(tick(11450)).toBe("2 fps · 1830 kbit/s · 13 ms round trip");
    // 0 only once nothing was painted for a whole second.
    expect(tick(12299)).toBe("1 fps · 1830 kbit/s · 13 ms round trip");
    expect(tick(12300)).toBe("0 fps · 1830 kbit/s · 13 ms round trip");
    await settle();
    expect(figures()).toEqual([
      { fps_shown: 3, decode_us: 4000 }, { fps_shown: 3, decode_us: 4000 }, { fps_shown: 2, decode_us: 4000 },
      { fps_shown: 1, decode_us: 4000 }, { fps_shown: 0, decode_us: 0 },
    ]);
    view.close();

    // A session whose pictures the back-end hands over keeps the back-end's figures to itself.
    const before = figures().length;
    const qfhc = openSession(RESULT, "198.51.100.7:9000", (root) => document.body.append(root), () => {});
    await settle();
    dispatchEvent("qfh://stats", STATS as any);
    await settle();
    expect(line()).toBe("24 fps · 1830 kbit/s · 13 ms round trip");
    expect(figures()).toHaveLength(before);
    qfhc.close();
  });

  it("sends Ctrl+Alt+Del from its control, and releases what is held before it disconnects", async () => {
    const calls = backEnd((cmd) => filesAnswer(cmd) ?? ok(false));
    const view = openSession(RESULT, "198.51.100.7:9000", (root) => document.body.append(root), () => {});
    await settle();
    const keys = () => calls.filter((c) => c.cmd === "send_input" || c.cmd === "disconnect_session")
      .map((c) => (c.cmd === "send_input" ? [c.args.event.code, c.args.event.pressed] : c.cmd));
    const control = document.querySelector<HTMLButtonElement>("#session-ctrl-alt-del")!;
    expect(control.textContent).toBe("Ctrl+Alt+Del");
    control.click();
    await settle();
    expect(keys()).toEqual([[0x11, true], [0x12, true], [0x2e, true], [0x2e, false], [0x12, false], [0x11, false]]);
    view.screen.canvas.focus();
    view.screen.canvas.dispatchEvent(new KeyboardEvent("keydown", { code: "AltLeft" }));
    document.querySelector<HTMLButtonElement>("#session-disconnect")!.click();
    await settle();
    expect(keys().slice(6)).toEqual([[0xa4, true], [0xa4, false], "disconnect_session"]);

    // A session without control has no such control.
    backEnd((cmd) => filesAnswer(cmd) ?? ok(false));
    const viewer = openSession({ ...RESULT, control: false }, "198.51.100.7:9000", (root) => document.body.append(root), () => {});
    expect(document.querySelector("#session-ctrl-alt-del")).toBeNull();
    viewer.close();
  });

  it("shows a VNC session without a chat box, with its byte rate; an RDP session without one it does not count", async () => {
    backEnd((cmd) => ok(cmd === "chat_available" ? false : null));
    const view = openSession({ ...RESULT, protocol: "vnc", host_id: "" }, "192.0.2.5:5901", (root) => document.body.append(root), () => {});
    await settle();
    expect(document.documentElement.dataset.session).toBe("open");
    expect(document.querySelector<HTMLElement>("#chat-form")!.hidden).toBe(true);
    dispatchEvent("qfh://stats", { ...STATS, kbps_in: 310, rtt_ms: null } as any);
    expect(document.querySelector("#session-stats")!.textContent).toBe("24 fps · 310 kbit/s");
    view.close();
    const rdp = openSession({ ...RESULT, protocol: "rdp", host_id: "" }, "192.0.2.5", (root) => document.body.append(root), () => {});
    await settle();
    dispatchEvent("qfh://stats", { ...STATS, kbps_in: 0, rtt_ms: null } as any);
    expect(document.querySelector("#session-stats")!.textContent).toBe("24 fps");
    rdp.close();
  });

  it("breaks a server certificate's fingerprint between bytes only", async () => {
    backEnd((cmd) => ok(cmd === "chat_available" ? false : null));
    const cert = "0a".repeat(31) + "ff";
    const view = openSession({ ...RESULT, protocol: "vnc", host_id: cert }, "192.0.2.5:5901", (root) => document.body.append(root), () => {});
    await settle();
    const host = document.querySelector("#session-host")!;
    expect(host.textContent).toBe(`Server certificate SHA-256 ${"0A:".repeat(31)}FF (matches the pin)`);
    const bytes = [...host.querySelectorAll(".fp-byte")].map((b) => b.textContent);
    expect(bytes).toEqual([...Array(31).fill("0A:"), "FF"]);
    view.close();
  });

  it("records with the session's label; stopping saves it, and the session's end finishes a running recording", async () => {
    const calls = backEnd((cmd) => {
      const files = filesAnswer(cmd);
      if (files) return files;
      if (cmd === "recording_start") return ok({ id: 5, file: "QuillFernHarbor 198.51.100.7-9000 x.avi" });
      if (cmd === "recording_stop") return ok({ file: "QuillFernHarbor 198.51.100.7-9000 x.avi", folder: "/v", bytes: 12, sha256: "ab", duration_ms: 3 });
      return ok(false);
    });
    openSession(RESULT, "198.51.100.7:9000", (root) => document.body.append(root), () => {});
    await settle();
    const q = <T extends HTMLElement>(sel: string) => document.querySelector<T>(sel)!;
    const record = q<HTMLButtonElement>("#session-record");
    record.click();
    await settle();
    expect(calls.filter((c) => c.cmd === "recording_start").map((c) => c.args)).toEqual([{
      mediaType: "video/x-msvideo", source: "frames", stamp: expect.stringMatching(/^\d{4}-\d\d-\d\d \d\d-\d\d-\d\d$/),
      session: { protocol: "qfhp", peer: "198.51.100.7:9000", peer_id: RESULT.host_id, security: RESULT.security },
    }]);
    expect(q("#session-recording").textContent).toBe("Recording to QuillFernHarbor 198.51.100.7-9000 x.avi");
    expect([record.textContent, record.getAttribute("aria-pressed")]).toEqual(["Stop recording", "true"]);
    record.click();
    await settle();
    expect(q("#session-recording").textContent).toBe("Saved QuillFernHarbor 198.51.100.7-9000 x.avi (12 bytes) in /v");
    expect(record.textContent).toBe("Record");
    record.click();
    await settle();
    dispatchEvent("qfh://disconnected", "the host ended the session");
    await settle();
    expect(calls.filter((c) => c.cmd === "recording_stop").map((c) => c.args))
      .toEqual([{ id: 5, reason: "stopped by the user" }, { id: 5, reason: "the session ended" }]);
  });
});
