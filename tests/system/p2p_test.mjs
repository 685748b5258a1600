// P2P move and fall-back: the host `app` and the controller `app` each run in a lab namespace
// behind a NAT router of its own; the test relay and coturn as the STUN server run in a third,
// public one. The session starts on the relay and moves to the punched QUIC path (the page's
// path line says "p2p", the activity log says so); then an nftables rule drops UDP between the
// routers: the session goes on over the relay standby, and a chat line sent during the cut
// reaches the host exactly once.
//
// Each app (with its WebKitWebDriver and web processes) runs inside its namespace; its display
// and session bus stay outside, reached through their socket files. The test reaches each
// WebDriver through a socket file as well.
//
//   node p2p_test.mjs --app A --relay R --lab L --out DIR
import fs from "node:fs";
import path from "node:path";
import assert from "node:assert/strict";
import { parseOptions, Scenarios } from "../support/js/lib.mjs";
import { System, WAIT_MS, deviceIdOf, endPids, inNetns, roleIn, sleep, startLab, until } from "./fixtures.mjs";
import {
  CONNECT_MS, allowConsent, chooseAdapter, hex, startHosting, submitConnect, waitColours, waitSession,
} from "./flows.mjs";

const opts = parseOptions(["app", "relay", "lab", "out"]);
const SCREEN = { width: 1280, height: 1024 };
const SPOTS = [[1200, 980], [700, 1010]];
const NOOK = "161803398";
const BLUE = [40, 80, 200], GOLD = [210, 170, 40];
// The STUN port the apps ask at the relay's address.
const STUN_PORT = 3478;

const sys = new System(opts);
const scenarios = new Scenarios();
let lab, host, ctl, nook, relayLine, relayCa;

async function setUp() {
  lab = probe;
  const pub = lab.pub;
  const dir = path.join(opts.out, "relay");
  fs.mkdirSync(dir, { recursive: true });
  const stunDir = path.join(opts.out, "coturn");
  fs.mkdirSync(stunDir, { recursive: true });
  const stun = inNetns(pub, ["/usr/bin/turnserver", "-n", "--stun-only", "--no-tls", "--no-dtls", "--no-cli", "--no-tcp",
    "--simple-log", "--no-stdout-log", "--listening-ip", lab.public, "--listening-port", String(STUN_PORT),
    "--log-file", path.join(stunDir, "turnserver.log"), "--pidfile", path.join(stunDir, "turnserver.pid"),
    "--userdb", path.join(stunDir, "turndb")], "coturn");
  sys.onClose(() => endPids([stun.pid]));
  relayCa = path.join(dir, "relay-ca.pem");
  const relay = inNetns(pub, [opts.relay, "--address", lab.public, "--nook-id", NOOK, "--ca-out", relayCa], "relay");
  sys.onClose(async () => {
    relay.stdin.end();
    await until("the relay to end", () => relay.exitCode_ !== null, WAIT_MS).catch(() => endPids([relay.pid]));
  });
  relayLine = await until("the relay line", () => relay.output.match(/^relay-line (\S+)$/m)?.[1]);

  host = await roleIn(sys, "host", lab.a);
  ctl = await roleIn(sys, "controller", lab.b);
  for (const r of [host, ctl]) r.writeSettings("network.json", { relay: relayLine, lan_only: false, relay_ca: relayCa, proxy: "" });
  await host.open();
  await ctl.open();
  const line = await startHosting(host, "Relay: online as ");
  nook = line.match(/Relay: online as (\d{3} \d{3} \d{3})/)[1];
  assert.equal(nook.replace(/ /g, ""), NOOK);
}

// The lines of the controller's activity log that are the session's path changes.
const pathActivity = () => ctl.activityTexts().filter((t) => /peer-to-peer/.test(t));

