// The connect form: address, password, relay-only, Connect and Cancel; for RDP and VNC also
// the user, for VNC through SSH the SSH user, the VNC target and the VNC password. A connect
// that succeeds opens the session view in the form's place; its end brings the form back with
// the reason. Each adapter keeps the address and user it was last used with. The "ssh"
// adapter's sessions open in the SSH terminal panel, which the form hands the address to.
import { errorText, invoke, listen } from "../../bridge";
import { el, panel, showError } from "../../dom";
import { forgetOffer, forgettable, refusalText } from "./forget";
import { savedText, type RecordingStopped } from "./recording";
import { warmH264Decoder } from "./screen/h264";
import { keepEarlyFrame } from "./screen/screen";
import { openSession, type ConnectResult, type SessionView } from "./session";
import { sshKeyControl } from "./ssh_key";

export const CANCELLED = "connection cancelled";

// A failed connect shows its text unchanged, except a connect the user (or a newer connect)
// overtook, which shows nothing.
export function showConnectError(target: HTMLElement, text: string | null): void {
  showError(target, text === CANCELLED ? null : text === null ? null : refusalText(text));
}

// The words of the connect states that are not plain words already.
const STATE_TEXT: Record<string, string> = { "awaiting-consent": "waiting for the host to allow" };

export function stateText(state: string): string {
  return STATE_TEXT[state] ?? state;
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

// The end that a window's own page stopping brought is told as one sentence of its own.
const PAGE_ENDED = "the window stopped unexpectedly";

function endedText(reason: string): string {
  return reason === PAGE_ENDED ? "The window stopped unexpectedly, so the session was ended." : `Session ended: ${reason}`;
}

const orNull = (s: string) => (s === "" ? null : s);

// RDP logs in as a user too (NLA asks for one); its name goes as typed. A VNC server may ask
// for one (VeNCrypt Plain); for VNC the name is trimmed and may be left empty.
const RDP = "rdp";
const VNC = "vnc";
export const SSH_TERMINAL = "ssh";
// "Relay only" is a choice of the own protocol's connect alone.
const OWN = ["qfhp", "qfhp-h264"];

function userArg(f: ConnectFields): string | null {
  if (f.adapter === "vnc-ssh" || f.adapter === VNC) return orNull(f.sshUser.trim());
  return f.adapter === RDP ? orNull(f.sshUser) : null;
}

export function connectArgs(f: ConnectFields): Record<string, unknown> {
  const ssh = f.adapter === "vnc-ssh";
  return {
    addr: f.addr,
    viewOnly: false,
    relayOnly: OWN.includes(f.adapter) && f.relayOnly,
    adapter: f.adapter,
    username: userArg(f),
    password: orNull(f.password),
    requireEncryption: false,
    vncTarget: ssh ? orNull(f.vncTarget.trim()) : null,
    vncPassword: ssh ? orNull(f.vncPassword) : null,
  };
}

// The address and user last used with each adapter.
const LAST_KEY = "qfh.connect.";

interface LastUsed {
  addr: string;
  user: string;
}

function lastUsed(adapter: string): LastUsed {
  try {
    const v = JSON.parse(localStorage.getItem(LAST_KEY + adapter) ?? "null") as Partial<LastUsed> | null;
    return { addr: typeof v?.addr === "string" ? v.addr : "", user: typeof v?.user === "string" ? v.user : "" };
  } catch {
    return { addr: "", user: "" };
  }
}

function keepLastUsed(adapter: string, used: LastUsed): void {
  localStorage.setItem(LAST_KEY + adapter, JSON.stringify(used));
}

const USER_LABEL: Record<string, string> = { [RDP]: "User", [VNC]: "User (optional)", "vnc-ssh": "SSH user" };
// RDP's login (NLA) needs the password; the others may go without one.
const PASSWORD_LABEL: Record<string, string> = { [RDP]: "Password" };

// `toTerminal` opens the SSH terminal's form with the address; without it "ssh" connects here.
export function connectPanel(adapter: () => string, toTerminal?: (addr: string) => void): HTMLElement {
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
  const passwordLabel = password.row.querySelector("label")!;
  const relayOnly = el("input", { id: "connect-relay-only", type: "checkbox" });
  const go = el("button", { type: "submit", id: "connect-go" }, "Connect");
  const cancel = el("button", { type: "button", id: "connect-cancel" }, "Cancel");
  const state = el("span", { id: "conn-state", class: "badge" }, "idle");
  const detail = el("span", { id: "conn-detail" });
  const ended = el("p", { id: "connect-ended", class: "note" });
  ended.hidden = true;
  // What a recording that the session's end stopped was saved as: it outlives the session view.
  const saved = el("p", { id: "connect-saved", class: "note", role: "status" });
  saved.hidden = true;
  const sshNote = el("p", { id: "connect-ssh-note", class: "note" },
    "SSH sessions open in the SSH terminal: Connect takes the address there.");
  const checks = el("div", { class: "field check" }, relayOnly, el("label", { for: "connect-relay-only" }, "Relay only"));
  const form = el("form", { id: "connect-form" }, addr.row, sshUser.row, password.row, sshRows, sshNote, checks,
    el("div", { class: "actions" }, go, cancel));
  const forget = forgetOffer("connect-forget");
  p.body.append(el("p", { class: "conn-line" }, state, " ", detail), ended, saved, form);
  p.root.append(forget.root);

  const terminal = () => toTerminal !== undefined && adapter() === SSH_TERMINAL;
  const showSshFields = () => {
    const a = adapter();
    sshRows.hidden = a !== "vnc-ssh";
    sshUser.row.hidden = !Object.hasOwn(USER_LABEL, a);
    userLabel.textContent = USER_LABEL[a] ?? "User";
    passwordLabel.textContent = PASSWORD_LABEL[a] ?? "Password (optional)";
    const toSsh = terminal();
    sshNote.hidden = !toSsh;
    password.row.hidden = toSsh;
    checks.hidden = !OWN.includes(a);
  };
  // The fields show the address and user of the adapter chosen; they are kept when another
  // is chosen and when a connect is made. An adapter not used yet takes over what is typed.
  let fieldsOf = adapter();
  const keepFields = () => keepLastUsed(fieldsOf, { addr: addr.input.value, user: sshUser.input.value });
  const loadFields = () => {
    fieldsOf = adapter();
    const last = lastUsed(fieldsOf);
    if (last.addr !== "") addr.input.value = last.addr;
    if (last.user !== "") sshUser.input.value = last.user;
  };
  loadFields();
  showSshFields();
  // The adapter picker lives in another panel; follow its changes. The last connect's error
  // belongs to the form of the adapter it was made with, so it goes with it.
  document.addEventListener("change", (ev) => {
    if ((ev.target as HTMLElement | null)?.id !== "adapter-select") return;
    if (adapter() !== fieldsOf) {
      keepFields();
      loadFields();
    }
    showSshFields();
    showConnectError(p.error, null);
    refused = null;
    forget.hide();
  });

  let session: SessionView | null = null;
  listen("qfh://conn-state", (payload) => {
    const s = payload as { state?: unknown; detail?: unknown } | null;
    const word = typeof s?.state === "string" ? s.state : "";
    state.dataset.state = word;
    state.textContent = stateText(word);
    detail.textContent = typeof s?.detail === "string" ? s.detail : "";
    // Idle comes with the reason of an end or a failure, which the form already shows once.
    detail.hidden = word === "idle";
  });
  // A session's end can come with no session view to show it: the page that showed the
  // session went away and this one was loaded in its place.
  listen("qfh://disconnected", (reason) => {
    if (session !== null || typeof reason !== "string") return;
    ended.textContent = endedText(reason);
    ended.hidden = false;
  });

  const clearSecrets = () => {
    password.input.value = "";
    vncPassword.input.value = "";
  };
  const showSaved = (saving: Promise<RecordingStopped | null> | null) => {
    saving?.then((r) => {
      saved.textContent = r ? savedText(r) : "";
      saved.hidden = r === null;
    });
  };
  const fields = (): ConnectFields => ({
    addr: addr.input.value,
    password: password.input.value,
    relayOnly: relayOnly.checked,
    adapter: adapter(),
    sshUser: sshUser.input.value,
    vncTarget: vncTarget.input.value,
    vncPassword: vncPassword.input.value,
  });
  // The refused connect whose key the trust prompt shows. The prompt connects with the form as
  // it stands then (a secret left empty is the one the refused connect held); once the address,
  // the user or the adapter no longer are those of the refusal, the key shown belongs to
  // another target and the prompt is withdrawn.
  let refused: Record<string, unknown> | null = null;
  const sameTarget = (a: Record<string, unknown>, b: Record<string, unknown>) =>
    a.addr === b.addr && a.username === b.username && a.adapter === b.adapter;
  const withdrawIfMoved = () => {
    if (refused && !sameTarget(refused, connectArgs(fields()))) {
      refused = null;
      forget.hide();
    }
  };
  addr.input.addEventListener("input", withdrawIfMoved);
  sshUser.input.addEventListener("input", withdrawIfMoved);
  const again = () => {
    const held = refused;
    const now = connectArgs(fields());
    if (!held || !sameTarget(held, now)) return withdrawIfMoved();
    start({ ...now, password: now.password ?? held.password, vncPassword: now.vncPassword ?? held.vncPassword });
  };
  const start = (args: Record<string, unknown>) => {
    showConnectError(p.error, null);
    refused = null;
    forget.hide();
    ended.hidden = true;
    saved.hidden = true;
    go.disabled = true;
    keepEarlyFrame();
    warmH264Decoder();
    invoke<ConnectResult>("connect_session", args)
      .then(
        (result) => {
          // Connected: the secrets have served their purpose. A refusal or a trust step keeps
          // them, so the user does not type them again.
          clearSecrets();
          session?.close();
          form.hidden = true;
          session = openSession(result, String(args.addr).trim(), (root) => p.root.after(root), (reason, saving) => {
            session = null;
            form.hidden = false;
            ended.textContent = reason === null ? "" : endedText(reason);
            ended.hidden = reason === null;
            showSaved(saving);
          });
        },
        (e) => {
          const text = errorText(e);
          showConnectError(p.error, text);
          // Nothing was sent to a host whose key changed, or to a pinned server that offers no
          // encryption any more; the connect may follow the forget.
          if (forgettable(text)) {
            refused = args;
            forget.offer(text, String(args.addr), String(args.adapter), again, (t) => showConnectError(p.error, t));
          }
        },
      )
      .finally(() => {
        go.disabled = false;
      });
  };
  form.addEventListener("submit", (ev) => {
    ev.preventDefault();
    showSshFields();
    fieldsOf = adapter();
    keepFields();
    if (terminal()) {
      showConnectError(p.error, null);
      toTerminal!(addr.input.value.trim());
      return;
    }
    start(connectArgs(fields()));
  });
  cancel.addEventListener("click", () => {
    invoke("disconnect_session").catch((e) => showConnectError(p.error, errorText(e)));
  });
  return p.root;
}
