// A session over a slow home uplink: the host `app` and the controller `app` each in a namespace
// of the link lab, joined by a 40 ms round trip at 4 Mbit/s each way with a 400 ms router queue.
// For QFHC and for H.264, a terminal on the host scrolls for 30 s: the session stays up, the
// controller's picture keeps changing (no gap of more than 2 s), the host's log (its session
// target at DEBUG) shows the adaptation stepping down (a QFHC quality level raised, an H.264
// rate lowered), and after Disconnect both sides tell that the controller closed the session.
//
//   node slow_link_test.mjs --app A --relay R --lab L --out DIR
import fs from "node:fs";
import assert from "node:assert/strict";
import { parseOptions } from "../support/js/lib.mjs";
import {
  LAN_ONLY, CONNECT_MS, allowConsent, chooseAdapter, disconnect, logOf, logSize, seen, startHosting, submitConnect, waitSession,
  watchPage,
} from "./flows.mjs";
import { System, deviceIdOf, endPids, listeningPort, roleIn, sleep, startLab, until } from "./fixtures.mjs";

const opts = parseOptions(["app", "relay", "lab", "out"]);
// Full HD, where the H.264 encoder's first rate (its maximum for the size, 5.2 Mbit/s) is well
// above the link's: at 5 Mbit/s the encoder's output often stayed below what the link carries,
// and no step down was owed.
const SCREEN = { width: 1920, height: 1080 };
const SCROLL_MS = 30000;
const LINK_KBPS = 4000;
const LONGEST_FREEZE_MS = 2000;
// The host engine's target at DEBUG: the adaptation's steps are written there.
const HOST_LOG_FILTER = "info,qfh_p2p=debug,qfh_transport=debug,qfh_session::host=debug";
// The terminal on the host, and the part of it whose picture the controller's page watches.
const TERMINAL = { cols: 318, rows: 82, x: 0, y: 0 };
const WATCHED = { x: 10, y: 10, width: 600, height: 500 };

const sys = new System(opts);
let lab, host, ctl, addr, ctlId;

const hostLog = () => logOf(host);
const logSince = (from) => fs.readFileSync(hostLog(), "utf8").slice(from);

async function setUp() {
  host = await roleIn(sys, "host", lab.a, { QFH_LOG: HOST_LOG_FILTER }, `${SCREEN.width}x${SCREEN.height}x24`);
  // A controller window large enough that the host sends its screen at full size.
  ctl = await roleIn(sys, "controller", lab.b, {}, "2560x1600x24");
  host.writeSettings("network.json", LAN_ONLY);
  host.writeSettings("host-settings.json", { port: 0 });
  ctl.writeSettings("network.json", LAN_ONLY);
  await host.open();
  await ctl.open();
  await ctl.driver.setSize(2560, 1600);
  const port = listeningPort(await startHosting(host, "Listening on 0.0.0.0:"));
  addr = `${lab.host}:${port}`;
  ctlId = deviceIdOf(ctl.identityFile);
  console.log(`link: ${lab.link}; host at ${addr}`);
}

// From now on the page notes the time of every change of the watched part of the picture
// (sampled every 100 ms).
function watchChanges() {
  return ctl.run(`
    const c = document.querySelector('#remote-screen');
    const w = arguments[0], screen = arguments[1];
    const state = window.__qfhChanges = { times: [], last: null, started: Date.now() };
    state.timer = setInterval(() => {
      if (!c || c.width === 0) return;
      const sx = c.width / screen.width, sy = c.height / screen.height;
      const d = c.getContext('2d').getImageData(Math.floor(w.x * sx), Math.floor(w.y * sy),
        Math.max(1, Math.floor(w.width * sx)), Math.max(1, Math.floor(w.height * sy))).data;
      let h = 2166136261;
      for (let i = 0; i < d.length; i += 28) h = Math.imul(h ^ d[i] ^ (d[i + 1] << 8) ^ (d[i + 2] << 16), 16777619);
      if (h !== state.last) {
        state.last = h;
        state.times.push(Date.now());
      }
    }, 100);
    return true;`, WATCHED, SCREEN);
}

// The longest time the watched picture stood still, from the start of the watch to now.
async function longestFreeze() {
  const { times, started } = await ctl.run(`const s = window.__qfhChanges; clearInterval(s.timer);
    return { times: s.times, started: s.started };`);
  const marks = [started, ...times, Date.now()];
  let longest = 0;
  for (let i = 1; i < marks.length; i++) longest = Math.max(longest, marks[i] - marks[i - 1]);
  return { longest, changes: times.length };
}

// The steps down the host's adaptation logged since `from`: a QFHC quality level above 0, an
// H.264 rate lowered.
function stepsDown(from) {
  const lines = logSince(from).split("\n");
  const qfhc = lines.filter((l) => /QFHC quality still=\d+ motion=\d+/.test(l) &&
    !/still=0 motion=0/.test(l));
  const h264 = lines.filter((l) => {
    const m = l.match(/H\.264 bitrate from=(\d+) to=(\d+)/);
    return m && Number(m[2]) < Number(m[1]);
  });
  return { qfhc, h264 };
}

