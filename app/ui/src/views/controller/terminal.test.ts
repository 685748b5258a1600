import { afterEach, describe, expect, it, vi } from "vitest";
import { dispatchEvent } from "../../bridge";
import { backEnd, ok, settle, type Answer } from "../../testing";
import { PIN_FORGOTTEN } from "./forget";
import { sshKeyText } from "./ssh_key";
import { closedText, MIN_SCREEN_PX, screenHeight, terminalPanel, type TerminalAdapter, type TerminalSize } from "./terminal";

class FakeTerminal implements TerminalAdapter {
  written: number[] = [];
  data?: (d: string) => void;
  resized?: (s: TerminalSize) => void;
  fitted: TerminalSize = { cols: 132, rows: 41 };
  opened = false;
  open(_parent?: HTMLElement) { this.opened = true; }
  write(bytes: Uint8Array) { this.written.push(...bytes); }
  onData(fn: (d: string) => void) { this.data = fn; }
  onResize(fn: (s: TerminalSize) => void) { this.resized = fn; }
  fit() { return this.fitted; }
  resets = 0;
  reset() { this.resets++; this.written = []; }
}

// Each command answered by its function (a throw is the error text); others are not found.
function backEndOf(answers: Record<string, (args: any) => unknown>) {
  return backEnd((cmd, args): Answer => {
    if (!(cmd in answers)) return { ok: false, error: `Command ${cmd} not found` };
    try {
      return ok(answers[cmd](args) ?? null);
    } catch (e) {
      return { ok: false, error: String(e) };
    }
  });
}

const result = { username: "ann", algorithm: "ssh-ed25519", fingerprint: "SHA256:abc", first_contact: true, key_file: null };
const b64 = (bytes: number[]) => btoa(String.fromCharCode(...bytes));

function mount() {
  const term = new FakeTerminal();
  const root = document.createElement("div");
  root.append(terminalPanel(() => term));
  const q = <T extends Element>(s: string) => root.querySelector<T>(s)!;
  return { term, root, q };
}

afterEach(() => delete (window as any).webkit);

