// The hosting side of the main view: the hosting panel (switch, status lines, the running
// session), the security panel (policy switches, port, shared folder, trusted devices, the
// unattended password, the lock-screen card) and the consent prompt.
//
// The view keeps no hosting state of its own: it shows the last status it got, from
// `host_status` at mount, from "qfh://host-status", or from a command that answers one.
// Every text that comes from the back-end or from a peer enters the page as text only.
import { errorText, invoke, listen } from "../../bridge";
import { el, panel, showError } from "../../dom";
import { timeOfDay } from "../activity";
import { HostStatusFeed } from "./host_status_feed";
import { unattendedCard } from "./unattended_card";
import {
  consentAsks,
  groupId,
  hostingLines,
  isHosting,
  passwordCheck,
  secondsLeft,
  sessionRows,
  switchText,
  type ConsentRequest,
  type HostStatusView,
} from "../../format";

function switchButton(id: string, labelText: string): { row: HTMLElement; button: HTMLButtonElement } {
  const button = el("button", { type: "button", role: "switch", id, "aria-checked": "false", "aria-labelledby": `${id}-label` });
  button.textContent = "…";
  button.disabled = true;
  const row = el("div", { class: "switch-row" }, el("span", { id: `${id}-label` }, labelText), button);
  return { row, button };
}

function setSwitch(button: HTMLButtonElement, on: boolean): void {
  button.setAttribute("aria-checked", on ? "true" : "false");
  button.textContent = switchText(on);
}

export function hostingPanel(feed: HostStatusFeed): HTMLElement {
  const p = panel("hosting", "Hosting");
  const sw = switchButton("hosting-switch", "Accept connections to this computer");
  const lines = el("ul", { id: "hosting-lines", class: "summary" });
  const rows = el("dl", { id: "hosted-session-rows" });
  const end = el("button", { type: "button", id: "hosted-session-end" }, "End session");
  const open = el("button", { type: "button", id: "hosted-session-window" }, "Session window");
  const session = el("div", { id: "hosted-session", class: "hosted-session" },
    el("h3", {}, "Session running"), rows, el("div", { class: "actions" }, end, open));
  session.hidden = true;
  p.body.append(sw.row, lines, session);

  let hosting = false;
  feed.add((s) => {
    hosting = isHosting(s);
    setSwitch(sw.button, hosting);
    sw.button.disabled = false;
    lines.replaceChildren(...hostingLines(s).map((line) => el("li", {}, line)));
    session.hidden = s.active === null;
    rows.replaceChildren();
    if (s.active) {
      for (const [k, v] of sessionRows(s.active, timeOfDay)) rows.append(el("dt", {}, k), el("dd", {}, v));
    }
  });
  sw.button.addEventListener("click", () => {
    sw.button.disabled = true;
    feed.run(hosting ? "stop_hosting" : "start_hosting", {}, p.error).finally(() => (sw.button.disabled = false));
  });
  const plain = (button: HTMLButtonElement, cmd: string) =>
    button.addEventListener("click", () => {
      showError(p.error, null);
      invoke(cmd).catch((e) => showError(p.error, errorText(e)));
    });
  plain(end, "end_hosted_session");
  plain(open, "open_host_session_window");
  return p.root;
}

const POLICY_SWITCHES: Array<[keyof HostStatusView, string, string]> = [
  ["unattended", "host-unattended", "Unattended access for trusted devices"],
  ["allow_control", "host-allow-control", "Allow remote control"],
  ["allow_files", "host-allow-files", "Allow incoming files"],
  ["allow_downloads", "host-allow-downloads", "Allow browsing and downloading files"],
  ["share_whole_computer", "host-share-whole", "Controllers may browse the whole computer"],
];

