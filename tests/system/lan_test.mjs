// Direct address on the LAN: a host `app` switches hosting on in its page (LAN only); a
// controller `app` connects through its connect form by 127.0.0.1:port, with QFHC, with H.264
// decoded by WebCodecs, and with H.264 refused by the page (whole pictures instead). The host
// person allows in the consent prompt; the controller's canvas shows what the test paints on
// the host's display, its clicks and keys reach the host's X server, chat goes both ways,
// Disconnect ends the session on both sides. A freshly started controller's first H.264
// session gets one encoder, built for its view; a Shift released away from the view does not
// stay held on the host, and the view's Ctrl+Alt+Del arrives as six key events. After the
// host's identity is replaced, the next connect is refused with the changed-key text. The first
// picture after Allow is measured over five sessions per codec from the timelines both apps log,
// and in every session it shows the host's screen without the consent prompt.
//
//   node lan_test.mjs --app A --relay R --out DIR
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import assert from "node:assert/strict";
import { parseOptions } from "../support/js/lib.mjs";
import { System, deviceIdOf, endPids, grouped, holdPort, newIdentity, sleep, until } from "./fixtures.mjs";
import {
  CONNECT_MS, allowConsent, backToIdle, chatBothWays, chooseAdapter, clickHostPoint, connectError, disconnect, hex, lanPair,
  lineTerm, seen, sessionLayout, shiftReleasedAway, startHosting, statisticsUpdate, submitConnect, typedLine, waitColours,
  waitSession, watchPage, wheelOverHostPoint, xevKeys, firstPictureTimeline, logOf, logSize, timelineLines,
} from "./flows.mjs";

const opts = parseOptions(["app", "relay", "out"]);
// Both apps log the steps of each session's first picture (DEBUG lines of their own targets).
process.env.QFH_LOG = "info,qfh_p2p=debug,qfh_transport=debug,qfh_session::first_picture=debug,app_lib::first_picture=debug";
const SCREEN = { width: 1280, height: 1024 };
// Points of the host's root window that no window covers (the app's windows sit above them).
const SPOTS = [[1200, 960], [700, 1000], [1250, 800]];
const RED = [200, 60, 40], TEAL = [30, 160, 150], YELLOW = [230, 200, 40], VIOLET = [120, 50, 180];

const sys = new System(opts);
let host, ctl, port, addr, hostId, ctlId;

function paint(rgb) {
  host.x("xsetroot", "-solid", hex(rgb));
}

async function setUp() {
  ({ host, ctl, port, hostId, ctlId } = await lanPair(sys));
  addr = `127.0.0.1:${port}`;
}

// The first picture's delay after Allow is printed for both codecs; it is a figure to read, not
// a bound, since a busy machine stretches it.
let allowedAt = 0;

// The host takes five connection attempts a minute from one address: a connect waits until it
// would be at most the fifth within the last 61 s.
const attempts = [];
async function paceAttempt() {
  const recent = attempts.filter((t) => Date.now() - t < 61000);
  if (recent.length >= 5) await sleep(recent[recent.length - 5] + 61000 - Date.now());
  attempts.push(Date.now());
}

// Where the current session's lines begin in each log.
let marks = { host: 0, ctl: 0 };

// Points of the host's main window that only the consent prompt's shade changes: its left
// margin, which the page's cards leave free (left of the indicator strip), in host pixels,
// with their colours while no prompt is shown, read from the host's X server.
async function promptShadePoints() {
  const wid = await host.windowId("QuillFernHarbor", { visible: true });
  const v = Object.fromEntries(host.x("xdotool", "getwindowgeometry", "--shell", wid).trim().split("\n").map((l) => l.split("=")));
  const [ox, oy] = [Number(v.X), Number(v.Y)];
  const height = await host.run("return window.innerHeight");
  const rows = [0.3, 0.5, 0.7, 0.9].map((f) => Math.round(height * f));
  const column = host.grab(ox + 8, oy, 1, height);
  return rows.map((y) => {
    const rgb = [...column.subarray(y * 4, y * 4 + 3)];
    assert.ok(rgb.every((c) => c >= 200), `the host page's margin at (8, ${y}) is light without the prompt: ${rgb}`);
    return [ox + 8, oy + y, rgb];
  });
}