describe("terminal view", () => {
  it("connects at 80 x 24, then sends the fitted size and every later size", async () => {
    const calls = backEndOf({ ssh_connect: () => result, ssh_resize: () => null });
    const { term, q } = mount();
    expect(term.opened).toBe(true);
    q<HTMLInputElement>("#ssh-addr").value = "srv:2222";
    q<HTMLInputElement>("#ssh-user").value = "ann";
    q<HTMLInputElement>("#ssh-password").value = "pw";
    q<HTMLFormElement>("#ssh-form").dispatchEvent(new Event("submit", { cancelable: true }));
    await settle();
    expect(calls[0]).toEqual({ cmd: "ssh_connect", args: { addr: "srv:2222", username: "ann", password: "pw", cols: 80, rows: 24 } });
    expect(calls[1]).toEqual({ cmd: "ssh_resize", args: { cols: 132, rows: 41 } });
    expect(q<HTMLInputElement>("#ssh-password").value).toBe("");
    expect(q("#ssh-status").textContent).toBe("Connected as ann — host key ssh-ed25519 SHA256:abc (pinned now); password login");
    term.resized!({ cols: 100, rows: 30 });
    await settle();
    expect(calls[2]).toEqual({ cmd: "ssh_resize", args: { cols: 100, rows: 30 } });
  });

  it("fills the window below its form, comes into view on connect, and follows the window's height and width", async () => {
    // A widget whose rows and columns follow its box, as the real one's fit does (17 px a row).
    class BoxTerminal extends FakeTerminal {
      box!: HTMLElement;
      width = 0;
      open(parent?: HTMLElement) { this.box = parent!; }
      fit() { return { cols: Math.floor(this.width / 9), rows: Math.floor(parseInt(this.box.style.height || "360") / 17) }; }
    }
    const term = new BoxTerminal();
    const root = document.createElement("div");
    root.append(terminalPanel(() => term));
    document.body.append(root);
    const q = <T extends Element>(s: string) => root.querySelector<T>(s)!;
    const scrolled = vi.fn();
    q<HTMLElement>("#terminal").scrollIntoView = scrolled;
    const calls = backEndOf({ ssh_connect: () => result, ssh_resize: () => null });
    const setWindow = (width: number, height: number) => {
      Object.defineProperty(window, "innerHeight", { value: height, configurable: true });
      term.width = width;
      window.dispatchEvent(new Event("resize"));
    };
    setWindow(1000, 1000);
    await settle();
    expect(calls).toEqual([]);  // nothing open: no size goes anywhere
    q<HTMLInputElement>("#ssh-addr").value = "srv";
    q<HTMLInputElement>("#ssh-user").value = "ann";
    q<HTMLFormElement>("#ssh-form").dispatchEvent(new Event("submit", { cancelable: true }));
    await settle();
    expect(scrolled).toHaveBeenCalledWith({ block: "start" });
    const resizes = () => calls.filter((c) => c.cmd === "ssh_resize").map((c) => c.args);
    const rowsFor = (windowHeight: number) => Math.floor(screenHeight(windowHeight, 0) / 17);
    expect(resizes()).toEqual([{ cols: 111, rows: rowsFor(1000) }]);
    expect(rowsFor(1000)).toBeGreaterThan(24);
    // A taller window gives more rows, a wider one more columns; the same size sends nothing.
    setWindow(1600, 1400);
    setWindow(1600, 1400);
    await settle();
    expect(resizes().at(-1)).toEqual({ cols: 177, rows: rowsFor(1400) });
    expect(resizes().length).toBe(2);
    // A small window keeps a usable box.
    setWindow(500, 200);
    await settle();
    expect(q<HTMLElement>("#ssh-screen").style.height).toBe(`${MIN_SCREEN_PX}px`);
    expect(resizes().at(-1)).toEqual({ cols: 55, rows: Math.floor(MIN_SCREEN_PX / 17) });
  });

  it("sends an empty password as null and shows a refused connect's text unchanged", async () => {
    const calls = backEndOf({ ssh_connect: () => { throw "enter the user name to log in as"; } });
    const { q } = mount();
    q<HTMLFormElement>("#ssh-form").dispatchEvent(new Event("submit", { cancelable: true }));
    await settle();
    expect(calls[0].args).toEqual({ addr: "", username: "", password: null, cols: 80, rows: 24 });
    expect(q("#terminal-error").textContent).toBe("enter the user name to log in as");
    expect(calls.length).toBe(1);
    // The error is shown above the terminal, where the form is, not below it out of sight.
    const error = q("#terminal-error"), screen = q("#ssh-screen");
    expect(error.compareDocumentPosition(screen) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(q("#ssh-forget").closest("[hidden]")).not.toBeNull();
  });

  it("shows the key a changed server presented, and logs in again only once that key is trusted", async () => {
    const sentence = "HOST KEY CHANGED: expected device 0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f, but the host presented " +
      "1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e. Nothing was sent. If the host was reinstalled, verify its device id and forget the pin.";
    const changed = `${sentence}\nThe server presented the RSA key SHA256:AbCdEfGhIjKlMnOpQrStUvWxYz0123456789+/AbCdE`;
    let pinned = true;
    const calls = backEndOf({
      ssh_connect: () => { if (pinned) throw changed; return result; },
      ssh_resize: () => null,
      forget_host: (a) => {
        if (a.addr === "bad:x") throw "enter the SSH server as host or host:port";
        pinned = false;
        return true;
      },
    });
    const { q } = mount();
    q<HTMLInputElement>("#ssh-addr").value = "srv:2222";
    q<HTMLInputElement>("#ssh-user").value = "ann";
    q<HTMLInputElement>("#ssh-password").value = "pw";
    q<HTMLFormElement>("#ssh-form").dispatchEvent(new Event("submit", { cancelable: true }));
    await settle();
    expect(q("#terminal-error").textContent).toBe(sentence);
    expect(q("#ssh-forget-presented").textContent).toBe("The host presented the RSA key SHA256:AbCdEfGhIjKlMnOpQrStUvWxYz0123456789+/AbCdE");
    expect(q("#ssh-forget").closest("[hidden]")).toBeNull();
    // The field keeps what was typed; the refused login is the one tried again.
    expect(q<HTMLInputElement>("#ssh-password").value).toBe("pw");
    q<HTMLButtonElement>("#ssh-forget").click();
    expect(q("#ssh-forget-fingerprint").textContent).toBe("RSA key SHA256:AbCdEfGhIjKlMnOpQrStUvWxYz0123456789+/AbCdE");
    expect(calls.some((c) => c.cmd === "forget_host")).toBe(false);
    q<HTMLButtonElement>("#ssh-forget-trust").click();
    await settle();
    expect(calls.filter((c) => c.cmd !== "ssh_resize").map((c) => [c.cmd, c.args])).toEqual([
      ["ssh_connect", { addr: "srv:2222", username: "ann", password: "pw", cols: 80, rows: 24 }],
      ["forget_host", { addr: "srv:2222", adapter: "ssh", trust: "1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e" }],
      ["ssh_connect", { addr: "srv:2222", username: "ann", password: "pw", cols: 80, rows: 24 }],
    ]);
    expect(q<HTMLElement>("#terminal-error").hidden).toBe(true);
    expect(q("#ssh-forget").closest("[hidden]")).not.toBeNull();
    expect(q("#ssh-status").textContent).toContain("Connected as ann");
    // A forget that fails shows its text and keeps the offer.
    pinned = true;
    q<HTMLInputElement>("#ssh-addr").value = "bad:x";
    q<HTMLFormElement>("#ssh-form").dispatchEvent(new Event("submit", { cancelable: true }));
    await settle();
    q<HTMLButtonElement>("#ssh-forget").click();
    q<HTMLButtonElement>("#ssh-forget-trust").click();
    await settle();
    expect(q("#terminal-error").textContent).toBe("enter the SSH server as host or host:port");
    expect(q("#ssh-forget").closest("[hidden]")).toBeNull();
  });

  it("asks at first contact before any login, pins only on Trust, and keeps the password across it", async () => {
    const sentence = "NEW SERVER: this server was never met before; the host presented 2d2d2d2d2d2d2d2d2d2d2d2d2d2d2d2d. " +
      "Nothing was sent. Compare its key below with what the server's own tools print, and trust it to connect.";
    const key = "ED25519 key SHA256:nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8";
    let pinned = false;
    const calls = backEndOf({
      ssh_connect: () => { if (!pinned) throw `${sentence}\nThe server presented the ${key}`; return { ...result, first_contact: false }; },
      ssh_resize: () => null,
      forget_host: () => { pinned = true; return false; },
    });
    const { q } = mount();
    const submit = () => q<HTMLFormElement>("#ssh-form").dispatchEvent(new Event("submit", { cancelable: true }));
    q<HTMLInputElement>("#ssh-addr").value = "srv";
    q<HTMLInputElement>("#ssh-user").value = "ann";
    q<HTMLInputElement>("#ssh-password").value = "pw";
    submit();
    await settle();
    expect(q("#terminal-error").textContent).toBe(sentence);
    expect([q<HTMLElement>("#ssh-forget-ask").hidden, q("#ssh-forget-question").textContent, q("#ssh-forget-fingerprint").textContent])
      .toEqual([false, "This server is new to this app. Trust its key and connect?", key]);
    expect(q("#ssh-status").textContent).toBe("Not connected");
    expect(q<HTMLInputElement>("#ssh-password").value).toBe("pw");
    // Cancel pins nothing and connects nothing.
    q<HTMLButtonElement>("#ssh-forget-keep").click();
    await settle();
    expect(q("#ssh-forget").closest("[hidden]")).not.toBeNull();
    expect(calls.map((c) => c.cmd)).toEqual(["ssh_connect"]);
    submit();
    await settle();
    q<HTMLButtonElement>("#ssh-forget-trust").click();
    await settle();
    expect(calls.filter((c) => c.cmd !== "ssh_resize").map((c) => [c.cmd, c.args])).toEqual([
      ["ssh_connect", { addr: "srv", username: "ann", password: "pw", cols: 80, rows: 24 }],
      ["ssh_connect", { addr: "srv", username: "ann", password: "pw", cols: 80, rows: 24 }],
      ["forget_host", { addr: "srv", adapter: "ssh", trust: "2d2d2d2d2d2d2d2d2d2d2d2d2d2d2d2d" }],
      ["ssh_connect", { addr: "srv", username: "ann", password: "pw", cols: 80, rows: 24 }],
    ]);
    expect(q("#ssh-status").textContent).toBe("Connected as ann — host key ssh-ed25519 SHA256:abc (verified); password login");
    // Logged in: the password is not kept any longer.
    expect(q<HTMLInputElement>("#ssh-password").value).toBe("");
  });

  it("shows the latest state only: a cancelled connect's words go with the next try", async () => {
    let answer: (a: Answer) => void = () => {};
    backEnd((cmd) => {
      if (cmd === "ssh_connect") return new Promise<Answer>((r) => (answer = r));
      if (cmd === "ssh_disconnect") answer({ ok: false, error: "Connect cancelled" });
      return ok(null);
    });
    const { q } = mount();
    const submit = () => q<HTMLFormElement>("#ssh-form").dispatchEvent(new Event("submit", { cancelable: true }));
    submit();
    q<HTMLButtonElement>("#ssh-disconnect").click();
    await settle();
    expect(q("#ssh-status").textContent).toBe("Connect cancelled");
    for (const error of ["timed out connecting", "authentication failed: the server rejected the password"]) {
      submit();
      answer({ ok: false, error });
      await settle();
      expect(q("#ssh-status").textContent, error).toBe("Not connected");
      expect(q("#terminal-error").textContent, error).toBe(error);
    }
  });

  it("lets a key refusal go once the form names another target, or the same server's key was trusted elsewhere", async () => {
    const changed = "HOST KEY CHANGED: expected device 0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f, but the host presented " +
      "1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e. Nothing was sent. If the host was reinstalled, verify its device id and forget the pin." +
      "\nThe server presented the RSA key SHA256:AbCdEfGhIjKlMnOpQrStUvWxYz0123456789+/AbCdE";
    backEndOf({ ssh_connect: () => { throw changed; } });
    const { q } = mount();
    const offered = () => q("#ssh-forget").closest("[hidden]") === null;
    const refuse = async () => {
      q<HTMLInputElement>("#ssh-addr").value = "Srv";
      q<HTMLInputElement>("#ssh-user").value = "ann";
      q<HTMLFormElement>("#ssh-form").dispatchEvent(new Event("submit", { cancelable: true }));
      await settle();
      expect(offered()).toBe(true);
    };
    await refuse();
    q<HTMLInputElement>("#ssh-user").value = "bob";
    q("#ssh-user").dispatchEvent(new Event("input"));
    expect(offered()).toBe(false);

    await refuse();
    const forgotten = (addr: string, adapter: string) =>
      document.dispatchEvent(new CustomEvent(PIN_FORGOTTEN, { detail: { addr, adapter } }));
    forgotten("other:22", "vnc-ssh");
    forgotten("srv:22", "rdp");
    expect([offered(), q<HTMLElement>("#terminal-error").hidden]).toEqual([true, false]);
    forgotten("srv:22", "vnc-ssh");
    expect([offered(), q<HTMLElement>("#terminal-error").hidden]).toEqual([false, true]);
  });

  it("says it is connecting until the answer, whatever the replaced terminal reports meanwhile", async () => {
    let answer: (ok: boolean) => void = () => {};
    backEnd((cmd) => cmd === "ssh_connect"
      ? new Promise<Answer>((r) => (answer = (yes) => r(yes ? ok(result) : { ok: false, error: "timed out connecting" })))
      : ok(null));
    const { q } = mount();
    const submit = () => q<HTMLFormElement>("#ssh-form").dispatchEvent(new Event("submit", { cancelable: true }));
    dispatchEvent("qfh://ssh-closed", "disconnected");
    expect(q("#ssh-status").textContent).toBe("Disconnected");
    q<HTMLInputElement>("#ssh-addr").value = " srv:2222 ";
    submit();
    expect(q("#ssh-status").textContent).toBe("Connecting to srv:2222…");
    answer(false);
    await settle();
    expect(q("#ssh-status").textContent).toBe("Disconnected");
    expect(q("#terminal-error").textContent).toBe("timed out connecting");
    submit();
    await settle();
    // The open terminal is closed by the new connect: its end does not hide that one is made.
    dispatchEvent("qfh://ssh-closed", "disconnected");
    expect(q("#ssh-status").textContent).toBe("Connecting to srv:2222…");
    answer(true);
    await settle();
    expect(q("#ssh-status").textContent).toContain("Connected as ann");
  });

  it("stops a connect under way on Disconnect, clears the screen at Connect and keeps Connect off while a terminal is open", async () => {
    let answer: (a: Answer) => void = () => {};
    const calls = backEnd((cmd) => {
      if (cmd === "ssh_connect") return new Promise<Answer>((r) => (answer = r));
      if (cmd === "ssh_disconnect") answer({ ok: false, error: "Connect cancelled" });
      return ok(null);
    });
    const { term, q } = mount();
    const connect = q<HTMLButtonElement>("#ssh-connect");
    dispatchEvent("qfh://ssh-output", b64([0x6f, 0x6c, 0x64]));
    q<HTMLFormElement>("#ssh-form").dispatchEvent(new Event("submit", { cancelable: true }));
    expect([term.resets, term.written, connect.disabled]).toEqual([1, [], true]);
    q<HTMLButtonElement>("#ssh-disconnect").click();
    await settle();
    expect(q("#ssh-status").textContent).toBe("Connect cancelled");
    expect(q<HTMLElement>("#terminal-error").hidden).toBe(true);
    expect(connect.disabled).toBe(false);
    // Connected: Connect stays off until the terminal ends.
    q<HTMLFormElement>("#ssh-form").dispatchEvent(new Event("submit", { cancelable: true }));
    answer(ok(result));
    await settle();
    expect(connect.disabled).toBe(true);
    dispatchEvent("qfh://ssh-closed", "disconnected");
    expect(connect.disabled).toBe(false);
    expect(calls.map((c) => c.cmd)).toEqual(["ssh_connect", "ssh_disconnect", "ssh_connect", "ssh_resize"]);
  });

  it("starts a new terminal on an empty screen, without the last one's saved recording", async () => {
    const calls = backEndOf({
      ssh_connect: () => result, ssh_resize: () => null,
      recording_start: () => ({ id: 3, file: "old.cast" }),
      recording_stop: () => ({ file: "old.cast", folder: "/v", bytes: 40, sha256: "ab", duration_ms: 9 }),
    });
    vi.stubGlobal("fetch", async () => new Response(JSON.stringify({ ok: true, value: null })));
    const { term, q } = mount();
    const submit = () => q<HTMLFormElement>("#ssh-form").dispatchEvent(new Event("submit", { cancelable: true }));
    submit();
    await settle();
    q<HTMLButtonElement>("#ssh-record").click();
    await settle();
    dispatchEvent("qfh://ssh-output", b64([0x6f, 0x6c, 0x64]));
    dispatchEvent("qfh://ssh-closed", "the remote shell closed");
    await settle();
    expect(q("#ssh-recording").textContent).toBe("Saved old.cast (40 bytes) in /v");
    expect(term.written).toEqual([0x6f, 0x6c, 0x64]);
    submit();
    await settle();
    vi.unstubAllGlobals();
    expect(calls.filter((c) => c.cmd === "ssh_connect")).toHaveLength(2);
    expect([term.resets, term.written, q("#ssh-recording").textContent]).toEqual([2, [], ""]);
  });

  it("passes output bytes through unchanged, a split character included, and sends typing", async () => {
    const calls = backEndOf({ ssh_connect: () => result, ssh_resize: () => null, ssh_input: (a) => { if (a.data === "!") throw "the shell is not taking input"; } });
    const { term, q } = mount();
    q<HTMLFormElement>("#ssh-form").dispatchEvent(new Event("submit", { cancelable: true }));
    await settle();
    // "é" is C3 A9 in UTF-8, split across the two events.
    dispatchEvent("qfh://ssh-output", b64([0x63, 0x61, 0x66, 0xc3]));
    dispatchEvent("qfh://ssh-output", b64([0xa9, 0x0d, 0x0a, 0xff]));
    expect(term.written).toEqual([0x63, 0x61, 0x66, 0xc3, 0xa9, 0x0d, 0x0a, 0xff]);
    term.data!("ls\r");
    term.data!("!");
    await settle();
    expect(calls.filter((c) => c.cmd === "ssh_input").map((c) => c.args)).toEqual([{ data: "ls\r" }, { data: "!" }]);
    expect(q("#ssh-status").textContent).toBe("the shell is not taking input");
  });

  it("says why the terminal ended unless the user closed it", async () => {
    expect(closedText("disconnected")).toBeNull();
    expect(closedText("the remote shell closed")).toBe("SSH session ended: the remote shell closed");
    backEndOf({ ssh_connect: () => result, ssh_resize: () => null, ssh_disconnect: () => null });
    const { q } = mount();
    q<HTMLFormElement>("#ssh-form").dispatchEvent(new Event("submit", { cancelable: true }));
    await settle();
    dispatchEvent("qfh://ssh-closed", "connection lost: reset");
    expect(q("#ssh-status").textContent).toBe("SSH session ended: connection lost: reset");
    dispatchEvent("qfh://ssh-closed", "disconnected");
    expect(q("#ssh-status").textContent).toBe("Disconnected");
  });

  it("shows the chosen key file until the password is chosen again", async () => {
    const picks: Array<string | null> = ["id_ed25519", null];
    const calls = backEndOf({ ssh_pick_key: () => picks.shift(), ssh_clear_key: () => null });
    const { q } = mount();
    q<HTMLButtonElement>("#ssh-pick-key").click();
    await settle();
    expect(q("#ssh-key-name").textContent).toBe("SSH login: key file id_ed25519 (the password field holds its passphrase)");
    q<HTMLButtonElement>("#ssh-pick-key").click();
    await settle();
    expect(q("#ssh-key-name").textContent).toBe(sshKeyText("id_ed25519"));  // cancelled: kept
    q<HTMLButtonElement>("#ssh-use-password").click();
    await settle();
    expect(q("#ssh-key-name").textContent).toBe("SSH login: password");
    expect(calls.map((c) => c.cmd)).toEqual(["ssh_pick_key", "ssh_pick_key", "ssh_clear_key"]);
  });

  it("records the open terminal as asciicast and finishes the recording when the terminal ends", async () => {
    const bodies: string[] = [];
    vi.stubGlobal("fetch", async (_u: string, init: RequestInit) => {
      bodies.push(new TextDecoder().decode(init.body as Uint8Array));
      return new Response(JSON.stringify({ ok: true, value: null }));
    });
    const calls = backEndOf({
      ssh_connect: () => result, ssh_resize: () => null,
      recording_start: () => ({ id: 2, file: "t.cast" }),
      recording_stop: () => ({ file: "t.cast", folder: "/v", bytes: 40, sha256: "ab", duration_ms: 9 }),
    });
    const { q } = mount();
    const record = q<HTMLButtonElement>("#ssh-record");
    expect(record.disabled).toBe(true);
    q<HTMLInputElement>("#ssh-addr").value = " srv:2222 ";
    q<HTMLFormElement>("#ssh-form").dispatchEvent(new Event("submit", { cancelable: true }));
    await settle();
    record.click();
    await settle();
    expect(calls.find((c) => c.cmd === "recording_start")!.args).toMatchObject({
      mediaType: "application/x-asciicast",
      session: { protocol: "ssh", peer: "srv:2222", peer_id: "SHA256:abc", security: "SSH; host key ssh-ed25519 SHA256:abc" },
    });
    dispatchEvent("qfh://ssh-output", b64([0x34, 0x32]));
    dispatchEvent("qfh://ssh-closed", "the remote shell closed");
    await settle();
    vi.unstubAllGlobals();
    expect(calls.filter((c) => c.cmd === "recording_stop").map((c) => c.args)).toEqual([{ id: 2, reason: "the session ended" }]);
    const lines = bodies.join("").trimEnd().split("\n").map((l) => JSON.parse(l));
    expect(lines[0]).toMatchObject({ version: 2, width: 132, height: 41, title: "ssh://srv:2222" });
    expect(lines.slice(1).map((l: unknown[]) => l.slice(1))).toEqual([["o", "42"]]);
    expect(q("#ssh-recording").textContent).toBe("Saved t.cast (40 bytes) in /v");
    expect(record.disabled).toBe(true);
  });
});
