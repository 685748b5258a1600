import { afterEach, describe, expect, it, vi } from "vitest";
import { dispatchEvent } from "../../bridge";
import { CANCELLED, connectArgs, connectPanel, showConnectError } from "./connect";
import type { ConnectResult } from "./session";
import { printedFingerprints } from "../../server_tools.mjs";
import { backEnd, filesAnswer, ok, settle, type Answer } from "../../testing";


const RESULT: ConnectResult = {
  host_id: "a1b2c3d4e5f60718293a4b5c6d7e8f90", first_contact: true, control: true, files: true, handshake_ms: 42,
  path: "lan", lan_blocked: false, protocol: "qfhp", screen: "pictures", e2ee: true, security: "<b>Noise XX</b>",
};

function mount(adapter = "qfhp") {
  const root = document.createElement("div");
  document.body.replaceChildren(root);
  root.append(connectPanel(() => adapter));
  const q = <T extends HTMLElement>(sel: string) => document.querySelector<T>(sel)!;
  const submit = () => q<HTMLFormElement>("#connect-form").dispatchEvent(new Event("submit", { cancelable: true }));
  return { q, submit };
}

afterEach(() => {
  delete (window as any).webkit;
  document.body.replaceChildren();
  localStorage.clear();
  vi.restoreAllMocks();
});

