import { afterEach, describe, expect, it } from "vitest";
import { mountMain } from "./main";

function backEnd(answers: Record<string, unknown>) {
  const calls: Array<{ cmd: string; args: unknown }> = [];
  (window as any).webkit = {
    messageHandlers: {
      qfh: {
        postMessage: async (m: { cmd: string; args: unknown }) => {
          calls.push(m);
          return m.cmd in answers
            ? JSON.stringify({ ok: true, value: answers[m.cmd] })
            : JSON.stringify({ ok: false, error: `Command ${m.cmd} not found` });
        },
      },
    },
  };
  return calls;
}

const settle = () => new Promise((r) => setTimeout(r, 10));

afterEach(() => delete (window as any).webkit);

describe("main view", () => {
  it("shows each missing command's error text unchanged", async () => {
    backEnd({ autostart_enabled: false });
    const root = document.createElement("div");
    mountMain(root);
    await settle();
    expect(root.querySelector("#device-error")!.textContent).toBe("Command device_info not found");
    expect(root.querySelector("#adapters-error")!.textContent).toBe("Command protocol_adapters not found");
    expect(root.querySelector("#security-error")!.textContent).toBe("Command security_posture not found");
    expect(root.querySelector("#network-error")!.textContent).toBe("Command network_settings not found");
    const sw = root.querySelector<HTMLButtonElement>("#autostart-switch")!;
    expect(sw.getAttribute("aria-checked")).toBe("false");
    sw.click();
    await settle();
    expect(root.querySelector("#startup-error")!.textContent).toBe("Command set_autostart not found");
  });

  it("fills the panels from the answers and sends the network form", async () => {
    const calls = backEnd({
      device_info: { id: "0123456789abcdef0123456789abcdef", grouped: "0123 4567 89ab cdef 0123 4567 89ab cdef", short: "012345", persistent: true, lan_ip: null, os: "linux", os_label: "LINUX", version: "0.2.15" },
      protocol_adapters: [
        { id: "qfhp", name: "QFHP", badge: "PROPRIETARY", latency: "—", description: "d1", e2ee: true, available: true, selectable: true, needs: "" },
        { id: "webrtc", name: "WebRTC", badge: "AUTOMATIC", latency: "—", description: "d2", e2ee: true, available: true, selectable: false, needs: "" },
      ],
      security_posture: { handshake: "Noise XX", forward_secrecy: true },
      network_settings: { relay: "", lan_only: true, built_in: false, relay_ca: "", proxy: "", relay_endpoint: null, effective_proxy: null, stun: null },
      update_network_settings: { relay: "", lan_only: false, built_in: true, relay_ca: "", proxy: "", relay_endpoint: null, effective_proxy: null, stun: null },
      autostart_enabled: true,
      set_autostart: false,
    });
    const root = document.createElement("div");
    mountMain(root);
    await settle();
    expect(root.querySelector("#device-id")!.textContent).toBe("0123 4567 89ab cdef 0123 4567 89ab cdef");
    const options = [...root.querySelectorAll<HTMLOptionElement>("#adapter-select option")];
    expect(options.map((o) => [o.value, o.disabled])).toEqual([["qfhp", false], ["webrtc", true]]);
    expect(root.querySelector("#security-list")!.textContent).toBe("HandshakeNoise XXForward secrecyyes");
    expect(root.querySelector<HTMLInputElement>("#net-lan-only")!.checked).toBe(true);
    root.querySelector<HTMLInputElement>("#net-lan-only")!.checked = false;
    root.querySelector<HTMLInputElement>("#net-proxy")!.value = "proxy:3128";
    root.querySelector<HTMLFormElement>("#net-form")!.dispatchEvent(new Event("submit", { cancelable: true }));
    await settle();
    expect(calls.find((c) => c.cmd === "update_network_settings")!.args).toEqual({ relay: "", lanOnly: false, relayCa: "", proxy: "proxy:3128" });
    expect(root.querySelector("#net-summary")!.textContent).toContain("Relay: built-in, not configured");
    const sw = root.querySelector<HTMLButtonElement>("#autostart-switch")!;
    expect(sw.textContent).toBe("On");
    sw.click();
    await settle();
    expect(calls.at(-1)).toEqual({ cmd: "set_autostart", args: { on: false } });
    expect(sw.textContent).toBe("Off");
  });

  it("leads the ssh adapter's Connect to the SSH terminal's form, focused, with the address", async () => {
    const calls = backEnd({
      protocol_adapters: [
        { id: "qfhp", name: "QFHP", badge: "PROPRIETARY", latency: "—", description: "d1", e2ee: true, available: true, selectable: true, needs: "" },
        { id: "ssh", name: "SSH Terminal", badge: "CLI", latency: "—", description: "Secure shell sessions (terminal), password or key file, host key pinned on first use.", e2ee: true, available: true, selectable: true, needs: "username-password" },
      ],
      autostart_enabled: false,
    });
    const root = document.createElement("div");
    document.body.replaceChildren(root);
    const term = { open() {}, write() {}, onData() {}, onResize() {}, fit: () => ({ cols: 80, rows: 24 }), reset() {} };
    mountMain(root, () => term);
    await settle();
    const q = <T extends HTMLElement>(sel: string) => root.querySelector<T>(sel)!;
    const select = q<HTMLSelectElement>("#adapter-select");
    select.value = "ssh";
    select.dispatchEvent(new Event("change", { bubbles: true }));
    expect(q("#adapter-note").textContent).toBe("SSH Terminal [CLI] (end-to-end encrypted · asks for a user name and password): " +
      "Secure shell sessions (terminal), password or key file, host key pinned on first use.");
    q<HTMLInputElement>("#connect-addr").value = "srv:2222";
    q<HTMLFormElement>("#connect-form").dispatchEvent(new Event("submit", { cancelable: true }));
    await settle();
    expect(calls.some((c) => c.cmd === "connect_session")).toBe(false);
    expect(q<HTMLInputElement>("#ssh-addr").value).toBe("srv:2222");
    expect(document.activeElement).toBe(q("#ssh-user"));
    expect(q("#connect-error").hidden).toBe(true);
    document.body.replaceChildren();
    localStorage.clear();
  });
});
