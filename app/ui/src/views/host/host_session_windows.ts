// The small windows of a hosted session: the sharing indicator and the session window.
// Both show the session from the host status ("active") and take peer-chosen texts (chat,
// file names, reasons) into the page as text only.
import { errorText, invoke, listen } from "../../bridge";
import { el, showError } from "../../dom";
import { timeOfDay } from "../activity";
import {
  fileLine,
  groupId,
  sessionRows,
  shortId,
  type HostChatEntry,
  type HostFileEvent,
  type HostStatusView,
  type HostedSessionView,
} from "../../format";

// The session shown by a small window: from `host_status` at mount, then each
// "qfh://host-status" (the mount's answer is dropped when an event came first).
function followActive(show: (active: HostedSessionView | null) => void, error: HTMLElement): void {
  let pushed = false;
  listen("qfh://host-status", (s) => {
    pushed = true;
    show((s as unknown as HostStatusView).active);
  });
  invoke<HostStatusView>("host_status").then(
    (s) => {
      if (!pushed) show(s.active);
    },
    (e) => showError(error, errorText(e)),
  );
}

export const COLLAPSE_AFTER_MOUNT_MS = 5000;
export const COLLAPSE_AFTER_LEAVE_MS = 2500;

interface DragHandler {
  postMessage(message: unknown): unknown;
}

// The grip asks the shell to move the window with the pointer; this is no command, so it
// has a handler of its own.
function startDrag(): void {
  const h = (window as unknown as { webkit?: { messageHandlers?: { qfhDrag?: DragHandler } } }).webkit
    ?.messageHandlers?.qfhDrag;
  h?.postMessage("move");
}

// The session window tells the indicator that the chat was read through this key of the
// windows' shared storage (its "storage" event reaches the other windows of the app).
export const CHAT_READ_KEY = "qfh.hostChatRead";

// The indicator: a bar that collapses to a thin strip when left alone, but stays open while a
// chat message is unread. A message counts as unread until the chat button is pressed, the
// session window that shows the chat has the focus, or the host answers.
export function mountIndicator(root: HTMLElement): void {
  const grip = el("div", { class: "grip", id: "indicator-grip", title: "Drag to move", "aria-hidden": "true" });
  const who = el("span", { id: "indicator-controller" });
  const unreadBadge = el("span", { id: "indicator-unread", class: "badge" });
  unreadBadge.hidden = true;
  const chat = el("button", { type: "button", id: "indicator-chat", class: "secondary" }, "Chat ", unreadBadge);
  const end = el("button", { type: "button", id: "indicator-end" }, "End session");
  const error = el("p", { class: "error", role: "alert", id: "indicator-error" });
  error.hidden = true;
  const bar = el("main", { class: "indicator" }, grip,
    el("p", { class: "indicator-text" }, el("strong", {}, "Sharing this screen"), " ", who), chat, end, error);
  root.replaceChildren(bar);

  let unread = 0;
  let collapsed = false;
  let inside = false;
  let timer: ReturnType<typeof setTimeout> | null = null;

  const setCollapsed = (want: boolean) => {
    if (want === collapsed) return;
    collapsed = want;
    root.dataset.collapsed = want ? "true" : "false";
    invoke("indicator_collapse", { collapsed: want }).catch((e) => showError(error, errorText(e)));
  };
  const cancel = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  const schedule = (ms: number) => {
    cancel();
    timer = setTimeout(() => {
      timer = null;
      if (unread === 0 && !inside) setCollapsed(true);
    }, ms);
  };
  const showUnread = () => {
    unreadBadge.textContent = String(unread);
    unreadBadge.hidden = unread === 0;
    chat.setAttribute("aria-label", unread === 0 ? "Chat" : `Chat, ${unread} unread`);
  };

  root.dataset.collapsed = "false";
  root.addEventListener("mouseenter", () => {
    inside = true;
    cancel();
    setCollapsed(false);
  });
  root.addEventListener("mouseleave", () => {
    inside = false;
    schedule(COLLAPSE_AFTER_LEAVE_MS);
  });
  grip.addEventListener("mousedown", (ev) => {
    if (ev.button !== 0) return;
    ev.preventDefault();
    startDrag();
  });
  const read = () => {
    if (unread === 0) return;
    unread = 0;
    showUnread();
    if (!inside) schedule(COLLAPSE_AFTER_LEAVE_MS);
  };
  window.addEventListener("storage", (ev) => {
    if (ev.key === CHAT_READ_KEY) read();
  });
  chat.addEventListener("click", () => {
    unread = 0;
    showUnread();
    showError(error, null);
    invoke("open_host_session_window").catch((e) => showError(error, errorText(e)));
    if (!inside) schedule(COLLAPSE_AFTER_LEAVE_MS);
  });
  end.addEventListener("click", () => {
    showError(error, null);
    invoke("end_hosted_session").catch((e) => showError(error, errorText(e)));
  });
  listen("qfh://host-chat", (payload) => {
    const kind = (payload as unknown as HostChatEntry).kind;
    // The host's own line is an answer: what came before it has been read.
    if (kind === "sent") read();
    if (kind !== "message") return;
    unread++;
    showUnread();
    cancel();
    setCollapsed(false);
  });
  followActive((active) => {
    who.textContent = active ? `with ${shortId(active.controller)}` : "";
  }, error);
  showUnread();
  schedule(COLLAPSE_AFTER_MOUNT_MS);
}