export function hostSecurityPanel(feed: HostStatusFeed): HTMLElement {
  const p = panel("host-security", "Security");
  // The panel's one error line moves under the form or control whose command failed, so that
  // it is not read as the error of another form of this long panel.
  const under = (anchor: HTMLElement) => {
    const parent = anchor.parentElement;
    if (parent) {
      const kids = [...parent.children];
      const next = kids[kids.indexOf(anchor) + 1] ?? null;
      if (next !== p.error) parent.insertBefore(p.error, next);
    }
    return p.error;
  };
  const run = (cmd: string, anchor: HTMLElement, args: Record<string, unknown> = {}) => feed.run(cmd, args, under(anchor));

  // One switch per policy field; each click sends a patch of that field alone.
  const switches = POLICY_SWITCHES.map(([field, id, text]) => {
    const sw = switchButton(id, text);
    sw.button.addEventListener("click", () => {
      const want = sw.button.getAttribute("aria-checked") !== "true";
      sw.button.disabled = true;
      run("update_host_settings", sw.row, { patch: { [field]: want } }).finally(() => (sw.button.disabled = false));
    });
    p.body.append(sw.row);
    return { field, button: sw.button };
  });

  const port = el("input", { id: "host-port", type: "number", min: "1", max: "65535", inputmode: "numeric" });
  const portSave = el("button", { type: "submit", id: "host-port-save" }, "Save port");
  // Says that the port was saved until the field is changed again.
  const portSaved = el("span", { id: "host-port-saved", class: "note", role: "status" });
  const portForm = el("form", { id: "host-port-form", class: "inline" },
    el("label", { for: "host-port" }, "Port for direct connections"), port, portSave, portSaved);
  port.addEventListener("input", () => (portSaved.textContent = ""));
  portForm.addEventListener("submit", (ev) => {
    ev.preventDefault();
    portSaved.textContent = "";
    const n = Number(port.value);
    if (port.value.trim() === "" || !Number.isInteger(n) || n < 0 || n > 65535) {
      showError(under(portForm), "port must be between 1 and 65535");
      return;
    }
    portSave.disabled = true;
    run("update_host_settings", portForm, { patch: { port: n } }).then((done) => {
      if (done) portSaved.textContent = `Saved: port ${n}`;
    }).finally(() => (portSave.disabled = false));
  });

  const sharedDir = el("p", { id: "host-shared-dir" });
  const pick = el("button", { type: "button", id: "host-pick-folder" }, "Choose folder…");
  const sharedFolder = el("div", { class: "shared-folder" }, sharedDir, pick);
  pick.addEventListener("click", () => {
    pick.disabled = true;
    run("pick_shared_folder", sharedFolder).finally(() => (pick.disabled = false));
  });

  const trusted = el("ul", { id: "host-trusted", class: "trusted-list" });
  const trustInput = el("input", { id: "host-trust-id", type: "text", spellcheck: "false", autocomplete: "off", placeholder: "32 hex digits" });
  const trustForm = el("form", { id: "host-trust-form", class: "inline" },
    el("label", { for: "host-trust-id" }, "Trust a device"), trustInput,
    el("button", { type: "submit", id: "host-trust-add" }, "Trust"));
  trustForm.addEventListener("submit", (ev) => {
    ev.preventDefault();
    const id = trustInput.value;
    const error = under(trustForm);
    showError(error, null);
    invoke<HostStatusView>("trust_device", { id }).then(
      (s) => {
        trustInput.value = "";
        feed.push(s);
      },
      (e) => showError(error, errorText(e)),
    );
  });

  const pw1 = el("input", { id: "host-password-1", type: "password", autocomplete: "new-password" });
  const pw2 = el("input", { id: "host-password-2", type: "password", autocomplete: "new-password" });
  const hint = el("p", { id: "host-password-hint", class: "note" });
  const setPw = el("button", { type: "submit", id: "host-password-set" }, "Set password");
  const clearPw = el("button", { type: "button", id: "host-password-clear" }, "Remove");
  const fingerprint = el("p", { id: "host-password-fingerprint" });
  const pwForm = el("form", { id: "host-password-form" },
    el("h3", {}, "Unattended password"), fingerprint,
    el("div", { class: "field" }, el("label", { for: "host-password-1" }, "New password"), pw1),
    el("div", { class: "field" }, el("label", { for: "host-password-2" }, "Type it again"), pw2),
    hint, el("div", { class: "actions" }, setPw, clearPw));
  let busy = false;
  const gate = () => {
    const check = passwordCheck(pw1.value, pw2.value);
    hint.textContent = pw1.value === "" && pw2.value === "" ? "" : check.hint;
    setPw.disabled = busy || !check.ok;
  };
  pw1.addEventListener("input", gate);
  pw2.addEventListener("input", gate);
  gate();
  pwForm.addEventListener("submit", (ev) => {
    ev.preventDefault();
    if (busy || !passwordCheck(pw1.value, pw2.value).ok) return;
    busy = true;
    gate();
    const error = under(pwForm);
    showError(error, null);
    invoke<HostStatusView>("set_unattended_password", { password: pw1.value })
      .then(
        (s) => {
          pw1.value = "";
          pw2.value = "";
          feed.push(s);
        },
        (e) => showError(error, errorText(e)),
      )
      .finally(() => {
        busy = false;
        gate();
      });
  });
  clearPw.addEventListener("click", () => {
    clearPw.disabled = true;
    run("clear_unattended_password", pwForm).finally(() => (clearPw.disabled = false));
  });

  p.body.append(portForm,
    sharedFolder,
    el("h3", {}, "Trusted devices"), trusted, trustForm, pwForm, unattendedCard(feed));

  feed.add((s) => {
    for (const { field, button } of switches) {
      setSwitch(button, Boolean(s[field]));
      button.disabled = false;
    }
    // The field keeps what the user is typing.
    if (document.activeElement !== port) port.value = String(s.port);
    sharedDir.textContent = s.shared_dir === null ? "Shared folder: none chosen" : `Shared folder: ${s.shared_dir}`;
    trusted.replaceChildren(...s.trusted.map((id) => {
      const remove = el("button", { type: "button", class: "remove", "aria-label": `Remove ${groupId(id)}` }, "Remove");
      remove.addEventListener("click", () => {
        remove.disabled = true;
        run("untrust_device", trustForm, { id });
      });
      return el("li", {}, el("span", { class: "device-id" }, groupId(id)), remove);
    }));
    if (s.trusted.length === 0) trusted.append(el("li", { class: "note" }, "No trusted devices"));
    fingerprint.textContent = s.password === null ? "No unattended password is set" : `Fingerprint ${groupId(s.password)}`;
    setPw.textContent = s.password === null ? "Set password" : "Change password";
    clearPw.hidden = s.password === null;
  });
  return p.root;
}

