// Test helpers: a stand-in back-end, a canvas context that records what is drawn, and ImageData for happy-dom.
import { vi } from "vitest";
import type { HostStatusView } from "./format";

export class FakeImageData {
  constructor(readonly data: Uint8ClampedArray, readonly width: number, readonly height: number) {}
}

export interface DrawCall {
  op: string;
  args: unknown[];
}

export function recordCanvas(): DrawCall[] {
  const calls: DrawCall[] = [];
  vi.stubGlobal("ImageData", FakeImageData);
  const ctx = {
    putImageData: (...args: unknown[]) => calls.push({ op: "putImageData", args }),
    drawImage: (...args: unknown[]) => calls.push({ op: "drawImage", args }),
  };
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(() => ctx as unknown as RenderingContext);
  return calls;
}

export type Answer = { ok: true; value: unknown } | { ok: false; error: string };
export const ok = (value: unknown = null): Answer => ({ ok: true, value });
export const settle = () => new Promise((r) => setTimeout(r, 10));

// The back-end as the page sees it: one answer per call, and the calls in order.
export function backEnd(answer: (cmd: string, args: any) => Answer | Promise<Answer> = () => ok()) {
  const calls: Array<{ cmd: string; args: any }> = [];
  (window as any).webkit = {
    messageHandlers: {
      qfh: {
        postMessage: async (m: { cmd: string; args: any }) => {
          calls.push(m);
          return JSON.stringify(await answer(m.cmd, m.args));
        },
      },
    },
  };
  return calls;
}

// What the Files tab of a session asks, answered as by a session with nothing to show; null
// for the other commands.
export function filesAnswer(cmd: string): Answer | null {
  if (cmd === "local_list") return ok({ path: "/home/u", parent: "/home", entries: [] });
  if (cmd === "remote_list" || cmd === "transfer_list") return ok([]);
  if (cmd === "downloads_folder") return ok("/home/u/Downloads/QuillFernHarbor");
  return null;
}

// Test helper: stands in for the shell's message handlers. Each answer is a value, or a
// function of the arguments that returns one (or a promise of one); a thrown text becomes
// the command's error. A command without an answer fails as the shell's table would.
export type CommandAnswer = unknown | ((args: any) => unknown);

export interface FakeShell {
  calls: Array<{ cmd: string; args: any }>;
  drags: unknown[];
  answers: Record<string, CommandAnswer>;
  called(cmd: string): any[];
}

export function fakeShell(answers: Record<string, CommandAnswer> = {}): FakeShell {
  const shell: FakeShell = {
    calls: [],
    drags: [],
    answers,
    called: (cmd) => shell.calls.filter((c) => c.cmd === cmd).map((c) => c.args),
  };
  (window as any).webkit = {
    messageHandlers: {
      qfh: {
        postMessage: async (m: { cmd: string; args: any }) => {
          shell.calls.push(m);
          if (!(m.cmd in shell.answers)) return JSON.stringify({ ok: false, error: `Command ${m.cmd} not found` });
          const a = shell.answers[m.cmd];
          try {
            const value = typeof a === "function" ? await (a as (args: any) => unknown)(m.args) : a;
            return JSON.stringify({ ok: true, value: value ?? null });
          } catch (e) {
            return JSON.stringify({ ok: false, error: String(e) });
          }
        },
      },
      qfhDrag: { postMessage: (m: unknown) => void shell.drags.push(m) },
    },
  };
  return shell;
}

export function dropShell(): void {
  delete (window as any).webkit;
}

// A host status with the defaults of a computer that does not host.
export function status(v: Partial<HostStatusView> = {}): HostStatusView {
  return {
    supported: true, unsupported: null, listening: null, lan_address: null, port: 9000,
    unattended: false, allow_control: true, allow_files: true, allow_downloads: true,
    share_whole_computer: true, shared_dir: null, trusted: [], password: null, active: null,
    relay_state: "off", nook_id: null, relay_detail: null, relay_route: null, last_end: null, network_changed: false, ...v,
  };
}
