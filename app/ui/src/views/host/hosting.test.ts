import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { HostStatusView } from "../../format";
import { dropShell, fakeShell, status } from "../../testing";

// Each test gets a fresh bridge, so no listener of an earlier mount hears its events.
async function load() {
  const bridge = await import("../../bridge");
  const hosting = await import("./hosting");
  return { emit: bridge.dispatchEvent, ...hosting };
}

const CONTROLLER = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
const OTHER = "ffeeddccbbaa99887766554433221100";


const flush = () => vi.advanceTimersByTimeAsync(0);
const q = <T extends Element = HTMLElement>(root: ParentNode, sel: string) => root.querySelector<T>(sel)!;
const text = (root: ParentNode, sel: string) => q(root, sel).textContent;
const lines = (root: ParentNode, sel: string) => [...root.querySelectorAll(`${sel} > *`)].map((n) => n.textContent);

beforeEach(() => {
  vi.resetModules();
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
  dropShell();
  document.body.replaceChildren();
});

async function mounted(answers: Record<string, unknown> = {}) {
  const shell = fakeShell({ host_status: status(), ...answers });
  const m = await load();
  const parts = m.hostingParts();
  const root = document.createElement("div");
  root.append(parts.hosting, parts.security, parts.consent);
  document.body.append(root);
  await flush();
  return { shell, root, emit: m.emit };
}

