// The controller's page through a long session: one controller `app` (one page, one web
// process) watches a host screen that keeps changing, first as QFHC from a host `app` on the
// LAN, then as H.264 decoded by the page, then as JPEG pictures of an Xvnc session. Meanwhile
// the test polls the page as the other system tests do (canvas pixels, texts, the page's
// counters), and every 10 s writes down the resident memory of the controller's web process.
// A page that crashes or hangs fails the soak at once; so does a web process whose memory
// grows by more than 10 % after the warm-up of a mode.
//
//   node soak_test.mjs --app A --relay R --peers P --out DIR [--minutes M] [--warmup S]
//
// M minutes per mode (default 10), of which the first S seconds (default 60) are the warm-up.
// The samples go to DIR/memory.csv, the figures to standard output.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { parseOptions } from "../support/js/lib.mjs";
import { System, until } from "./fixtures.mjs";
import {
  allowConsent, backToIdle, canvasPixel, chooseAdapter, disconnect, hex, lanPair, seen, submitConnect, waitColours,
  waitSession, watchPage,
} from "./flows.mjs";

const opts = parseOptions(["app", "relay", "peers", "out"]);
const MODE_MS = Number(opts.minutes ?? 10) * 60000;
const WARMUP_MS = Number(opts.warmup ?? 60) * 1000;
const SAMPLE_MS = 10000;
const MAX_GROWTH = 0.10;
const SCREEN = { width: 1280, height: 1024 };
const VNC_PASSWORD = "vnc-pw12";
// Points of the root window that the host's windows and the scrolling terminal leave uncovered.
const SPOTS = [[1200, 960], [700, 1000], [1250, 800]];
const PALETTE = [[200, 60, 40], [30, 160, 150], [230, 200, 40], [120, 50, 180], [40, 150, 70], [51, 102, 204]];

const sys = new System(opts);
const samples = [];
let host, ctl, addr, ctlId, sampler, mode = "set-up", failure = null;


function rssKb(pid) {
  try {
    return Number(fs.readFileSync(`/proc/${pid}/status`, "utf8").match(/^VmRSS:\s+(\d+) kB/m)[1]);
  } catch {
    return null;
  }
}

// The page's process is the web process with the most memory (a second one, when there is one,
// serves no page of ours). A new id means the page's process was replaced: it crashed. The app
// itself (the browser of the WebDriver session) is watched too: a gone app is a lost session.
let pagePid = null, appPid = null;
function sample() {
  const pids = ctl.webProcesses().map((p) => [p, rssKb(p)]).filter(([, kb]) => kb !== null);
  const [pid, kb] = pids.sort((a, b) => b[1] - a[1])[0] ?? [null, null];
  const appKb = appPid === null ? null : rssKb(appPid);
  const t = samples.length ? Math.round((Date.now() - samples[0].at) / 1000) : 0;
  samples.push({ t, mode, pid, kb, appKb, at: Date.now() });
  const mib = (v) => (v === null ? "gone" : `${(v / 1024).toFixed(1)} MiB`);
  console.log(`memory ${String(t).padStart(5)} s  ${mode.padEnd(5)}  web process ${pid}: ${mib(kb)}  app: ${mib(appKb)}`);
  if (pagePid === null) pagePid = pid;
  else if (pid !== pagePid && !failure) failure = `the controller's web process ${pagePid} is gone (now ${pid})`;
  if (appPid !== null && appKb === null && !failure) failure = `the controller's app ${appPid} is gone`;
}

// Repaints the root window with the next colour and waits until the canvas shows it, polling as
// the other tests poll; the statistics line and the page's counters are read on every round.
async function changingScreen(paint, spots, size, tol) {
  const end = Date.now() + MODE_MS;
  let rounds = 0;
  while (Date.now() < end) {
    if (failure) throw new Error(failure);
    const colour = PALETTE[rounds % PALETTE.length];
    await paint(colour);
    await waitColours(ctl, spots.map(([x, y]) => [x, y, colour]), size, tol, `${mode}: colour ${rounds} (${hex(colour)})`);
    assert.ok(await ctl.shown("#session"), "the session view stays open");
    await ctl.text("#session-stats");
    await seen(ctl);
    await canvasPixel(ctl, 10, 10, size);
    rounds++;
  }
  console.log(`${mode}: ${rounds} colours shown in ${MODE_MS / 1000} s`);
}

function paintHost(rgb) {
  host.x("xsetroot", "-solid", hex(rgb));
}

