import { describe, expect, it } from "vitest";
import { adapterNote, adapterOption, adapterText, type AdapterRow, deviceLines, formatSize, groupId, networkSummary, postureRows, secondsLeft, shortHash, switchText, type NetworkSettingsView } from "./format";

const view = (v: Partial<NetworkSettingsView>): NetworkSettingsView => ({
  relay: "", lan_only: false, built_in: true, relay_ca: "", proxy: "",
  relay_endpoint: null, effective_proxy: null, stun: null, ...v,
});

describe("formatting", () => {
  it("groups device ids by four", () => {
    expect(groupId("0123456789abcdef0123456789abcdef")).toBe("0123 4567 89ab cdef 0123 4567 89ab cdef");
    expect(groupId("")).toBe("");
  });

  it("device header lines", () => {
    const info = { id: "00ab", grouped: "", short: "00ab", persistent: false, lan_ip: null, os: "linux", os_label: "LINUX", version: "0.2.15" };
    expect(deviceLines(info)).toEqual({ id: "00ab", detail: "LINUX · version 0.2.15 · no LAN address · identity for this run only" });
    expect(deviceLines({ ...info, grouped: "00ab 0000", lan_ip: "192.168.1.4", persistent: true }).detail).toBe(
      "LINUX · version 0.2.15 · LAN 192.168.1.4 · identity kept on this device",
    );
  });

  it("adapter rows", () => {
    const row = { id: "vnc", name: "VNC (RFB 3.3–3.8)", badge: "STANDARD", latency: "—", description: "", e2ee: false, available: true, selectable: true, needs: "username-password" };
    expect(adapterOption(row)).toBe("VNC (RFB 3.3–3.8)");
    expect(adapterNote(row)).toBe("not encrypted · asks for a user name and password");
    expect(adapterNote({ ...row, e2ee: true, selectable: false, needs: "" })).toBe("end-to-end encrypted · chosen automatically");
  });

  it("adapter lines name the adapter in full and say once whether it encrypts", () => {
    const row = { id: "qfhp", name: "QFHP — QuillFernHarbor (proprietary)", badge: "PROPRIETARY", latency: "—", e2ee: true, available: true, selectable: true, needs: "" };
    const cases: Array<[Partial<AdapterRow>, string]> = [
      [{ description: "End-to-end encrypted (Noise XX), consent-based." }, "QFHP — QuillFernHarbor (proprietary) [PROPRIETARY]: End-to-end encrypted (Noise XX), consent-based."],
      [{ e2ee: false, needs: "username-password", description: "Encrypted only with VeNCrypt; otherwise NOT encrypted." },
        "QFHP — QuillFernHarbor (proprietary) [PROPRIETARY] (asks for a user name and password): Encrypted only with VeNCrypt; otherwise NOT encrypted."],
      [{ needs: "username-password", description: "Secure shell sessions (terminal)." },
        "QFHP — QuillFernHarbor (proprietary) [PROPRIETARY] (end-to-end encrypted · asks for a user name and password): Secure shell sessions (terminal)."],
    ];
    for (const [over, text] of cases) {
      const line = adapterText({ ...row, description: "", ...over });
      expect(line).toBe(text);
      expect(line.toLowerCase().split("encrypted").length, line).toBeLessThanOrEqual(3);
    }
  });

  it("security rows keep the back-end's order", () => {
    expect(postureRows({ handshake: "Noise XX", forward_secrecy: true, extra: 3 })).toEqual([
      ["Handshake", "Noise XX"], ["Forward secrecy", "yes"], ["extra", "3"],
    ]);
  });

  it("network summary", () => {
    const cases: Array<[Partial<NetworkSettingsView>, string[]]> = [
      [{ lan_only: true, built_in: false }, ["Relay: off (LAN only)", "Proxy: direct", "STUN: none"]],
      [{ relay_endpoint: "[::1]:443,8443", built_in: false, effective_proxy: "proxy:3128", stun: "stun:[::1]:3478" },
        ["Relay: [::1]:443,8443", "Proxy: proxy:3128", "STUN: stun:[::1]:3478"]],
      [{ relay_endpoint: "relay.example:443" }, ["Relay: relay.example:443 (built-in)", "Proxy: direct", "STUN: none"]],
      [{}, ["Relay: built-in, not configured", "Proxy: direct", "STUN: none"]],
      [{ built_in: false, relay: "bad" }, ["Relay: not usable", "Proxy: direct", "STUN: none"]],
    ];
    for (const [v, lines] of cases) expect(networkSummary(view(v))).toEqual(lines);
  });

  it("switch text", () => {
    expect(switchText(true)).toBe("On");
    expect(switchText(false)).toBe("Off");
  });

  it("sizes, short hashes and whole seconds left", () => {
    const sizes: Array<[number, string]> = [[0, "0 B"], [1023, "1023 B"], [1024, "1.0 KiB"], [1536, "1.5 KiB"], [5 * 1024 ** 3, "5.0 GiB"]];
    for (const [n, t] of sizes) expect(formatSize(n)).toBe(t);
    expect(shortHash("0123456789abcdef")).toBe("0123456789ab…");
    expect(shortHash("0123")).toBe("0123");
    const left: Array<[number, number]> = [[60_000, 60], [59_001, 60], [59_000, 59], [1, 1], [0, 0], [-5_000, 0]];
    for (const [ms, s] of left) expect(secondsLeft(10_000 + ms, 10_000)).toBe(s);
  });
});