describe("hosting panel", () => {
  it("shows the status lines of each hosting state", async () => {
    const { root, emit } = await mounted();
    const cases: Array<[Partial<HostStatusView>, string, string[]]> = [
      [{}, "false", ["Not accepting connections"]],
      [{ listening: "0.0.0.0:9000", lan_address: "192.168.1.5:9000", relay_state: "online", nook_id: "123 045 006", relay_route: "port 443 via proxy [::1]:3128" },
        "true", ["Listening on 0.0.0.0:9000", "LAN address 192.168.1.5:9000", "Relay: online as 123 045 006 (port 443 via proxy [::1]:3128)"]],
      [{ listening: "0.0.0.0:9000", relay_state: "offline", relay_detail: "" }, "true", ["Listening on 0.0.0.0:9000", "Relay: offline"]],
      [{ listening: "0.0.0.0:9000", relay_state: "offline", relay_detail: "relay refused the key" }, "true",
        ["Listening on 0.0.0.0:9000", "Relay: offline: relay refused the key"]],
      [{ listening: "0.0.0.0:9000", relay_state: "offline", relay_detail: "Connection refused; trying again", network_changed: true }, "true",
        ["Listening on 0.0.0.0:9000", "Relay: offline: Connection refused; trying again",
          "Changed network settings apply when hosting starts again"]],
      [{ relay_state: "connecting" }, "true", ["No direct listener (relay only)", "Relay: connecting…"]],
      [{ relay_state: "online", nook_id: "100 000 005", relay_route: null }, "true", ["No direct listener (relay only)", "Relay: online as 100 000 005"]],
      [{ listening: "0.0.0.0:9000" }, "true", ["Listening on 0.0.0.0:9000", "Relay: off"]],
      [{ relay_state: "connecting", last_end: "the relay went away" }, "true",
        ["No direct listener (relay only)", "Relay: connecting…", "Last session ended: the relay went away"]],
    ];
    for (const [v, on, want] of cases) {
      emit("qfh://host-status", status(v) as any);
      expect(lines(root, "#hosting-lines")).toEqual(want);
      expect(q(root, "#hosting-switch").getAttribute("aria-checked")).toBe(on);
    }
  });

  it("the switch starts and stops hosting and shows a refusal unchanged", async () => {
    const refusal = "Unattended access (lock screen) hosts this computer now. Turn it off in \n" + " ".repeat(20) +
      "Security to host from the app instead.";
    expect(refusal.length).toBe(131);
    const { shell, root } = await mounted({
      start_hosting: () => { throw refusal; },
      stop_hosting: status(),
    });
    const sw = q<HTMLButtonElement>(root, "#hosting-switch");
    sw.click();
    await flush();
    expect(shell.called("start_hosting")).toEqual([{}]);
    expect(text(root, "#hosting-error")).toBe(refusal);
    expect(sw.getAttribute("aria-checked")).toBe("false");
    shell.answers.start_hosting = status({ listening: "0.0.0.0:9000" });
    sw.click();
    await flush();
    expect(q(root, "#hosting-error").hidden).toBe(true);
    expect(lines(root, "#hosting-lines")).toEqual(["Listening on 0.0.0.0:9000", "Relay: off"]);
    sw.click();
    await flush();
    expect(shell.called("stop_hosting")).toEqual([{}]);
    expect(sw.getAttribute("aria-checked")).toBe("false");
  });

  it("shows the running session with its actions", async () => {
    const { shell, root, emit } = await mounted({ end_hosted_session: null, open_host_session_window: null });
    expect(q(root, "#hosted-session").hidden).toBe(true);
    const active = { controller: CONTROLLER, control: true, files: false, since_ms: 1_700_000_000_000, recording: true };
    emit("qfh://host-status", status({ listening: "0.0.0.0:9000", active }) as any);
    expect(q(root, "#hosted-session").hidden).toBe(false);
    const rows = lines(root, "#hosted-session-rows");
    expect(rows.slice(0, 2)).toEqual(["Controller", "0a1b 2c3d 4e5f 6071 8293 a4b5 c6d7 e8f9"]);
    expect(rows.slice(4)).toEqual(["Control", "granted", "Files", "not granted", "Recording", "yes"]);
    q<HTMLButtonElement>(root, "#hosted-session-end").click();
    q<HTMLButtonElement>(root, "#hosted-session-window").click();
    await flush();
    expect(shell.calls.slice(-2).map((c) => c.cmd)).toEqual(["end_hosted_session", "open_host_session_window"]);
  });

  it("a status event newer than the mount's answer is not overwritten by it", async () => {
    let release: (v: unknown) => void = () => {};
    fakeShell({ host_status: () => new Promise((r) => (release = r)) });
    const m = await load();
    const parts = m.hostingParts();
    await flush();
    m.emit("qfh://host-status", status({ listening: "0.0.0.0:9001" }) as any);
    release(status());
    await flush();
    expect(lines(parts.hosting, "#hosting-lines")[0]).toBe("Listening on 0.0.0.0:9001");
  });

  it("an event that comes while start_hosting runs is not overwritten by its older answer", async () => {
    let release: (v: unknown) => void = () => {};
    const shell = fakeShell({
      host_status: status(),
      start_hosting: () => new Promise((r) => (release = r)),
    });
    const m = await load();
    const parts = m.hostingParts();
    await flush();
    q<HTMLButtonElement>(parts.hosting, "#hosting-switch").click();
    await flush();
    const online = status({ listening: "0.0.0.0:9000", relay_state: "online", nook_id: "123 045 006" });
    m.emit("qfh://host-status", online as any);
    shell.answers.host_status = online;
    release(status({ listening: "0.0.0.0:9000", relay_state: "connecting" }));
    await flush();
    expect(lines(parts.hosting, "#hosting-lines")).toContain("Relay: online as 123 045 006");
    expect(shell.called("host_status").length).toBe(2);
  });

  it("a failed second ask for the status shows its error", async () => {
    let release: (v: unknown) => void = () => {};
    let asked = 0;
    fakeShell({
      host_status: () => {
        if (asked++ > 0) throw "the app is shutting down";
        return status();
      },
      start_hosting: () => new Promise((r) => (release = r)),
    });
    const m = await load();
    const parts = m.hostingParts();
    await flush();
    q<HTMLButtonElement>(parts.hosting, "#hosting-switch").click();
    await flush();
    m.emit("qfh://host-status", status({ listening: "0.0.0.0:9000" }) as any);
    release(status({ listening: "0.0.0.0:9000", relay_state: "connecting" }));
    await flush();
    expect(parts.hosting.textContent).toContain("the app is shutting down");
    expect(lines(parts.hosting, "#hosting-lines")[0]).toBe("Listening on 0.0.0.0:9000");
  });
});

