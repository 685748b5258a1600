// Own protocol by Nook ID through the test relay: the host `app` switches hosting on in its
// main view and shows its Nook ID; the controller `app` types that ID into its connect form;
// the host's person allows view, control and files. The controller's canvas shows the host's
// root colour and a terminal's text as the host's own X server shows them; a click into the
// host's terminal and keys typed on the canvas run `echo ok > FILE` there; chat goes both ways;
// the controller records the session and proves the file from its recordings panel; both
// activity logs hold the session with whole chains; "End session" on the host ends it on both
// sides. The first picture after Allow through the relay is measured for QFHC and H.264 from
// the timelines both apps log.
//
//   node relay_test.mjs --app A --relay R --xprobe X --out DIR
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import assert from "node:assert/strict";
import { parseOptions } from "../support/js/lib.mjs";
import { System, deviceIdOf, freePort, sha256File, sleep, until } from "./fixtures.mjs";
import os from "node:os";
import {
  CONNECT_MS, allowConsent, backToIdle, chatBothWays, chooseAdapter, clickHostPoint, disconnect, hex, logOf, logSize, seen,
  firstPictureTimeline, startHosting, submitConnect, waitColours, waitSession, watchPage,
} from "./flows.mjs";

const opts = parseOptions(["app", "relay", "xprobe", "out"]);
// Both apps log the steps of each session's first picture (DEBUG lines of their own targets).
// The controller's uploads say at DEBUG whether the host's answers paced them end to end.
process.env.QFH_LOG = "info,qfh_session::first_picture=debug,app_lib::first_picture=debug,qfh::files=debug";
const SCREEN = { width: 1280, height: 1024 };
const NOOK = "314159265";
const GREEN = [40, 150, 70];
const TEXT = "QUILL FERN HARBOR 0123456789 readback";

const sys = new System(opts);
let relay, host, ctl, nook, work, shared;

async function setUp() {
  relay = await sys.relay(["--nook-id", NOOK]);
  host = await sys.role("host");
  ctl = await sys.role("controller");
  for (const r of [host, ctl]) r.writeSettings("network.json", { relay: relay.line, lan_only: false, relay_ca: relay.ca, proxy: "" });
  shared = path.join(host.root, "shared");
  fs.mkdirSync(shared);
  fs.writeFileSync(path.join(shared, "download.bin"), randomBytes(3 << 20));
  host.writeSettings("host-settings.json", { port: await freePort(), shared_dir: shared, share_whole_computer: false });
  // The controller's file to send, there before the session lists the home folder.
  fs.mkdirSync(path.join(ctl.env.HOME, "outgoing"));
  fs.writeFileSync(path.join(ctl.env.HOME, "outgoing", "upload.bin"), randomBytes((2 << 20) + 12345));
  await host.open();
  await ctl.open();
  const line = await startHosting(host, "Relay: online as ");
  nook = line.match(/Relay: online as (\d{3} \d{3} \d{3})/)[1];
  assert.equal(nook.replace(/ /g, ""), NOOK, "the Nook ID the relay gave");
  await host.screenshot("host-hosting.png");
}

// Where an X window is on its display.
function geometry(role, title) {
  const wid = role.x("xdotool", "search", "--name", `^${title}$`).trim().split("\n")[0];
  const out = role.x("xdotool", "getwindowgeometry", "--shell", wid);
  const v = Object.fromEntries(out.trim().split("\n").map((l) => l.split("=")));
  return { wid, x: Number(v.X), y: Number(v.Y), width: Number(v.WIDTH), height: Number(v.HEIGHT) };
}

async function terminal(title, args, geometryArg) {
  host.spawnX("xterm", ["-T", title, "-geometry", geometryArg, "-bg", "white", "-fg", "black", ...args], work);
  await host.windowId(title);
  return geometry(host, title);
}

// The canvas's RGBA bytes where it shows a host rectangle, and the canvas's scale.
async function canvasRect(g) {
  const r = await ctl.run(`
    const c = document.querySelector('#remote-screen');
    const k = c.width / arguments[4];
    const x = Math.floor(arguments[0] * k), y = Math.floor(arguments[1] * k);
    const w = Math.max(1, Math.round(arguments[2] * k)), h = Math.max(1, Math.round(arguments[3] * k));
    const d = c.getContext('2d').getImageData(x, y, w, h).data;
    let s = ''; for (let i = 0; i < d.length; i++) s += String.fromCharCode(d[i]);
    return { k, w, h, data: btoa(s) };`, g.x, g.y, g.width, g.height, SCREEN.width);
  return { ...r, data: Buffer.from(r.data, "base64") };
}

