// What showing a host's screen costs the controller's computer: while a LAN session shows a
// 20 Hz clock, a terminal that scrolls and a still screen, the CPU taken by the controller's
// page (its web process), by the app itself and by the controller's X server, in percent of one
// core, with the statistics line the page shows at the end of each scene, the page's CPU time per
// picture painted, and each session's first picture (the host's answer to painted, from both
// logs). Both displays have the same size (default 1920x1080) and no GPU. Prints figures only.
//
//   node page_cpu.mjs --app A --out DIR [--peers P] [--seconds S] [--label TEXT] [--screen WxH]
//
// Each scene is measured for S seconds (default 20) after 3 s of settling, in a QFHC and an
// H.264 session to a host app, a VNC session to Xvnc and an RDP session to the shadow server
// (the last two need the peers program: --peers P).
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { parseOptions } from "../../support/js/lib.mjs";
import { System, endPids, sleep, until } from "../fixtures.mjs";
import {
  allowConsent, backToIdle, certificatePrinted, chooseAdapter, disconnect, hex, lanPair, logSize, newServerAsked,
  submitConnect, timelineLines, trustNewServer, waitColours, waitSession,
} from "../flows.mjs";

const opts = parseOptions(["app", "out"]);
const SECONDS = Number(opts.seconds ?? 20);
const LABEL = opts.label ?? path.basename(path.dirname(opts.app));
const [W, H] = (opts.screen ?? "1920x1080").split("x").map(Number);
const SCREEN = { width: W, height: H };
const SPOTS = [[W - 40, H - 40], [W / 2, H - 20], [W - 30, H - 220]];
// Both apps log the steps of a session's first picture.
process.env.QFH_LOG = "info,qfh_session::first_picture=debug,app_lib::first_picture=debug";
const BACKGROUND = [51, 102, 204];
const TICKS_PER_S = 100;

// User and system time of a process so far, in clock ticks.
function cpuTicks(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return Number(fields[11]) + Number(fields[12]);
}

// A small terminal on the host running `script`; none for the still screen.
const SCENES = [
  ["clock (20 Hz)", "while :; do printf '\\r%s' \"$(date +%T.%N | cut -c1-11)\"; sleep 0.05; done"],
  ["scrolling", "i=0; while :; do i=$((i+1)); echo \"line $i $(date +%T.%N)\"; sleep 0.05; done"],
  ["still", null],
];

const sys = new System(opts);
let host, ctl, addr, ctlId;
const firsts = [];
const rows = [];
const TERM = ["-geometry", "40x10+40+40", "-e", "/bin/sh", "-c"];

// `scene(script)` starts a scene's terminal on the shown desktop and answers how to end it.
async function measure(codec, scene = (script) => {
  const term = host.spawnX("xterm", [...TERM, script]);
  return () => term.kill();
}) {
  // The page showing the session is the web process with the most memory (a spare holds none).
  const rss = (p) => Number(fs.readFileSync(`/proc/${p}/status`, "utf8").match(/^VmRSS:\s+(\d+) kB/m)[1]);
  const page = ctl.webProcesses().sort((a, b) => rss(b) - rss(a))[0];
  const pids = { page, app: ctl.appPid(), x: ctl.xvfb.pid };
  for (const [name, script] of SCENES) {
    const end = script ? await scene(script) : null;
    await sleep(3000);
    const before = Object.fromEntries(Object.entries(pids).map(([k, p]) => [k, cpuTicks(p)]));
    const t0 = Date.now();
    await sleep(SECONDS * 1000);
    const seconds = (Date.now() - t0) / 1000;
    const pct = Object.fromEntries(Object.entries(pids).map(([k, p]) =>
      [k, ((cpuTicks(p) - before[k]) / TICKS_PER_S / seconds) * 100]));
    const line = await ctl.text("#session-stats");
    // The page's CPU per picture: its CPU over the pictures the line says it painted a second.
    const fps = Number(line.match(/(\d+) fps/)?.[1] ?? 0);
    const perPicture = fps ? (pct.page * 10) / fps : null;
    rows.push({ codec, scene: name, ...pct, perPicture, line });
    console.log(`${codec} ${name}: page ${pct.page.toFixed(0)} %, app ${pct.app.toFixed(0)} %, X server ${pct.x.toFixed(0)} %, ` +
      `page ${perPicture?.toFixed(1) ?? "-"} ms a picture (${line})`);
    await end?.();
  }
}

