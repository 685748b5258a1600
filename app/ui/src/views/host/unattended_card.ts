// The lock-screen card of the Security panel: the unattended-access service's status, and the
// buttons that turn it on (or bring it up to date) and off. The service is asked for its status
// at mount and after each change; the card stays hidden while this installation has no service
// program. The service's copy of the trusted devices and the password is compared with the
// latest host status, so the user learns when the service needs an update.
import { errorText, invoke } from "../../bridge";
import { el, showError } from "../../dom";
import type { HostStatusView } from "../../format";
import type { HostStatusFeed } from "./host_status_feed";

export interface UnattendedStatusView {
  supported: boolean;
  installed: boolean;
  running: boolean;
  trusted: string[];
  password: string | null;
}

// The service's trusted devices (as a set) or its password differ from the app's.
export function serviceDiffers(service: UnattendedStatusView, host: HostStatusView): boolean {
  const theirs = new Set(service.trusted);
  const ours = new Set(host.trusted);
  if (theirs.size !== ours.size || [...ours].some((id) => !theirs.has(id))) return true;
  return service.password !== host.password;
}

export function serviceStateText(s: UnattendedStatusView): string {
  if (!s.installed) return "Off: not installed on this computer";
  return s.running ? "On: installed and running" : "Installed, but not running";
}

export const UPDATE_NOTICE =
  "The lock-screen service has other trusted devices or another unattended password than these settings. Update it to use them.";

export function unattendedCard(feed: HostStatusFeed): HTMLElement {
  const state = el("p", { id: "unattended-state" });
  const notice = el("p", { id: "unattended-notice", class: "note", role: "status" }, UPDATE_NOTICE);
  const enable = el("button", { type: "button", id: "unattended-enable" }, "Turn on");
  const disable = el("button", { type: "button", id: "unattended-disable", class: "secondary" }, "Turn off");
  const error = el("p", { class: "error", role: "alert", id: "unattended-error" });
  const card = el("div", { id: "unattended-card", class: "unattended-card" },
    el("h3", {}, "Lock screen (unattended access)"),
    el("p", { class: "note" },
      "Lets trusted devices and holders of the unattended password connect while this computer is locked or nobody is signed in. Turning it on stops hosting from the app and asks for administrator approval."),
    state, notice, el("div", { class: "actions" }, enable, disable), error);
  card.hidden = true;
  notice.hidden = true;
  error.hidden = true;

  let service: UnattendedStatusView | null = null;
  let host: HostStatusView | null = null;
  let busy = false;

  const render = () => {
    card.hidden = !service?.supported;
    if (!service) return;
    state.textContent = serviceStateText(service);
    enable.textContent = service.installed ? "Update" : "Turn on";
    disable.hidden = !service.installed;
    notice.hidden = !(service.installed && host !== null && serviceDiffers(service, host));
    enable.disabled = busy;
    disable.disabled = busy;
  };
  const show = (s: UnattendedStatusView) => {
    service = s;
    render();
  };
  // A failed query leaves the card as it was: the back-end answers the default status itself.
  const refresh = () => invoke<UnattendedStatusView>("unattended_status").then(show, () => {});

  const change = (cmd: string) => {
    if (busy) return;
    busy = true;
    render();
    showError(error, null);
    invoke<UnattendedStatusView>(cmd)
      .then(show, (e) => showError(error, errorText(e)))
      .finally(() => {
        busy = false;
        render();
        return refresh();
      });
  };
  enable.addEventListener("click", () => change("unattended_enable"));
  disable.addEventListener("click", () => change("unattended_disable"));

  feed.add((s) => {
    host = s;
    render();
  });
  void refresh();
  return card;
}