const CELL = 8;

// Mean brightness of cells of CELL × CELL host pixels, in an RGBA picture `w` wide seen at scale `k`.
function cells(rgba, w, h, k, cols, rows) {
  const out = [];
  for (let cy = 0; cy < rows; cy++) {
    for (let cx = 0; cx < cols; cx++) {
      let sum = 0, n = 0;
      const x0 = Math.floor(cx * CELL * k), x1 = Math.max(x0 + 1, Math.floor((cx + 1) * CELL * k));
      const y0 = Math.floor(cy * CELL * k), y1 = Math.max(y0 + 1, Math.floor((cy + 1) * CELL * k));
      for (let y = y0; y < Math.min(y1, h); y++) {
        for (let x = x0; x < Math.min(x1, w); x++) {
          const i = (y * w + x) * 4;
          sum += (rgba[i] + rgba[i + 1] + rgba[i + 2]) / 3;
          n++;
        }
      }
      out.push(n ? sum / n : 0);
    }
  }
  return out;
}

// How closely the canvas shows the host's rectangle: mean difference of the cells' brightness,
// their correlation, and how many cells hold text on the host.
function compare(host, g, canvas) {
  const cols = Math.floor(g.width / CELL), rows = Math.floor(g.height / CELL);
  const a = cells(host, g.width, g.height, 1, cols, rows);
  const b = cells(canvas.data, canvas.w, canvas.h, canvas.k, cols, rows);
  const mean = (v) => v.reduce((s, x) => s + x, 0) / v.length;
  const ma = mean(a), mb = mean(b);
  let cov = 0, va = 0, vb = 0, diff = 0;
  a.forEach((x, i) => {
    cov += (x - ma) * (b[i] - mb);
    va += (x - ma) ** 2;
    vb += (b[i] - mb) ** 2;
    diff += Math.abs(x - b[i]);
  });
  return { diff: diff / a.length, correlation: cov / Math.sqrt(va * vb || 1), textCells: a.filter((x) => x < 235).length };
}

async function byNookId() {
  work = path.join(host.root, "work");
  fs.mkdirSync(work);
  host.x("xsetroot", "-solid", hex(GREEN));
  const readback = await terminal("qfh-readback", ["-e", "/bin/sh", "-c", `echo '${TEXT}'; exec sleep 900`], "44x3+660+790");
  const shell = await terminal("qfh-shell", ["-e", "/bin/sh"], "44x4+20+820");

  await chooseAdapter(ctl, "qfhp");
  await watchPage(ctl);
  await submitConnect(ctl, nook);
  await allowConsent(host, deviceIdOf(ctl.identityFile), "host-prompt.png", ctl);
  await waitSession(ctl);
  const states = (await seen(ctl)).states;
  assert.match(states[0], /^connecting Nook ID 314 159 265 via /);
  assert.equal(states.at(-1), `connected ${nook}`);
  assert.equal(await ctl.text("#session-host"), `Host ${deviceIdOf(host.identityFile).slice(0, 6)}`);
  assert.equal(await ctl.text("#session-path"), "Path: relay");

  // The root colour, then the terminal's text pixel for pixel as the host's X server has it.
  await waitColours(ctl, [[1200, 980, GREEN], [600, 1010, GREEN]], SCREEN, 6, "the green root window");
  let last;
  try {
    await until("the terminal's text on the canvas", async () => {
      const want = host.grab(readback.x, readback.y, readback.width, readback.height);
      last = compare(want, readback, await canvasRect(readback));
      return last.textCells >= 20 && last.diff < 12 && last.correlation > 0.85;
    }, CONNECT_MS);
  } catch (e) {
    throw new Error(`${e.message}: ${JSON.stringify(last)}`);
  }
  await ctl.screenshot("controller-view.png");

  // The person at the host leaves the keyboard to the pointer; the controller clicks into
  // the shell's terminal and types there.
  execFileXprobe("unfocus");
  await clickHostPoint(ctl, shell.x + shell.width / 2, shell.y + shell.height / 2, SCREEN);
  await until("the host pointer in the terminal", () => {
    const p = host.pointer();
    return p.x > shell.x && p.x < shell.x + shell.width && p.y > shell.y && p.y < shell.y + shell.height;
  }, CONNECT_MS);
  await sleep(300);
  await ctl.driver.type("#remote-screen", "echo ok \uE008.\uE008 typed\uE007");
  const file = path.join(work, "typed");
  try {
    await until("FILE written by the typed command", () => fs.existsSync(file) && fs.readFileSync(file, "utf8") === "ok\n", CONNECT_MS);
  } finally {
    host.displayShot("host-display-typed.png");
  }

  await chatBothWays(ctl, host);
}

