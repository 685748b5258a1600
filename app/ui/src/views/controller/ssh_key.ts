// The private-key file that SSH logins use, in the SSH terminal and in VNC through SSH alike:
// the back-end keeps one choice for both, so every form that logs in to SSH shows it and can
// change it.
import { errorText, invoke } from "../../bridge";
import { el } from "../../dom";

type Shown = (name: string | null) => void;
const watchers = new Set<Shown>();
let chosen: string | null = null;

function set(name: string | null): void {
  chosen = name;
  for (const w of watchers) w(name);
}

export function sshKeyText(name: string | null): string {
  return name === null ? "SSH login: password" : `SSH login: key file ${name} (the password field holds its passphrase)`;
}

export interface SshKeyControl {
  root: HTMLElement;
  // Stops following the choice (the form went away).
  close(): void;
}

// The line naming the key file and the two buttons that change it. `shown` runs with every
// choice (also the current one at once); `failed` with the text of a failed change, or null
// when one is tried.
export function sshKeyControl(prefix: string, shown: Shown, failed: (text: string | null) => void): SshKeyControl {
  const line = el("span", { id: `${prefix}-key-name`, class: "note" });
  const pick = el("button", { type: "button", id: `${prefix}-pick-key`, class: "secondary" }, "Choose key file…");
  const usePassword = el("button", { type: "button", id: `${prefix}-use-password`, class: "secondary" }, "Use password");
  const show: Shown = (name) => {
    line.textContent = sshKeyText(name);
    usePassword.disabled = name === null;
    shown(name);
  };
  watchers.add(show);
  show(chosen);
  pick.addEventListener("click", () => {
    failed(null);
    invoke<string | null>("ssh_pick_key").then((name) => {
      if (name !== null) set(name);  // cancelled: the earlier choice stays
    }, (e) => failed(errorText(e)));
  });
  usePassword.addEventListener("click", () => {
    failed(null);
    invoke("ssh_clear_key").then(() => set(null), (e) => failed(errorText(e)));
  });
  return { root: el("div", { class: "field key-choice" }, pick, usePassword, line), close: () => watchers.delete(show) };
}
