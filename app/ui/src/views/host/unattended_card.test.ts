import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { UnattendedStatusView } from "./unattended_card";
import { dropShell, fakeShell, status } from "../../testing";

async function load() {
  const bridge = await import("../../bridge");
  const hosting = await import("./hosting");
  const card = await import("./unattended_card");
  return { emit: bridge.dispatchEvent, ...hosting, ...card };
}

const A = "00112233445566778899aabbccddeeff";
const B = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
const FP = "ffeeddccbbaa99887766554433221100";
const CANCELLED = "cancelled at the polkit prompt (administrator approval is needed)";

const flush = () => vi.advanceTimersByTimeAsync(0);
const q = <T extends Element = HTMLElement>(root: ParentNode, sel: string) => root.querySelector<T>(sel)!;

function service(v: Partial<UnattendedStatusView> = {}): UnattendedStatusView {
  return { supported: true, installed: false, running: false, trusted: [], password: null, ...v };
}

// A promise the test settles when it wants, for a call that is still running.
function pending<T>() {
  let resolve: (v: T) => void = () => {};
  let reject: (e: unknown) => void = () => {};
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

beforeEach(() => {
  vi.resetModules();
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
  dropShell();
  document.body.replaceChildren();
});

async function mounted(answers: Record<string, unknown>) {
  const shell = fakeShell({ host_status: status(), ...answers });
  const m = await load();
  const parts = m.hostingParts();
  document.body.append(parts.security);
  await flush();
  return { shell, root: parts.security, emit: m.emit, m };
}

describe("lock-screen card", () => {
  it("is hidden without the service program and shows the service's state otherwise", async () => {
    const { shell, root } = await mounted({ unattended_status: service({ supported: false }) });
    expect(shell.called("unattended_status")).toEqual([{}]);
    expect(q(root, "#unattended-card").hidden).toBe(true);

    const cases: Array<[Partial<UnattendedStatusView>, string, string, boolean]> = [
      [{}, "Off: not installed on this computer", "Turn on", true],
      [{ installed: true, running: true }, "On: installed and running", "Update", false],
      [{ installed: true }, "Installed, but not running", "Update", false],
    ];
    for (const [v, line, enableText, offHidden] of cases) {
      const again = await mounted({ unattended_status: service(v) });
      expect(q(again.root, "#unattended-card").hidden).toBe(false);
      expect(q(again.root, "#unattended-state").textContent).toBe(line);
      expect(q(again.root, "#unattended-enable").textContent).toBe(enableText);
      expect(q(again.root, "#unattended-disable").hidden).toBe(offHidden);
    }
  });

  it("disables both buttons while a call runs and shows its error unchanged", async () => {
    const call = pending<UnattendedStatusView>();
    const { shell, root } = await mounted({
      unattended_status: service(),
      unattended_enable: () => call.promise,
    });
    const on = q<HTMLButtonElement>(root, "#unattended-enable");
    const off = q<HTMLButtonElement>(root, "#unattended-disable");
    expect(on.disabled).toBe(false);
    on.click();
    await flush();
    expect([on.disabled, off.disabled]).toEqual([true, true]);
    on.click();
    await flush();
    expect(shell.called("unattended_enable")).toEqual([{}]);
    call.reject(CANCELLED);
    await flush();
    expect(q(root, "#unattended-error").textContent).toBe(CANCELLED);
    expect(q(root, "#unattended-error").hidden).toBe(false);
    expect([on.disabled, off.disabled]).toEqual([false, false]);
    expect(shell.called("unattended_status").length).toBe(2);

    // Turning off: the same while it runs; its answer is the new state.
    const removal = pending<UnattendedStatusView>();
    shell.answers.unattended_status = service({ installed: true, running: true });
    shell.answers.unattended_enable = service({ installed: true, running: true });
    on.click();
    await flush();
    expect(q(root, "#unattended-error").hidden).toBe(true);
    expect(q(root, "#unattended-state").textContent).toBe("On: installed and running");
    shell.answers.unattended_disable = () => removal.promise;
    off.click();
    await flush();
    expect([on.disabled, off.disabled]).toEqual([true, true]);
    shell.answers.unattended_status = service();
    removal.resolve(service());
    await flush();
    expect([on.disabled, off.disabled]).toEqual([false, false]);
    expect(q(root, "#unattended-state").textContent).toBe("Off: not installed on this computer");
    expect(shell.calls.filter((c) => c.cmd.startsWith("unattended_")).map((c) => c.cmd)).toEqual([
      "unattended_status", "unattended_enable", "unattended_status",
      "unattended_enable", "unattended_status", "unattended_disable", "unattended_status",
    ]);
  });

  it("tells when the service's copy differs from the host status, until it is updated", async () => {
    const { shell, root, emit } = await mounted({
      host_status: status({ trusted: [A, B], password: FP }),
      unattended_status: service({ installed: true, running: true, trusted: [B, A], password: FP }),
    });
    const notice = q(root, "#unattended-notice");
    expect(notice.hidden).toBe(true);  // the same set in another order
    const cases: Array<[Parameters<typeof status>[0], boolean]> = [
      [{ trusted: [A], password: FP }, true],
      [{ trusted: [A, B], password: null }, true],
      [{ trusted: [A, B], password: "00".repeat(16) }, true],
      [{ trusted: [A, B, B], password: FP }, false],
      [{ trusted: [B, A], password: FP }, false],
    ];
    for (const [v, shown] of cases) {
      emit("qfh://host-status", status(v) as any);
      expect(notice.hidden, JSON.stringify(v)).toBe(!shown);
    }
    // A new password: the notice, then an update brings the service level again.
    emit("qfh://host-status", status({ trusted: [A, B], password: "11".repeat(16) }) as any);
    expect(notice.hidden).toBe(false);
    const updated = service({ installed: true, running: true, trusted: [A, B], password: "11".repeat(16) });
    shell.answers.unattended_enable = updated;
    shell.answers.unattended_status = updated;
    q<HTMLButtonElement>(root, "#unattended-enable").click();
    await flush();
    expect(notice.hidden).toBe(true);
    // Nothing to update while the service is not installed.
    shell.answers.unattended_disable = service({ trusted: [A], password: FP });
    shell.answers.unattended_status = service({ trusted: [A], password: FP });
    q<HTMLButtonElement>(root, "#unattended-disable").click();
    await flush();
    expect(notice.hidden).toBe(true);
  });
});