function execFileXprobe(...args) {
  return host.x(opts.xprobe, ...args);
}

// The files under `dir` (depth first), for finding where a received file went.
function walk(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? walk(path.join(dir, e.name)) : [path.join(dir, e.name)]);
}

// Ticks the check box of the entry `name` in a file list and answers whether it was there.
const tick = (list, name) => ctl.run(`
  const li = [...document.querySelectorAll(arguments[0] + ' li')].find((l) => l.dataset.name === arguments[1]);
  if (!li) return false;
  const box = li.querySelector('input.pick'); box.checked = true; box.dispatchEvent(new Event('change'));
  return true;`, list, name);

// The transfer of `name` in the queue, once it is done; its SHA-256 as the queue shows it.
async function transferDone(direction, name) {
  const row = await until(`the ${direction} of ${name} done`, () => ctl.run(`
    const li = [...document.querySelectorAll('#transfer-list li')].find((l) =>
      l.querySelector('.direction').textContent === arguments[0] && l.querySelector('.name').textContent === arguments[1]);
    if (!li) return null;
    if (li.dataset.phase === 'failed' || li.dataset.phase === 'cancelled') return { failed: li.textContent };
    return li.dataset.phase === 'done' ? { sha256: li.querySelector('.sha256').textContent } : null;`, direction, name), CONNECT_MS)
    .catch(async (e) => {
      await ctl.screenshot(`controller-files-${direction}.png`);
      throw new Error(`${e.message}; the queue: ${await ctl.text("#transfer-list")}; ${await ctl.text("#files-status")} ${await ctl.text("#files-error")}`);
    });
  if (row.failed) throw new Error(`the ${direction} of ${name} failed: ${row.failed}`);
  return row.sha256;
}

// A file from the controller's home goes to the host; one from the host's shared folder comes
// back into the folder the controller shows; each arrives with the sender's SHA-256.
async function files() {
  const outgoing = path.join(ctl.env.HOME, "outgoing");
  const upload = path.join(outgoing, "upload.bin");
  await ctl.click("#tab-files");
  const openFolder = () => ctl.run(`
    const li = [...document.querySelectorAll('#local-list li.dir')].find((l) => l.dataset.name === 'outgoing');
    if (!li) return false;
    li.querySelector('button').click(); return true;`);
  await until("the controller's home in the local pane", openFolder);
  await ctl.waitText("the outgoing folder shown", "#local-path", (t) => t === outgoing);
  await until("upload.bin in the local pane", () => tick("#local-list", "upload.bin"));
  await ctl.click("#local-send");
  const sentSum = await transferDone("Upload", "upload.bin");
  assert.equal(sentSum, sha256File(upload));
  const received = await until("upload.bin on the host", () =>
    walk(host.env.HOME).find((f) => path.basename(f) === "upload.bin" && fs.statSync(f).size === fs.statSync(upload).size));
  assert.equal(sha256File(received), sha256File(upload));
  // Through the relay the host's answers to the upload's marks bound what is on its way, so a
  // key press beside it does not queue behind the relay's backlog.
  const paced = fs.readFileSync(logOf(ctl), "utf8").split("\n").find((l) => l.includes("upload paced end to end"));
  assert.ok(paced, "the upload through the relay was paced by the host's answers");
  assert.match(paced, /answers=[1-9]\d* /, `the host answered the upload's marks: ${paced}`);
  assert.match(paced, /unpaced=false/, `the upload stayed paced: ${paced}`);

  await until("download.bin in the host's pane", () => tick("#remote-list", "download.bin"));
  await ctl.click("#remote-download");
  const gotSum = await transferDone("Download", "download.bin");
  const downloaded = path.join(outgoing, "download.bin");
  assert.equal(sha256File(downloaded), sha256File(path.join(shared, "download.bin")));
  assert.equal(gotSum, sha256File(downloaded));
  await ctl.screenshot("controller-files.png");
  await ctl.click("#tab-screen");
}