// From now on the controller's page keeps the pixels at `points` of the first picture that
// reaches its canvas: read at once after that picture was drawn, before any later one.
async function watchFirstPicture(points) {
  await ctl.run(`
    window.__qfhFirst = { points: arguments[0], size: arguments[1], seen: null };
    if (!window.__qfhFirstWatch) {
      // Setting the canvas's size reflects to its attribute; a session's canvas starts at 0 wide
      // and is sized just before its first picture is drawn, in the same script turn.
      window.__qfhFirstWatch = new MutationObserver((records) => {
        const f = window.__qfhFirst;
        if (!f || f.seen) return;
        const c = records.map((r) => r.target).find((t) => t.id === 'remote-screen' && t.width > 0);
        if (!c) return;
        const ctx = c.getContext('2d');
        f.canvas = [c.width, c.height];
        f.seen = f.points.map(([x, y]) => [...ctx.getImageData(Math.floor(x * c.width / f.size.width),
          Math.floor(y * c.height / f.size.height), 1, 1).data].slice(0, 3));
      });
      window.__qfhFirstWatch.observe(document.body, { subtree: true, attributes: true, attributeFilter: ['width'] });
    }
    return true;`, points.map(([x, y]) => [x, y]), SCREEN);
}

// The first picture of the session shows the host's screen without the prompt: the margin is
// as light as without it (the prompt's shade darkens it by almost half).
async function firstPictureWithoutPrompt(points) {
  const first = await until(`${ctl.name}: the session's first picture`, () => ctl.run("return window.__qfhFirst.seen && window.__qfhFirst"), CONNECT_MS);
  const off = points.map(([x, y, rgb], i) => ({ at: [x, y], want: rgb, got: first.seen[i] }))
    .filter(({ want, got }) => want.some((c, k) => Math.abs(c - got[k]) > 24));
  assert.deepEqual(off, [], `the first picture (${first.canvas}) shows the host's screen without the consent prompt`);
}

// Connects with the adapter, allows on the host, and answers the conn-state texts seen. The
// session's first picture is checked for the consent prompt.
async function connectAllowed(adapter, prompt) {
  await backToIdle(ctl, host);
  await chooseAdapter(ctl, adapter);
  await watchPage(ctl);
  await paceAttempt();
  const shade = await promptShadePoints();
  await watchFirstPicture(shade);
  marks = { host: logSize(host), ctl: logSize(ctl) };
  await submitConnect(ctl, addr);
  await allowConsent(host, ctlId, prompt, ctl);
  allowedAt = Date.now();
  await waitSession(ctl);
  const states = (await seen(ctl)).states;
  await firstPictureWithoutPrompt(shade);
  return states;
}

// Each codec's sessions: the figure Allow → painted and the timeline.
const figures = { QFHC: [], "H.264": [] };

// Waits for the first picture of a session; answers how long after Allow it came. The figure
// from the logs joins the codec's series when `series` names it.
async function waitFirstPicture(codec, points, tol, what, series) {
  await waitColours(ctl, points, SCREEN, tol, what);
  const ms = Date.now() - allowedAt;
  const figure = await firstPictureTimeline(host, ctl, marks);
  console.log(`first picture after Allow with ${codec}: ${ms} ms seen by the test, ${figure.ms} ms from the host's answer to painted`);
  if (series) figures[series].push(figure);
  return ms;
}

// Five sessions per codec in all (the first of each came in the steps above): the figures, their
// median against the goal (QFHC 300 ms, H.264 400 ms on a quiet machine) and the median
// session's timeline, with the machine's load (the machine may be shared).
async function firstPictures() {
  const colours = [TEAL, YELLOW, VIOLET, RED];
  for (const [codec, adapter, tol, goal] of [["QFHC", "qfhp", 6, 300], ["H.264", "qfhp-h264", 24, 400]]) {
    while (figures[codec].length < 5) {
      const rgb = colours[figures[codec].length % colours.length];
      paint(rgb);
      await connectAllowed(adapter);
      await waitFirstPicture(codec, SPOTS.map(([x, y]) => [x, y, rgb]), tol, `the root window (${hex(rgb)})`, codec);
      await disconnect(ctl, host);
    }
    const median = [...figures[codec]].sort((a, b) => a.ms - b.ms)[2];
    console.log(`first picture after Allow with ${codec}, 5 sessions: ${figures[codec].map((f) => f.ms).join(", ")} ms; ` +
      `median ${median.ms} ms (goal ${goal} ms); load ${os.loadavg().map((l) => l.toFixed(1)).join(" ")}`);
    console.log(`first picture with ${codec}, the median session's timeline (ms after the host's answer): ${median.timeline}`);
  }
}