// The controller's session to a server of its own, with no host app in between. A server with
// a certificate (`fields.certificate`, its file) is new to the app: its key is trusted first.
async function serverSession(adapter, codec, addr, fields, scene) {
  await backToIdle(ctl, host);
  await chooseAdapter(ctl, adapter);
  if (fields.user) await ctl.fill("#connect-ssh-user", fields.user);
  await submitConnect(ctl, addr, { password: fields.password });
  if (fields.certificate) {
    const cert = certificatePrinted(fields.certificate);
    await newServerAsked(ctl, "connect-forget", "#connect-error", cert, `${adapter}:${addr}`);
    await trustNewServer(ctl, "connect-forget", cert, `${adapter}:${addr}`);
  }
  await waitSession(ctl);
  await waitColours(ctl, SPOTS.map(([x, y]) => [x, y, BACKGROUND]), SCREEN, 24, `${codec}: the first picture`);
  await measure(codec, scene);
  await ctl.click("#session-disconnect");
  await until(`${ctl.name}: the form again`, async () => !(await ctl.shown("#session")));
}

async function vnc() {
  if (!opts.peers) return console.log("skip VNC: no --peers");
  const server = await sys.peer("xvnc", "VncAuth", "vnc-pw12", `${SCREEN.width}x${SCREEN.height}`);
  await server.x(`xsetroot -solid '${hex(BACKGROUND)}'`);
  // The server's X clients run through a shell: the terminal goes to the background there.
  const scene = async (script) => {
    await server.x(`setsid xterm -T qfh-bench-scene ${TERM.join(" ")} '${script.replaceAll("'", "'\\''")}' </dev/null >/dev/null 2>&1 &`);
    return () => server.x("pkill -f 'xterm -T qfh-bench-scene'");
  };
  await serverSession("vnc", "VNC", `127.0.0.1:${server.port}`, { password: "vnc-pw12" }, scene);
}

async function rdp() {
  if (!opts.peers) return console.log("skip RDP: no --peers");
  const desk = await sys.display(`${SCREEN.width}x${SCREEN.height}x24`);
  const shadow = await sys.peer("shadow", desk.DISPLAY, "alice", "S3cret!pw");
  spawn("xsetroot", ["-solid", hex(BACKGROUND)], { env: desk, stdio: "ignore" });
  const scene = (script) => {
    const term = spawn("xterm", [...TERM, script], { env: desk, stdio: "ignore" });
    return () => endPids([term.pid]);
  };
  await serverSession("rdp", "RDP", `127.0.0.1:${shadow.port}`, { user: "alice", password: "S3cret!pw", certificate: shadow.certificate },
    scene);
}

async function setUp() {
  let port;
  ({ host, ctl, port, ctlId } = await lanPair(sys, `${W}x${H}x24`, `${W}x${H}x24`));
  addr = `127.0.0.1:${port}`;
}

async function session(adapter, codec) {
  await backToIdle(ctl, host);
  await chooseAdapter(ctl, adapter);
  host.x("xsetroot", "-solid", hex(BACKGROUND));
  const marks = { host: logSize(host), ctl: logSize(ctl) };
  await submitConnect(ctl, addr);
  await allowConsent(host, ctlId, null, ctl);
  await waitSession(ctl);
  await waitColours(ctl, SPOTS.map(([x, y]) => [x, y, BACKGROUND]), SCREEN, 24, `${codec}: the first picture`);
  const times = await until(`${codec}: the first picture's steps in both logs`, () => {
    const at = (role, from, step) => timelineLines(role, from).find((l) => l.step === step)?.at;
    const answered = at(host, marks.host, "consent answered"), painted = at(ctl, marks.ctl, "painted");
    return answered && painted && { answered, painted };
  });
  const first = Math.round(times.painted - times.answered);
  firsts.push(`${codec} ${first} ms`);
  console.log(`${codec}: the first picture painted ${first} ms after the host's answer`);
  await measure(codec);
  await disconnect(ctl, host);
}

await sys.runSteps([
  [`set-up: two apps on ${W}x${H} displays`, setUp],
  ["QFHC", () => session("qfhp", "QFHC")],
  ["H.264", () => session("qfhp-h264", "H.264")],
  ["VNC", vnc],
  ["RDP", rdp],
]).then((failed) => {
  console.log(`\ncontroller CPU per scene, ${LABEL} (${opts.app}), ${W}x${H}; % of one core over ${SECONDS} s`);
  console.log(`first picture, the host's answer to painted: ${firsts.join(", ")}`);
  console.log("codec  scene           page   app  X server  ms/picture   statistics line");
  for (const r of rows) {
    console.log(`${r.codec.padEnd(6)} ${r.scene.padEnd(14)} ${r.page.toFixed(0).padStart(5)} ${r.app.toFixed(0).padStart(5)} ` +
      `${r.x.toFixed(0).padStart(9)} ${(r.perPicture?.toFixed(1) ?? "-").padStart(11)}   ${r.line}`);
  }
  process.exit(failed);
});
