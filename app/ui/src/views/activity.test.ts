import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  activityNotes,
  activityPanel,
  chainBadge,
  CLEAR_ARM_MS,
  EMPTY_TEXT,
  entryHeading,
  POLL_MS,
  storageBadge,
  timeOfDay,
  type ActivityView,
} from "./activity";

function view(over: Partial<ActivityView> = {}): ActivityView {
  return { entries: [], verified: true, total: 0, persistent: true, storage: "/d/activity.log", write_error: null, ...over };
}

const ENTRY = { seq: 41, time_ms: Date.UTC(2026, 0, 2, 3, 4, 5), role: "controller", text: "Connected [0a1b2c]", hash: "00112233aabbccdd" };

describe("activity texts", () => {
  it("badges, notes and entry headings", () => {
    expect(storageBadge(view({ total: 12 }))).toBe("PERSISTED · 12 ENTRIES");
    expect(storageBadge(view({ persistent: false }))).toBe("IN MEMORY · THIS RUN");
    expect(chainBadge(view())).toEqual({ text: "CHAIN VERIFIED", ok: true });
    expect(chainBadge(view({ verified: false }))).toEqual({ text: "CHAIN BROKEN", ok: false });
    expect(activityNotes(view())).toEqual([]);
    expect(activityNotes(view({ persistent: false, storage: "in memory only: disk full", write_error: "audit file I/O failed: x" })))
      .toEqual(["Some activity could not be saved: audit file I/O failed: x", "in memory only: disk full"]);
    expect(entryHeading(ENTRY)).toBe(`${new Date(ENTRY.time_ms).toLocaleTimeString()} · #41 · CONTROLLER`);
    // The back-end clamps an oversized time to the largest u64.
    expect(timeOfDay(18446744073709551615)).toBe("unknown time");
  });
});

