// The activity panel: the newest entries of the hash-chained activity log with the chain's
// verdict, polled while the page runs inside the desktop shell, with export and a clear that
// needs a confirming second click.
import { errorText, invoke } from "../bridge";
import { el, showError } from "../dom";

export interface ActivityEntry {
  seq: number;
  time_ms: number;
  role: string;
  text: string;
  hash: string;
}

export interface ActivityView {
  entries: ActivityEntry[];
  verified: boolean;
  total: number;
  persistent: boolean;
  storage: string;
  write_error: string | null;
}

export const POLL_MS = 2000;
export const CLEAR_ARM_MS = 5000;
export const EMPTY_TEXT = "Connections, consent decisions, files and policy changes appear here as they happen.";
const CLEAR_TEXT = "CLEAR";
const CLEAR_ARMED_TEXT = "CLICK AGAIN TO CLEAR";

export function storageBadge(view: ActivityView): string {
  return view.persistent ? `PERSISTED · ${view.total} ENTRIES` : "IN MEMORY · THIS RUN";
}

export function chainBadge(view: ActivityView): { text: string; ok: boolean } {
  return view.verified ? { text: "CHAIN VERIFIED", ok: true } : { text: "CHAIN BROKEN", ok: false };
}

// The local time of day of an entry; times beyond what a date can hold show as unknown.
export function timeOfDay(ms: number): string {
  const date = new Date(ms);
  return Number.isNaN(date.getTime()) ? "unknown time" : date.toLocaleTimeString();
}

export function entryHeading(entry: ActivityEntry): string {
  return `${timeOfDay(entry.time_ms)} · #${entry.seq} · ${entry.role.toUpperCase()}`;
}

// The notes under the badges: a failed save, and where a log kept in memory comes from.
export function activityNotes(view: ActivityView): string[] {
  const notes: string[] = [];
  if (view.write_error !== null) notes.push(`Some activity could not be saved: ${view.write_error}`);
  if (!view.persistent) notes.push(view.storage);
  return notes;
}

// True when the page runs inside the desktop shell (the back-end can be reached).
function inShell(): boolean {
  return Boolean((window as { webkit?: { messageHandlers?: { qfh?: unknown } } }).webkit?.messageHandlers?.qfh);
}

// Two linked rings, drawn rather than taken from a font that may lack the glyph.
function chainIcon(): SVGSVGElement {
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("viewBox", "0 0 24 12");
  svg.setAttribute("class", "icon");
  svg.setAttribute("aria-hidden", "true");
  for (const x of ["1", "9"]) {
    const ring = document.createElementNS(ns, "rect");
    for (const [k, v] of Object.entries({ x, y: "2", width: "14", height: "8", rx: "4", fill: "none", stroke: "currentColor", "stroke-width": "2" }))
      ring.setAttribute(k, v);
    svg.append(ring);
  }
  return svg;
}

export function activityPanel(): HTMLElement {
  const title = el("h2", { id: "activity-title" }, chainIcon(), "SHA-256 Hash-Chained Activity Log");
  const storage = el("span", { class: "badge", id: "activity-storage" });
  const chain = el("span", { class: "badge", id: "activity-chain" });
  const exportButton = el("button", { type: "button", id: "activity-export",
    title: "Save the log file (every entry with its hash, verifiable later) where you choose" }, "EXPORT…");
  const clearButton = el("button", { type: "button", id: "activity-clear",
    title: "Start a new chain; the entries so far are kept in a file beside the log, not deleted" }, CLEAR_TEXT);
  // Where the last export went: a line of its own between the buttons and the entries.
  const status = el("p", { class: "note export-line", id: "activity-status", role: "status" });
  status.hidden = true;
  const say = (text: string) => {
    status.textContent = text;
    status.hidden = text === "";
  };
  const notes = el("div", { id: "activity-notes" });
  const list = el("ol", { class: "activity-list", id: "activity-list" });
  const error = el("p", { class: "error", role: "alert", id: "activity-error" });
  error.hidden = true;
  const root = el("section", { class: "panel", id: "activity", "aria-labelledby": "activity-title" }, title,
    el("div", { class: "panel-body" }, el("div", { class: "badges" }, storage, chain),
      el("div", { class: "actions" }, exportButton, clearButton), status, notes, list), error);

  let latest: ActivityView | null = null;
  let armed: ReturnType<typeof setTimeout> | null = null;
  const setButtons = () => {
    const usable = latest !== null && latest.total > 0;
    exportButton.disabled = !usable;
    clearButton.disabled = !usable;
  };
  setButtons();

  const show = (view: ActivityView) => {
    latest = view;
    storage.textContent = storageBadge(view);
    storage.title = view.storage;
    const verdict = chainBadge(view);
    chain.textContent = verdict.text;
    chain.className = verdict.ok ? "badge good" : "badge bad";
    notes.replaceChildren(...activityNotes(view).map((text) => el("p", { class: "note" }, text)));
    if (view.entries.length === 0) {
      list.replaceChildren(el("li", { class: "empty" }, EMPTY_TEXT));
    } else {
      list.replaceChildren(...view.entries.map((entry) => el("li", {},
        el("div", { class: "entry-head" }, el("span", {}, entryHeading(entry)),
          el("span", { class: "hash" }, `HASH: ${entry.hash}…`)),
        el("div", { class: "entry-text" }, entry.text))));
    }
    setButtons();
  };
  // A failed call leaves the panel as it was.
  const refresh = () => invoke<ActivityView>("activity_log").then(show, () => undefined);

  const disarm = () => {
    if (armed !== null) clearTimeout(armed);
    armed = null;
    clearButton.textContent = CLEAR_TEXT;
  };
  clearButton.addEventListener("click", () => {
    if (armed === null) {
      clearButton.textContent = CLEAR_ARMED_TEXT;
      armed = setTimeout(disarm, CLEAR_ARM_MS);
      return;
    }
    disarm();
    showError(error, null);
    // Read back also after a failure: a failed clear may still have swapped the log.
    invoke("activity_clear")
      .then(() => undefined, (e) => showError(error, errorText(e)))
      .finally(refresh);
  });
  exportButton.addEventListener("click", () => {
    showError(error, null);
    say("");
    invoke<string | null>("activity_export").then(
      (path) => say(path === null ? "" : `Exported to ${path}`),
      (e) => showError(error, errorText(e)),
    );
  });

  if (inShell()) {
    refresh();
    const timer = setInterval(() => {
      if (!root.isConnected) {
        clearInterval(timer);
        return;
      }
      if (!document.hidden) refresh();
    }, POLL_MS);
  }
  return root;
}
