// The crash loop of the pages: the LAN flow (connect, consent, pictures that keep changing,
// Disconnect) over and over between a host and a controller app, QFHC two sessions in three and
// H.264 in the third. Every end of a page's web process that the apps log is printed with the
// session it came in, and its core file (in the folder the apps run in) is kept beside it. A
// page that ended does not stop the loop: the app loads it again, and the next session starts
// from there. Run by scripts/page-soak, which loads the cores as scripts/load-run does.
//
//   node page_soak_test.mjs --app A --out DIR [--sessions N] [--minutes M] [--hold S]
//
// Up to N sessions (default 200) within M minutes (default 60), each showing pictures for S
// seconds (default 8) after its first one, and for at least 12.5 s after its connect. The last line sums up; the exit status is 0 only
// when no page ended and every session ran.
import fs from "node:fs";
import path from "node:path";
import { parseOptions } from "../support/js/lib.mjs";
import { System } from "./fixtures.mjs";
import {
  allowConsent, backToIdle, chooseAdapter, disconnect, hex, lanPair, logOf, submitConnect, waitColours, waitSession, watchPage,
} from "./flows.mjs";

const opts = parseOptions(["app", "out"]);
const SESSIONS = Number(opts.sessions ?? 200);
const DEADLINE = Date.now() + Number(opts.minutes ?? 60) * 60000;
const HOLD_MS = Number(opts.hold ?? 8) * 1000;
const SCREEN = { width: 1280, height: 1024 };
const SPOTS = [[1200, 960], [700, 1000], [1250, 800]];
const PALETTE = [[200, 60, 40], [30, 160, 150], [230, 200, 40], [120, 50, 180], [40, 150, 70], [51, 102, 204]];
const ENDED_LINE = "the page's web process ended";
// The host takes at most 5 connection attempts a minute from one address: a session starts at
// least this long after the one before it (its pictures go on changing meanwhile).
const PACE_MS = 12500;
// Several sessions in a row that fail without a page's end mean the flow itself broke.
const MAX_FAILURES_IN_A_ROW = 3;

// The engines write their core files into the folder they run in: the artefact folder.
fs.mkdirSync(opts.out, { recursive: true });
process.chdir(opts.out);

const sys = new System({ ...opts, out: path.resolve(opts.out) });
let host, ctl, addr, ctlId;
const tally = { sessions: 0, failed: 0, ends: [] };

// The page ends each app's log reports so far, one line each.
function endsLogged(role) {
  const file = logOf(role);
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, "utf8").split("\n").filter((l) => l.includes(ENDED_LINE));
}

// Core files that appeared since the last look, renamed after the session they came in.
function keepCores(session) {
  const kept = [];
  for (const name of fs.readdirSync(".")) {
    if (!/^core(\.\d+)?$/.test(name)) continue;
    const to = `crash-session-${session}-${name}`;
    fs.renameSync(name, to);
    kept.push(to);
  }
  return kept;
}

async function setUp() {
  let port;
  ({ host, ctl, port, ctlId } = await lanPair(sys));
  addr = `127.0.0.1:${port}`;
}

async function oneSession(n, adapter) {
  await backToIdle(ctl, host);
  await chooseAdapter(ctl, adapter);
  await watchPage(ctl);
  let colour = PALETTE[n % PALETTE.length];
  host.x("xsetroot", "-solid", hex(colour));
  const connected = Date.now();
  await submitConnect(ctl, addr);
  await allowConsent(host, ctlId, null, ctl);
  await waitSession(ctl);
  const tol = adapter === "qfhp" ? 6 : 24;
  await waitColours(ctl, SPOTS.map(([x, y]) => [x, y, colour]), SCREEN, tol, `session ${n}: the first picture`);
  const end = Math.max(Date.now() + HOLD_MS, connected + PACE_MS);
  for (let i = 1; Date.now() < end; i++) {
    colour = PALETTE[(n + i) % PALETTE.length];
    host.x("xsetroot", "-solid", hex(colour));
    await waitColours(ctl, SPOTS.map(([x, y]) => [x, y, colour]), SCREEN, tol, `session ${n}: colour ${i}`);
  }
  await disconnect(ctl, host);
}

async function loop() {
  let inARow = 0;
  for (let n = 1; n <= SESSIONS && Date.now() < DEADLINE; n++) {
    const adapter = n % 3 === 0 ? "qfhp-h264" : "qfhp";
    const before = { ctl: endsLogged(ctl).length, host: endsLogged(host).length };
    let error = null;
    const started = Date.now();
    try {
      await oneSession(n, adapter);
    } catch (e) {
      error = e;
    }
    tally.sessions++;
    const ended = [];
    for (const [name, role] of [["controller", ctl], ["host", host]]) {
      for (const line of endsLogged(role).slice(before[name === "controller" ? "ctl" : "host"])) ended.push({ name, line });
    }
    const cores = ended.length ? keepCores(n) : [];
    // A page's end also ended its WebDriver session; the app runs on with the page loaded again.
    for (const name of new Set(ended.map((e) => e.name))) await (name === "controller" ? ctl : host).reattach();
    for (const { name, line } of ended) {
      tally.ends.push({ session: n, adapter, name });
      console.log(`CRASH in session ${n} (${adapter}): the ${name}'s page: ${line.trim()}`);
    }
    if (cores.length) console.log(`  core files kept: ${cores.join(" ")}`);
    if (error && ended.length === 0) {
      tally.failed++;
      inARow++;
      console.log(`session ${n} (${adapter}) failed without a page's end: ${error.message}`);
      if (inARow >= MAX_FAILURES_IN_A_ROW) throw new Error(`${inARow} sessions in a row failed; the last: ${error.message}`);
    } else {
      inARow = 0;
    }
    if (n % 10 === 0 || ended.length) {
      console.log(`${n} sessions, ${tally.ends.length} page ends so far (last session ${Date.now() - started} ms)`);
    }
  }
}

function summary() {
  const by = (name) => tally.ends.filter((e) => e.name === name).length;
  console.log(`page-soak: ${tally.ends.length} page crashes in ${tally.sessions} sessions ` +
    `(controller ${by("controller")}, host ${by("host")}); ${tally.failed} sessions failed otherwise`);
  if (tally.ends.length || tally.failed) throw new Error("pages ended or sessions failed; see above");
}

await sys.run([
  ["set-up: a host app on the LAN and a controller app", setUp],
  [`up to ${SESSIONS} sessions`, loop],
  ["the tally", summary],
]);
