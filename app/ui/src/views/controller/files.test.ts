import { afterEach, describe, expect, it } from "vitest";
import { dispatchEvent } from "../../bridge";
import {
  detailText, downloadsText, filesView, localPathText, modifiedText, progressText, queuedText, remotePathText, uploadsText,
  type FilesView, type LocalListing, type RemoteEntry, type TransferRecord,
} from "./files";
import { dropShell, fakeShell, settle, type CommandAnswer } from "../../testing";

const HOME: LocalListing = {
  path: "/home/u", parent: "/home",
  entries: [
    { name: "Docs", path: "/home/u/Docs", is_dir: true, size: 0, modified: 1700000000 },
    { name: "a.bin", path: "/home/u/a.bin", is_dir: false, size: 2048, modified: 0 },
    { name: "<img src=x onerror=alert(1)>.txt", path: "/home/u/<img src=x onerror=alert(1)>.txt", is_dir: false, size: 5, modified: 0 },
  ],
};
const DRIVES: LocalListing = { path: "<drives>", parent: null, entries: [{ name: "/", path: "/", is_dir: true, size: 0, modified: 0 }] };
const TOP: RemoteEntry[] = [
  { name: "Docs", is_dir: true, size: 0, modified: 1 },
  { name: "x.bin", is_dir: false, size: 10, modified: 1 },
];
const DOCS: RemoteEntry[] = [
  { name: "img", is_dir: true, size: 0, modified: 1 },
  { name: "<b>a</b>.txt", is_dir: false, size: 5, modified: 1 },
];

function record(over: Partial<TransferRecord> = {}): TransferRecord {
  return {
    id: 1, upload: true, name: "x.bin", size: 2048, done: 0, resumed: 0, phase: "queued",
    detail: "", sha256: "", started_ms: 0, ended_ms: 0, ...over,
  };
}

// The commands of the view, each answering as a connected session would.
function answers(over: Record<string, CommandAnswer> = {}): Record<string, CommandAnswer> {
  return {
    local_list: (a: { path: string }) => (a.path === "<drives>" ? DRIVES : HOME),
    remote_list: (a: { path: string[] }) => (a.path.length ? DOCS : TOP),
    set_upload_into: null,
    transfer_list: [],
    downloads_folder: "/home/u/Downloads/QuillFernHarbor",
    send_paths: (a: { paths: string[] }) => a.paths.length,
    download_remote: (a: { folder: boolean }) => (a.folder ? 2 : 1),
    send_files: 0,
    send_folder: 3,
    retry_transfer: null,
    cancel_transfer: null,
    clear_transfers: null,
    ...over,
  };
}

let view: FilesView | null = null;
let opened = 0;
function mount(): HTMLElement {
  opened = 0;
  view = filesView(() => opened++);
  document.body.append(view.root);
  return view.root;
}
const q = <T extends HTMLElement = HTMLElement>(sel: string) => document.querySelector<T>(sel)!;
const rowOf = (list: string, name: string) =>
  [...document.querySelectorAll<HTMLElement>(`${list} li`)].find((li) => li.dataset.name === name)!;
const check = (list: string, name: string) => {
  const box = rowOf(list, name).querySelector<HTMLInputElement>("input")!;
  box.checked = true;
  box.dispatchEvent(new Event("change"));
};
const openFolder = (list: string, name: string) => rowOf(list, name).querySelector<HTMLButtonElement>("button.folder")!.click();
const shown = (list: string) => [...document.querySelectorAll<HTMLElement>(`${list} li`)].map((li) => li.dataset.name);

afterEach(() => {
  view?.close();
  view = null;
  dropShell();
  document.body.replaceChildren();
});

