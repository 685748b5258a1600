// The main view: device header, adapter picker, hosting and its security panel, the
// protection summary and activity panels, network panel, the "Start with the system" switch
// and the consent prompt. Each part asks its command and shows the error text of a
// failed call unchanged.
import { errorText, invoke, listen, type Json } from "../bridge";
import { el, panel, showError } from "../dom";
import { activityPanel } from "./activity";
import { connectPanel } from "./controller/connect";
import { hostingParts } from "./host/hosting";
import { recordingsPanel } from "./controller/recording";
import { showTerminalForm, terminalPanel, type TerminalAdapter } from "./controller/terminal";
import {
  adapterOption,
  adapterText,
  deviceLines,
  networkSummary,
  postureRows,
  switchText,
  type AdapterRow,
  type DeviceInfo,
  type NetworkSettingsView,
} from "../format";

const ADAPTER_KEY = "qfh.adapter";

function deviceHeader(): HTMLElement {
  const id = el("p", { class: "device-id", id: "device-id" }, "…");
  const detail = el("p", { class: "device-detail", id: "device-detail" });
  const error = el("p", { class: "error", role: "alert", id: "device-error" });
  error.hidden = true;
  const header = el("header", { class: "device" },
    el("h1", {}, "QuillFernHarbor"),
    el("div", {}, el("span", { class: "label" }, "This device"), id, detail), error);
  invoke<DeviceInfo>("device_info").then(
    (info) => {
      const lines = deviceLines(info);
      id.textContent = lines.id;
      id.dataset.id = info.id;
      detail.textContent = lines.detail;
    },
    (e) => {
      id.textContent = "unknown";
      showError(error, errorText(e));
    },
  );
  return header;
}

function adapterPicker(): HTMLElement {
  const p = panel("adapters", "Connect with");
  const select = el("select", { id: "adapter-select", "aria-describedby": "adapter-note" });
  const note = el("p", { id: "adapter-note", class: "note" });
  p.body.append(el("label", { for: "adapter-select" }, "Protocol adapter"), select, note);
  invoke<AdapterRow[]>("protocol_adapters").then(
    (rows) => {
      const saved = localStorage.getItem(ADAPTER_KEY);
      for (const row of rows) {
        const option = el("option", { value: row.id }, adapterOption(row));
        option.disabled = !row.available || !row.selectable;
        select.append(option);
      }
      // A list box with every choice in view: the engine draws it in the page, where a pop-up
      // list may come up empty on some displays.
      select.size = Math.max(rows.length, 2);
      const usable = rows.filter((r) => r.available && r.selectable);
      const chosen = usable.find((r) => r.id === saved) ?? usable[0];
      const describe = () => {
        const row = rows.find((r) => r.id === select.value);
        note.textContent = row ? adapterText(row) : "";
      };
      if (chosen) select.value = chosen.id;
      describe();
      select.addEventListener("change", () => {
        localStorage.setItem(ADAPTER_KEY, select.value);
        describe();
      });
    },
    (e) => showError(p.error, errorText(e)),
  );
  return p.root;
}

function securityPanel(): HTMLElement {
  const p = panel("security", "Protection");
  const list = el("dl", { id: "security-list" });
  p.body.append(list);
  invoke<Record<string, Json>>("security_posture").then(
    (posture) => {
      for (const [label, value] of postureRows(posture)) list.append(el("dt", {}, label), el("dd", {}, value));
    },
    (e) => showError(p.error, errorText(e)),
  );
  return p.root;
}

function networkPanel(): HTMLElement {
  const p = panel("network", "Network");
  const field = (id: string, label: string, hint: string) => {
    const input = el("input", { id, type: "text", spellcheck: "false", autocomplete: "off", placeholder: hint });
    return { input, row: el("div", { class: "field" }, el("label", { for: id }, label), input) };
  };
  const relay = field("net-relay", "Relay line", "empty: the built-in relay");
  const relayCa = field("net-relay-ca", "Extra CA certificates (file)", "none");
  const proxy = field("net-proxy", "Proxy", "empty: discover");
  const lanOnly = el("input", { id: "net-lan-only", type: "checkbox" });
  const save = el("button", { type: "submit", id: "net-save" }, "Save network settings");
  const summary = el("ul", { id: "net-summary", class: "summary" });
  const form = el("form", { id: "net-form" }, relay.row,
    el("div", { class: "field check" }, lanOnly, el("label", { for: "net-lan-only" }, "LAN only (no relay)")),
    relayCa.row, proxy.row, save);
  p.body.append(summary, form);

  const show = (view: NetworkSettingsView) => {
    relay.input.value = view.relay;
    relayCa.input.value = view.relay_ca;
    proxy.input.value = view.proxy;
    lanOnly.checked = view.lan_only;
    summary.replaceChildren(...networkSummary(view).map((line) => el("li", {}, line)));
  };
  invoke<NetworkSettingsView>("network_settings").then(show, (e) => showError(p.error, errorText(e)));
  listen("qfh://network", (view) => show(view as unknown as NetworkSettingsView));
  form.addEventListener("submit", (ev) => {
    ev.preventDefault();
    save.disabled = true;
    showError(p.error, null);
    invoke<NetworkSettingsView>("update_network_settings", {
      relay: relay.input.value,
      lanOnly: lanOnly.checked,
      relayCa: relayCa.input.value,
      proxy: proxy.input.value,
    })
      .then(show, (e) => showError(p.error, errorText(e)))
      .finally(() => (save.disabled = false));
  });
  return p.root;
}

function autostartSwitch(): HTMLElement {
  const p = panel("startup", "Start-up");
  const toggle = el("button", { type: "button", role: "switch", id: "autostart-switch", "aria-checked": "false", "aria-labelledby": "autostart-label" });
  const label = el("span", { id: "autostart-label" }, "Start with the system");
  toggle.disabled = true;
  toggle.textContent = "…";
  p.body.append(el("div", { class: "switch-row" }, label, toggle));
  const show = (on: boolean) => {
    toggle.setAttribute("aria-checked", on ? "true" : "false");
    toggle.textContent = switchText(on);
    toggle.disabled = false;
  };
  invoke<boolean>("autostart_enabled").then(show, (e) => showError(p.error, errorText(e)));
  toggle.addEventListener("click", () => {
    const want = toggle.getAttribute("aria-checked") !== "true";
    toggle.disabled = true;
    showError(p.error, null);
    invoke<boolean>("set_autostart", { on: want }).then(show, (e) => {
      toggle.disabled = false;
      showError(p.error, errorText(e));
    });
  });
  return p.root;
}

// The adapter the picker shows, else the last one saved.
function chosenAdapter(): string {
  const select = document.getElementById("adapter-select") as HTMLSelectElement | null;
  return select?.value || localStorage.getItem(ADAPTER_KEY) || "qfhp";
}

// `makeTerminal` gives the SSH terminal panel its widget; without it the panel is left out.
export function mountMain(root: HTMLElement, makeTerminal?: () => TerminalAdapter): void {
  const hosting = hostingParts();
  const terminal = makeTerminal ? terminalPanel(makeTerminal) : null;
  // The "ssh" adapter's sessions are the SSH terminal's.
  const toTerminal = terminal ? (addr: string) => showTerminalForm(terminal, addr) : undefined;
  const panels = [connectPanel(chosenAdapter, toTerminal), adapterPicker(), hosting.hosting, hosting.security,
    securityPanel(), activityPanel(), recordingsPanel(), networkPanel(), autostartSwitch()];
  if (terminal) panels.push(terminal);
  root.replaceChildren(deviceHeader(), el("main", { class: "grid" }, ...panels), hosting.consent);
}
