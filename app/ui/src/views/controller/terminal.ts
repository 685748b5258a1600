// The SSH terminal panel of window `main`: address, user name and password (or a key file whose
// passphrase the password field then holds), Connect and Disconnect, and the terminal itself.
// The terminal widget is reached through a small adapter, so tests can give a fake one.
import { decodeBase64 } from "../../base64";
import { errorText, invoke, listen } from "../../bridge";
import { el, panel, showError } from "../../dom";
import { PIN_FORGOTTEN, asksTrust, forgetOffer, refusalText, sshServer, type PinForgotten } from "./forget";
import { recordControl, terminalSessionLabel, TerminalRecorder, type SessionLabel } from "./recording";
import { sshKeyControl } from "./ssh_key";

export interface TerminalSize {
  cols: number;
  rows: number;
}

// What the view needs of a terminal widget.
export interface TerminalAdapter {
  open(parent: HTMLElement): void;
  // Output bytes exactly as the server sent them (a character may be split across calls).
  write(bytes: Uint8Array): void;
  onData(fn: (data: string) => void): void;
  onResize(fn: (size: TerminalSize) => void): void;
  // Fits the terminal into its box and answers the size that gives.
  fit(): TerminalSize;
  // Empties the screen and the scrollback, for a new terminal.
  reset(): void;
}

export interface SshConnectResult {
  username: string;
  algorithm: string;
  fingerprint: string;
  first_contact: boolean;
  key_file: string | null;
}

// The terminal starts at this size; the fitted size follows right after the connect.
const START_COLS = 80;
const START_ROWS = 24;
// The terminal's box takes the window's height below the form, but never less than this.
export const MIN_SCREEN_PX = 240;
// Room kept under the box for the panel's own padding and border.
const PANEL_FOOT_PX = 24;

// The box's height that fills the window below the form, when the panel's top is at the
// window's top (where the page scrolls it on connect).
export function screenHeight(windowHeight: number, screenTopInPanel: number): number {
  return Math.max(MIN_SCREEN_PX, Math.floor(windowHeight - screenTopInPanel - PANEL_FOOT_PX));
}

export function connectedText(r: SshConnectResult): string {
  const trust = r.first_contact ? "pinned now" : "verified";
  const key = r.key_file === null ? "password login" : `key file ${r.key_file}`;
  return `Connected as ${r.username} — host key ${r.algorithm} ${r.fingerprint} (${trust}); ${key}`;
}

// The line shown when the terminal ends; none when the user closed it.
export function closedText(reason: string): string | null {
  return reason === "disconnected" ? null : `SSH session ended: ${reason}`;
}

// What a connect answers when Disconnect stopped it; the status line says so, it is no error.
export const CONNECT_CANCELLED = "Connect cancelled";

export function connectingText(addr: string): string {
  return `Connecting to ${addr}…`;
}

// Brings the terminal's form into view with the address filled in, and puts the focus on the
// first field still empty (else on Connect).
export function showTerminalForm(panelRoot: HTMLElement, addr: string): void {
  const input = (id: string) => panelRoot.querySelector<HTMLInputElement>(`#${id}`)!;
  input("ssh-addr").value = addr;
  const next = [input("ssh-user"), input("ssh-password")].find((f) => f.value === "") ?? input("ssh-connect");
  panelRoot.scrollIntoView?.({ block: "start", behavior: "smooth" });
  next.focus();
}