describe("files texts", () => {
  it("paths, progress and counts", () => {
    expect([localPathText("<drives>"), localPathText("/home/u")]).toEqual(["Drives", "/home/u"]);
    expect([remotePathText([]), remotePathText(["C:", "Users", "x y"])]).toEqual(["Top level", "C:/Users/x y"]);
    expect(progressText(record({ done: 1024, size: 3 * 1024 * 1024 }))).toBe("1.0 KiB / 3.0 MiB");
    expect(progressText(record({ done: 0, size: 0 }))).toBe("0 B / 0 B");
    expect(progressText(record({ done: 60 << 20, size: 100 << 20, resumed: 50 << 20 }))).toBe("60.0 MiB / 100.0 MiB, resumed at 50.0 MiB");
    // The detail says what the name does not say already.
    expect([detailText(record({ detail: "x.bin" })), detailText(record({ name: "d/x.bin", detail: "x.bin" })),
      detailText(record({ detail: "x (1).bin" })), detailText(record({ detail: "cancelled" }))]).toEqual(["", "", "x (1).bin", "cancelled"]);
    expect([downloadsText("/home/u/in", "/d"), downloadsText(null, "/d")]).toEqual(["Downloads go to /home/u/in", "Downloads go to /d"]);
    expect([queuedText(1), queuedText(3)]).toEqual(["1 file queued", "3 files queued"]);
    expect(modifiedText(0)).toBe("");
    expect(modifiedText(1700000000)).toMatch(/^2023-11-1[45] \d\d:\d\d$/);
  });
});

