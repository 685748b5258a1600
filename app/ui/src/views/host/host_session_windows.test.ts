import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { dropShell, fakeShell, status } from "../../testing";

// Each test gets a fresh bridge, so no listener of an earlier mount hears its events.
async function load() {
  const bridge = await import("../../bridge");
  const windows = await import("./host_session_windows");
  return { emit: bridge.dispatchEvent, ...windows };
}

const CONTROLLER = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
const ACTIVE = { controller: CONTROLLER, control: true, files: true, since_ms: 1_700_000_000_000, recording: false };
const MARKUP = '<img src=x onerror="document.title=1">';

const flush = () => vi.advanceTimersByTimeAsync(0);
const q = <T extends Element = HTMLElement>(root: ParentNode, sel: string) => root.querySelector<T>(sel)!;
const text = (root: ParentNode, sel: string) => q(root, sel).textContent;
const entry = (kind: string, id: number, v: Record<string, unknown> = {}) =>
  ({ kind, id, text: null, reason: null, time_ms: 1_700_000_000_000 + id, ...v }) as any;

beforeEach(() => {
  vi.resetModules();
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
  dropShell();
  document.body.replaceChildren();
});

function attach(): HTMLElement {
  const root = document.createElement("div");
  document.body.append(root);
  return root;
}

describe("indicator", () => {
  async function indicator() {
    const shell = fakeShell({
      host_status: status({ listening: "0.0.0.0:9000", active: ACTIVE }),
      indicator_collapse: null, open_host_session_window: null, end_hosted_session: null,
    });
    const m = await load();
    const root = attach();
    m.mountIndicator(root);
    await flush();
    const collapses = () => shell.called("indicator_collapse").map((a) => a.collapsed);
    return { shell, root, emit: m.emit, collapses };
  }

  it("names the controller and ends the session", async () => {
    const { shell, root } = await indicator();
    expect(q(root, "main").textContent).toContain("Sharing this screen with 0a1b2c");
    q<HTMLButtonElement>(root, "#indicator-end").click();
    await flush();
    expect(shell.called("end_hosted_session")).toEqual([{}]);
  });

  it("collapses when left alone, expands on enter, never while a message is unread", async () => {
    const { root, emit, collapses } = await indicator();
    await vi.advanceTimersByTimeAsync(4_900);
    expect(collapses()).toEqual([]);
    await vi.advanceTimersByTimeAsync(100);
    expect(collapses()).toEqual([true]);
    expect(root.dataset.collapsed).toBe("true");

    root.dispatchEvent(new Event("mouseenter"));
    await flush();
    expect(collapses()).toEqual([true, false]);
    root.dispatchEvent(new Event("mouseleave"));
    await vi.advanceTimersByTimeAsync(2_400);
    expect(collapses()).toEqual([true, false]);
    await vi.advanceTimersByTimeAsync(100);
    expect(collapses()).toEqual([true, false, true]);

    // A message while collapsed opens the bar and keeps it open.
    emit("qfh://host-chat", entry("message", 1, { text: "hi" }));
    emit("qfh://host-chat", entry("delivered", 4));
    emit("qfh://host-chat", entry("message", 2, { text: "there" }));
    await flush();
    expect(collapses()).toEqual([true, false, true, false]);
    expect(text(root, "#indicator-unread")).toBe("2");
    root.dispatchEvent(new Event("mouseenter"));
    root.dispatchEvent(new Event("mouseleave"));
    await vi.advanceTimersByTimeAsync(10_000);
    expect(collapses()).toEqual([true, false, true, false]);

    // Pressing chat reads the messages; then the bar may collapse again.
    q<HTMLButtonElement>(root, "#indicator-chat").click();
    await flush();
    expect(q(root, "#indicator-unread").hidden).toBe(true);
    await vi.advanceTimersByTimeAsync(2_500);
    expect(collapses()).toEqual([true, false, true, false, true]);
  });

  it("drops the unread count once the chat was read in the session window or answered", async () => {
    const { root, emit, collapses } = await indicator();
    const m = await load();
    const badge = () => (q(root, "#indicator-unread").hidden ? "" : text(root, "#indicator-unread"));
    const cases: Array<[string, () => void]> = [
      ["the host answered", () => emit("qfh://host-chat", entry("sent", 9, { text: "ok" }))],
      ["the session window showed it", () => window.dispatchEvent(new StorageEvent("storage", { key: m.CHAT_READ_KEY, newValue: "1" }))],
    ];
    for (const [name, readIt] of cases) {
      emit("qfh://host-chat", entry("message", 1, { text: "hi" }));
      await flush();
      expect(badge(), name).toBe("1");
      // Another key of the shared storage says nothing about the chat.
      window.dispatchEvent(new StorageEvent("storage", { key: "qfh.adapter", newValue: "vnc" }));
      expect(badge(), name).toBe("1");
      readIt();
      await flush();
      expect(badge(), name).toBe("");
      expect(q(root, "#indicator-chat").getAttribute("aria-label"), name).toBe("Chat");
      const before = collapses().length;
      await vi.advanceTimersByTimeAsync(2_500);
      expect(collapses().slice(before), name).toEqual([true]);
      root.dispatchEvent(new Event("mouseenter"));
      root.dispatchEvent(new Event("mouseleave"));
    }
  });

  it("the session window marks the chat read while it has the focus", async () => {
    fakeShell({ host_status: status({ active: ACTIVE }), host_chat_history: [], host_session_files: [] });
    const m = await load();
    m.mountSession(attach());
    await flush();
    localStorage.removeItem(m.CHAT_READ_KEY);
    const focused = vi.spyOn(document, "hasFocus").mockReturnValue(false);
    m.emit("qfh://host-chat", entry("message", 1, { text: "hi" }));
    expect(localStorage.getItem(m.CHAT_READ_KEY)).toBeNull();
    focused.mockReturnValue(true);
    window.dispatchEvent(new Event("focus"));
    expect(localStorage.getItem(m.CHAT_READ_KEY)).not.toBeNull();
    localStorage.removeItem(m.CHAT_READ_KEY);
    m.emit("qfh://host-chat", entry("message", 2, { text: "again" }));
    expect(localStorage.getItem(m.CHAT_READ_KEY)).not.toBeNull();
  });

  it("the pointer inside keeps it open, and the grip asks the shell to move it", async () => {
    const { shell, root, collapses } = await indicator();
    root.dispatchEvent(new Event("mouseenter"));
    await vi.advanceTimersByTimeAsync(6_000);
    expect(collapses()).toEqual([]);
    q(root, "#indicator-grip").dispatchEvent(new MouseEvent("mousedown", { button: 0, bubbles: true }));
    q(root, "#indicator-grip").dispatchEvent(new MouseEvent("mousedown", { button: 2, bubbles: true }));
    expect(shell.drags).toEqual(["move"]);
    expect(shell.calls.map((c) => c.cmd)).not.toContain("move");
  });
});