describe("activity panel", () => {
  let calls: string[];
  let answers: Record<string, () => unknown>;

  beforeEach(() => {
    vi.useFakeTimers();
    calls = [];
    answers = {};
    (window as any).webkit = {
      messageHandlers: {
        qfh: {
          postMessage: async (m: { cmd: string }) => {
            calls.push(m.cmd);
            const answer = answers[m.cmd];
            if (!answer) return JSON.stringify({ ok: false, error: `Command ${m.cmd} not found` });
            try {
              return JSON.stringify({ ok: true, value: answer() });
            } catch (e) {
              return JSON.stringify({ ok: false, error: String(e) });
            }
          },
        },
      },
    };
  });
  afterEach(() => {
    vi.useRealTimers();
    delete (window as any).webkit;
    document.body.replaceChildren();
  });

  function mount(): HTMLElement {
    const root = activityPanel();
    document.body.append(root);
    return root;
  }
  const q = <T extends HTMLElement>(root: HTMLElement, id: string) => root.querySelector<T>(`#${id}`)!;

  it("polls every 2 s, keeps the last answer on failure and lists the entries", async () => {
    let current = view();
    answers.activity_log = () => current;
    const root = mount();
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toEqual(["activity_log"]);
    expect(q(root, "activity-list").textContent).toBe(EMPTY_TEXT);
    expect(q<HTMLButtonElement>(root, "activity-clear").disabled).toBe(true);
    expect(q(root, "activity-storage").title).toBe("/d/activity.log");

    current = view({ total: 42, entries: [ENTRY], write_error: "audit file I/O failed: File too large" });
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(calls.length).toBe(2);
    expect(q(root, "activity-storage").textContent).toBe("PERSISTED · 42 ENTRIES");
    expect(q(root, "activity-chain").className).toBe("badge good");
    const item = q(root, "activity-list").querySelector("li")!;
    expect(item.textContent).toBe(`${entryHeading(ENTRY)}HASH: 00112233aabbccdd…Connected [0a1b2c]`);
    expect(q(root, "activity-notes").textContent).toBe("Some activity could not be saved: audit file I/O failed: File too large");
    expect(q<HTMLButtonElement>(root, "activity-export").disabled).toBe(false);

    delete answers.activity_log;  // now every call fails
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(calls.length).toBe(3);
    expect(q(root, "activity-storage").textContent).toBe("PERSISTED · 42 ENTRIES");
    expect(q(root, "activity-error").hidden).toBe(true);
  });

  it("clears only on a second click within 5 s and shows the clear's error", async () => {
    answers.activity_log = () => view({ total: 3, entries: [ENTRY] });
    const root = mount();
    await vi.advanceTimersByTimeAsync(0);
    const clear = q<HTMLButtonElement>(root, "activity-clear");

    clear.click();
    expect(clear.textContent).toBe("CLICK AGAIN TO CLEAR");
    await vi.advanceTimersByTimeAsync(CLEAR_ARM_MS);
    expect(clear.textContent).toBe("CLEAR");
    expect(calls).not.toContain("activity_clear");

    clear.click();
    clear.click();
    await vi.advanceTimersByTimeAsync(0);
    expect(calls.slice(-2)).toEqual(["activity_clear", "activity_log"]);  // not found: error shown
    expect(q(root, "activity-error").textContent).toBe("Command activity_clear not found");

    answers.activity_clear = () => null;
    clear.click();
    clear.click();
    await vi.advanceTimersByTimeAsync(0);
    expect(calls.slice(-2)).toEqual(["activity_clear", "activity_log"]);
    expect(q(root, "activity-error").hidden).toBe(true);
  });

  it("shows where the export went, nothing when cancelled, or the error", async () => {
    answers.activity_log = () => view({ total: 1, entries: [ENTRY] });
    const root = mount();
    await vi.advanceTimersByTimeAsync(0);
    const exportButton = q<HTMLButtonElement>(root, "activity-export");
    const cases: Array<[() => unknown, string, string | null]> = [
      [() => "/home/u/a.log", "Exported to /home/u/a.log", null],
      [() => null, "", null],
      [() => { throw "cannot export: No space left on device"; }, "", "cannot export: No space left on device"],
    ];
    for (const [answer, status, error] of cases) {
      answers.activity_export = answer;
      exportButton.click();
      await vi.advanceTimersByTimeAsync(0);
      expect(q(root, "activity-status").textContent).toBe(status);
      expect(q(root, "activity-error").hidden).toBe(error === null);
      if (error) expect(q(root, "activity-error").textContent).toBe(error);
    }
  });

  it("puts the export's line on its own, between the buttons and the entries, and keeps it through refreshes", async () => {
    answers.activity_log = () => view({ total: 1, entries: [ENTRY] });
    const root = mount();
    await vi.advanceTimersByTimeAsync(0);
    const line = q(root, "activity-status");
    expect(line.hidden).toBe(true);
    answers.activity_export = () => "/home/u/Documents/QuillFernHarbor activity.log";
    q<HTMLButtonElement>(root, "activity-export").click();
    await vi.advanceTimersByTimeAsync(0);
    expect(line.hidden).toBe(false);
    expect(line.textContent).toBe("Exported to /home/u/Documents/QuillFernHarbor activity.log");
    const list = q(root, "activity-list");
    const actions = q(root, "activity-export").parentElement!;
    expect(line.closest("#activity-list, .actions, .badges")).toBeNull();
    expect(actions.compareDocumentPosition(line) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(line.compareDocumentPosition(list) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(line.classList.contains("export-line")).toBe(true);
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(list.querySelectorAll("li").length).toBe(1);
    expect(line.textContent).toContain("Exported to");
    expect(line.isConnected).toBe(true);
  });

  it("asks nothing outside the desktop shell", async () => {
    delete (window as any).webkit;
    const root = mount();
    await vi.advanceTimersByTimeAsync(3 * POLL_MS);
    expect(calls).toEqual([]);
    expect(q<HTMLButtonElement>(root, "activity-export").disabled).toBe(true);
  });
});