// Entries that came before the first list are kept and added after it, unless the list
// already holds them.
class Backlog<T> {
  private early: T[] | null = [];
  constructor(private readonly key: (item: T) => string, private readonly add: (item: T) => void) {}

  event(item: T): void {
    if (this.early) this.early.push(item);
    else this.add(item);
  }

  loaded(items: T[]): void {
    const seen = new Set(items.map(this.key));
    const early = this.early ?? [];
    this.early = null;
    for (const item of items) this.add(item);
    for (const item of early) if (!seen.has(this.key(item))) this.add(item);
  }
}

const entryKey = (e: HostChatEntry) => JSON.stringify([e.kind, e.id, e.text, e.reason, e.time_ms]);
const fileKey = (f: HostFileEvent) => JSON.stringify([f.kind, f.name, f.size, f.sha256, f.reason, f.time_ms]);

// The session window: the session's header, its chat and its file list.
export function mountSession(root: HTMLElement): void {
  const header = el("p", { id: "session-header", role: "status" }, "…");
  const rows = el("dl", { id: "session-rows" });
  const chat = el("ol", { id: "session-chat", class: "chat", "aria-live": "polite" });
  const text = el("input", { id: "session-chat-text", type: "text", autocomplete: "off", "aria-label": "Message" });
  const send = el("button", { type: "submit", id: "session-chat-send" }, "Send");
  const form = el("form", { id: "session-chat-form", class: "inline" }, text, send);
  const files = el("ul", { id: "session-files", class: "files" });
  const openFolder = el("button", { type: "button", id: "session-open-folder", class: "secondary" }, "Open received files");
  const end = el("button", { type: "button", id: "session-end" }, "End session");
  const error = el("p", { class: "error", role: "alert", id: "session-error" });
  error.hidden = true;
  root.replaceChildren(el("main", { class: "session" },
    el("h1", {}, "Hosted session"), header, rows,
    el("section", { "aria-labelledby": "session-chat-title" }, el("h2", { id: "session-chat-title" }, "Chat"), chat, form),
    el("section", { "aria-labelledby": "session-files-title" }, el("h2", { id: "session-files-title" }, "Files"), files, openFolder),
    el("div", { class: "actions" }, end), error));

  // The host's own lines by id, and outcomes that came before their line was shown.
  const sentLines = new Map<number, HTMLElement>();
  const outcomes = new Map<number, HostChatEntry>();
  const mark = (line: HTMLElement, outcome: HostChatEntry) => {
    const state = line.querySelector<HTMLElement>(".state")!;
    line.dataset.state = outcome.kind;
    state.textContent = outcome.kind === "delivered" ? "delivered" : `not delivered: ${outcome.reason ?? "unknown reason"}`;
  };
  const line = (who: string, body: string, time: number, cls: string) =>
    el("li", { class: `chat-line ${cls}` }, el("span", { class: "who" }, who), " ",
      el("span", { class: "text" }, body), " ", el("span", { class: "time" }, timeOfDay(time)),
      el("span", { class: "state" }));
  const showSent = (id: number, body: string, time: number) => {
    if (sentLines.has(id)) return;
    const li = line("You", body, time, "sent");
    li.dataset.id = String(id);
    li.dataset.state = "sending";
    li.querySelector<HTMLElement>(".state")!.textContent = "sending…";
    sentLines.set(id, li);
    chat.append(li);
    const outcome = outcomes.get(id);
    if (outcome) mark(li, outcome);
  };
  const addEntry = (e: HostChatEntry) => {
    if (e.kind === "message") chat.append(line("Controller", e.text ?? "", e.time_ms, "message"));
    else if (e.kind === "sent") showSent(e.id, e.text ?? "", e.time_ms);
    else if (e.kind === "delivered" || e.kind === "failed") {
      outcomes.set(e.id, e);
      const li = sentLines.get(e.id);
      if (li) mark(li, e);
    }
  };
  const chatLog = new Backlog<HostChatEntry>(entryKey, addEntry);
  const fileLog = new Backlog<HostFileEvent>(fileKey, (f) =>
    files.append(el("li", { class: `file ${f.kind}` }, el("span", { class: "text" }, fileLine(f)), " ",
      el("span", { class: "time" }, timeOfDay(f.time_ms)))));

  // Messages shown while this window has the focus are read.
  const markRead = () => {
    if (!document.hasFocus()) return;
    try {
      localStorage.setItem(CHAT_READ_KEY, String(Date.now()));
    } catch {
      // without storage the indicator counts until its own button or an answer
    }
  };
  window.addEventListener("focus", markRead);
  listen("qfh://host-chat", (p) => {
    chatLog.event(p as unknown as HostChatEntry);
    if ((p as unknown as HostChatEntry).kind === "message") markRead();
  });
  listen("qfh://host-file", (p) => fileLog.event(p as unknown as HostFileEvent));
  invoke<HostChatEntry[]>("host_chat_history").then((list) => chatLog.loaded(list), (e) => {
    chatLog.loaded([]);
    showError(error, errorText(e));
  });
  invoke<HostFileEvent[]>("host_session_files").then((list) => fileLog.loaded(list), (e) => {
    fileLog.loaded([]);
    showError(error, errorText(e));
  });

  let ended = false;
  const inputs = [text, send, end];
  followActive((active) => {
    ended = active === null;
    rows.replaceChildren();
    if (active) {
      header.textContent = `Controller ${groupId(active.controller)}`;
      for (const [k, v] of sessionRows(active, timeOfDay).slice(1)) rows.append(el("dt", {}, k), el("dd", {}, v));
    } else {
      header.textContent = "The session has ended.";
    }
    for (const input of inputs) input.disabled = ended;
  }, error);

  form.addEventListener("submit", (ev) => {
    ev.preventDefault();
    const body = text.value;
    if (ended || body === "") return;
    send.disabled = true;
    showError(error, null);
    invoke<number>("host_chat_send", { text: body })
      .then(
        (id) => {
          text.value = "";
          showSent(id, body, Date.now());
        },
        (e) => showError(error, errorText(e)),
      )
      .finally(() => (send.disabled = ended));
  });
  openFolder.addEventListener("click", () => {
    showError(error, null);
    invoke("open_incoming_folder").catch((e) => showError(error, errorText(e)));
  });
  end.addEventListener("click", () => {
    showError(error, null);
    invoke("end_hosted_session").catch((e) => showError(error, errorText(e)));
  });
}
