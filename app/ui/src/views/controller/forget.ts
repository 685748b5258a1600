// After a connect refused because the server was never met before: the key it presented, as
// its own tools print it, with "Trust and connect" and Cancel; trusting pins that key, then
// connects again. After a connect refused because the host's key no longer matches its pin: the
// key the host presented, as its own tools print it, and the offer to trust that key and
// connect again.
// The pin of the shown key replaces the old one before the retry, so the retry (which sends
// the held password) goes ahead only when the host still presents that key. After a connect
// refused because a pinned VNC server offers no encryption any more: the offer to forget that
// pin, which it names, and connect again.
import { errorText, invoke } from "../../bridge";
import { el } from "../../dom";
import { groupId } from "../../format";

export function keyChanged(text: string): boolean {
  return text.includes("HOST KEY CHANGED");
}

const EXPECTED = "ENCRYPTION WAS EXPECTED";
const STORED_PIN = /^The pin kept for this server: ([0-9a-fA-F]{32})$/m;

// The pin a refusal for a server that dropped its encryption names; null for any other text.
export function droppedEncryptionPin(text: string): string | null {
  if (!text.startsWith(EXPECTED)) return null;
  return STORED_PIN.exec(text)?.[1].toLowerCase() ?? null;
}

// Whether the refusal comes with an offer to forget the server's pin.
export function forgettable(text: string): boolean {
  return asksTrust(text) || droppedEncryptionPin(text) !== null;
}

// Whether the refusal shows a key the user may trust: a new server's, or a changed one.
export function asksTrust(text: string): boolean {
  return keyChanged(text) || newServer(text) !== null;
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

const NEW_SERVER = /^NEW SERVER: .*?presented ([0-9a-fA-F]{32})\b/;

// The parts of a refusal of a server never met before; null for any other text.
export function newServer(text: string): ChangedKey | null {
  const pin = NEW_SERVER.exec(text)?.[1];
  if (!pin) return null;
  const [sentence, ...rest] = text.split("\n");
  const line = rest.map((l) => PRESENTED_LINE.exec(l.trim())?.[1]).find((k) => k !== undefined);
  return line ? { sentence, pin: pin.toLowerCase(), key: line } : null;
}

// Fills `target` with a key's text; a colon-hex run goes one byte per box, so a line may break
// between bytes but never inside one ("F7:3" / "6:C3" reads as other bytes). The text copied
// stays the same.
export function showFingerprint(target: HTMLElement, text: string): void {
  target.replaceChildren();
  const colonHex = /(?:[0-9A-Fa-f]{2}:){3,}[0-9A-Fa-f]{2}/g;
  let at = 0;
  for (const m of text.matchAll(colonHex)) {
    target.append(text.slice(at, m.index));
    for (const byte of m[0].match(/[0-9A-Fa-f]{2}:?/g) ?? []) target.append(el("span", { class: "fp-byte" }, byte));
    at = m.index! + m[0].length;
  }
  target.append(text.slice(at));
}

// The parts of a HOST KEY CHANGED refusal; null for any other text.
export function changedKey(text: string): ChangedKey | null {
  if (!keyChanged(text)) return null;
  const pin = PRESENTED_PIN.exec(text)?.[1];
  if (!pin) return null;
  const [sentence, ...rest] = text.split("\n");
  const line = rest.map((l) => PRESENTED_LINE.exec(l.trim())?.[1]).find((k) => k !== undefined);
  return { sentence, pin: pin.toLowerCase(), key: line ?? `device id ${groupId(pin.toLowerCase())}` };
}

// The refusal as the form's error line shows it: the presented key, or the pin kept, goes
// below, in the offer.
export function refusalText(text: string): string {
  if (droppedEncryptionPin(text) !== null) return text.replace(STORED_PIN, "").trimEnd();
  return changedKey(text)?.sentence ?? newServer(text)?.sentence ?? text;
}

// Told on the document when a pin was forgotten (and maybe replaced): another panel that
// shows a refusal for the same server's key can let it go.
export const PIN_FORGOTTEN = "qfh-pin-forgotten";
export interface PinForgotten {
  addr: string;
  adapter: string;
}

// The SSH server an address names, as "host:port" in lower case (port 22 when none is given);
// both SSH adapters pin the same server key.
export function sshServer(addr: string): string {
  const a = addr.trim().toLowerCase().replace(/^[^@]*@/, "");
  return /^\[.*\]$|^[^:]+$/.test(a) ? `${a}:22` : a;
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
  // The key or pin stands apart from the words, whole: it is compared with what the server's
  // own tools print, so nothing is glued to it.
  const presentedKey = el("span", { id: `${id}-presented-key`, class: "fingerprint" });
  const presentedWords = el("span", {});
  const presented = el("p", { id: `${id}-presented`, class: "note" }, presentedWords, presentedKey);
  const button = el("button", { type: "button", id, class: "secondary" });
  const question = el("p", { id: `${id}-question` });
  const fingerprint = el("p", { id: `${id}-fingerprint`, class: "fingerprint" });
  const yes = el("button", { type: "button", id: `${id}-trust` });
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
  // A new server's question is the offer itself: Cancel withdraws it, pinning nothing.
  let firstContact = false;
  button.addEventListener("click", () => pending && asking(true));
  no.addEventListener("click", () => (firstContact ? hide() : asking(false)));
  yes.addEventListener("click", () => pending?.());
  return {
    root,
    offer(text, addr, adapter, again, failed) {
      const met = newServer(text);
      const changed = met ? null : changedKey(text);
      const kept = changed || met ? null : droppedEncryptionPin(text);
      if (!met && !changed && kept === null) return hide();
      firstContact = met !== null;
      if (met) {
        presentedWords.textContent = "The server presented the ";
        showFingerprint(presentedKey, met.key);
        question.textContent = "This server is new to this app. Trust its key and connect?";
        showFingerprint(fingerprint, met.key);
        yes.textContent = "Trust and connect";
      } else if (changed) {
        presentedWords.textContent = "The host presented the ";
        showFingerprint(presentedKey, changed.key);
        button.textContent = "Forget the pinned key and connect again";
        question.textContent = "Trust this key and connect?";
        showFingerprint(fingerprint, changed.key);
        yes.textContent = "Trust and connect";
      } else {
        presentedWords.textContent = "The pin kept for this server: ";
        presentedKey.textContent = groupId(kept!);
        button.textContent = "Forget the pin and connect again";
        question.textContent = "Forget this pin and connect without encryption?";
        fingerprint.textContent = `pin ${groupId(kept!)}`;
        yes.textContent = "Forget and connect";
      }
      root.hidden = false;
      asking(firstContact);
      yes.disabled = false;
      // A shown key's pin is stored (replacing a changed one); a dropped encryption only
      // forgets the pin.
      const shown = met ?? changed;
      const trust = shown ? { trust: shown.pin } : {};
      pending = () => {
        yes.disabled = true;
        invoke<boolean>("forget_host", { addr, adapter, ...trust }).then(() => {
          hide();
          again();
          document.dispatchEvent(new CustomEvent<PinForgotten>(PIN_FORGOTTEN, { detail: { addr, adapter } }));
        }, (e) => {
          yes.disabled = false;
          asking(firstContact);
          failed(errorText(e));
        });
      };
    },
    hide,
  };
}