export const CONSENT_TICK_MS = 250;
// Frames from the one that no longer draws the prompt until the screen is taken to show it.
export const PROMPT_GONE_FRAMES = 4;
// …and at least this long after it was hidden (three refreshes of a 60 Hz screen).
export const PROMPT_GONE_MIN_MS = 50;

function afterFrames(n: number, f: () => void): void {
  if (n <= 0) f();
  else requestAnimationFrame(() => afterFrames(n - 1, f));
}

// The consent prompt: one request at a time, a newer one replaces it (the back-end closes the
// older one first); it closes only when the back-end says that this controller's prompt ended.
// An answer names the prompt it was given to.
export function consentPrompt(): HTMLElement {
  const title = el("h2", { id: "consent-title" }, "A device asks to connect to this computer");
  const who = el("p", { id: "consent-controller", class: "device-id" });
  const asks = el("ul", { id: "consent-asks" });
  const countdown = el("p", { id: "consent-countdown", role: "timer" });
  const remember = el("input", { id: "consent-remember", type: "checkbox" });
  const allow = el("button", { type: "button", id: "consent-allow" }, "Allow");
  const refuse = el("button", { type: "button", id: "consent-refuse", class: "secondary" }, "Refuse");
  const error = el("p", { class: "error", role: "alert", id: "consent-error" });
  error.hidden = true;
  const dialog = el("div", { id: "consent", class: "consent", role: "alertdialog", "aria-modal": "true",
    "aria-labelledby": "consent-title", "aria-describedby": "consent-asks" },
    title, who, el("p", {}, "It asks to:"), asks, countdown,
    el("div", { class: "field check" }, remember, el("label", { for: "consent-remember" }, "Remember this device")),
    el("p", { class: "note", id: "consent-remember-note" },
      "A remembered device connects later without asking; this also turns on unattended access for trusted devices."),
    el("div", { class: "actions" }, allow, refuse), error);
  dialog.hidden = true;

  let current: ConsentRequest | null = null;
  let deadline = 0;
  let timer: ReturnType<typeof setInterval> | null = null;
  let answered = false;

  const stopTimer = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
  };
  const controls = (enabled: boolean) => {
    allow.disabled = !enabled;
    refuse.disabled = !enabled;
    remember.disabled = !enabled;
  };
  const tick = () => {
    const left = secondsLeft(deadline, Date.now());
    if (left > 0) {
      if (!answered) countdown.textContent = `Answer within ${left} s`;
      return;
    }
    stopTimer();
    if (!answered) countdown.textContent = "No answer came in time; the device was refused.";
    controls(false);
  };
  const answer = (allowIt: boolean) => {
    if (!current || answered) return;
    answered = true;
    controls(false);
    showError(error, null);
    const request = current;
    invoke("answer_consent", { controller: request.controller, prompt: request.prompt, allow: allowIt, remember: remember.checked }).then(
      () => {
        if (current === request) countdown.textContent = allowIt ? "Allowed; connecting…" : "Refused";
      },
      (e) => {
        if (current !== request) return;
        answered = false;
        showError(error, errorText(e));
        if (secondsLeft(deadline, Date.now()) > 0) controls(true);
      },
    );
  };
  allow.addEventListener("click", () => answer(true));
  refuse.addEventListener("click", () => answer(false));

  listen("qfh://consent-request", (payload) => {
    const r = payload as unknown as ConsentRequest;
    stopTimer();
    current = r;
    answered = false;
    deadline = Date.now() + Math.max(0, Number(r.timeout_s) || 0) * 1000;
    who.textContent = groupId(r.controller);
    asks.replaceChildren(...consentAsks(r).map((a) => el("li", {}, a)));
    remember.checked = false;
    showError(error, null);
    controls(true);
    dialog.hidden = false;
    tick();
    if (timer === null && secondsLeft(deadline, Date.now()) > 0) timer = setInterval(tick, CONSENT_TICK_MS);
    refuse.focus();
  });
  listen("qfh://consent-closed", (payload) => {
    if (!current || payload !== current.controller) return;
    const closed = current;
    stopTimer();
    current = null;
    dialog.hidden = true;
    // The host's first capture waits for this. The page's frames run ahead of the screen: the
    // engine's window shows a frame a refresh or more after the page drew it, and the page may
    // draw its frames faster than the screen refreshes.
    const hidden = Date.now();
    afterFrames(PROMPT_GONE_FRAMES, () => {
      setTimeout(() => {
        invoke("consent_prompt_gone", { prompt: closed.prompt }).catch(() => {});
      }, Math.max(0, hidden + PROMPT_GONE_MIN_MS - Date.now()));
    });
  });
  return dialog;
}

// The hosting parts of the main view, sharing one status feed.
export function hostingParts(): { hosting: HTMLElement; security: HTMLElement; consent: HTMLElement } {
  let hosting: HTMLElement | null = null;
  const feed = new HostStatusFeed((text) => {
    const target = hosting?.querySelector<HTMLElement>("#hosting-error");
    if (target) showError(target, text);
  });
  hosting = hostingPanel(feed);
  const security = hostSecurityPanel(feed);
  const consent = consentPrompt();
  feed.start();
  return { hosting, security, consent };
}