// The value beside a label in the host's running-session rows.
const hostedRow = (label) => host.run(`
  const dt = [...document.querySelectorAll('#hosted-session-rows dt')].find((d) => d.textContent === arguments[0]);
  return dt ? dt.nextElementSibling.textContent : null;`, label);

// Answers the native open-file dialog `title` of the controller with `file`, typed into its
// location field.
async function chooseInDialog(title, file) {
  const wid = await ctl.windowId(title, { visible: true });
  ctl.x("xdotool", "windowfocus", "--sync", wid);
  await sleep(300);
  ctl.x("xdotool", "key", "--clearmodifiers", "ctrl+l");
  await sleep(300);
  ctl.x("xdotool", "type", "--delay", "15", file);
  await sleep(300);
  ctl.x("xdotool", "key", "Return");
}

// The controller records while the host's picture changes, then stops: the file is an MJPEG AVI
// whose manifest holds its length and SHA-256, the host knew of the recording, and verifying the
// file from the recordings panel proves it.
async function recording() {
  await ctl.click("#session-record");
  const line = await ctl.waitText("the recording to start", "#session-recording", (t) => t.startsWith("Recording to "));
  const name = line.slice("Recording to ".length);
  assert.match(name, /^QuillFernHarbor 314 159 265 \d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.avi$/);
  await until("the host to show the recording", async () => (await hostedRow("Recording")) === "yes", CONNECT_MS);
  const colours = [[200, 60, 60], [60, 60, 200], [230, 200, 40], GREEN];
  for (let i = 0; i < 12; i++) {
    host.x("xsetroot", "-solid", hex(colours[i % colours.length]));
    await sleep(300);
  }
  await waitColours(ctl, [[1200, 980, GREEN]], SCREEN, 6, "the green root window again");
  await ctl.click("#session-record");
  const saved = await ctl.waitText("the recording to be saved", "#session-recording", (t) => t.startsWith("Saved "));
  const folder = path.join(ctl.videos, "QuillFernHarbor");
  assert.equal(saved.replace(/\(\d+ bytes\)/, "(N bytes)"), `Saved ${name} (N bytes) in ${folder}`);
  await until("the host to see the recording end", async () => (await hostedRow("Recording")) === "no", CONNECT_MS);

  const file = path.join(folder, name);
  const manifest = JSON.parse(fs.readFileSync(file.replace(/\.avi$/, ".json"), "utf8"));
  assert.equal(manifest.format, "quillfernharbor-recording/1");
  assert.equal(manifest.media_type, "video/x-msvideo");
  assert.equal(manifest.bytes, fs.statSync(file).size);
  assert.equal(manifest.sha256, sha256File(file));
  assert.deepEqual(manifest.session, {
    protocol: "qfhp", peer: "314 159 265", peer_id: deviceIdOf(host.identityFile), security: manifest.session.security,
  });
  assert.deepEqual([manifest.events[0].what, manifest.events.at(-1).what], ["recording started", "recording stopped: stopped by the user"]);
  const probe = JSON.parse(execFileSync("ffprobe", ["-v", "error", "-count_packets", "-select_streams", "v:0",
    "-show_entries", "stream=codec_name,width,height,nb_frames,nb_read_packets,avg_frame_rate,duration", "-of", "json", file], { encoding: "utf8" }));
  const stream = probe.streams[0];
  const frames = Number(stream.nb_frames);
  // The pictures as the host sent them: scaled to the size the controller shows.
  const shown = await ctl.run("const c = document.querySelector('#remote-screen'); return [c.width, c.height];");
  assert.deepEqual([stream.codec_name, stream.width, stream.height, stream.avg_frame_rate], ["mjpeg", ...shown, "10/1"]);
  // One chunk per 100 ms slot from the first picture to the last, within the recording's time.
  assert.ok(frames >= 20 && frames * 100 <= manifest.duration_ms + 100, `${frames} frames in ${manifest.duration_ms} ms`);
  // Slots without a new picture are empty chunks, which readers skip; each colour change is a picture.
  const pictures = Number(stream.nb_read_packets);
  assert.ok(pictures >= colours.length && pictures <= frames, `${pictures} pictures of ${frames} frames`);
  assert.ok(Math.abs(Number(stream.duration) - frames / 10) < 0.051, `lasts ${stream.duration} s for ${frames} frames`);
  fs.copyFileSync(file, path.join(opts.out, "recording.avi"));
  assert.ok(ctl.activityTexts().some((t) => t.includes(`sha256 ${manifest.sha256}`)), "the controller's log holds the recording");

  await ctl.waitText("the recording in the recordings panel", "#recordings-list", (t) => t.includes(name));
  await ctl.click("#recordings-verify");
  await chooseInDialog("Choose a recording to verify", file);
  const verdict = await ctl.waitText("the verdict", "#recordings-verdict", (t) => t !== "", CONNECT_MS);
  assert.match(verdict, new RegExp(`^Proven: ${name.replace(/[.()]/g, "\\$&")} is the recording logged at `));
  assert.equal(await ctl.text("#recordings-detail"), `${name}: ${manifest.bytes} bytes, SHA-256 ${manifest.sha256}`);
  await ctl.run("document.querySelector('#recordings').scrollIntoView(); return true;");
  await ctl.screenshot("controller-recording-proven.png");
}