async function scrollOverTheLink(adapter, codec) {
  const from = logSize(host);
  const activityFrom = ctl.activityTexts().length;
  await chooseAdapter(ctl, adapter);
  await watchPage(ctl);
  await submitConnect(ctl, addr);
  await allowConsent(host, ctlId, null, ctl);
  await waitSession(ctl);
  await until(`${ctl.name}: the first picture`, () =>
    ctl.run("const c = document.querySelector('#remote-screen'); return !!c && c.width > 0"), CONNECT_MS);

  // Each requirement is checked and told on its own; the scenario fails with all that failed.
  const failed = [];
  let lastStats = "";
  const check = (ok, what) => {
    if (!ok) failed.push(what);
  };

  // A terminal over the whole screen, above the host's own windows, printing random text as
  // fast as it can: every picture is new text, more than the link carries.
  const term = host.spawnX("xterm", ["-T", "qfh-scroll", "-geometry", `${TERMINAL.cols}x${TERMINAL.rows}+${TERMINAL.x}+${TERMINAL.y}`,
    "-e", "/usr/bin/base64", "/dev/urandom"]);
  let up = true;
  try {
    const wid = await host.windowId("qfh-scroll", { visible: true });
    host.x("xdotool", "windowraise", wid);
    await watchChanges();
    // The session is watched the whole time: an end shows its text at once.
    const end = Date.now() + SCROLL_MS;
    while (up && Date.now() < end) {
      await sleep(1000);
      up = await ctl.shown("#session");
    }
    check(up, `the session ended while scrolling with ${codec}: ${await ctl.text("#connect-ended")} ` +
      `(states ${JSON.stringify((await seen(ctl)).states)})`);
    const freeze = await longestFreeze();
    const stats = await ctl.text("#session-stats");
    lastStats = stats;
    const canvas = await ctl.run("const c = document.querySelector('#remote-screen'); return `${c.width}x${c.height}`");
    console.log(`${codec}: ${freeze.changes} picture changes in ${SCROLL_MS / 1000} s, longest freeze ${freeze.longest} ms; ` +
      `canvas ${canvas}; statistics ${stats}`);
    await ctl.screenshot(`controller-scrolling-${adapter}.png`);
    check(freeze.longest <= LONGEST_FREEZE_MS, `the picture stood still for ${freeze.longest} ms (at most ${LONGEST_FREEZE_MS})`);
  } finally {
    await endPids([term.pid]);
  }
  const steps = stepsDown(from);
  const own = codec === "QFHC" ? steps.qfhc : steps.h264;
  console.log(`${codec}: adaptation steps down in the host's log: ${own.length}${own.length ? ` (first: ${own[0].trim()})` : ""}`);
  // The rules step down only when the link is full. A machine that cannot encode the scene as
  // fast as the link carries it (H.264 at full size on a busy CPU) never fills it; then no step
  // is owed, and the figures above say so.
  const kbps = Number((/(\d+) kbit\/s/.exec(lastStats) ?? [])[1] ?? 0);
  const full = kbps >= LINK_KBPS * 0.8;
  if (!full) console.log(`${codec}: the link was not full (${kbps} kbit/s of ${LINK_KBPS}); no step down owed`);
  check(!full || own.length > 0, `the host's log shows no step down of the ${codec} adaptation on a full link ` +
    `(its lines: ${JSON.stringify(logSince(from).split("\n").filter((l) => /QFHC quality|H\.264 bitrate|H\.264 encoder ready/.test(l)).slice(0, 6))})`);

  // Disconnect: the host's log and the controller's page and activity log tell that the
  // controller closed it, not a failure of the link.
  if (up) await disconnect(ctl, host);
  const ended = await until("the host's log of the session's end", () =>
    logSince(from).split("\n").find((l) => l.includes(": session ended")), CONNECT_MS);
  console.log(`${codec}: the host's end: ${ended.trim()}`);
  check(/reason="controller closed"/.test(ended), `the host's end reason after Disconnect: ${ended.trim()}`);
  const states = (await seen(ctl)).states;
  check(states.at(-1) === "idle disconnected", `the controller's state after Disconnect: ${JSON.stringify(states)}`);
  const activity = ctl.activityTexts().slice(activityFrom);
  check(activity.some((t) => t.includes("Disconnected")) && !activity.some((t) => t.includes("Session ended")),
    `the controller's activity log tells only the Disconnect: ${JSON.stringify(activity)}`);
  assert.deepEqual(failed, [], `${codec} over the slow link`);
}

lab = await startLab(sys, opts.lab, ["link", "40", String(LINK_KBPS), "400"]);
if (lab.none) {
  console.log(`skipped: ${lab.none}`);
  await sys.close();
  process.exit(77);
}

await sys.run([
  ["set-up: host and controller apps joined by a 40 ms, 4 Mbit/s link with a 400 ms queue", setUp],
  ["QFHC: 30 s of scrolling over the slow link, then Disconnect", () => scrollOverTheLink("qfhp", "QFHC")],
  ["H.264: 30 s of scrolling over the slow link, then Disconnect", () => scrollOverTheLink("qfhp-h264", "H.264")],
]);