describe("session window", () => {
  async function session(answers: Record<string, unknown> = {}) {
    const shell = fakeShell({
      host_status: status({ active: ACTIVE }),
      host_chat_history: [],
      host_session_files: [],
      open_incoming_folder: null,
      end_hosted_session: null,
      ...answers,
    });
    const m = await load();
    const root = attach();
    m.mountSession(root);
    await flush();
    return { shell, root, emit: m.emit };
  }
  const chatLines = (root: HTMLElement) =>
    [...root.querySelectorAll<HTMLElement>("#session-chat li")].map((li) => [
      li.querySelector(".who")!.textContent, li.querySelector(".text")!.textContent, li.querySelector(".state")!.textContent,
    ]);

  it("shows the history, then matches the host's lines to their outcome by id", async () => {
    let nextId = 6;
    const { shell, root, emit } = await session({
      host_chat_history: [
        entry("message", 1, { text: "hello host" }),
        entry("sent", 5, { text: "hello back" }),
        entry("delivered", 5),
      ],
      host_chat_send: (a: any) => {
        if (a.text === "  ") throw "the message is empty";
        return nextId++;
      },
    });
    expect(text(root, "#session-header")).toBe("Controller 0a1b 2c3d 4e5f 6071 8293 a4b5 c6d7 e8f9");
    expect(chatLines(root)).toEqual([["Controller", "hello host", ""], ["You", "hello back", "delivered"]]);

    const box = q<HTMLInputElement>(root, "#session-chat-text");
    const send = (t: string) => {
      box.value = t;
      q<HTMLFormElement>(root, "#session-chat-form").dispatchEvent(new Event("submit", { cancelable: true }));
      return flush();
    };
    await send("first");
    await send("second");
    expect(shell.called("host_chat_send")).toEqual([{ text: "first" }, { text: "second" }]);
    expect(box.value).toBe("");
    expect(chatLines(root).slice(2)).toEqual([["You", "first", "sending…"], ["You", "second", "sending…"]]);
    emit("qfh://host-chat", entry("failed", 7, { reason: "the controller is not reading chat" }));
    emit("qfh://host-chat", entry("delivered", 6));
    expect(chatLines(root).slice(2)).toEqual([["You", "first", "delivered"], ["You", "second", "not delivered: the controller is not reading chat"]]);

    await send("  ");
    expect(text(root, "#session-error")).toBe("the message is empty");
    expect(box.value).toBe("  ");
    expect(chatLines(root).length).toBe(4);
  });

  it("an outcome that comes before the send's answer still marks its line", async () => {
    let release: (id: number) => void = () => {};
    const { root, emit } = await session({ host_chat_send: () => new Promise((r) => (release = r)) });
    q<HTMLInputElement>(root, "#session-chat-text").value = "quick";
    q<HTMLFormElement>(root, "#session-chat-form").dispatchEvent(new Event("submit", { cancelable: true }));
    await flush();
    emit("qfh://host-chat", entry("delivered", 3));
    release(3);
    await flush();
    expect(chatLines(root)).toEqual([["You", "quick", "delivered"]]);
  });

  it("entries that arrive before the lists are added once, after them", async () => {
    let chat: (v: unknown) => void = () => {};
    let files: (v: unknown) => void = () => {};
    const { root, emit } = await session({
      host_chat_history: () => new Promise((r) => (chat = r)),
      host_session_files: () => new Promise((r) => (files = r)),
    });
    const early = entry("message", 2, { text: "second" });
    const received = { kind: "received", name: "a.txt", size: 2048, sha256: "ab".repeat(32), reason: null, time_ms: 5 };
    const refused = { kind: "refused", name: "b.exe", size: 0, sha256: null, reason: "incoming files are refused on this host", time_ms: 6 };
    emit("qfh://host-chat", early);
    emit("qfh://host-file", refused as any);
    chat([entry("message", 1, { text: "first" }), early]);
    files([received]);
    await flush();
    expect(chatLines(root).map((l) => l[1])).toEqual(["first", "second"]);
    const fileTexts = [...root.querySelectorAll("#session-files li .text")].map((n) => n.textContent);
    expect(fileTexts).toEqual([
      "Received: a.txt · 2.0 KiB · SHA-256 abababababab…",
      "Refused: b.exe · incoming files are refused on this host",
    ]);
    emit("qfh://host-file", { kind: "not_sent", name: "c", size: 0, sha256: null, reason: "no such file", time_ms: 7 } as any);
    expect(root.querySelectorAll("#session-files li").length).toBe(3);
  });

  it("markup in chat texts, file names and reasons stays text", async () => {
    const { root, emit } = await session({
      host_chat_history: [entry("message", 1, { text: MARKUP })],
      host_session_files: [{ kind: "refused", name: MARKUP, size: 0, sha256: null, reason: `<a href="x">${MARKUP}</a>`, time_ms: 1 }],
    });
    emit("qfh://host-chat", entry("message", 2, { text: `<button id="forged">Allow</button>` }));
    emit("qfh://host-file", { kind: "received", name: `<b>${MARKUP}</b>`, size: 1, sha256: "00", reason: null, time_ms: 2 } as any);
    expect(root.querySelector("img, a, b, #forged")).toBeNull();
    expect(chatLines(root).map((l) => l[1])).toEqual([MARKUP, `<button id="forged">Allow</button>`]);
    const fileTexts = [...root.querySelectorAll("#session-files li .text")].map((n) => n.textContent);
    expect(fileTexts).toEqual([`Refused: ${MARKUP} · <a href="x">${MARKUP}</a>`, `Received: <b>${MARKUP}</b> · 1 B · SHA-256 00`]);
  });

  it("says when the session has ended and disables its inputs", async () => {
    const { shell, root, emit } = await session({ open_incoming_folder: () => { throw "cannot open /home/u/Downloads/QuillFernHarbor: No such file"; } });
    q<HTMLButtonElement>(root, "#session-open-folder").click();
    await flush();
    expect(text(root, "#session-error")).toBe("cannot open /home/u/Downloads/QuillFernHarbor: No such file");
    q<HTMLButtonElement>(root, "#session-end").click();
    await flush();
    expect(shell.called("end_hosted_session")).toEqual([{}]);
    emit("qfh://host-status", status({ active: null }) as any);
    expect(text(root, "#session-header")).toBe("The session has ended.");
    for (const sel of ["#session-chat-text", "#session-chat-send", "#session-end"])
      expect(q<HTMLInputElement>(root, sel).disabled, sel).toBe(true);
    q<HTMLInputElement>(root, "#session-chat-text").value = "late";
    q<HTMLFormElement>(root, "#session-chat-form").dispatchEvent(new Event("submit", { cancelable: true }));
    await flush();
    expect(shell.called("host_chat_send")).toEqual([]);
  });
});