describe("connect form", () => {
  it("shows an error text unchanged, and nothing for a cancelled connect", () => {
    const target = document.createElement("p");
    const cases: Array<[string | null, string, boolean]> = [
      ["the host refused the connection", "the host refused the connection", false],
      [CANCELLED, "", true],
      ["connection cancelled.", "connection cancelled.", false],
      ["<i>x</i>", "<i>x</i>", false],
      [null, "", true],
    ];
    for (const [text, shown, hidden] of cases) {
      showConnectError(target, text);
      expect([target.textContent, target.hidden, target.children.length], String(text)).toEqual([shown, hidden, 0]);
    }
  });

  it("builds the arguments with null for what the user left empty", () => {
    const base = { addr: " host:9000 ", password: "", relayOnly: false, adapter: "qfhp", sshUser: "u", vncTarget: "t", vncPassword: "p" };
    expect(connectArgs(base)).toEqual({ addr: " host:9000 ", viewOnly: false, relayOnly: false, adapter: "qfhp", username: null, password: null, requireEncryption: false, vncTarget: null, vncPassword: null });
    expect(connectArgs({ ...base, adapter: "vnc-ssh", password: "pw", relayOnly: true, sshUser: " me ", vncTarget: "localhost:5901", vncPassword: "" }))
      .toEqual({ addr: " host:9000 ", viewOnly: false, relayOnly: false, adapter: "vnc-ssh", username: "me", password: "pw", requireEncryption: false, vncTarget: "localhost:5901", vncPassword: null });
    expect(connectArgs({ ...base, adapter: "vnc-ssh", sshUser: " ", vncTarget: "" })).toMatchObject({ username: null, vncTarget: null });
    expect(connectArgs({ ...base, adapter: "qfhp-h264", relayOnly: true })).toMatchObject({ relayOnly: true });
    // RDP sends its user as typed (the back-end trims it), and nothing of the VNC fields.
    expect(connectArgs({ ...base, adapter: "rdp", sshUser: " alice " })).toMatchObject({ username: " alice ", vncTarget: null, vncPassword: null });
    expect(connectArgs({ ...base, adapter: "rdp", sshUser: "" })).toMatchObject({ username: null });
    // VNC sends a user trimmed, and none for an empty or blank field.
    expect(connectArgs({ ...base, adapter: "vnc", sshUser: " alice " })).toMatchObject({ username: "alice", vncTarget: null });
    expect(connectArgs({ ...base, adapter: "vnc", sshUser: "  " })).toMatchObject({ username: null });
  });

  it("connects, follows conn-state, keeps the password until connected and hides a cancelled connect", async () => {
    let reply: Answer = { ok: false, error: CANCELLED };
    const calls = backEnd((cmd) => (cmd === "connect_session" ? reply : filesAnswer(cmd) ?? ok(false)));
    const { q, submit } = mount();
    expect(q("#connect-ssh-fields").hidden).toBe(true);
    expect(q("#connect-ssh-user").closest<HTMLElement>(".field")!.hidden).toBe(true);
    q<HTMLInputElement>("#connect-addr").value = "127.0.0.1:9000";
    q<HTMLInputElement>("#connect-password").value = "secret";
    submit();
    dispatchEvent("qfh://conn-state", { state: "connecting", detail: "127.0.0.1:9000" });
    expect([q("#conn-state").textContent, q("#conn-detail").textContent]).toEqual(["connecting", "127.0.0.1:9000"]);
    await settle();
    expect(calls[0]).toEqual({ cmd: "connect_session", args: connectArgs({ addr: "127.0.0.1:9000", password: "secret", relayOnly: false, adapter: "qfhp", sshUser: "", vncTarget: "", vncPassword: "" }) });
    expect(q<HTMLInputElement>("#connect-password").value).toBe("secret");
    expect(q("#connect-error").hidden).toBe(true);

    reply = { ok: false, error: "the host did not answer" };
    submit();
    await settle();
    expect(q("#connect-error").textContent).toBe("the host did not answer");
    expect(calls.at(-1)!.args).toMatchObject({ password: "secret" });
    expect(q<HTMLInputElement>("#connect-password").value).toBe("secret");
    q<HTMLButtonElement>("#connect-cancel").click();
    await settle();
    expect(calls.at(-1)!.cmd).toBe("disconnect_session");

    // Success: the session replaces the form; its end brings the form back with the reason.
    reply = ok(RESULT);
    submit();
    await settle();
    expect(q("#connect-form").hidden).toBe(true);
    expect(q<HTMLInputElement>("#connect-password").value).toBe("");
    expect(q("#session-security").textContent).toBe("<b>Noise XX</b>");
    expect(q("#session-security").children.length).toBe(0);
    dispatchEvent("qfh://disconnected", "the host ended the session (bye)");
    expect(document.querySelector("#session")).toBeNull();
    expect(q("#connect-form").hidden).toBe(false);
    expect(q("#connect-ended").textContent).toBe("Session ended: the host ended the session (bye)");
  });

  it("shows the end of a session that no view of this page showed", async () => {
    backEnd((cmd) => (cmd === "connect_session" ? ok(RESULT) : filesAnswer(cmd) ?? ok(false)));
    const { q, submit } = mount();
    expect(q("#connect-ended").hidden).toBe(true);
    dispatchEvent("qfh://disconnected", "the window stopped unexpectedly");
    expect(q("#connect-ended").hidden).toBe(false);
    expect(q("#connect-ended").textContent).toBe("The window stopped unexpectedly, so the session was ended.");
    expect(q("#connect-form").hidden).toBe(false);
    // A new connect hides it; the end of that session is shown by its own view, once.
    submit();
    await settle();
    expect(q("#connect-ended").hidden).toBe(true);
    dispatchEvent("qfh://disconnected", "the host ended the session (bye)");
    expect(document.querySelector("#session")).toBeNull();
    expect(q("#connect-ended").textContent).toBe("Session ended: the host ended the session (bye)");
  });

  it("asks for the SSH fields for VNC through SSH", async () => {
    const calls = backEnd(() => ({ ok: false, error: "enter the SSH user" }));
    const { q, submit } = mount("vnc-ssh");
    expect(q("#connect-ssh-fields").hidden).toBe(false);
    q<HTMLInputElement>("#connect-addr").value = "gate";
    q<HTMLInputElement>("#connect-ssh-user").value = "me";
    q<HTMLInputElement>("#connect-vnc-target").value = "localhost:5901";
    q<HTMLInputElement>("#connect-vnc-password").value = "v";
    submit();
    await settle();
    expect(calls[0].args).toMatchObject({ adapter: "vnc-ssh", username: "me", vncTarget: "localhost:5901", vncPassword: "v", password: null });
    // Refused: what was typed stays for the next try.
    expect(q<HTMLInputElement>("#connect-vnc-password").value).toBe("v");
    expect(q("#connect-error").textContent).toBe("enter the SSH user");
  });

  it("shows the key a changed host presented, and trusts that key alone before connecting again", async () => {
    const sentence = "HOST KEY CHANGED: expected device abababababababababababababababab, but the host presented " +
      "cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd. Nothing was sent. If the host was reinstalled, verify its device id and forget the pin.";
    const changed = `${sentence}\nThe server presented the ED25519 key SHA256:nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8`;
    let pinned = true;
    const calls = backEnd((cmd) => {
      if (cmd === "connect_session") return pinned ? { ok: false, error: changed } : ok(RESULT);
      if (cmd === "forget_host") {
        pinned = false;
        return ok(true);
      }
      if (cmd === "ssh_pick_key") return ok("id_ed25519");
      return filesAnswer(cmd) ?? ok(false);
    });
    const { q, submit } = mount("vnc-ssh");
    // VNC through SSH names the key file that its SSH login uses.
    expect(q("#connect-ssh-key-name").textContent).toBe("SSH login: password");
    q<HTMLButtonElement>("#connect-ssh-pick-key").click();
    await settle();
    expect(q("#connect-ssh-key-name").textContent).toBe("SSH login: key file id_ed25519 (the password field holds its passphrase)");
    expect(q("#connect-forget").closest("[hidden]")).not.toBeNull();
    q<HTMLInputElement>("#connect-addr").value = "gate:22";
    q<HTMLInputElement>("#connect-ssh-user").value = "me";
    q<HTMLInputElement>("#connect-password").value = "passphrase";
    submit();
    await settle();
    // The sentence as the back-end words it; the key it presented below it.
    expect(q("#connect-error").textContent).toBe(sentence);
    expect(q("#connect-forget-presented").textContent).toBe("The host presented the ED25519 key SHA256:nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8");
    expect(q("#connect-forget").closest("[hidden]")).toBeNull();
    expect(q("#connect-forget-ask").hidden).toBe(true);
    // Forget asks first, with the fingerprint; Cancel leaves everything as it was.
    q<HTMLButtonElement>("#connect-forget").click();
    expect([q("#connect-forget-ask").hidden, q("#connect-forget-question").textContent, q("#connect-forget-fingerprint").textContent])
      .toEqual([false, "Trust this key and connect?", "ED25519 key SHA256:nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8"]);
    q<HTMLButtonElement>("#connect-forget-keep").click();
    await settle();
    expect([q("#connect-forget-ask").hidden, q("#connect-forget").hidden]).toEqual([true, false]);
    expect(calls.some((c) => c.cmd === "forget_host")).toBe(false);
    q<HTMLButtonElement>("#connect-forget").click();
    q<HTMLButtonElement>("#connect-forget-trust").click();
    await settle();
    const connects = calls.filter((c) => c.cmd === "connect_session").map((c) => c.args);
    // The pin of the key shown replaces the old one, so the retry goes ahead only with that key.
    expect(calls.find((c) => c.cmd === "forget_host")!.args).toEqual({ addr: "gate:22", adapter: "vnc-ssh", trust: "cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd" });
    expect(connects).toHaveLength(2);
    expect(connects[1]).toEqual(connects[0]);
    expect(connects[1]).toMatchObject({ password: "passphrase", username: "me" });
    expect(q("#connect-form").hidden).toBe(true);
    expect(q("#connect-error").hidden).toBe(true);
    expect(q("#connect-forget").closest("[hidden]")).not.toBeNull();
  });

  it("trusts with the form as it stands, and withdraws the prompt once the target moved", async () => {
    const changed = "HOST KEY CHANGED: expected device abababababababababababababababab, but the host presented " +
      "cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd. Nothing was sent. If the host was reinstalled, verify its device id and forget the pin." +
      "\nThe server presented the ED25519 key SHA256:nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8";
    let pinned = true;
    const calls = backEnd((cmd) => {
      if (cmd === "connect_session") return pinned ? { ok: false, error: changed } : ok(RESULT);
      if (cmd === "forget_host") pinned = false;
      return filesAnswer(cmd) ?? ok(true);
    });
    const { q, submit } = mount("vnc-ssh");
    const type = (sel: string, value: string) => {
      q<HTMLInputElement>(sel).value = value;
      q<HTMLInputElement>(sel).dispatchEvent(new Event("input"));
    };
    const offered = () => q("#connect-forget").closest("[hidden]") === null;
    const connects = () => calls.filter((c) => c.cmd === "connect_session").map((c) => c.args);
    type("#connect-addr", "gate:22");
    type("#connect-ssh-user", "me");
    type("#connect-vnc-target", "localhost:5901");
    type("#connect-password", "pw");
    submit();
    await settle();
    expect(offered()).toBe(true);
    // A corrected VNC target: the key is still the SSH server's, and the retry goes to the new target.
    type("#connect-vnc-target", "localhost:5900");
    q<HTMLButtonElement>("#connect-forget").click();
    q<HTMLButtonElement>("#connect-forget-trust").click();
    await settle();
    expect(connects()[1]).toMatchObject({ addr: "gate:22", username: "me", vncTarget: "localhost:5900", password: "pw" });

    // Another user, address or adapter than the refused connect's: the key shown is not theirs.
    for (const [sel, value] of [["#connect-ssh-user", "you"], ["#connect-addr", "gate2:22"]]) {
      q("#connect-form").hidden = false;
      pinned = true;
      type("#connect-addr", "gate:22");
      type("#connect-ssh-user", "me");
      submit();
      await settle();
      expect(offered(), sel).toBe(true);
      type(sel, value);
      expect(offered(), sel).toBe(false);
    }
    expect(calls.filter((c) => c.cmd === "forget_host")).toHaveLength(1);
  });

  it("offers to forget the pin of a pinned server that dropped its encryption, naming the pin", async () => {
    const refusal = "ENCRYPTION WAS EXPECTED: vnc://desk:5900 presented a pinned TLS certificate before and now offers no " +
      "encryption, so the connection is refused before any password is sent (someone in the network path may be " +
      "stripping it). If the server's owner really turned encryption off, forget its pin and retry. (encryption is required)";
    let pinned = true;
    const calls = backEnd((cmd) => {
      if (cmd === "connect_session") return pinned ? { ok: false, error: `${refusal}\nThe pin kept for this server: 0123456789ABCDEF0123456789abcdef` } : ok(RESULT);
      if (cmd === "forget_host") pinned = false;
      return filesAnswer(cmd) ?? ok(true);
    });
    const { q, submit } = mount("vnc");
    q<HTMLInputElement>("#connect-addr").value = "desk:5900";
    submit();
    await settle();
    expect(q("#connect-error").textContent).toBe(refusal);
    expect(q("#connect-forget").textContent).toBe("Forget the pin and connect again");
    expect(q("#connect-forget-presented").textContent).toBe("The pin kept for this server: 0123 4567 89ab cdef 0123 4567 89ab cdef");
    q<HTMLButtonElement>("#connect-forget").click();
    expect(q("#connect-forget-fingerprint").textContent).toBe("pin 0123 4567 89ab cdef 0123 4567 89ab cdef");
    q<HTMLButtonElement>("#connect-forget-trust").click();
    await settle();
    // Only forgotten: there is no new key to trust.
    expect(calls.find((c) => c.cmd === "forget_host")!.args).toEqual({ addr: "desk:5900", adapter: "vnc" });
    expect(calls.filter((c) => c.cmd === "connect_session")).toHaveLength(2);
    expect(q("#connect-form").hidden).toBe(true);
  });

  it("shows fingerprints whole, apart and selectable, as ssh-keygen -l and openssl x509 -fingerprint print them", async () => {
    const { ssh: sshPrinted, certificate: certPrinted, certificateHex } = printedFingerprints();
    const sentence = "HOST KEY CHANGED: expected device abababababababababababababababab, but the host presented " +
      "cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd. Nothing was sent. If the host was reinstalled, verify its device id and forget the pin.";
    // The lines the back-end writes below the sentence.
    const lines: Array<[string, string, string]> = [
      ["vnc-ssh", `The server presented the ED25519 key ${sshPrinted}`, `ED25519 key ${sshPrinted}`],
      ["rdp", `The server presented the certificate with SHA-256 fingerprint ${certPrinted}`, `certificate with SHA-256 fingerprint ${certPrinted}`],
    ];
    for (const [adapter, line, shown] of lines) {
      backEnd((cmd) => (cmd === "connect_session" ? { ok: false, error: `${sentence}\n${line}` } : filesAnswer(cmd) ?? ok(true)));
      const { q, submit } = mount(adapter);
      q<HTMLInputElement>("#connect-addr").value = "desk";
      submit();
      await settle();
      const key = q("#connect-forget-presented-key");
      expect(key.textContent, adapter).toBe(shown);
      expect(key.className, adapter).toBe("fingerprint");
      expect(q("#connect-forget-fingerprint").className, adapter).toBe("fingerprint");
    }
    // First contact with an RDP server: the session's header shows the pinned certificate whole.
    backEnd((cmd) => (cmd === "connect_session" ? ok({ ...RESULT, protocol: "rdp", host_id: certificateHex, first_contact: true }) : filesAnswer(cmd) ?? ok(true)));
    const { q, submit } = mount("rdp");
    q<HTMLInputElement>("#connect-addr").value = "desk";
    submit();
    await settle();
    expect(document.querySelector("#session-host")!.textContent).toBe(`Server certificate SHA-256 ${certPrinted} (pinned now)`);
    expect(document.querySelector("#session-host")!.className).toBe("fingerprint");
  });

  it("names a changed own-protocol host by its device id, as the host's header shows it", async () => {
    const changed = "HOST KEY CHANGED: expected device abababababababababababababababab, but the host presented " +
      "0123456789abcdef0123456789abcdef. Nothing was sent. If the host was reinstalled, verify its device id and forget the pin.";
    backEnd((cmd) => (cmd === "connect_session" ? { ok: false, error: changed } : filesAnswer(cmd) ?? ok(true)));
    const { q, submit } = mount();
    q<HTMLInputElement>("#connect-addr").value = "pc:9000";
    submit();
    await settle();
    expect(q("#connect-error").textContent).toBe(changed);
    expect(q("#connect-forget-presented").textContent).toBe("The host presented the device id 0123 4567 89ab cdef 0123 4567 89ab cdef");
  });

  it("keeps an error with the adapter's form it came from, and says an end's reason once", async () => {
    backEnd(() => ({ ok: false, error: "enter the SSH user" }));
    const { q, submit } = mount("vnc-ssh");
    submit();
    await settle();
    dispatchEvent("qfh://conn-state", { state: "idle", detail: "enter the SSH user" });
    expect(q("#connect-error").textContent).toBe("enter the SSH user");
    // The reason is the form's error; the state line does not repeat it.
    expect([q("#conn-state").textContent, q("#conn-detail").hidden]).toEqual(["idle", true]);
    dispatchEvent("qfh://conn-state", { state: "connecting", detail: "gate:22" });
    expect(q("#conn-detail").hidden).toBe(false);
    const select = document.createElement("select");
    select.id = "adapter-select";
    document.body.append(select);
    select.dispatchEvent(new Event("change", { bubbles: true }));
    expect(q("#connect-error").hidden).toBe(true);
  });

  it("shows each adapter its own fields: the password RDP needs, Relay only for the own protocol", () => {
    const shown = (adapter: string) => {
      const { q } = mount(adapter);
      return [q("label[for=connect-password]").textContent, q("#connect-relay-only").closest<HTMLElement>(".field")!.hidden];
    };
    expect(["qfhp", "qfhp-h264", "rdp", "vnc", "vnc-ssh"].map(shown)).toEqual([
      ["Password (optional)", false], ["Password (optional)", false], ["Password", true],
      ["Password (optional)", true], ["Password (optional)", true],
    ]);
  });

  it("asks for the user name for RDP, without the VNC fields", async () => {
    const calls = backEnd(() => ({ ok: false, error: "enter the user name to log in as (user, DOMAIN\\user or user@domain)" }));
    const { q, submit } = mount("rdp");
    expect([q("#connect-ssh-fields").hidden, q("#connect-ssh-user").closest<HTMLElement>(".field")!.hidden]).toEqual([true, false]);
    expect(q("label[for=connect-ssh-user]").textContent).toBe("User");
    q<HTMLInputElement>("#connect-addr").value = "desk:3389";
    q<HTMLInputElement>("#connect-ssh-user").value = "alice";
    q<HTMLInputElement>("#connect-password").value = "pw";
    submit();
    await settle();
    expect(calls[0].args).toMatchObject({ adapter: "rdp", username: "alice", password: "pw", vncTarget: null });
    expect(q<HTMLInputElement>("#connect-password").value).toBe("pw");
  });

  it("asks at first contact with the server's certificate, pins it only on Trust and keeps both passwords", async () => {
    const { certificate: certPrinted } = printedFingerprints();
    const sentence = "NEW SERVER: this server was never met before; the host presented 5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a. " +
      "Nothing was sent. Compare its key below with what the server's own tools print, and trust it to connect.";
    const refusal = `${sentence}\nThe server presented the certificate with SHA-256 fingerprint ${certPrinted}`;
    let pinned = false;
    const calls = backEnd((cmd) => {
      if (cmd === "connect_session") return pinned ? ok(RESULT) : { ok: false, error: refusal };
      if (cmd === "forget_host") pinned = true;
      return filesAnswer(cmd) ?? ok(false);
    });
    const { q, submit } = mount("vnc-ssh");
    q<HTMLInputElement>("#connect-addr").value = "gate:22";
    q<HTMLInputElement>("#connect-ssh-user").value = "me";
    q<HTMLInputElement>("#connect-password").value = "ssh-pw";
    q<HTMLInputElement>("#connect-vnc-password").value = "vnc-pw";
    submit();
    await settle();
    // The question comes at once, with the certificate as openssl prints it.
    expect(q("#connect-error").textContent).toBe(sentence);
    expect([q("#connect-forget-ask").hidden, q("#connect-forget").hidden]).toEqual([false, true]);
    expect(q("#connect-forget-question").textContent).toBe("This server is new to this app. Trust its key and connect?");
    expect(q("#connect-forget-trust").textContent).toBe("Trust and connect");
    const fingerprint = q("#connect-forget-fingerprint");
    expect(fingerprint.textContent).toBe(`certificate with SHA-256 fingerprint ${certPrinted}`);
    // A line may break between bytes only: each byte sits in a box of its own.
    const bytes = [...fingerprint.querySelectorAll(".fp-byte")].map((b) => b.textContent);
    expect(bytes).toHaveLength(32);
    expect(bytes.join("")).toBe(certPrinted);
    expect(bytes.every((b) => /^[0-9A-F]{2}:?$/.test(b!))).toBe(true);
    // Cancel: nothing pinned, nothing sent again, the passwords still there.
    q<HTMLButtonElement>("#connect-forget-keep").click();
    await settle();
    expect(q("#connect-forget").closest("[hidden]")).not.toBeNull();
    expect(calls.some((c) => c.cmd === "forget_host")).toBe(false);
    expect(calls.filter((c) => c.cmd === "connect_session")).toHaveLength(1);
    expect([q<HTMLInputElement>("#connect-password").value, q<HTMLInputElement>("#connect-vnc-password").value]).toEqual(["ssh-pw", "vnc-pw"]);
    // Again, and Trust: the shown key is pinned, then the same connect goes with what was typed.
    submit();
    await settle();
    q<HTMLButtonElement>("#connect-forget-trust").click();
    await settle();
    expect(calls.find((c) => c.cmd === "forget_host")!.args).toEqual({ addr: "gate:22", adapter: "vnc-ssh", trust: "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a" });
    const connects = calls.filter((c) => c.cmd === "connect_session").map((c) => c.args);
    expect(connects).toHaveLength(3);
    expect(connects[2]).toMatchObject({ password: "ssh-pw", vncPassword: "vnc-pw", username: "me" });
    expect(q("#connect-form").hidden).toBe(true);
    expect([q<HTMLInputElement>("#connect-password").value, q<HTMLInputElement>("#connect-vnc-password").value]).toEqual(["", ""]);
  });

  it("asks VNC for an optional user and sends it trimmed", async () => {
    const calls = backEnd(() => ({ ok: false, error: "authentication failed: invalid user name or password" }));
    const { q, submit } = mount("vnc");
    expect([q("#connect-ssh-fields").hidden, q("#connect-ssh-user").closest<HTMLElement>(".field")!.hidden]).toEqual([true, false]);
    expect(q("label[for=connect-ssh-user]").textContent).toBe("User (optional)");
    q<HTMLInputElement>("#connect-addr").value = "127.0.0.1:5901";
    q<HTMLInputElement>("#connect-ssh-user").value = " alice ";
    q<HTMLInputElement>("#connect-password").value = "pw";
    submit();
    await settle();
    expect(calls[0].args).toMatchObject({ adapter: "vnc", username: "alice", password: "pw", vncTarget: null, vncPassword: null });
    expect(q("#connect-error").textContent).toBe("authentication failed: invalid user name or password");
  });

  it("keeps each adapter's own last address and user, and empties no field on a change", async () => {
    backEnd(() => ({ ok: false, error: "no" }));
    let adapter = "rdp";
    const root = document.createElement("div");
    document.body.replaceChildren(root);
    root.append(connectPanel(() => adapter));
    const select = document.createElement("select");
    select.id = "adapter-select";
    document.body.append(select);
    const q = (sel: string) => document.querySelector<HTMLInputElement>(sel)!;
    const choose = (id: string) => {
      adapter = id;
      select.dispatchEvent(new Event("change", { bubbles: true }));
    };
    const fields = () => [q("#connect-addr").value, q("#connect-ssh-user").value];
    q("#connect-addr").value = "desk:3389";
    q("#connect-ssh-user").value = "alice";
    choose("vnc-ssh");
    expect(fields()).toEqual(["desk:3389", "alice"]);  // not used yet: what is typed stays
    q("#connect-addr").value = "gate:22";
    q("#connect-ssh-user").value = "root";
    document.querySelector("#connect-form")!.dispatchEvent(new Event("submit", { cancelable: true }));
    await settle();
    choose("rdp");
    expect(fields()).toEqual(["desk:3389", "alice"]);
    choose("qfhp");
    expect(fields()).toEqual(["desk:3389", "alice"]);
    choose("vnc-ssh");
    expect(fields()).toEqual(["gate:22", "root"]);
    // A new form (the next start of the app) shows what the adapter was last used with.
    root.replaceChildren(connectPanel(() => "vnc-ssh"));
    expect(fields()).toEqual(["gate:22", "root"]);
  });

  it("hands the ssh adapter's address to the SSH terminal instead of connecting", async () => {
    const calls = backEnd(() => ok(null));
    const handed: string[] = [];
    const root = document.createElement("div");
    document.body.replaceChildren(root);
    root.append(connectPanel(() => "ssh", (addr) => handed.push(addr)));
    const q = <T extends HTMLElement>(sel: string) => document.querySelector<T>(sel)!;
    expect([q("#connect-ssh-note").hidden, q("#connect-password").closest<HTMLElement>(".field")!.hidden]).toEqual([false, true]);
    q<HTMLInputElement>("#connect-addr").value = " srv:2222 ";
    q("#connect-form").dispatchEvent(new Event("submit", { cancelable: true }));
    await settle();
    expect(handed).toEqual(["srv:2222"]);
    expect(calls.filter((c) => c.cmd === "connect_session")).toEqual([]);
  });

  it("says what the host is asked in words, and keeps the state word for scripts", () => {
    backEnd(() => ok(null));
    const { q } = mount();
    const cases: Array<[string, string]> = [
      ["connecting", "connecting"], ["authenticating", "authenticating"],
      ["awaiting-consent", "waiting for the host to allow"], ["connected", "connected"], ["idle", "idle"],
    ];
    for (const [word, text] of cases) {
      dispatchEvent("qfh://conn-state", { state: word, detail: "pc:9000" });
      expect([q("#conn-state").textContent, q("#conn-state").dataset.state]).toEqual([text, word]);
    }
  });

  it("keeps the notice of a recording that the session's end saved", async () => {
    const calls = backEnd((cmd) => {
      if (cmd === "connect_session") return ok({ ...RESULT, protocol: "vnc" });
      if (cmd === "recording_start") return ok({ id: 4, file: "s.avi" });
      if (cmd === "recording_stop") return ok({ file: "s.avi", folder: "/v", bytes: 99, sha256: "ab", duration_ms: 5 });
      return filesAnswer(cmd) ?? ok(false);
    });
    const { q, submit } = mount("vnc");
    q<HTMLInputElement>("#connect-addr").value = "127.0.0.1:5901";
    submit();
    await settle();
    q<HTMLButtonElement>("#session-record").click();
    await settle();
    expect(calls.some((c) => c.cmd === "recording_start")).toBe(true);
    dispatchEvent("qfh://disconnected", "the server closed the connection");
    await settle();
    expect(document.querySelector("#session")).toBeNull();
    expect(calls.filter((c) => c.cmd === "recording_stop").map((c) => c.args)).toEqual([{ id: 4, reason: "the session ended" }]);
    expect([q("#connect-saved").hidden, q("#connect-saved").textContent]).toEqual([false, "Saved s.avi (99 bytes) in /v"]);
    // The next connect starts without it.
    submit();
    expect(q("#connect-saved").hidden).toBe(true);
  });
});