describe("security panel", () => {
  it("each switch and the port send a patch of their one field", async () => {
    const { shell, root, emit } = await mounted({ update_host_settings: (a: any) => status({ ...a.patch }) });
    emit("qfh://host-status", status({ allow_files: false, port: 9100 }) as any);
    expect(q<HTMLInputElement>(root, "#host-port").value).toBe("9100");
    const clicks: Array<[string, Record<string, unknown>]> = [
      ["#host-unattended", { unattended: true }],
      ["#host-allow-control", { allow_control: false }],
      ["#host-allow-files", { allow_files: true }],
      ["#host-allow-downloads", { allow_downloads: false }],
      ["#host-share-whole", { share_whole_computer: false }],
    ];
    for (const [sel, patch] of clicks) {
      emit("qfh://host-status", status({ allow_files: false }) as any);
      q<HTMLButtonElement>(root, sel).click();
      await flush();
      expect(shell.called("update_host_settings").at(-1)).toEqual({ patch });
      expect(q(root, sel).getAttribute("aria-checked")).toBe(String(Object.values(patch)[0]));
    }
    expect(text(root, "#host-port-saved")).toBe("");
    q<HTMLInputElement>(root, "#host-port").value = "9443";
    q<HTMLFormElement>(root, "#host-port-form").dispatchEvent(new Event("submit", { cancelable: true }));
    await flush();
    expect(shell.called("update_host_settings").at(-1)).toEqual({ patch: { port: 9443 } });
    // The save says so, until the field is changed again.
    expect(text(root, "#host-port-saved")).toBe("Saved: port 9443");
    q<HTMLInputElement>(root, "#host-port").dispatchEvent(new Event("input"));
    expect(text(root, "#host-port-saved")).toBe("");
    const sent = shell.calls.length;
    q<HTMLInputElement>(root, "#host-port").value = "70000";
    q<HTMLFormElement>(root, "#host-port-form").dispatchEvent(new Event("submit", { cancelable: true }));
    await flush();
    expect(shell.calls.length).toBe(sent);
    expect(text(root, "#host-security-error")).toBe("port must be between 1 and 65535");
    expect(text(root, "#host-port-saved")).toBe("");
    // A save the back-end refuses says nothing of saving.
    shell.answers.update_host_settings = () => { throw "the port is in use"; };
    q<HTMLInputElement>(root, "#host-port").value = "9444";
    q<HTMLFormElement>(root, "#host-port-form").dispatchEvent(new Event("submit", { cancelable: true }));
    await flush();
    expect([text(root, "#host-security-error"), text(root, "#host-port-saved")]).toEqual(["the port is in use", ""]);
  });

  it("trusted devices, the shared folder and markup in a path", async () => {
    const path = '/home/u/<img src=x onerror="alert(1)">';
    const { shell, root, emit } = await mounted({
      trust_device: (a: any) => {
        if (a.id !== CONTROLLER) throw "expected a full device id (hex)";
        return status({ trusted: [CONTROLLER] });
      },
      untrust_device: status(),
      pick_shared_folder: status({ shared_dir: path, share_whole_computer: false }),
    });
    expect(lines(root, "#host-trusted")).toEqual(["No trusted devices"]);
    const input = q<HTMLInputElement>(root, "#host-trust-id");
    input.value = "12ab";
    q<HTMLFormElement>(root, "#host-trust-form").dispatchEvent(new Event("submit", { cancelable: true }));
    await flush();
    expect(text(root, "#host-security-error")).toBe("expected a full device id (hex)");
    expect(input.value).toBe("12ab");
    input.value = CONTROLLER;
    q<HTMLFormElement>(root, "#host-trust-form").dispatchEvent(new Event("submit", { cancelable: true }));
    await flush();
    expect(input.value).toBe("");
    expect(lines(root, "#host-trusted")).toEqual(["0a1b 2c3d 4e5f 6071 8293 a4b5 c6d7 e8f9Remove"]);
    q<HTMLButtonElement>(root, "#host-trusted button").click();
    await flush();
    expect(shell.called("untrust_device")).toEqual([{ id: CONTROLLER }]);
    expect(lines(root, "#host-trusted")).toEqual(["No trusted devices"]);

    expect(text(root, "#host-shared-dir")).toBe("Shared folder: none chosen");
    q<HTMLButtonElement>(root, "#host-pick-folder").click();
    await flush();
    expect(shell.called("pick_shared_folder")).toEqual([{}]);
    expect(text(root, "#host-shared-dir")).toBe(`Shared folder: ${path}`);
    expect(root.querySelector("img")).toBeNull();
    expect(q(root, "#host-share-whole").getAttribute("aria-checked")).toBe("false");
    emit("qfh://host-status", status() as any);
    expect(text(root, "#host-shared-dir")).toBe("Shared folder: none chosen");
  });

  it("shows an error under the form it belongs to, until a later command of the panel succeeds", async () => {
    const { root } = await mounted({
      trust_device: () => { throw "expected a full device id (hex)"; },
      update_host_settings: status({ port: 9443 }),
    });
    const error = q(root, "#host-security-error");
    const follows = () => {
      const kids = [...error.parentElement!.children];
      return kids[kids.indexOf(error) - 1]?.id;
    };
    q<HTMLInputElement>(root, "#host-port").value = "0x";
    q<HTMLFormElement>(root, "#host-port-form").dispatchEvent(new Event("submit", { cancelable: true }));
    await flush();
    expect([error.textContent, error.hidden, follows()]).toEqual(["port must be between 1 and 65535", false, "host-port-form"]);
    q<HTMLInputElement>(root, "#host-trust-id").value = "12ab";
    q<HTMLFormElement>(root, "#host-trust-form").dispatchEvent(new Event("submit", { cancelable: true }));
    await flush();
    expect([error.textContent, error.hidden, follows()]).toEqual(["expected a full device id (hex)", false, "host-trust-form"]);
    q<HTMLInputElement>(root, "#host-port").value = "9443";
    q<HTMLFormElement>(root, "#host-port-form").dispatchEvent(new Event("submit", { cancelable: true }));
    await flush();
    expect(error.hidden).toBe(true);
  });

  it("offers the password only for ten code points typed twice", async () => {
    const fp = "00112233445566778899aabbccddeeff";
    const { shell, root } = await mounted({
      set_unattended_password: () => status({ password: fp }),
      clear_unattended_password: status(),
    });
    const [a, b] = [q<HTMLInputElement>(root, "#host-password-1"), q<HTMLInputElement>(root, "#host-password-2")];
    const set = q<HTMLButtonElement>(root, "#host-password-set");
    const type = (x: string, y: string) => {
      a.value = x;
      a.dispatchEvent(new Event("input"));
      b.value = y;
      b.dispatchEvent(new Event("input"));
    };
    const cases: Array<[string, string, boolean, string]> = [
      ["123456789", "123456789", false, "At least 10 characters (9 so far)"],
      ["1234567890", "1234567890", true, ""],
      ["😀".repeat(9), "😀".repeat(9), false, "At least 10 characters (9 so far)"],
      ["😀".repeat(10), "😀".repeat(10), true, ""],
      ["1234567890", "1234567891", false, "The two entries differ"],
      ["é".normalize("NFD").repeat(5), "é".normalize("NFD").repeat(5), true, ""],
    ];
    for (const [x, y, ok, hint] of cases) {
      type(x, y);
      expect([set.disabled, text(root, "#host-password-hint")], `${x} / ${y}`).toEqual([!ok, hint]);
    }
    // A form sent while the entries differ does nothing.
    type("1234567890", "123456789x");
    q<HTMLFormElement>(root, "#host-password-form").dispatchEvent(new Event("submit", { cancelable: true }));
    await flush();
    expect(shell.called("set_unattended_password")).toEqual([]);

    expect(text(root, "#host-password-fingerprint")).toBe("No unattended password is set");
    expect(q(root, "#host-password-clear").hidden).toBe(true);
    type("😀".repeat(10), "😀".repeat(10));
    q<HTMLFormElement>(root, "#host-password-form").dispatchEvent(new Event("submit", { cancelable: true }));
    await flush();
    expect(shell.called("set_unattended_password")).toEqual([{ password: "😀".repeat(10) }]);
    expect([a.value, b.value, set.disabled]).toEqual(["", "", true]);
    expect(text(root, "#host-password-fingerprint")).toBe("Fingerprint 0011 2233 4455 6677 8899 aabb ccdd eeff");
    expect(set.textContent).toBe("Change password");
    q<HTMLButtonElement>(root, "#host-password-clear").click();
    await flush();
    expect(shell.called("clear_unattended_password")).toEqual([{}]);
    expect(text(root, "#host-password-fingerprint")).toBe("No unattended password is set");
  });
});

