// The session view: header from the connect result, the remote screen, the statistics line,
// chat, the lock-screen note, Disconnect and, with a host of the own protocol, the Files tab.
// Every text from the peer is set as text.
import { errorText, invoke, listen, type Json } from "../../bridge";
import { el, showError } from "../../dom";
import { filesView, type FilesView } from "./files";
import { showFingerprint } from "./forget";
import { recordControl, ViewerRecorder, type RecordedScreen, type RecordingStopped } from "./recording";
import { RemoteScreen, type ScreenKind } from "./screen/screen";

export interface ConnectResult {
  host_id: string;
  first_contact: boolean;
  control: boolean;
  files: boolean;
  handshake_ms: number;
  path: string;
  lan_blocked: boolean;
  protocol: string;
  screen: ScreenKind;
  e2ee: boolean;
  security: string;
}

export interface SessionStats {
  fps_shown: number;
  fps_received: number;
  kbps_in: number;
  decode_ms: number | null;
  rtt_ms: number | null;
  host: Json;
  stalled_ms: number | null;
  picture: string | null;
}

export interface ChatEntry {
  kind: string;
  id: number;
  text: string | null;
  reason: string | null;
  time_ms: number;
}

const PATH_TEXT: Record<string, string> = { direct: "direct", lan: "local network", relay: "relay" };

export function pathText(path: string): string {
  return `Path: ${PATH_TEXT[path] ?? path}`;
}

// A SHA-256 in hex as `openssl x509 -fingerprint -sha256` prints it: upper case, colons.
export function colonHex(hex: string): string {
  return (hex.toUpperCase().match(/../g) ?? []).join(":");
}