async function onRelayThenP2p() {
  host.x("xsetroot", "-solid", hex(BLUE));
  await chooseAdapter(ctl, "qfhp");
  // Every path event, and every text the session's path line shows (the move may come before
  // the test looks).
  await ctl.run(`window.__qfhPaths = []; window.__qfhBridge.listen('qfh://path', (p) => window.__qfhPaths.push(String(p)));
    window.__qfhPathLines = [];
    new MutationObserver(() => {
      const e = document.querySelector('#session-path');
      if (e && window.__qfhPathLines.at(-1) !== e.textContent) window.__qfhPathLines.push(e.textContent);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
    return true;`);
  await submitConnect(ctl, nook);
  await allowConsent(host, deviceIdOf(ctl.identityFile), "host-prompt.png", ctl);
  await waitSession(ctl);
  assert.equal((await ctl.run("return window.__qfhPathLines"))[0], "Path: relay", "the session starts on the relay");
  await waitColours(ctl, SPOTS.map(([x, y]) => [x, y, BLUE]), SCREEN, 8, "the host's blue root window");
  try {
    await ctl.waitText("the move to the peer-to-peer path", "#session-path", (t) => t === "Path: p2p", 3 * CONNECT_MS);
  } finally {
    await ctl.screenshot("controller-view-p2p.png").catch(() => {});
  }
  assert.deepEqual(await ctl.run("return window.__qfhPaths"), ["p2p"]);
  assert.deepEqual(await ctl.run("return window.__qfhPathLines"), ["Path: relay", "Path: p2p"]);
  const moved = await until("the activity line of the move", () => pathActivity().find((t) => t.includes("Session moved to a direct peer-to-peer path")));
  // The host's address as its router shows it to the internet.
  assert.match(moved, /Session moved to a direct peer-to-peer path \(198\.51\.100\.2:\d+\)/);
  host.x("xsetroot", "-solid", hex(GOLD));
  await waitColours(ctl, SPOTS.map(([x, y]) => [x, y, GOLD]), SCREEN, 8, "the gold root window over the peer-to-peer path");
}

// Counts the occurrences of `line` in the host's session chat.
async function hostChatCount(line) {
  const text = await host.text("#session-chat");
  return text === null ? 0 : text.split(line).length - 1;
}

async function cutAndFallBack() {
  await lab.command("drop");
  const line = `sent during the cut ${Date.now()}`;
  await until(`${ctl.name}: chat available`, () => ctl.run("return !document.querySelector('#chat-input').disabled"));
  await ctl.fill("#chat-input", line);
  await ctl.run("document.querySelector('#chat-form').requestSubmit(); return true;");
  await ctl.waitText("the fall-back to the relay", "#session-path", (t) => t === "Path: relay", 3 * CONNECT_MS);
  assert.deepEqual(await ctl.run("return window.__qfhPaths"), ["p2p", "relay"]);
  await until("the activity line of the loss", () =>
    pathActivity().some((t) => t.includes("The peer-to-peer path was lost; the session continues on the relay")));
  assert.equal(pathActivity().filter((t) => t.includes("was lost")).length, 1, "the loss is told once");

  // The picture goes on over the relay.
  host.x("xsetroot", "-solid", hex(BLUE));
  await waitColours(ctl, SPOTS.map(([x, y]) => [x, y, BLUE]), SCREEN, 8, "the blue root window over the relay again");

  // The line sent during the cut reaches the host once, and the controller sees it delivered.
  await host.switchTo("session").catch(async () => {
    await host.click("#hosted-session-window");
    await until(`${host.name}: the session window`, async () => host.driver.switchToLabel("session"));
  });
  await host.waitText("the line sent during the cut", "#session-chat", (t) => t.includes(line), CONNECT_MS);
  await until("the controller's line delivered", () => ctl.run(
    "return [...document.querySelectorAll('#chat-log li.delivered')].some((l) => l.textContent.includes(arguments[0]))", line), CONNECT_MS);
  await sleep(2000);
  assert.equal(await hostChatCount(line), 1, "the line arrives exactly once");
  await host.screenshot("host-session-chat.png");
  await host.switchTo("main");
  assert.equal(await ctl.shown("#session"), true, "the session is still open");
}

// Where no lab can be made (not root, no nftables), the scenario is skipped, as the other
// tests of the lab are.
const probe = await startLab(sys, opts.lab);
if (probe.none) {
  console.log(`skipped: ${probe.none}`);
  await sys.close();
  process.exit(77);
}

try {
  await scenarios.run("set-up: lab, relay and STUN in public, host and controller behind NATs", setUp);
  if (host && ctl && nook) {
    await scenarios.run("the session starts on the relay and moves to the peer-to-peer path", onRelayThenP2p);
    await scenarios.run("the peer-to-peer path is cut: back on the relay, a chat line arrives once", cutAndFallBack);
  }
} finally {
  await sys.close();
}
process.exit(scenarios.finish(opts.out));