export function terminalPanel(makeTerminal: () => TerminalAdapter): HTMLElement {
  const p = panel("terminal", "SSH terminal");
  const field = (id: string, label: string, type: string, hint: string) => {
    const input = el("input", { id, type, spellcheck: "false", autocomplete: "off", placeholder: hint });
    return { input, row: el("div", { class: "field" }, el("label", { for: id }, label), input) };
  };
  const addr = field("ssh-addr", "Server", "text", "host or host:port");
  const user = field("ssh-user", "User name", "text", "");
  const password = field("ssh-password", "Password", "password", "");
  const connect = el("button", { type: "submit", id: "ssh-connect" }, "Connect");
  const disconnect = el("button", { type: "button", id: "ssh-disconnect" }, "Disconnect");
  const recording = recordControl("ssh");
  const record = recording.button;
  record.disabled = true;
  const status = el("p", { id: "ssh-status", class: "note", role: "status" });
  const screen = el("div", { id: "ssh-screen", class: "terminal-screen" });
  const key = sshKeyControl("ssh", (name) => {
    password.input.placeholder = name === null ? "" : "passphrase of the key file";
  }, (text) => showError(p.error, text));
  const forget = forgetOffer("ssh-forget");
  const form = el("form", { id: "ssh-form" }, addr.row, user.row, password.row,
    key.root, el("div", { class: "field" }, connect, disconnect, record));
  // Errors sit under the form that caused them, above the terminal, where they are seen.
  p.body.append(form, p.error, forget.root, status, recording.status, screen);

  const term = makeTerminal();
  term.open(screen);
  // The open terminal's recording label; null while no terminal is open.
  let openLabel: SessionLabel | null = null;
  let size: TerminalSize = { cols: START_COLS, rows: START_ROWS };
  let recorder: TerminalRecorder | null = null;
  const stopRecording = (reason: string) => {
    const running = recorder;
    recorder = null;
    if (!running) return Promise.resolve();
    return running.stop(reason).then((r) => recording.stopped(r), (e) => {
      recording.stopped(null);
      showError(p.error, errorText(e));
    });
  };
  const resize = (to: TerminalSize) => {
    if (!openLabel || (to.cols === size.cols && to.rows === size.rows)) return;
    size = to;
    recorder?.resize(to);
    invoke("ssh_resize", { cols: to.cols, rows: to.rows }).then(() => showError(p.error, null), (e) => showError(p.error, errorText(e)));
  };

  term.onData((data) => {
    if (!openLabel) return;
    // A keystroke that fails is dropped; the last failure stays in the status line.
    invoke("ssh_input", { data }).catch((e) => (status.textContent = errorText(e)));
  });
  term.onResize(resize);
  // The box follows the window's height; the terminal's rows and columns follow the box.
  const fill = () => {
    const top = screen.getBoundingClientRect().top - p.root.getBoundingClientRect().top;
    const height = `${screenHeight(window.innerHeight, top)}px`;
    if (screen.style.height !== height) screen.style.height = height;
    resize(term.fit());
  };
  window.addEventListener("resize", () => p.root.isConnected && fill());
  listen("qfh://ssh-output", (payload) => {
    if (typeof payload !== "string") return;
    const bytes = decodeBase64(payload);
    term.write(bytes);
    recorder?.output(bytes);
  });
  // While a connect runs the status line says so; the end of the terminal it replaces is kept
  // for the case that the connect fails.
  let connecting = false;
  let endedMeanwhile: string | null = null;
  // How the last terminal ended; a cancelled or failed connect changes nothing of that.
  let lastEnd = "Not connected";
  listen("qfh://ssh-closed", (payload) => {
    openLabel = null;
    record.disabled = true;
    connect.disabled = connecting;
    void stopRecording("the session ended");
    const text = closedText(String(payload)) ?? "Disconnected";
    lastEnd = text;
    if (connecting) endedMeanwhile = text;
    else status.textContent = text;
  });

  type Login = { addr: string; username: string; password: string | null; cols: number; rows: number };
  // The refused login whose key the trust prompt shows: trusting connects with the form as it
  // stands (an empty password field: the password the refused login held); a changed server
  // or user withdraws the prompt, as the key shown belongs to another target.
  let refused: Login | null = null;
  const moved = (held: Login) => held.addr !== addr.input.value || held.username !== user.input.value;
  const withdrawIfMoved = () => {
    if (refused && moved(refused)) {
      refused = null;
      forget.hide();
    }
  };
  addr.input.addEventListener("input", withdrawIfMoved);
  user.input.addEventListener("input", withdrawIfMoved);
  // The same server's key trusted from the connect form (VNC through SSH): the refusal shown
  // here is over.
  document.addEventListener(PIN_FORGOTTEN, (ev) => {
    const { addr: forgotten, adapter } = (ev as CustomEvent<PinForgotten>).detail;
    if (!refused || (adapter !== "ssh" && adapter !== "vnc-ssh")) return;
    if (sshServer(forgotten) !== sshServer(refused.addr)) return;
    refused = null;
    forget.hide();
    showError(p.error, null);
  });
  const again = () => {
    const held = refused;
    if (!held || moved(held)) return withdrawIfMoved();
    const secret = password.input.value;
    start({ ...held, password: secret === "" ? held.password : secret });
  };
  // The line of the open terminal, so a later connect that fails shows it again rather than
  // whatever the line said before.
  let openText = "";
  const start = (args: Login) => {
    connect.disabled = true;
    showError(p.error, null);
    refused = null;
    forget.hide();
    const target = args.addr.trim();
    connecting = true;
    endedMeanwhile = null;
    status.textContent = connectingText(target);
    // A new connect: nothing of the last terminal stays on the screen.
    term.reset();
    invoke<SshConnectResult>("ssh_connect", args)
      .then((result) => {
        showError(p.error, null);
        recording.status.textContent = "";
        openLabel = terminalSessionLabel({ addr: target, algorithm: result.algorithm, fingerprint: result.fingerprint });
        record.disabled = false;
        // Logged in: the password has served its purpose.
        password.input.value = "";
        openText = connectedText(result);
        status.textContent = openText;
        // The terminal comes into view, filling the window below its form.
        p.root.scrollIntoView?.({ block: "start" });
        size = { cols: args.cols, rows: args.rows };
        fill();
      }, (e) => {
        const text = errorText(e);
        if (text === CONNECT_CANCELLED) {
          status.textContent = CONNECT_CANCELLED;
          return;
        }
        // The line says what holds now; the error line below the form says why.
        status.textContent = endedMeanwhile ?? (openLabel !== null ? openText : lastEnd);
        showError(p.error, refusalText(text));
        // Nothing was sent to a new server or one whose key changed; the same login may follow
        // the trust.
        if (asksTrust(text)) {
          refused = args;
          forget.offer(text, args.addr, "ssh", again, (t) => showError(p.error, t));
        }
      })
      .finally(() => {
        connecting = false;
        // While a terminal is open, Connect waits for Disconnect.
        connect.disabled = openLabel !== null;
      });
  };
  form.addEventListener("submit", (ev) => {
    ev.preventDefault();
    // The field keeps what was typed until a login succeeds: a refusal or a trust step within
    // this connect must not make the user type it again.
    const secret = password.input.value;
    start({
      addr: addr.input.value,
      username: user.input.value,
      password: secret === "" ? null : secret,
      cols: START_COLS,
      rows: START_ROWS,
    });
  });
  disconnect.addEventListener("click", () => {
    showError(p.error, null);
    invoke("ssh_disconnect").catch((e) => showError(p.error, errorText(e)));
  });
  record.addEventListener("click", () => {
    showError(p.error, null);
    record.disabled = true;
    if (recorder) {
      void stopRecording("stopped by the user").finally(() => (record.disabled = openLabel === null));
      return;
    }
    if (!openLabel) return;
    TerminalRecorder.start(openLabel, size).then((r) => {
      if (!openLabel) {
        void r.stop("the session ended").then((saved) => recording.stopped(saved), () => {});
        return;
      }
      recorder = r;
      recording.started(r.file);
    }, (e) => showError(p.error, errorText(e))).finally(() => (record.disabled = openLabel === null));
  });
  return p.root;
}
