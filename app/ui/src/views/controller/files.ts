// The Files tab of a session: this computer's folders on the left, the host's on the right,
// the pickers, and the queue of transfers with their progress. Every name, detail and error
// comes from a disk or the peer and is set as text only.
import { errorText, invoke, listen } from "../../bridge";
import { el, showError } from "../../dom";
import { formatSize } from "../../format";

export const DRIVES = "<drives>";

export interface LocalEntry {
  name: string;
  path: string;
  is_dir: boolean;
  size: number;
  modified: number;
}

export interface LocalListing {
  path: string;
  parent: string | null;
  entries: LocalEntry[];
}

export interface RemoteEntry {
  name: string;
  is_dir: boolean;
  size: number;
  modified: number;
}

export type TransferPhase = "queued" | "running" | "done" | "failed" | "cancelled";

export interface TransferRecord {
  id: number;
  upload: boolean;
  name: string;
  size: number;
  done: number;
  resumed: number;
  phase: TransferPhase;
  detail: string;
  sha256: string;
  started_ms: number;
  ended_ms: number;
}

// "2024-05-01 13:07" in local time; nothing for an unknown time.
export function modifiedText(seconds: number): string {
  if (!seconds) return "";
  const d = new Date(seconds * 1000);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

export function localPathText(path: string): string {
  return path === DRIVES ? "Drives" : path;
}

export function remotePathText(path: string[]): string {
  return path.length ? path.join("/") : "Top level";
}

const samePath = (a: string[], b: string[]) => a.length === b.length && a.every((n, i) => n === b[i]);

export function progressText(r: TransferRecord): string {
  const resumed = r.resumed > 0 ? `, resumed at ${(r.resumed / 1048576).toFixed(1)} MiB` : "";
  return `${formatSize(r.done)} / ${formatSize(r.size)}${resumed}`;
}

// The detail of a row, unless it only names the file the row names already.
export function detailText(r: TransferRecord): string {
  return r.detail === r.name || r.name.endsWith(`/${r.detail}`) ? "" : r.detail;
}

// Where a download goes: the folder this computer's side shows, else the default one.
export function downloadsText(shown: string | null, fallback: string): string {
  return `Downloads go to ${shown ?? fallback}`;
}

// Where an upload goes: the host's folder that its side shows.
export function uploadsText(path: string[]): string {
  return `Uploads go to ${path.length ? path.join("/") : "the top level"} on the host`;
}

export function queuedText(count: number): string {
  return count === 1 ? "1 file queued" : `${count} files queued`;
}

const FINISHED: ReadonlySet<string> = new Set(["done", "failed", "cancelled"]);
// Quiet time after the last transfer event before the list is read again.
const SETTLE_MS = 500;
// How often this computer's folder is read again, so that files made there meanwhile show.
const LOCAL_REFRESH_MS = 2000;

export interface FilesView {
  root: HTMLElement;
  // The tab became visible: the first time it lists the host's top level.
  shown(): void;
  close(): void;
}

interface PaneRow {
  name: string;
  is_dir: boolean;
  size: number;
  modified: number;
  checkable: boolean;
}

// One listing as a list of rows: a check box, the name (a button for folders), size and time.
function listRows(list: HTMLElement, rows: PaneRow[], open: (i: number) => void, changed: () => void): HTMLInputElement[] {
  const boxes: HTMLInputElement[] = [];
  list.replaceChildren(...rows.map((row, i) => {
    const box = el("input", { type: "checkbox", class: "pick", "aria-label": "Choose" });
    box.hidden = !row.checkable;
    box.addEventListener("change", changed);
    boxes.push(box);
    const name = row.is_dir
      ? el("button", { type: "button", class: "link folder" }, row.name)
      : el("span", { class: "file-name" }, row.name);
    if (row.is_dir) name.addEventListener("click", () => open(i));
    const item = el("li", { class: row.is_dir ? "dir" : "file" }, box, name,
      el("span", { class: "size" }, row.is_dir ? "" : formatSize(row.size)),
      el("span", { class: "time" }, modifiedText(row.modified)));
    item.dataset.name = row.name;
    return item;
  }));
  return boxes;
}

// `openTab` brings the Files tab forward (files dropped on a window were queued).
export function filesView(openTab: () => void): FilesView {
  const status = el("p", { id: "files-status", class: "note", "aria-live": "polite" });
  const error = el("p", { class: "error", role: "alert", id: "files-error" });
  error.hidden = true;
  const say = (text: string) => (status.textContent = text);
  // "N files queued" holds while something is queued or running; the queue below tells the rest.
  let saysQueued = false;
  const sayQueued = (n: number) => {
    say(n > 0 ? queuedText(n) : "");
    saysQueued = n > 0;
  };
  // Queued files are counted; the check boxes of what was queued are cleared.
  const counted = (p: Promise<number>, boxes: HTMLInputElement[] = []) =>
    p.then((n) => {
      sayQueued(n);
      for (const box of boxes) box.checked = false;
      localChanged();
      remoteChanged();
    }, (e) => showError(error, errorText(e)));

  // ---- this computer ----
  const localPath = el("p", { id: "local-path", class: "mono path" }, "…");
  const localUp = el("button", { type: "button", id: "local-up", class: "secondary" }, "Up");
  const localList = el("ul", { id: "local-list", class: "file-list" });
  const localSend = el("button", { type: "button", id: "local-send" }, "Send");
  const localError = el("p", { class: "error", role: "alert", id: "local-error" });
  localError.hidden = true;
  let local: LocalListing | null = null;
  let localBoxes: HTMLInputElement[] = [];
  let localAsk = 0;
  const localChecked = () => (local ? local.entries.filter((_, i) => localBoxes[i]?.checked).map((e) => e.path) : []);
  const localChanged = () => (localSend.disabled = localChecked().length === 0);
  let localSeen = "";
  const browseLocal = (path: string, quiet = false) => {
    const ask = ++localAsk;
    if (!quiet) showError(localError, null);
    invoke<LocalListing>("local_list", { path }).then(
      (listing) => {
        if (ask !== localAsk) return;
        // A folder read again unchanged is left as it is shown.
        const seen = JSON.stringify(listing);
        if (quiet && seen === localSeen) return;
        localSeen = seen;
        // The same folder read again keeps what was chosen in it.
        const same = local !== null && local.path === listing.path;
        const kept = same ? new Set(localChecked()) : new Set<string>();
        // Another folder starts at its top; the same one read again stays where it was.
        if (!same) localList.scrollTop = 0;
        local = listing;
        localPath.textContent = localPathText(listing.path);
        localUp.disabled = listing.parent === null;
        const drives = listing.path === DRIVES;
        localBoxes = listRows(localList, listing.entries.map((e) => ({ ...e, checkable: !drives })),
          (i) => browseLocal(listing.entries[i].path), localChanged);
        listing.entries.forEach((e, i) => (localBoxes[i].checked = kept.has(e.path)));
        localChanged();
        showDownloads();
      },
      (e) => ask === localAsk && !quiet && showError(localError, errorText(e)),
    );
  };
  const localRefresh = setInterval(() => local && browseLocal(local.path, true), LOCAL_REFRESH_MS);
  localUp.addEventListener("click", () => local?.parent != null && browseLocal(local.parent));

  // ---- the host ----
  const remotePath = el("p", { id: "remote-path", class: "mono path" }, "…");
  const remoteUp = el("button", { type: "button", id: "remote-up", class: "secondary" }, "Up");
  const remoteList = el("ul", { id: "remote-list", class: "file-list" });
  const remoteDownload = el("button", { type: "button", id: "remote-download" }, "Download");
  const remoteRefresh = el("button", { type: "button", id: "remote-refresh", class: "secondary" }, "Refresh");
  const uploads = el("p", { id: "uploads-folder", class: "note" });
  const remoteError = el("p", { class: "error", role: "alert", id: "remote-error" });
  remoteError.hidden = true;
  let remote: { path: string[]; entries: RemoteEntry[] } | null = null;
  let remoteBoxes: HTMLInputElement[] = [];
  let remoteAsk = 0;
  const remoteChecked = () => (remote ? remote.entries.filter((_, i) => remoteBoxes[i]?.checked) : []);
  const remoteChanged = () => (remoteDownload.disabled = remoteChecked().length === 0);
  // Uploads without a folder of their own go where the host's listing stands.
  const uploadInto = (path: string[]) => (path.length ? path : null);
  const browseRemote = (path: string[]) => {
    const ask = ++remoteAsk;
    showError(remoteError, null);
    invoke<RemoteEntry[]>("remote_list", { path }).then(
      (entries) => {
        if (ask !== remoteAsk) return;
        const same = remote !== null && samePath(remote.path, path);
        const kept = new Set(same ? remoteChecked().map((e) => e.name) : []);
        if (!same) remoteList.scrollTop = 0;
        remote = { path, entries };
        remotePath.textContent = remotePathText(path);
        uploads.textContent = uploadsText(path);
        remoteUp.disabled = path.length === 0;
        remoteBoxes = listRows(remoteList, entries.map((e) => ({ ...e, checkable: true })),
          (i) => browseRemote([...path, entries[i].name]), remoteChanged);
        entries.forEach((e, i) => (remoteBoxes[i].checked = kept.has(e.name)));
        remoteChanged();
        invoke("set_upload_into", { into: uploadInto(path) }).catch(() => {});
      },
      (e) => ask === remoteAsk && showError(remoteError, errorText(e)),
    );
  };
  remoteUp.addEventListener("click", () => remote && remote.path.length > 0 && browseRemote(remote.path.slice(0, -1)));
  remoteRefresh.addEventListener("click", () => browseRemote(remote?.path ?? []));

  localSend.addEventListener("click", () => {
    const paths = localChecked();
    if (!paths.length) return;
    showError(error, null);
    counted(invoke<number>("send_paths", { paths, into: uploadInto(remote?.path ?? []) }), localBoxes);
  });
  remoteDownload.addEventListener("click", () => {
    const chosen = remoteChecked();
    if (!remote || !chosen.length) return;
    const base = remote.path;
    // Into the folder shown on this side; the default download folder while it shows the drives.
    const into = local && local.path !== DRIVES ? local.path : null;
    showError(error, null);
    counted((async () => {
      let queued = 0;
      for (const entry of chosen)
        queued += await invoke<number>("download_remote", { path: [...base, entry.name], folder: entry.is_dir, size: entry.size, into });
      return queued;
    })(), remoteBoxes);
  });

  const sendFiles = el("button", { type: "button", id: "send-files", class: "secondary" }, "Send files…");
  const sendFolder = el("button", { type: "button", id: "send-folder", class: "secondary" }, "Send a folder…");
  for (const [button, cmd] of [[sendFiles, "send_files"], [sendFolder, "send_folder"]] as const) {
    button.addEventListener("click", () => {
      showError(error, null);
      button.disabled = true;
      counted(invoke<number>(cmd)).finally(() => (button.disabled = false));
    });
  }
  const downloads = el("p", { id: "downloads-folder", class: "note" });
  let defaultFolder: string | null = null;
  function showDownloads() {
    if (defaultFolder === null) return;
    downloads.textContent = downloadsText(local && local.path !== DRIVES ? local.path : null, defaultFolder);
  }
  invoke<string>("downloads_folder").then(
    (dir) => {
      defaultFolder = dir;
      showDownloads();
    },
    (e) => {
      downloads.textContent = errorText(e);
      downloads.classList.add("error");
    },
  );

  // ---- the queue ----
  const queue = el("ol", { id: "transfer-list", class: "transfer-list" });
  const clear = el("button", { type: "button", id: "transfers-clear", class: "secondary" }, "Clear finished");
  const queueError = el("p", { class: "error", role: "alert", id: "transfers-error" });
  queueError.hidden = true;
  const rows = new Map<number, HTMLElement>();
  const act = (cmd: string, id: number) => {
    showError(queueError, null);
    invoke(cmd, { id }).catch((e) => showError(queueError, errorText(e)));
  };
  const transferRow = (r: TransferRecord): HTMLElement => {
    const retry = el("button", { type: "button", class: "secondary retry" }, "Retry");
    retry.hidden = r.phase !== "failed" && r.phase !== "cancelled";
    retry.addEventListener("click", () => act("retry_transfer", r.id));
    const cancel = el("button", { type: "button", class: "secondary cancel" }, "Cancel");
    cancel.hidden = FINISHED.has(r.phase);
    cancel.addEventListener("click", () => act("cancel_transfer", r.id));
    const item = el("li", { class: "transfer" },
      el("span", { class: "direction" }, r.upload ? "Upload" : "Download"),
      el("span", { class: "name" }, r.name),
      el("span", { class: "progress" }, progressText(r)),
      el("span", { class: "phase" }, r.phase),
      el("span", { class: "detail" }, detailText(r)),
      el("span", { class: "sha256 mono" }, r.sha256),
      el("span", { class: "row-actions" }, retry, cancel));
    item.dataset.id = String(r.id);
    item.dataset.phase = r.phase;
    return item;
  };
  const showRecord = (r: TransferRecord) => {
    const row = transferRow(r);
    const old = rows.get(r.id);
    if (old) old.replaceWith(row);
    else queue.append(row);
    rows.set(r.id, row);
  };
  let listAsk = 0;
  let settle: ReturnType<typeof setTimeout> | null = null;
  // A download finished since the local folder was last read: it may have written there. A
  // transfer ended since the host's folder was read: what the host holds may have changed.
  let downloaded = false;
  let ended = false;
  const refresh = () => {
    const ask = ++listAsk;
    invoke<TransferRecord[]>("transfer_list").then(
      (records) => {
        if (ask !== listAsk) return;
        rows.clear();
        queue.replaceChildren();
        for (const r of records) showRecord(r);
        if (saysQueued && records.every((r) => FINISHED.has(r.phase))) sayQueued(0);
        if (downloaded && local) {
          downloaded = false;
          browseLocal(local.path);
        }
        if (ended && remote) {
          ended = false;
          browseRemote(remote.path);
        }
      },
      (e) => showError(queueError, errorText(e)),
    );
  };
  clear.addEventListener("click", () => {
    showError(queueError, null);
    invoke("clear_transfers").catch((e) => showError(queueError, errorText(e)));
  });

  const cleanups = [
    listen("qfh://transfers-changed", refresh),
    listen("qfh://transfer", (p) => {
      const record = p as unknown as TransferRecord;
      showRecord(record);
      if (record.phase === "done" && !record.upload) downloaded = true;
      if (FINISHED.has(record.phase)) ended = true;
      // Events of one transfer come from different back-end threads and may arrive out of
      // order; once they pause, the list is read again so the rows end on the true state.
      if (settle !== null) clearTimeout(settle);
      settle = setTimeout(() => {
        settle = null;
        refresh();
      }, SETTLE_MS);
    }),
    listen("qfh://files-dropped", (n) => {
      if (typeof n === "number" && n > 0) sayQueued(n);
      openTab();
    }),
  ];

  const root = el("section", { id: "files", class: "files-tab" },
    el("div", { class: "file-panes" },
      el("div", { class: "file-pane", id: "local-pane" },
        el("h3", {}, "This computer"), el("div", { class: "pane-head" }, localUp, localPath), localList,
        el("div", { class: "actions" }, localSend, sendFiles, sendFolder), localError),
      el("div", { class: "file-pane", id: "remote-pane" },
        el("h3", {}, "The host"), el("div", { class: "pane-head" }, remoteUp, remotePath, remoteRefresh), remoteList,
        el("div", { class: "actions" }, remoteDownload), uploads, remoteError)),
    downloads, status, error,
    el("div", { class: "queue-head" }, el("h3", {}, "Transfers"), clear), queue, queueError);
  localSend.disabled = true;
  remoteDownload.disabled = true;
  localUp.disabled = true;
  remoteUp.disabled = true;
  browseLocal("");
  refresh();

  let listed = false;
  return {
    root,
    shown() {
      refresh();
      if (!listed) {
        listed = true;
        browseRemote([]);
      }
    },
    close() {
      for (const c of cleanups.splice(0)) c();
      clearInterval(localRefresh);
      if (settle !== null) clearTimeout(settle);
    },
  };
}