async function setUp() {
  let port;
  ({ host, ctl, port, ctlId } = await lanPair(sys));
  addr = `127.0.0.1:${port}`;
  // A terminal that scrolls text all the time: the screen never stands still.
  host.spawnX("xterm", ["-geometry", "80x20+20+300", "-e", "/bin/sh", "-c",
    "i=0; while :; do i=$((i+1)); echo \"line $i $(date +%T.%N)\"; sleep 0.05; done"]);
  appPid = ctl.appPid();
  sample();
  sampler = setInterval(sample, SAMPLE_MS);
}

async function hostSession(adapter, tol) {
  await backToIdle(ctl, host);
  await chooseAdapter(ctl, adapter);
  await watchPage(ctl);
  paintHost(PALETTE.at(-1));
  await submitConnect(ctl, addr);
  await allowConsent(host, ctlId, null, ctl);
  await waitSession(ctl);
  await changingScreen(paintHost, SPOTS, SCREEN, tol);
  await disconnect(ctl, host);
}

async function qfhc() {
  mode = "qfhc";
  await hostSession("qfhp", 6);
  assert.ok((await seen(ctl)).frames === 0, "QFHC comes on its channel, not as whole pictures");
}

async function h264() {
  mode = "h264";
  await hostSession("qfhp-h264", 24);
  assert.equal((await seen(ctl)).frames, 0, "no whole pictures while WebCodecs decodes");
}

async function vncPictures() {
  mode = "vnc";
  const vnc = await sys.peer("xvnc", "VncAuth", VNC_PASSWORD, `${SCREEN.width}x${SCREEN.height}`);
  // In the background, its output away from the server's pipe, which would otherwise stay open.
  await vnc.x("xterm -geometry 80x20+20+300 -e /bin/sh -c 'i=0; while :; do i=$((i+1)); echo line $i; sleep 0.05; done' </dev/null >/dev/null 2>&1 &");
  await chooseAdapter(ctl, "vnc");
  await watchPage(ctl);
  await submitConnect(ctl, `127.0.0.1:${vnc.port}`, { password: VNC_PASSWORD });
  await waitSession(ctl);
  await changingScreen((rgb) => vnc.x(`xsetroot -solid '${hex(rgb)}'`), SPOTS, SCREEN, 16);
  assert.ok((await seen(ctl)).frames > 0, "the VNC screen came as JPEG pictures");
  await ctl.click("#session-disconnect");
  await until(`${ctl.name}: the form again`, async () => !(await ctl.shown("#session")) && (await ctl.shown("#connect-form")));
}

// Per mode: the memory at the end of its warm-up, the highest and the last after it.
function memoryFigures() {
  clearInterval(sampler);
  sample();
  fs.writeFileSync(path.join(sys.out, "memory.csv"),
    "seconds,mode,web_pid,web_rss_kib,app_rss_kib\n" +
    samples.map((s) => `${s.t},${s.mode},${s.pid},${s.kb},${s.appKb}`).join("\n") + "\n");
  const faults = [];
  for (const m of ["qfhc", "h264", "vnc"]) {
    const of = samples.filter((s) => s.mode === m && s.kb !== null);
    if (of.length === 0) continue;
    const start = of[0].at;
    const base = of.find((s) => s.at - start >= WARMUP_MS);
    if (!base) {
      console.log(`memory ${m}: ${of.length} samples, none after the warm-up`);
      continue;
    }
    const after = of.filter((s) => s.at >= base.at);
    const max = Math.max(...after.map((s) => s.kb)), last = after.at(-1).kb;
    const growth = (max - base.kb) / base.kb;
    const mib = (kb) => `${(kb / 1024).toFixed(1)} MiB`;
    console.log(`memory ${m}: first ${mib(of[0].kb)}, after the warm-up ${mib(base.kb)}, highest ${mib(max)}, ` +
      `last ${mib(last)}: ${(growth * 100).toFixed(1)} % growth over ${after.length} samples`);
    if (growth > MAX_GROWTH) faults.push(`${m}: the web process grew by ${(growth * 100).toFixed(1)} % after the warm-up`);
  }
  assert.deepEqual(faults, [], "the page's memory is flat after the warm-up");
  assert.equal(failure, null);
}

await sys.run([
  ["set-up: a host app on the LAN, a controller app, a scrolling terminal on the host", setUp],
  [`QFHC for ${MODE_MS / 60000} min`, qfhc],
  [`H.264 in the page for ${MODE_MS / 60000} min`, h264],
  [`JPEG pictures of a VNC session for ${MODE_MS / 60000} min`, vncPictures],
  ["the web process's memory, sampled every 10 s", memoryFigures],
]);