// Both logs hold the session; their chains are whole, on disk and in the activity panel.
async function activity() {
  await until("the host's log to hold the session", () => host.activityTexts().some((t) => t.startsWith("SessionStarted")));
  const hostLog = host.activityTexts();
  for (const kind of ["SessionRequested", "ConsentGranted", "SessionStarted"]) {
    assert.ok(hostLog.some((t) => t.startsWith(kind)), `the host's log holds ${kind}: ${JSON.stringify(hostLog)}`);
  }
  const ctlLog = ctl.activityTexts();
  assert.ok(ctlLog.some((t) => t.includes(`Connected to ${nook}`)), `the controller's log: ${JSON.stringify(ctlLog)}`);
  for (const r of [host, ctl]) {
    await r.waitText("the chain verdict", "#activity-chain", (t) => t === "CHAIN VERIFIED");
  }
}

// "End session" in the host's main view ends it on both sides.
async function endOnHost() {
  await host.click("#hosted-session-end");
  await until("the controller's form again", async () => !(await ctl.shown("#session")) && (await ctl.shown("#connect-form")), CONNECT_MS);
  const ended = await ctl.waitText("the end's reason", "#connect-ended", (t) => t.startsWith("Session ended: "));
  assert.match(ended, /stopped on the host|ended/);
  await until("the host's session to go", async () => !(await host.shown("#hosted-session")), CONNECT_MS);
  await until("the host's log to hold the end", () => host.activityTexts().some((t) => t.startsWith("SessionEnded")));
  host.activity();
  ctl.activity();
}

// The first picture after Allow by Nook ID through the relay, two sessions per codec: the
// figure from the host's answer to the picture painted, and the session's timeline, printed
// (figures to read, not bounds; the goals are QFHC 300 ms and H.264 400 ms on a quiet machine).
async function firstPictures() {
  const colours = [[200, 60, 40], [30, 160, 150]];
  for (const [codec, adapter, tol] of [["QFHC", "qfhp", 6], ["H.264", "qfhp-h264", 24]]) {
    const figures = [];
    for (const rgb of colours) {
      await backToIdle(ctl, host);
      host.x("xsetroot", "-solid", hex(rgb));
      await chooseAdapter(ctl, adapter);
      await watchPage(ctl);
      const marks = { host: logSize(host), ctl: logSize(ctl) };
      await submitConnect(ctl, nook);
      await allowConsent(host, deviceIdOf(ctl.identityFile), null, ctl);
      await waitSession(ctl);
      await waitColours(ctl, [[1200, 980, rgb], [600, 1010, rgb]], SCREEN, tol, `the root window (${hex(rgb)}) through ${codec}`);
      const { ms, timeline } = await firstPictureTimeline(host, ctl, marks);
      figures.push(ms);
      console.log(`first picture through the relay with ${codec}, timeline (ms after the host's answer): ${timeline}`);
      await disconnect(ctl, host);
    }
    console.log(`first picture after Allow through the relay with ${codec}: ${figures.join(", ")} ms; ` +
      `load ${os.loadavg().map((l) => l.toFixed(1)).join(" ")}`);
  }
}

await sys.run([
  ["set-up: relay, host online under its Nook ID", setUp],
  ["by Nook ID: prompt, colour, terminal text, click and keys, chat", byNookId],
  ["a file each way with equal SHA-256", files],
  ["a recording of the session, read back and proven", recording],
  ["both activity logs hold the session; chains verify", activity],
  ["End session on the host ends it on both sides", endOnHost],
  ["the first picture after Allow by Nook ID, QFHC and H.264: the figures and the timelines", firstPictures],
]);