async function qfhc() {
  paint(RED);
  const states = await connectAllowed("qfhp", "host-prompt.png");
  // The picture first: the painted colour, then another one, at points no window covers.
  await waitFirstPicture("QFHC", SPOTS.map(([x, y]) => [x, y, RED]), 6, "the red root window", "QFHC");
  assert.deepEqual(states, [`connecting ${addr}`, `authenticating ${addr}`, `awaiting-consent ${addr}`, `connected ${addr}`]);
  assert.equal(await ctl.text("#session-host"), `Host ${hostId.slice(0, 6)}`);
  assert.equal(await ctl.text("#session-path"), "Path: direct");
  assert.match(await ctl.text("#session-security"), /.+/);
  assert.ok((await ctl.text("#session")).includes("First contact: this host's identity was pinned now"));

  paint(TEAL);
  await waitColours(ctl, SPOTS.map(([x, y]) => [x, y, TEAL]), SCREEN, 6, "the teal root window");
  await ctl.screenshot("controller-view-qfhc.png");

  // The host's pointer shape over its root window becomes the canvas's cursor.
  await until("the host's cursor shape on the canvas", async () =>
    /url\("?data:image\/png/.test(await ctl.run("return getComputedStyle(document.querySelector('#remote-screen')).cursor")), CONNECT_MS);

  await wheelBeforeClick();
  await sessionFits();

  // A click on the canvas moves the host's pointer there and presses its left button.
  const xev = host.spawnX("xev", ["-root", "-event", "button"]);
  await sleep(500);
  const tol = await clickHostPoint(ctl, 1100, 880, SCREEN);
  await until("the host pointer at the clicked point", () => {
    const p = host.pointer();
    return Math.abs(p.x - 1100) <= tol && Math.abs(p.y - 880) <= tol;
  }, CONNECT_MS);
  const press = await until("the button press on the host", () => xev.output.match(/ButtonPress event[^]*?root:\((\d+),(\d+)\)[^]*?button (\d+)/), CONNECT_MS);
  assert.equal(press[3], "1", "the left button");
  assert.ok(Math.abs(Number(press[1]) - 1100) <= tol && Math.abs(Number(press[2]) - 880) <= tol, `pressed at ${press[1]},${press[2]}`);
  await endPids([xev.pid]);

  // Keys typed on the canvas reach a terminal on the host, which runs them.
  const work = path.join(host.root, "typed");
  fs.mkdirSync(work);
  host.spawnX("xterm", ["-T", "qfh-typing", "-geometry", "50x6+20+800", "-e", "/bin/sh"], work);
  const wid = await host.windowId("qfh-typing", { visible: true });
  await sleep(500);
  host.x("xdotool", "windowfocus", "--sync", wid);
  await ctl.driver.type("#remote-screen", "echo ok \uE008.\uE008 typed\uE007");
  const typed = path.join(work, "typed");
  await until("the file the typed command writes", () => fs.existsSync(typed) && fs.readFileSync(typed, "utf8") === "ok\n", CONNECT_MS);

  await statisticsUpdate(ctl, async () => paint(YELLOW));

  // A stalled host: its program stops for a while; the line says so, and recovers after.
  const hostPid = host.appPid();
  process.kill(hostPid, "SIGSTOP");
  let stalled;
  try {
    stalled = await ctl.waitText("the stall in the statistics line", "#session-stats", (t) => / · stalled \d+ s/.test(t), CONNECT_MS);
  } finally {
    process.kill(hostPid, "SIGCONT");
  }
  assert.match(stalled, /stalled [2-9]\d* s|stalled \d{2,} s/);
  await ctl.waitText("the line without the stall", "#session-stats", (t) => !t.includes("stalled"), CONNECT_MS);

  await chatBothWays(ctl, host);
  await disconnect(ctl, host);
}

// Before any click on the view: the pointer over it moves the host's pointer, and the wheel
// scrolls the host's terminal under it back, while the controller's page stays where it is.
async function wheelBeforeClick() {
  const work = path.join(host.root, "scrolled");
  fs.mkdirSync(work);
  const term = host.spawnX("xterm", ["-T", "qfh-scrolled", "-geometry", "40x10+400+740", "-sl", "500", "-bg", "white", "-fg", "black",
    "-e", "/bin/sh", "-c", "seq 1 300; exec sleep 600"], work);
  await host.windowId("qfh-scrolled", { visible: true });
  // The terminal's top lines, away from the pointer (the grab draws it).
  const area = [405, 744, 230, 60];
  const bottom = await until("the terminal's last lines", async () => {
    await sleep(300);
    const a = host.grab(...area), b = host.grab(...area);
    return a.equals(b) && a;
  });
  assert.equal(await ctl.run("return document.activeElement === document.querySelector('#remote-screen')"), false, "the view was not clicked");
  const { before, after, tolerance } = await wheelOverHostPoint(ctl, 520, 845, SCREEN, -3);
  await until("the host pointer over the terminal, moved there without a click", () => {
    const p = host.pointer();
    return Math.abs(p.x - 520) <= tolerance && Math.abs(p.y - 845) <= tolerance;
  }, CONNECT_MS);
  await until("the host's terminal scrolled back by the wheel", () => !host.grab(...area).equals(bottom), CONNECT_MS);
  assert.deepEqual(after, before, "the wheel over the view does not scroll the controller's page");
  // The mouse leaves the view (what follows points through WebDriver), and the terminal goes.
  ctl.x("xdotool", "mousemove", "0", "0");
  await endPids([term.pid]);
}

// The session view fits the window: the whole remote screen, scaled with its aspect kept and
// never above 1:1, and the controls beside it, at 1280 × 800 and in a window as large as the
// controller's screen. Screenshots of both stay with the artefacts.
async function sessionFits() {
  const fits = (l) => {
    const scale = Math.min(l.box[2] / SCREEN.width, l.box[3] / SCREEN.height, 1);
    return Math.abs(l.canvas[2] - Math.floor(SCREEN.width * scale)) <= 1 && Math.abs(l.canvas[3] - Math.floor(SCREEN.height * scale)) <= 1;
  };
  const inside = (r, v) => r[0] >= v[0] && r[1] >= v[1] && r[0] + r[2] <= v[2] + 0.5 && r[1] + r[3] <= v[3] + 0.5 && r[2] > 0;
  const shown = [];
  for (const [width, height, file] of [[1280, 800, "session-1280x800.png"], [1280, 1024, "session-maximised.png"]]) {
    await ctl.driver.setSize(width, height);
    const layout = await until(`the session view fitted to ${width}×${height}`, async () => {
      const l = await sessionLayout(ctl);
      return l.viewport[3] > 0 && Math.abs(l.viewport[2] - width) <= 40 && fits(l) && l;
    }, CONNECT_MS);
    for (const part of ["canvas", "record", "disconnect", "stats"]) {
      assert.ok(inside(layout[part], layout.viewport), `${part} in sight at ${width}×${height}: ${JSON.stringify(layout)}`);
    }
    shown.push(layout.canvas[2]);
    await ctl.screenshot(file);
  }
  assert.ok(shown[1] > shown[0], `the larger window shows the screen larger: ${shown}`);
}

// H.264 through WebCodecs: the engine must take the host's stream, and the pictures must come
// from the video channel, not from qfh://frame.
async function h264() {
  const support = await ctl.runAsync(`
    const done = arguments[arguments.length - 1];
    if (typeof VideoDecoder !== 'function') { done('no VideoDecoder'); return; }
    Promise.all(['avc1.42c01f', 'avc1.42c028', 'avc1.42c032'].map((codec) =>
      VideoDecoder.isConfigSupported({ codec, optimizeForLatency: true }).then((r) => r.supported ? null : codec)))
      .then((refused) => done(refused.filter(Boolean).join(' ') || 'ok'), (e) => done(String(e)));`);
  assert.equal(support, "ok", "the engine decodes H.264 Baseline (gstreamer1.0-libav and -plugins-bad are installed)");
  paint(VIOLET);
  await connectAllowed("qfhp-h264");
  await waitFirstPicture("H.264", SPOTS.map(([x, y]) => [x, y, VIOLET]), 24, "the violet root window through H.264", "H.264");
  assert.equal(await ctl.shown("#session-stats"), true);
  assert.ok(!(await ctl.text("#session")).includes("First contact"), "the pin is known now");
  paint(YELLOW);
  await waitColours(ctl, SPOTS.map(([x, y]) => [x, y, YELLOW]), SCREEN, 24, "the yellow root window through H.264");
  assert.equal((await seen(ctl)).frames, 0, "no whole pictures while WebCodecs decodes");
  await ctl.screenshot("controller-view-h264.png");
  await disconnect(ctl, host);
}

// With the decoder hidden, the page gives up the video channel and shows whole pictures.
async function h264Hidden() {
  await ctl.run("localStorage.setItem('qfh.noWebCodecs', '1'); return true;");
  try {
    paint(TEAL);
    await connectAllowed("qfhp-h264");
    await waitColours(ctl, SPOTS.map(([x, y]) => [x, y, TEAL]), SCREEN, 24, "the teal root window as whole pictures");
    paint(RED);
    await waitColours(ctl, SPOTS.map(([x, y]) => [x, y, RED]), SCREEN, 24, "the red root window as whole pictures");
    assert.ok((await seen(ctl)).frames > 0, "the pictures came as qfh://frame");
    await ctl.screenshot("controller-view-jpeg.png");
    await disconnect(ctl, host);
  } finally {
    await ctl.run("localStorage.removeItem('qfh.noWebCodecs'); return true;");
  }
}

// The controller cancels while the host's prompt is open: the prompt closes at once, the host
// records the request as cancelled (nobody refused it), its log claims no session, and the capture the host opened while asking is
// closed again without a picture read.
async function cancelWhilePrompted() {
  await backToIdle(ctl, host);
  await chooseAdapter(ctl, "qfhp");
  await watchPage(ctl);
  const before = host.activityTexts().length;
  await paceAttempt();
  const from = logSize(host);
  await submitConnect(ctl, addr);
  await until(`${host.name}: the consent prompt`, () => host.shown("#consent"), CONNECT_MS);
  assert.equal(await host.text("#consent-controller"), grouped(ctlId));
  await ctl.click("#connect-cancel");
  const cancelled = Date.now();
  await until(`${host.name}: the prompt to close`, async () => !(await host.shown("#consent")), 5000);
  const took = Date.now() - cancelled;
  assert.ok(took <= 2000, `the prompt closed ${took} ms after the cancel`);
  await until(`${ctl.name}: Connect enabled again`, () => ctl.run("return !document.querySelector('#connect-go').disabled"));
  assert.equal(await ctl.shown("#session"), false);
  const added = await until(`${host.name}: the cancelled request in the activity log`, () => {
    const lines = host.activityTexts().slice(before);
    return lines.some((t) => t.startsWith("ConsentCancelled")) && lines;
  });
  assert.deepEqual(added.filter((t) => t.startsWith("ConsentDenied")), [], "nobody refused the request");
  assert.deepEqual(added.filter((t) => /^(ConsentGranted|SessionStarted)/.test(t)), [], "no session claimed on the host");
  assert.equal(await host.shown("#hosted-session"), false);
  const steps = (await until(`${host.name}: the capture made ready closed again`, () => {
    const l = timelineLines(host, from);
    return l.some((s) => s.step === "capture closed unused") && l;
  }, CONNECT_MS)).map((l) => l.step);
  assert.ok(steps.includes("capture opened"), `the capture was made ready while asking: ${steps}`);
  assert.ok(!steps.includes("first frame captured") && !steps.includes("first unit sent"), `nothing read or sent: ${steps}`);
}


// ---- A fresh controller's first H.264 session; keys left held; Ctrl+Alt+Del ----

// Shift released while the view did not have the keyboard is released on the host too; the
// session view's Ctrl+Alt+Del reaches the host's input as six key events in order.
async function keysReleased() {
  const work = path.join(host.root, "shift");
  fs.mkdirSync(work);
  const file = path.join(work, "line");
  host.spawnX("xterm", lineTerm("qfh-shift", "40x4+20+700", file), work);
  host.x("xdotool", "windowfocus", "--sync", await host.windowId("qfh-shift", { visible: true }));
  assert.equal(await shiftReleasedAway(ctl, () => typedLine(file)), "abc");

  const xev = host.spawnX("xev", ["-event", "keyboard", "-name", "qfh-chord", "-geometry", "200x120+1040+60"]);
  host.x("xdotool", "windowfocus", "--sync", await host.windowId("qfh-chord", { visible: true }));
  await ctl.click("#session-ctrl-alt-del");
  const keys = await until("the six key events of Ctrl+Alt+Del on the host", () => {
    const k = xevKeys(xev);
    return k.length >= 6 && k;
  }, CONNECT_MS);
  assert.deepEqual(keys.map(([kind, sym]) => `${kind} ${sym}`), ["KeyPress Control_L", "KeyPress Alt_L", "KeyPress Delete",
    "KeyRelease Delete", "KeyRelease Alt_L", "KeyRelease Control_L"]);
  assert.equal(keys[2][2] & 0xc, 0xc, "Control and Alt held with the Delete press");
  await endPids([xev.pid]);
}

// A controller app that was just started has told no host its view's size yet. The host sends
// its first picture at once at the screen's size (the encoder made ready while it asked); with
// a view small enough for the host to halve its pictures, the encoder that follows is built for
// that view. The page counts the pictures it decodes.
// (The same session checks the keys: the host takes five connection attempts a minute from
// one address.)
async function freshController() {
  await backToIdle(ctl, host);
  await ctl.quit();
  await ctl.open();
  // The page writes its storage to disk a while after a change, so the earlier step's removal
  // of this switch may not have reached the disk before that app quit.
  await ctl.run("localStorage.removeItem('qfh.noWebCodecs'); return true;");
  await ctl.driver.setSize(900, 700);
  const hostLog = logOf(host);
  const from = fs.statSync(hostLog).size;
  const sinceStart = () => fs.readFileSync(hostLog, "utf8").slice(from);
  try {
    paint(RED);
    await connectAllowed("qfhp-h264");
    await waitFirstPicture("H.264 (a fresh controller's first session)", SPOTS.map(([x, y]) => [x, y, RED]), 24, "the red root window");
    const box = (await sessionLayout(ctl)).box;
    assert.ok(box[2] * 1.7 <= SCREEN.width || box[3] * 1.7 <= SCREEN.height, `a view the host halves for: ${box}`);
    let colour = 0;
    const line = await until("a statistics line with the pictures shown", async () => {
      paint([VIOLET, YELLOW][colour++ % 2]);
      const t = await ctl.text("#session-stats");
      return /^[1-9]\d* fps · \d+ kbit\/s/.test(t) && t;
    }, CONNECT_MS);
    console.log(`H.264 statistics: ${line}`);
    assert.equal((await seen(ctl)).frames, 0, "the pictures came through the page's decoder");
    await keysReleased();
    await disconnect(ctl, host);
    await until("the host's log of the session's end", () => sinceStart().includes(": session ended"), CONNECT_MS);
    const built = sinceStart().split("\n").filter((l) => l.includes("H.264 encoder ready"));
    console.log(`H.264 encoders of the session: ${built.length}`);
    assert.ok(built.length === 1 || (built.length === 2 && /width=1280 height=1024/.test(built[0])),
      `the view's encoder, after at most the one for the whole screen: ${built.join(" / ")}`);
    assert.match(built.at(-1), /width=640 height=512/, "built for the halved picture");
  } finally {
    await ctl.driver.setSize(1280, 1024);
  }
}

// The host is reinstalled with a new identity: the pinned key no longer matches.
async function changedKey() {
  await backToIdle(ctl, host);
  await host.quit();
  // The pin belongs to the address: the new host must come back on the same port, which the
  // test holds while no host has it.
  const held = await holdPort(port);
  host.writeSettings("host-settings.json", { port });
  fs.writeFileSync(host.identityFile, newIdentity(), { mode: 0o600 });
  const newId = deviceIdOf(host.identityFile);
  assert.notEqual(newId, hostId);
  await host.open();
  await held.release();
  await startHosting(host, `Listening on 0.0.0.0:${port}`);
  await chooseAdapter(ctl, "qfhp");
  await watchPage(ctl);
  await submitConnect(ctl, addr);
  const text = await connectError(ctl);
  assert.equal(text, `HOST KEY CHANGED: expected device ${hostId}, but the host presented ${newId}. Nothing was sent. ` +
    "If the host was reinstalled, verify its device id and forget the pin.");
  assert.equal(await host.shown("#consent"), false, "nothing reached the host's person");
  assert.equal((await seen(ctl)).states.at(-1), `idle ${text}`);
  await ctl.screenshot("controller-changed-key.png");
}

await sys.run([
  ["set-up: two apps, hosting on by the page (LAN only)", setUp],
  ["qfhp: prompt, picture, cursor, click, keys, statistics, stall, chat, Disconnect", qfhc],
  ["qfhp-h264: the picture through WebCodecs", h264],
  ["qfhp-h264 without WebCodecs: whole pictures", h264Hidden],
  ["a controller that cancels while prompted: the host's prompt closes, no session claimed", cancelWhilePrompted],
  ["the first picture after Allow: five sessions per codec, the figures and the timeline", firstPictures],
  ["qfhp-h264, a fresh controller's first session: one encoder, the pictures counted, keys released, Ctrl+Alt+Del", freshController],
  ["a replaced host identity is refused with the changed-key text", changedKey],
]);
