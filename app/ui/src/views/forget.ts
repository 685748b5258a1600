// After a connect refused because the host's key no longer matches its pin: the offer to
// forget that pin and connect again, so that the next connect pins the new key.
import { errorText, invoke } from "../bridge";
import { el } from "../dom";

export function keyChanged(text: string): boolean {
  return text.includes("HOST KEY CHANGED");
}

export interface ForgetOffer {
  root: HTMLElement;
  // Shows the offer for the address as typed and the adapter of the refused connect; `again`
  // runs after the pin is gone, `failed` with the text of a forget that failed.
  offer(addr: string, adapter: string, again: () => void, failed: (text: string) => void): void;
  hide(): void;
}

export function forgetOffer(id: string): ForgetOffer {
  const button = el("button", { type: "button", id, class: "secondary" }, "Forget the pinned key and connect again");
  const root = el("div", { class: "actions forget" }, button);
  root.hidden = true;
  let pending: (() => void) | null = null;
  const hide = () => {
    root.hidden = true;
    pending = null;
  };
  button.addEventListener("click", () => pending?.());
  return {
    root,
    offer(addr, adapter, again, failed) {
      root.hidden = false;
      button.disabled = false;
      pending = () => {
        button.disabled = true;
        invoke<boolean>("forget_host", { addr, adapter }).then(() => {
          hide();
          again();
        }, (e) => {
          button.disabled = false;
          failed(errorText(e));
        });
      };
    },
    hide,
  };
}