describe("files view", () => {
  it("browses this computer and sends the checked paths into the host folder shown", async () => {
    const shell = fakeShell(answers());
    mount();
    await settle();
    expect(shell.called("local_list")).toEqual([{ path: "" }]);
    expect(q("#local-path").textContent).toBe("/home/u");
    expect(shown("#local-list")).toEqual(["Docs", "a.bin", "<img src=x onerror=alert(1)>.txt"]);
    // A name with markup is only text.
    expect(document.querySelectorAll("#local-list img")).toHaveLength(0);
    expect(rowOf("#local-list", "a.bin").querySelector(".size")!.textContent).toBe("2.0 KiB");
    expect(q<HTMLButtonElement>("#local-send").disabled).toBe(true);

    openFolder("#local-list", "Docs");
    await settle();
    expect(shell.called("local_list").at(-1)).toEqual({ path: "/home/u/Docs" });
    q<HTMLButtonElement>("#local-up").click();
    await settle();
    expect(shell.called("local_list").at(-1)).toEqual({ path: "/home" });

    // Before the host was listed, and at its top level, uploads name no folder.
    check("#local-list", "a.bin");
    check("#local-list", "Docs");
    expect(q<HTMLButtonElement>("#local-send").disabled).toBe(false);
    q<HTMLButtonElement>("#local-send").click();
    await settle();
    expect(shell.called("send_paths")).toEqual([{ paths: ["/home/u/Docs", "/home/u/a.bin"], into: null }]);
    expect(q("#files-status").textContent).toBe("2 files queued");

    view!.shown();
    await settle();
    openFolder("#remote-list", "Docs");
    await settle();
    check("#local-list", "<img src=x onerror=alert(1)>.txt");
    q<HTMLButtonElement>("#local-send").click();
    await settle();
    expect(shell.called("send_paths").at(-1)).toEqual({ paths: ["/home/u/<img src=x onerror=alert(1)>.txt"], into: ["Docs"] });
    expect(q("#files-status").textContent).toBe("1 file queued");
  });

  it("browses the host, sets the upload folder on each change and downloads into the local folder shown", async () => {
    const shell = fakeShell(answers());
    mount();
    await settle();
    expect(shell.called("remote_list")).toEqual([]);  // only once the tab shows
    view!.shown();
    await settle();
    view!.shown();
    await settle();
    expect(shell.called("remote_list")).toEqual([{ path: [] }]);
    expect(shell.called("set_upload_into")).toEqual([{ into: null }]);
    expect(q("#remote-path").textContent).toBe("Top level");
    expect(q<HTMLButtonElement>("#remote-up").disabled).toBe(true);

    openFolder("#remote-list", "Docs");
    await settle();
    expect(shell.called("remote_list").at(-1)).toEqual({ path: ["Docs"] });
    expect(shell.called("set_upload_into").at(-1)).toEqual({ into: ["Docs"] });
    expect(q("#remote-path").textContent).toBe("Docs");
    expect(shown("#remote-list")).toEqual(["img", "<b>a</b>.txt"]);
    expect(document.querySelectorAll("#remote-list b")).toHaveLength(0);

    check("#remote-list", "<b>a</b>.txt");
    check("#remote-list", "img");
    q<HTMLButtonElement>("#remote-download").click();
    await settle();
    expect(shell.called("download_remote")).toEqual([
      { path: ["Docs", "img"], folder: true, size: 0, into: "/home/u" },
      { path: ["Docs", "<b>a</b>.txt"], folder: false, size: 5, into: "/home/u" },
    ]);
    expect(q("#files-status").textContent).toBe("3 files queued");

    // While this side shows the drives, downloads go to the default folder.
    shell.answers.local_list = DRIVES;
    q<HTMLButtonElement>("#local-up").click();
    await settle();
    expect(q("#local-path").textContent).toBe("Drives");
    expect(q<HTMLButtonElement>("#local-up").disabled).toBe(true);
    expect(rowOf("#local-list", "/").querySelector<HTMLInputElement>("input")!.hidden).toBe(true);
    check("#remote-list", "<b>a</b>.txt");
    q<HTMLButtonElement>("#remote-download").click();
    await settle();
    expect(shell.called("download_remote").at(-1)).toEqual({ path: ["Docs", "<b>a</b>.txt"], folder: false, size: 5, into: null });

    q<HTMLButtonElement>("#remote-up").click();
    await settle();
    expect(shell.called("remote_list").at(-1)).toEqual({ path: [] });
    expect(shell.called("set_upload_into").at(-1)).toEqual({ into: null });
  });

  it("shows each failure's text unchanged and keeps the folder it had", async () => {
    const shell = fakeShell(answers({
      remote_list: (a: { path: string[] }) => {
        if (a.path.length) throw "the host lets no one browse its files";
        return TOP;
      },
      send_paths: () => { throw "file transfer needs a session with a QuillFernHarbor host"; },
      send_folder: () => { throw "the session ended before the transfer could be queued"; },
      downloads_folder: () => { throw "unknown path"; },
    }));
    delete shell.answers.local_list;
    mount();
    view!.shown();
    await settle();
    expect(q("#local-error").textContent).toBe("Command local_list not found");
    expect(q("#downloads-folder").textContent).toBe("unknown path");
    openFolder("#remote-list", "Docs");
    await settle();
    expect(q("#remote-error").textContent).toBe("the host lets no one browse its files");
    expect(q("#remote-path").textContent).toBe("Top level");
    expect(shell.called("set_upload_into")).toEqual([{ into: null }]);

    shell.answers.local_list = HOME;
    q<HTMLButtonElement>("#local-up").click();  // disabled: nothing was listed yet
    await settle();
    expect(shell.called("local_list")).toHaveLength(1);
    q<HTMLButtonElement>("#send-folder").click();
    await settle();
    expect(q("#files-error").textContent).toBe("the session ended before the transfer could be queued");
    expect(q<HTMLButtonElement>("#send-folder").disabled).toBe(false);
  });

  it("opens the pickers and names the folder downloads go to", async () => {
    const shell = fakeShell(answers());
    mount();
    await settle();
    expect(q("#downloads-folder").textContent).toBe("Downloads go to /home/u");
    q<HTMLButtonElement>("#send-files").click();
    await settle();
    expect(shell.called("send_files")).toEqual([{}]);
    expect(q("#files-status").textContent).toBe("");  // a cancelled picker says nothing
    expect(q("#files-error").hidden).toBe(true);
    q<HTMLButtonElement>("#send-folder").click();
    await settle();
    expect(shell.called("send_folder")).toEqual([{}]);
    expect(q("#files-status").textContent).toBe("3 files queued");
  });

  it("keeps the queue: the list on open and on change, rows updated by their events, Retry, Cancel, Clear", async () => {
    const list = [record(), record({ id: 2, upload: false, name: "Docs/<script>x</script>.txt", phase: "failed", detail: "the host did not respond in time" })];
    const shell = fakeShell(answers({ transfer_list: () => list }));
    mount();
    await settle();
    expect(shell.called("transfer_list")).toHaveLength(1);
    const row = (id: number) => q(`#transfer-list li[data-id="${id}"]`);
    const texts = (id: number) => [...row(id).querySelectorAll("span:not(.row-actions)")].map((s) => s.textContent);
    const buttons = (id: number) => [...row(id).querySelectorAll<HTMLButtonElement>("button")].filter((b) => !b.hidden).map((b) => b.textContent);
    expect(texts(1)).toEqual(["Upload", "x.bin", "0 B / 2.0 KiB", "queued", "", ""]);
    expect(buttons(1)).toEqual(["Cancel"]);
    expect(texts(2)).toEqual(["Download", "Docs/<script>x</script>.txt", "0 B / 2.0 KiB", "failed", "the host did not respond in time", ""]);
    expect(document.querySelectorAll("#transfer-list script")).toHaveLength(0);
    expect(buttons(2)).toEqual(["Retry"]);

    dispatchEvent("qfh://transfer", record({ phase: "running", done: 1024 }) as any);
    expect(texts(1).slice(2, 4)).toEqual(["1.0 KiB / 2.0 KiB", "running"]);
    expect(buttons(1)).toEqual(["Cancel"]);
    row(1).querySelector<HTMLButtonElement>("button.cancel")!.click();
    await settle();
    expect(shell.called("cancel_transfer")).toEqual([{ id: 1 }]);
    const digest = "ab".repeat(32);
    dispatchEvent("qfh://transfer", record({ phase: "done", done: 2048, sha256: digest, detail: "Sent x.bin (2048 bytes, sha256 " + digest + ") — stored as x.bin" }) as any);
    expect(texts(1).slice(2)).toEqual(["2.0 KiB / 2.0 KiB", "done", `Sent x.bin (2048 bytes, sha256 ${digest}) — stored as x.bin`, digest]);
    expect(buttons(1)).toEqual([]);
    expect(row(1).dataset.phase).toBe("done");
    expect(document.querySelectorAll("#transfer-list li")).toHaveLength(2);

    row(2).querySelector<HTMLButtonElement>("button.retry")!.click();
    await settle();
    expect(shell.called("retry_transfer")).toEqual([{ id: 2 }]);
    shell.answers.retry_transfer = () => { throw "file transfer needs a session with a QuillFernHarbor host"; };
    row(2).querySelector<HTMLButtonElement>("button.retry")!.click();
    await settle();
    expect(q("#transfers-error").textContent).toBe("file transfer needs a session with a QuillFernHarbor host");

    // A record the list did not have yet joins at the end.
    dispatchEvent("qfh://transfer", record({ id: 3, name: "late.txt" }) as any);
    expect([...document.querySelectorAll<HTMLElement>("#transfer-list li")].map((li) => li.dataset.id)).toEqual(["1", "2", "3"]);

    q<HTMLButtonElement>("#transfers-clear").click();
    await settle();
    expect(shell.called("clear_transfers")).toEqual([{}]);
    list.splice(0, 3, record({ id: 4, name: "next.bin" }));
    dispatchEvent("qfh://transfers-changed", null);
    await settle();
    expect(shell.called("transfer_list")).toHaveLength(2);
    expect([...document.querySelectorAll<HTMLElement>("#transfer-list li")].map((li) => li.dataset.id)).toEqual(["4"]);
    view!.shown();
    await settle();
    expect(shell.called("transfer_list")).toHaveLength(3);
  });

  it("a transfer's older event that comes last is set right from the list once the events pause", async () => {
    const digest = "cd".repeat(32);
    const done = record({ id: 1, upload: false, name: "host-file.txt", size: 14, done: 14, phase: "done", sha256: digest });
    const list: TransferRecord[] = [];
    const shell = fakeShell(answers({ transfer_list: () => list }));
    mount();
    await settle();
    const phase = () => q(`#transfer-list li[data-id="1"]`).dataset.phase;
    list.push(done);
    dispatchEvent("qfh://transfer", done as any);
    // The digest's update, made before the end but delivered after it.
    dispatchEvent("qfh://transfer", record({ ...done, phase: "running", ended_ms: 0 }) as any);
    expect(phase()).toBe("running");
    await new Promise((r) => setTimeout(r, 700));
    expect(phase()).toBe("done");
    expect(shell.called("transfer_list")).toHaveLength(2);
  });

  it("says how many files were queued until every transfer ended, and shows what downloads wrote here", async () => {
    const list: TransferRecord[] = [];
    let listing = HOME;
    const shell = fakeShell(answers({ transfer_list: () => list, local_list: () => listing }));
    mount();
    await settle();
    check("#local-list", "a.bin");
    q<HTMLButtonElement>("#local-send").click();
    await settle();
    expect(q("#files-status").textContent).toBe("1 file queued");
    // Still running: the count stays.
    const up = record({ id: 1, upload: true, name: "a.bin", phase: "running" });
    list.push(up);
    dispatchEvent("qfh://transfer", up as any);
    await new Promise((r) => setTimeout(r, 700));
    expect(q("#files-status").textContent).toBe("1 file queued");
    expect(shell.called("local_list")).toHaveLength(1);
    // A download into the folder shown ends, and so does the upload.
    const written = { name: "host-file.txt", path: "/home/u/host-file.txt", is_dir: false, size: 14, modified: 0 };
    listing = { ...HOME, entries: [...HOME.entries, written] };
    const down = record({ id: 2, upload: false, name: "host-file.txt", size: 14, done: 14, phase: "done" });
    list.splice(0, 1, { ...up, phase: "done" }, down);
    check("#local-list", "Docs");
    dispatchEvent("qfh://transfer", { ...up, phase: "done" } as any);
    dispatchEvent("qfh://transfer", down as any);
    await new Promise((r) => setTimeout(r, 700));
    expect(q("#files-status").textContent).toBe("");
    expect(shell.called("local_list").map((a) => a.path)).toEqual(["", "/home/u"]);
    expect(shown("#local-list")).toContain("host-file.txt");
    // What was chosen in the folder stays chosen.
    expect(rowOf("#local-list", "Docs").querySelector<HTMLInputElement>("input")!.checked).toBe(true);
    expect(q<HTMLButtonElement>("#local-send").disabled).toBe(false);
  });

  it("reads the host's folder again after an upload into it, keeping what was chosen there", async () => {
    const list: TransferRecord[] = [];
    let docs = DOCS;
    const shell = fakeShell(answers({ transfer_list: () => list, remote_list: (a: { path: string[] }) => (a.path.length ? docs : TOP) }));
    mount();
    view!.shown();
    await settle();
    openFolder("#remote-list", "Docs");
    await settle();
    check("#remote-list", "img");
    const up = record({ id: 5, upload: true, name: "a.bin", phase: "running" });
    list.push(up);
    dispatchEvent("qfh://transfer", up as any);
    await new Promise((r) => setTimeout(r, 700));
    expect(shell.called("remote_list").map((a) => a.path)).toEqual([[], ["Docs"]]);
    docs = [...DOCS, { name: "a.bin", is_dir: false, size: 2048, modified: 2 }];
    list.splice(0, 1, { ...up, phase: "done" });
    dispatchEvent("qfh://transfer", { ...up, phase: "done" } as any);
    await new Promise((r) => setTimeout(r, 700));
    expect(shell.called("remote_list").map((a) => a.path)).toEqual([[], ["Docs"], ["Docs"]]);
    expect(shown("#remote-list")).toEqual(["img", "<b>a</b>.txt", "a.bin"]);
    expect(rowOf("#remote-list", "img").querySelector<HTMLInputElement>("input")!.checked).toBe(true);
    expect(q<HTMLButtonElement>("#remote-download").disabled).toBe(false);
  });

  it("says where uploads go, and reads the host's folder again when asked and after any transfer ends", async () => {
    const list: TransferRecord[] = [];
    let docs = DOCS;
    const shell = fakeShell(answers({ transfer_list: () => list, remote_list: (a: { path: string[] }) => (a.path.length ? docs : TOP) }));
    mount();
    view!.shown();
    await settle();
    expect(q("#uploads-folder").textContent).toBe("Uploads go to the top level on the host");
    openFolder("#remote-list", "Docs");
    await settle();
    openFolder("#remote-list", "img");
    await settle();
    expect(q("#uploads-folder").textContent).toBe("Uploads go to Docs/img on the host");
    q<HTMLButtonElement>("#remote-up").click();
    await settle();
    expect(q("#uploads-folder").textContent).toBe("Uploads go to Docs on the host");
    const reads = () => shell.called("remote_list").length;
    // Something deleted on the host meanwhile: Refresh shows it gone.
    docs = DOCS.slice(1);
    const before = reads();
    q<HTMLButtonElement>("#remote-refresh").click();
    await settle();
    expect(shell.called("remote_list").at(-1)).toEqual({ path: ["Docs"] });
    expect(shown("#remote-list")).toEqual(["<b>a</b>.txt"]);
    // A transfer that ends, even one that failed, is followed by a fresh read; one still
    // running is not.
    const down = record({ id: 8, upload: false, name: "x.bin", phase: "running" });
    list.push(down);
    dispatchEvent("qfh://transfer", down as any);
    await new Promise((r) => setTimeout(r, 700));
    expect(reads()).toBe(before + 1);
    list.splice(0, 1, { ...down, phase: "failed" });
    dispatchEvent("qfh://transfer", { ...down, phase: "failed" } as any);
    await new Promise((r) => setTimeout(r, 700));
    expect(reads()).toBe(before + 2);
    expect(uploadsText(["a", "b c"])).toBe("Uploads go to a/b c on the host");
  });

  it("opens a folder at its top, and keeps the place when the same folder is read again", async () => {
    const inDocs = { ...HOME, path: "/home/u/Docs", parent: "/home/u" };
    const shell = fakeShell(answers({ local_list: (a: { path: string }) => (a.path === "/home/u/Docs" ? inDocs : HOME) }));
    mount();
    view!.shown();
    await settle();
    for (const list of ["#local-list", "#remote-list"]) {
      q(list).scrollTop = 120;
      openFolder(list, "Docs");
      await settle();
      expect(q(list).scrollTop, list).toBe(0);
    }
    expect(shell.called("remote_list").at(-1)).toEqual({ path: ["Docs"] });
    // A download finished: this computer's folder is read again where the user left it.
    q("#local-list").scrollTop = 80;
    const down = record({ id: 2, upload: false, phase: "done" });
    dispatchEvent("qfh://transfer", down as any);
    await new Promise((r) => setTimeout(r, 700));
    expect(shell.called("local_list")).toHaveLength(3);
    expect(q("#local-list").scrollTop).toBe(80);
  });

  it("files dropped on a window open the tab and say how many were queued", async () => {
    fakeShell(answers());
    mount();
    await settle();
    dispatchEvent("qfh://files-dropped", 4);
    expect(opened).toBe(1);
    expect(q("#files-status").textContent).toBe("4 files queued");
    view!.close();
    dispatchEvent("qfh://files-dropped", 1);
    expect(opened).toBe(1);
  });

  it("drops an answer that a later folder change overtook", async () => {
    let release: (v: LocalListing) => void = () => {};
    const shell = fakeShell(answers({
      local_list: (a: { path: string }) => (a.path === "/home/u/Docs" ? new Promise((r) => (release = r)) : HOME),
    }));
    mount();
    await settle();
    openFolder("#local-list", "Docs");
    q<HTMLButtonElement>("#local-up").click();
    await settle();
    release({ path: "/home/u/Docs", parent: "/home/u", entries: [] });
    await settle();
    expect(shell.called("local_list").map((a) => a.path)).toEqual(["", "/home/u/Docs", "/home"]);
    expect(q("#local-path").textContent).toBe("/home/u");
    expect(shown("#local-list")).toHaveLength(3);
  });
});
