// The connect form: address, password, relay-only, Connect and Cancel; for VNC through SSH
// also the SSH user, the VNC target and the VNC password. A connect that succeeds opens the
// session view in the form's place; its end brings the form back with the reason.
import { errorText, invoke, listen } from "../bridge";
import { el, panel, showError } from "../dom";
import { forgetOffer, keyChanged } from "./forget";
import { keepEarlyFrame } from "./screen/screen";
import { openSession, type ConnectResult, type SessionView } from "./session";
import { sshKeyControl } from "./ssh_key";

export const CANCELLED = "connection cancelled";

// A failed connect shows its text unchanged, except a connect the user (or a newer connect)
// overtook, which shows nothing.
export function showConnectError(target: HTMLElement, text: string | null): void {
  showError(target, text === CANCELLED ? null : text);
}

export interface ConnectFields {
  addr: string;
  password: string;
  relayOnly: boolean;
  adapter: string;
  sshUser: string;
  vncTarget: string;
  vncPassword: string;
}

const orNull = (s: string) => (s === "" ? null : s);

// RDP logs in as a user too (NLA asks for one); its name goes as typed.
const RDP = "rdp";

export function connectArgs(f: ConnectFields): Record<string, unknown> {
  const ssh = f.adapter === "vnc-ssh";
  return {
    addr: f.addr,
    viewOnly: false,
    relayOnly: f.relayOnly,
    adapter: f.adapter,
    username: ssh ? orNull(f.sshUser.trim()) : f.adapter === RDP ? orNull(f.sshUser) : null,
    password: orNull(f.password),
    requireEncryption: false,
    vncTarget: ssh ? orNull(f.vncTarget.trim()) : null,
    vncPassword: ssh ? orNull(f.vncPassword) : null,
  };
}

export function connectPanel(adapter: () => string): HTMLElement {
  const p = panel("connect", "Connect to a computer");
  const field = (id: string, label: string, attrs: Record<string, string> = {}) => {
    const input = el("input", { id, type: "text", spellcheck: "false", autocomplete: "off", ...attrs });
    return { input, row: el("div", { class: "field" }, el("label", { for: id }, label), input) };
  };
  const addr = field("connect-addr", "Address or Nook ID", { placeholder: "123 456 789 or host:port" });
  const password = field("connect-password", "Password (optional)", { type: "password" });
  const sshUser = field("connect-ssh-user", "SSH user");
  const vncTarget = field("connect-vnc-target", "VNC target (as the SSH server sees it)", { placeholder: "localhost:5900" });
  const vncPassword = field("connect-vnc-password", "VNC password (optional)", { type: "password" });
  // VNC through SSH logs in with the key file chosen for SSH, when there is one: say which.
  const sshKey = sshKeyControl("connect-ssh", () => {}, (text) => showConnectError(p.error, text));
  const sshRows = el("div", { id: "connect-ssh-fields" }, sshKey.root, vncTarget.row, vncPassword.row);
  const userLabel = sshUser.row.querySelector("label")!;
  const relayOnly = el("input", { id: "connect-relay-only", type: "checkbox" });
  const go = el("button", { type: "submit", id: "connect-go" }, "Connect");
  const cancel = el("button", { type: "button", id: "connect-cancel" }, "Cancel");
  const state = el("span", { id: "conn-state", class: "badge" }, "idle");
  const detail = el("span", { id: "conn-detail" });
  const ended = el("p", { id: "connect-ended", class: "note" });
  ended.hidden = true;
  const form = el("form", { id: "connect-form" }, addr.row, sshUser.row, password.row, sshRows,
    el("div", { class: "field check" }, relayOnly, el("label", { for: "connect-relay-only" }, "Relay only")),
    el("div", { class: "actions" }, go, cancel));
  const forget = forgetOffer("connect-forget");
  p.body.append(el("p", { class: "conn-line" }, state, " ", detail), ended, form);
  p.root.append(forget.root);

  const showSshFields = () => {
    const a = adapter();
    sshRows.hidden = a !== "vnc-ssh";
    sshUser.row.hidden = a !== "vnc-ssh" && a !== RDP;
    userLabel.textContent = a === RDP ? "User" : "SSH user";
  };
  showSshFields();
  // The adapter picker lives in another panel; follow its changes. The last connect's error
  // belongs to the form of the adapter it was made with, so it goes with it.
  document.addEventListener("change", (ev) => {
    if ((ev.target as HTMLElement | null)?.id !== "adapter-select") return;
    showSshFields();
    showConnectError(p.error, null);
    forget.hide();
  });

  let session: SessionView | null = null;
  listen("qfh://conn-state", (payload) => {
    const s = payload as { state?: unknown; detail?: unknown } | null;
    state.textContent = typeof s?.state === "string" ? s.state : "";
    detail.textContent = typeof s?.detail === "string" ? s.detail : "";
    // Idle comes with the reason of an end or a failure, which the form already shows once.
    detail.hidden = state.textContent === "idle";
  });
  // A session's end can come with no session view to show it: the page that showed the
  // session went away and this one was loaded in its place.
  listen("qfh://disconnected", (reason) => {
    if (session !== null || typeof reason !== "string") return;
    ended.textContent = `Session ended: ${reason}`;
    ended.hidden = false;
  });

  const clearSecrets = () => {
    password.input.value = "";
    vncPassword.input.value = "";
  };
  const start = (args: Record<string, unknown>) => {
    showConnectError(p.error, null);
    forget.hide();
    ended.hidden = true;
    go.disabled = true;
    keepEarlyFrame();
    invoke<ConnectResult>("connect_session", args)
      .then(
        (result) => {
          session?.close();
          form.hidden = true;
          session = openSession(result, String(args.addr).trim(), (root) => p.root.after(root), (reason) => {
            session = null;
            form.hidden = false;
            ended.textContent = reason === null ? "" : `Session ended: ${reason}`;
            ended.hidden = reason === null;
          });
        },
        (e) => {
          const text = errorText(e);
          showConnectError(p.error, text);
          // Nothing was sent to a host whose key changed; the same connect may follow the forget.
          if (keyChanged(text)) {
            forget.offer(String(args.addr), String(args.adapter), () => start(args), (t) => showConnectError(p.error, t));
          }
        },
      )
      .finally(() => {
        clearSecrets();
        go.disabled = false;
      });
  };
  form.addEventListener("submit", (ev) => {
    ev.preventDefault();
    showSshFields();
    start(connectArgs({
      addr: addr.input.value,
      password: password.input.value,
      relayOnly: relayOnly.checked,
      adapter: adapter(),
      sshUser: sshUser.input.value,
      vncTarget: vncTarget.input.value,
      vncPassword: vncPassword.input.value,
    }));
  });
  cancel.addEventListener("click", () => {
    invoke("disconnect_session").catch((e) => showConnectError(p.error, errorText(e)));
  });
  return p.root;
}