describe("consent prompt", () => {
  const request = (controller: string, v: Record<string, unknown> = {}) =>
    ({ controller, control: true, files: true, timeout_s: 60, prompt: 1, ...v }) as any;

  it("shows the request, counts down and answers with its arguments", async () => {
    const { shell, root, emit } = await mounted({ answer_consent: null });
    const dialog = q(root, "[role=alertdialog]");
    expect(dialog.hidden).toBe(true);
    emit("qfh://consent-request", request(CONTROLLER));
    expect(dialog.hidden).toBe(false);
    expect(text(root, "#consent-controller")).toBe("0a1b 2c3d 4e5f 6071 8293 a4b5 c6d7 e8f9");
    expect(lines(root, "#consent-asks")).toEqual(["view the screen", "control the mouse and keyboard", "exchange files"]);
    expect(text(root, "#consent-countdown")).toBe("Answer within 60 s");
    await vi.advanceTimersByTimeAsync(1000);
    expect(text(root, "#consent-countdown")).toBe("Answer within 59 s");
    await vi.advanceTimersByTimeAsync(10_400);
    expect(text(root, "#consent-countdown")).toBe("Answer within 49 s");
    expect(text(root, "#consent-remember-note")).toContain("unattended access for trusted devices");
    q<HTMLInputElement>(root, "#consent-remember").checked = true;
    q<HTMLButtonElement>(root, "#consent-allow").click();
    await flush();
    expect(shell.called("answer_consent")).toEqual([{ controller: CONTROLLER, prompt: 1, allow: true, remember: true }]);
    // Only the back-end's word for this controller closes it.
    emit("qfh://consent-closed", OTHER);
    expect(dialog.hidden).toBe(false);
    emit("qfh://consent-closed", CONTROLLER);
    expect(dialog.hidden).toBe(true);

    emit("qfh://consent-request", request(OTHER, { control: false, files: false, prompt: 2 }));
    expect(lines(root, "#consent-asks")).toEqual(["view the screen"]);
    expect(q<HTMLInputElement>(root, "#consent-remember").checked).toBe(false);
    q<HTMLButtonElement>(root, "#consent-refuse").click();
    await flush();
    expect(shell.called("answer_consent").at(-1)).toEqual({ controller: OTHER, prompt: 2, allow: false, remember: false });
  });

  it("tells the back-end once the view without the closed prompt has been drawn", async () => {
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (f: FrameRequestCallback) => frames.push(f));
    const nextFrame = () => frames.splice(0).forEach((f) => f(0));
    try {
      const { shell, root, emit } = await mounted({ answer_consent: null, consent_prompt_gone: null });
      const m = await import("./hosting");
      emit("qfh://consent-request", request(CONTROLLER, { prompt: 7 }));
      q<HTMLButtonElement>(root, "#consent-allow").click();
      await flush();
      nextFrame();
      expect(shell.called("consent_prompt_gone")).toEqual([]);
      emit("qfh://consent-closed", CONTROLLER);
      expect(q(root, "#consent").hidden).toBe(true);
      // The frame that hides it is being drawn, then shown: not yet.
      for (let i = 1; i < m.PROMPT_GONE_FRAMES; i++) {
        nextFrame();
        await flush();
        expect(shell.called("consent_prompt_gone")).toEqual([]);
      }
      // The frames came faster than the screen refreshes: the time is waited for as well.
      nextFrame();
      await vi.advanceTimersByTimeAsync(m.PROMPT_GONE_MIN_MS - 1);
      expect(shell.called("consent_prompt_gone")).toEqual([]);
      await vi.advanceTimersByTimeAsync(1);
      expect(shell.called("consent_prompt_gone")).toEqual([{ prompt: 7 }]);
      // Frames as slow as the screen's: no more time after the last one.
      emit("qfh://consent-request", request(CONTROLLER, { prompt: 8 }));
      q<HTMLButtonElement>(root, "#consent-allow").click();
      await flush();
      emit("qfh://consent-closed", CONTROLLER);
      for (let i = 0; i < m.PROMPT_GONE_FRAMES; i++) {
        await vi.advanceTimersByTimeAsync(17);
        nextFrame();
      }
      await flush();
      expect(shell.called("consent_prompt_gone").at(-1)).toEqual({ prompt: 8 });
      // Another controller's end closes nothing, so it reports nothing.
      emit("qfh://consent-closed", OTHER);
      for (let i = 0; i < m.PROMPT_GONE_FRAMES; i++) nextFrame();
      await vi.advanceTimersByTimeAsync(m.PROMPT_GONE_MIN_MS);
      expect(shell.called("consent_prompt_gone")).toHaveLength(2);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("a click after the same controller asked again answers the newer prompt by its number", async () => {
    const { shell, root, emit } = await mounted({ answer_consent: null });
    const dialog = q(root, "[role=alertdialog]");
    emit("qfh://consent-request", request(CONTROLLER, { control: false, prompt: 4 }));
    // The back-end closes the replaced prompt before it announces the newer one.
    emit("qfh://consent-closed", CONTROLLER);
    expect(dialog.hidden).toBe(true);
    emit("qfh://consent-request", request(CONTROLLER, { prompt: 5 }));
    expect(dialog.hidden).toBe(false);
    expect(lines(root, "#consent-asks")).toEqual(["view the screen", "control the mouse and keyboard", "exchange files"]);
    q<HTMLButtonElement>(root, "#consent-allow").click();
    await flush();
    expect(shell.called("answer_consent")).toEqual([{ controller: CONTROLLER, prompt: 5, allow: true, remember: false }]);
  });

  it("a newer request replaces the prompt, and at zero the buttons are disabled", async () => {
    const { shell, root, emit } = await mounted({ answer_consent: null });
    const dialog = q(root, "[role=alertdialog]");
    emit("qfh://consent-request", request(CONTROLLER));
    await vi.advanceTimersByTimeAsync(30_000);
    emit("qfh://consent-request", request(OTHER, { files: false, prompt: 2 }));
    expect(text(root, "#consent-controller")).toBe("ffee ddcc bbaa 9988 7766 5544 3322 1100");
    expect(text(root, "#consent-countdown")).toBe("Answer within 60 s");
    emit("qfh://consent-closed", CONTROLLER);
    expect(dialog.hidden).toBe(false);
    await vi.advanceTimersByTimeAsync(59_000);
    expect(text(root, "#consent-countdown")).toBe("Answer within 1 s");
    await vi.advanceTimersByTimeAsync(1_000);
    expect(text(root, "#consent-countdown")).toBe("No answer came in time; the device was refused.");
    for (const sel of ["#consent-allow", "#consent-refuse", "#consent-remember"])
      expect(q<HTMLButtonElement>(root, sel).disabled, sel).toBe(true);
    q<HTMLButtonElement>(root, "#consent-allow").click();
    await flush();
    expect(shell.called("answer_consent")).toEqual([]);
    emit("qfh://consent-closed", OTHER);
    expect(dialog.hidden).toBe(true);
  });

  it("a failed answer shows its text and can be given again", async () => {
    const { shell, root, emit } = await mounted({ answer_consent: () => { throw "invalid args `allow` for command `answer_consent`"; } });
    emit("qfh://consent-request", request(CONTROLLER));
    q<HTMLButtonElement>(root, "#consent-allow").click();
    await flush();
    expect(text(root, "#consent-error")).toBe("invalid args `allow` for command `answer_consent`");
    expect(q<HTMLButtonElement>(root, "#consent-allow").disabled).toBe(false);
    shell.answers.answer_consent = null;
    q<HTMLButtonElement>(root, "#consent-allow").click();
    await flush();
    expect(shell.called("answer_consent").length).toBe(2);
    expect(q(root, "#consent-error").hidden).toBe(true);
  });
});