// The SSH host key as the summary of VNC through SSH names it.
const TUNNEL_KEY = /\(host key (\S+) (SHA256:[A-Za-z0-9+/]+=*) (pinned now|matches the pin);/;

// Which identity of the other side was checked, whole, as the server's own tools print it.
export function identityLine(r: ConnectResult): string {
  if (r.protocol === "vnc-ssh") {
    const key = TUNNEL_KEY.exec(r.security);
    if (key) return `SSH server's host key ${key[1]} ${key[2]} (${key[3]})`;
  }
  if (/^[0-9a-f]{64}$/i.test(r.host_id))
    return `Server certificate SHA-256 ${colonHex(r.host_id)} (${r.first_contact ? "pinned now" : "matches the pin"})`;
  const short = r.host_id.slice(0, 6);
  return short ? `Host ${short}` : "Host identity not known";
}

export function headerLines(r: ConnectResult): { security: string; host: string; notes: string[] } {
  const notes: string[] = [];
  if (r.first_contact) notes.push("First contact: this host's identity was pinned now");
  if (r.lan_blocked) notes.push("The host's LAN port did not answer; the relay carries the session");
  return { security: r.security, host: identityLine(r), notes };
}

// Sessions of the own protocol and VNC count the bytes they receive; the others would always
// show 0 kbit/s.
export function countsBytes(protocol: string): boolean {
  return ["qfhp", "qfhp-h264", "vnc", "vnc-ssh"].includes(protocol);
}

export function statsLine(s: SessionStats, bytes = true): string {
  const parts = [`${s.fps_shown} fps`];
  if (bytes) parts.push(`${s.kbps_in} kbit/s`);
  // A round trip measured before a stall says nothing about the stalled connection.
  if (s.stalled_ms !== null) parts.push("— round trip");
  else if (s.rtt_ms !== null) parts.push(`${Math.round(s.rtt_ms)} ms round trip`);
  if (s.stalled_ms !== null) parts.push(`stalled ${Math.floor(s.stalled_ms / 1000)} s`);
  if (s.picture) parts.push(s.picture);
  return parts.join(" · ");
}

export const WAITING_FOR_PICTURE = "Waiting for the host's first picture…";

export interface SessionView {
  root: HTMLElement;
  screen: RemoteScreen;
  close(): void;
}

// `mount` places the view in the page before the screen starts (the size observers need the
// canvas in the document); `onEnd` runs once when the session ends (its reason, or null after
// Disconnect), with the saving of a recording that the end stopped (null when none ran), whose
// notice outlives this view. `peer` is the address the user entered.
export function openSession(
  result: ConnectResult, peer: string, mount: (root: HTMLElement) => void,
  onEnd: (reason: string | null, saving: Promise<RecordingStopped | null> | null) => void,
): SessionView {
  const lines = headerLines(result);
  // A certificate's colon hex breaks between bytes only, as the trust question shows it.
  const host = el("p", { id: "session-host", class: "fingerprint" });
  showFingerprint(host, lines.host);
  const header = el("header", { class: "session-header" },
    el("p", { id: "session-security" }, lines.security),
    host,
    el("p", { id: "session-path" }, pathText(result.path)),
    ...lines.notes.map((n) => el("p", { class: "note session-note" }, n)));
  const lockNote = el("p", { id: "session-lock", class: "note" }, "The host shows its lock screen");
  lockNote.hidden = true;
  // Until the first picture is shown, the line says that one is coming (the view is dark).
  const stats = el("p", { id: "session-stats", class: "stats", "aria-live": "off" }, WAITING_FOR_PICTURE);
  let pictured = false;
  const disconnect = el("button", { type: "button", id: "session-disconnect" }, "Disconnect");
  // The local desktop usually takes this chord for itself; it can only be sent from here.
  const ctrlAltDel = el("button", { type: "button", id: "session-ctrl-alt-del" }, "Ctrl+Alt+Del");
  const recording = recordControl("session");
  const record = recording.button;
  const error = el("p", { class: "error", role: "alert", id: "session-error" });
  error.hidden = true;

  const chatLog = el("ol", { id: "chat-log", class: "chat-log" });
  const chatInput = el("input", { id: "chat-input", type: "text", autocomplete: "off", placeholder: "Message" });
  const chatSend = el("button", { type: "submit", id: "chat-send" }, "Send");
  const chatError = el("p", { class: "error", role: "alert", id: "chat-error" });
  chatError.hidden = true;
  const chatForm = el("form", { id: "chat-form", class: "chat" }, chatLog, el("div", { class: "chat-row" }, chatInput, chatSend), chatError);
  // The chat box is shown only once the host can chat (never for RDP and VNC).
  const setChat = (on: boolean) => {
    chatInput.disabled = !on;
    chatSend.disabled = !on;
    chatForm.hidden = !on;
    chatForm.dataset.available = on ? "true" : "false";
  };
  setChat(false);

  const screen = new RemoteScreen(result.screen, result.control);
  screen.onFirstPicture(() => {
    pictured = true;
    if (stats.textContent === WAITING_FOR_PICTURE) stats.textContent = "…";
  });
  const screenTab = el("div", { id: "screen-tab", role: "tabpanel" }, lockNote, screen.root, stats);
  // Files travel only with a host of the own protocol.
  let files: FilesView | null = null;
  const tabs = el("div", { class: "tabs", role: "tablist" });
  if (result.protocol === "qfhp") {
    const screenButton = el("button", { type: "button", role: "tab", id: "tab-screen", class: "tab" }, "Screen");
    const filesButton = el("button", { type: "button", role: "tab", id: "tab-files", class: "tab" }, "Files");
    const select = (showFiles: boolean) => {
      screenButton.setAttribute("aria-selected", showFiles ? "false" : "true");
      filesButton.setAttribute("aria-selected", showFiles ? "true" : "false");
      screenTab.hidden = showFiles;
      files!.root.hidden = !showFiles;
      if (showFiles) files!.shown();
      else screen.fit();
    };
    files = filesView(() => select(true));
    files.root.setAttribute("role", "tabpanel");
    screenButton.addEventListener("click", () => select(false));
    filesButton.addEventListener("click", () => select(true));
    tabs.append(screenButton, filesButton);
    select(false);
  }
  tabs.hidden = files === null;
  // The screen takes the window beside a narrow column of the session's texts and controls,
  // so that neither needs scrolling.
  const root = el("section", { class: "panel session", id: "session" },
    el("div", { class: "session-main" }, tabs, screenTab, ...(files ? [files.root] : [])),
    el("aside", { class: "session-side" }, header,
      el("div", { class: "session-actions" }, ...(result.control ? [ctrlAltDel] : []), record, disconnect),
      recording.status, error, chatForm));

  const cleanups: Array<() => void> = [];
  let ended = false;
  let recorder: ViewerRecorder | null = null;
  const end = (reason: string | null) => {
    if (ended) return;
    ended = true;
    // A recording outlives its view; it is finished with the reason that the session ended.
    const running = recorder;
    recorder = null;
    const saving = running?.stop("the session ended").catch((e) => {
      console.warn(`the recording could not be saved: ${errorText(e)}`);
      return null;
    }) ?? null;
    view.close();
    onEnd(reason, saving);
  };
  const mine = new Map<number, HTMLElement>();
  // The host's acknowledgement may reach the page before the send's own answer does.
  const deliveredEarly = new Set<number>();
  const chatLine = (who: string, text: string) => {
    const item = el("li", {}, el("span", { class: "who" }, who), el("span", { class: "text" }));
    item.querySelector(".text")!.textContent = text;
    chatLog.append(item);
    return item;
  };

  cleanups.push(
    listen("qfh://stats", (p) => {
      const s = p as unknown as SessionStats;
      // The back-end does not see the pictures a page decodes itself: those are counted here,
      // and what the line shows goes to the back-end for the session's summary.
      const own = screen.pageFigures();
      const shown = own === null ? s : { ...s, fps_shown: own.fps_shown };
      // Figures of a session that has shown nothing yet would hide that a picture is awaited.
      if (pictured || shown.fps_shown > 0) stats.textContent = statsLine(shown, countsBytes(result.protocol));
      if (own !== null) invoke("page_figures", { ...own }).catch(() => {});
    }),
    listen("qfh://path", (p) => (header.querySelector("#session-path")!.textContent = pathText(String(p)))),
    listen("qfh://chat-ready", () => setChat(true)),
    listen("qfh://lock-screen-host", () => (lockNote.hidden = false)),
    listen("qfh://chat", (p) => {
      const entry = p as unknown as ChatEntry;
      if (entry.kind === "message") chatLine("Host", entry.text ?? "").dataset.id = String(entry.id);
      else if (entry.kind === "delivered") {
        const item = mine.get(entry.id);
        if (item) item.classList.add("delivered");
        else deliveredEarly.add(entry.id);
      }
    }),
    listen("qfh://disconnected", (p) => end(typeof p === "string" ? p : "the session ended")),
  );
  invoke<boolean>("chat_available").then((on) => on && setChat(true), () => {});
  invoke<boolean>("lock_screen_host").then((on) => on && (lockNote.hidden = false), () => {});

  chatForm.addEventListener("submit", (ev) => {
    ev.preventDefault();
    const text = chatInput.value;
    showError(chatError, null);
    invoke<number>("chat_send", { text }).then(
      (id) => {
        chatInput.value = "";
        const item = chatLine("You", text.trim());
        item.dataset.id = String(id);
        mine.set(id, item);
        if (deliveredEarly.delete(id)) item.classList.add("delivered");
      },
      (e) => showError(chatError, errorText(e)),
    );
  });
  let pointer: { x: number; y: number } | null = null;
  const canvas = screen.canvas;
  canvas.addEventListener("pointermove", (ev) => {
    if (!recorder) return;  // only a recording draws the pointer
    const r = canvas.getBoundingClientRect();
    pointer = r.width > 0 ? { x: ((ev.clientX - r.left) * canvas.width) / r.width, y: ((ev.clientY - r.top) * canvas.height) / r.height } : null;
  });
  canvas.addEventListener("pointerleave", () => (pointer = null));
  const recorded: RecordedScreen = { canvas, decodesH264: () => screen.decodesH264, pointer: () => pointer };
  const label = { protocol: result.protocol, peer, peer_id: result.host_id, security: result.security };
  record.addEventListener("click", () => {
    record.disabled = true;
    showError(error, null);
    const running = recorder;
    if (running) {
      recorder = null;
      running.stop("stopped by the user").then((r) => recording.stopped(r), (e) => {
        recording.stopped(null);
        showError(error, errorText(e));
      }).finally(() => (record.disabled = false));
      return;
    }
    ViewerRecorder.start(label, recorded).then((r) => {
      if (ended) {
        r.stop("the session ended").catch(() => {});
        return;
      }
      recorder = r;
      recording.started(r.file);
    }, (e) => showError(error, errorText(e))).finally(() => (record.disabled = false));
  });
  ctrlAltDel.addEventListener("click", () => screen.sendCtrlAltDel());
  disconnect.addEventListener("click", () => {
    disconnect.disabled = true;
    // What is held is released while the session still carries it.
    screen.releaseHeld().then(() => invoke("disconnect_session")).then(
      () => end(null),
      (e) => {
        disconnect.disabled = false;
        showError(error, errorText(e));
      },
    );
  });

  const view: SessionView = {
    root,
    screen,
    close() {
      for (const c of cleanups.splice(0)) c();
      files?.close();
      screen.stop();
      root.remove();
      delete document.documentElement.dataset.session;
    },
  };
  document.documentElement.dataset.session = "open";
  mount(root);
  screen.start();
  screen.fit();
  return view;
}
