// After a connect refused because the host's key no longer matches its pin: the key the host
// presented, as its own tools print it, and the offer to trust that key and connect again.
// The pin of the shown key replaces the old one before the retry, so the retry (which sends
// the held password) goes ahead only when the host still presents that key.
import { errorText, invoke } from "../../bridge";
import { el } from "../../dom";
import { groupId } from "../../format";

export function keyChanged(text: string): boolean {
  return text.includes("HOST KEY CHANGED");
}

export interface ChangedKey {
  // The refusal without the line of the presented key.
  sentence: string;
  // The presented key's pin, 32 hex digits, as the sentence names it.
  pin: string;
  // The presented key as the server's tools print it ("ED25519 key SHA256:…"), or the device
  // id of a host of the own protocol.
  key: string;
}

const PRESENTED_PIN = /but the host presented ([0-9a-fA-F]{32})\b/;
const PRESENTED_LINE = /^The server presented the (.+?)\.?$/;

// The parts of a HOST KEY CHANGED refusal; null for any other text.
export function changedKey(text: string): ChangedKey | null {
  if (!keyChanged(text)) return null;
  const pin = PRESENTED_PIN.exec(text)?.[1];
  if (!pin) return null;
  const [sentence, ...rest] = text.split("\n");
  const line = rest.map((l) => PRESENTED_LINE.exec(l.trim())?.[1]).find((k) => k !== undefined);
  return { sentence, pin: pin.toLowerCase(), key: line ?? `device id ${groupId(pin.toLowerCase())}` };
}

// The refusal as the form's error line shows it: the presented key goes below, in the offer.
export function refusalText(text: string): string {
  return changedKey(text)?.sentence ?? text;
}

export interface ForgetOffer {
  root: HTMLElement;
  // Shows the offer for the refusal `text`, the address as typed and the adapter of the refused
  // connect; `again` runs once the shown key is pinned, `failed` with the text of a forget that
  // failed. A text that names no presented key offers nothing.
  offer(text: string, addr: string, adapter: string, again: () => void, failed: (text: string) => void): void;
  hide(): void;
}

export function forgetOffer(id: string): ForgetOffer {
  const presented = el("p", { id: `${id}-presented`, class: "note" });
  const button = el("button", { type: "button", id, class: "secondary" }, "Forget the pinned key and connect again");
  const question = el("p", { id: `${id}-question` }, "Trust this key and connect?");
  const fingerprint = el("p", { id: `${id}-fingerprint`, class: "mono" });
  const yes = el("button", { type: "button", id: `${id}-trust` }, "Trust and connect");
  const no = el("button", { type: "button", id: `${id}-keep`, class: "secondary" }, "Cancel");
  const ask = el("div", { id: `${id}-ask` }, question, fingerprint, el("div", { class: "actions" }, yes, no));
  const root = el("div", { class: "forget" }, presented, el("div", { class: "actions" }, button), ask);
  root.hidden = true;
  let pending: (() => void) | null = null;
  const asking = (on: boolean) => {
    ask.hidden = !on;
    button.hidden = on;
    if (on) yes.focus();
  };
  const hide = () => {
    root.hidden = true;
    pending = null;
  };
  button.addEventListener("click", () => pending && asking(true));
  no.addEventListener("click", () => asking(false));
  yes.addEventListener("click", () => pending?.());
  return {
    root,
    offer(text, addr, adapter, again, failed) {
      const changed = changedKey(text);
      if (!changed) return hide();
      presented.textContent = `The host presented the ${changed.key}.`;
      fingerprint.textContent = changed.key;
      root.hidden = false;
      asking(false);
      yes.disabled = false;
      pending = () => {
        yes.disabled = true;
        invoke<boolean>("forget_host", { addr, adapter, trust: changed.pin }).then(() => {
          hide();
          again();
        }, (e) => {
          yes.disabled = false;
          asking(false);
          failed(errorText(e));
        });
      };
    },
    hide,
  };
}
