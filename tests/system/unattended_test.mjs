// Unattended access: the host's person trusts the controller's device and sets an unattended
// password in the host app's Security panel, then installs the lock-screen service with the
// command words the panel's card runs (here as root, through the file-backed registry and a
// private ProgramData); the card then reads the service as on. The service serves the host's
// display through the test relay: the trusted controller connects by Nook ID with no prompt on
// the host, and its Ctrl+Alt+Del reaches the host display as the chord; a controller that is not
// trusted gets in with the password, and wrong passwords meet the lockout text.
//
//   node unattended_test.mjs --app A --relay R --service S --out DIR
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import assert from "node:assert/strict";
import { parseOptions, Scenarios } from "../support/js/lib.mjs";
import { System, descendants, deviceIdOf, endPids, grouped, newIdentity, sleep, until } from "./fixtures.mjs";
import { CONNECT_MS, chooseAdapter, connectError, hex, submitConnect, waitColours, waitSession } from "./flows.mjs";

const opts = parseOptions(["app", "relay", "service", "out"]);
const SCREEN = { width: 1280, height: 1024 };
const NOOK = "271828182";
const PASSWORD = "harbour lights at nine";
const ORANGE = [220, 120, 30];
const REJECTED = "the unattended password was not accepted";
const LOCKED = /too many failed password attempts on that computer; try again in \d+ (seconds|minutes)/;

// The machine-wide places of the service, private to this run: ProgramData and the file
// registry. The apps read the service's status through the same places.
const machine = fs.mkdtempSync(path.join(os.tmpdir(), "qfh-system-machine-"));
const registry = path.join(machine, "registry");
fs.mkdirSync(registry);
const serviceData = path.join(machine, "pd", "QuillFernHarbor", "service");
process.env.ProgramData = path.join(machine, "pd");
process.env.QFH_SERVICE_REGISTRY = registry;

const sys = new System(opts);
const scenarios = new Scenarios();
let relay, host, ctl, nook, serviceEnv, declined;

// The service program as an administrator runs it, with the machine's environment.
function service(...args) {
  return execFileSync(opts.service, args, { env: serviceEnv, encoding: "utf8", timeout: 90000 });
}

function serviceLog(name) {
  const file = path.join(serviceData, "logs", name);
  return fs.existsSync(file) ? fs.readFileSync(file, "utf8") : "";
}

// The processes of the service (it detaches from whoever installs it): its recorded pid and
// the host process under it.
function servicePids() {
  const text = fs.existsSync(path.join(registry, "QuillFernHarborHost.pid"))
    ? fs.readFileSync(path.join(registry, "QuillFernHarborHost.pid"), "utf8") : "";
  const pid = Number(text.trim().split(/\s+/)[0]);
  return pid > 1 ? [pid, ...descendants(pid)] : [];
}

async function setUp() {
  relay = await sys.relay(["--nook-id", NOOK]);
  host = await sys.role("host");
  ctl = await sys.role("controller");
  for (const r of [host, ctl]) r.writeSettings("network.json", { relay: relay.line, lan_only: false, relay_ca: relay.ca, proxy: "" });
  await host.open();
  await ctl.open();
  sys.onClose(async () => {
    const pids = servicePids();
    try {
      service("uninstall");
    } catch (e) {
      console.log(`uninstall: ${e.stderr ?? e}`);
    }
    await endPids(pids);
    for (const name of ["service.log", "host.log"]) fs.writeFileSync(path.join(opts.out, `service-${name}`), serviceLog(name));
    fs.rmSync(machine, { recursive: true, force: true });
  });
  // The service finds the console session's display through this file, and trusts the test
  // relay's CA through the environment, as the machine's certificate store would.
  const console_ = path.join(machine, "console");
  fs.writeFileSync(console_, `session=c1\ndisplay=${host.env.DISPLAY}\n`);
  serviceEnv = { ...process.env, QFH_CONSOLE_SESSION: console_, SSL_CERT_FILE: relay.ca, NOTIFY_SOCKET: "" };
}

// The Security panel: trust the controller's device, set the unattended password; then the
// card's install, and the card showing the service on.
async function install() {
  const ctlId = deviceIdOf(ctl.identityFile);
  await until("host: the Security panel", () => host.shown("#host-trust-form"));
  await host.fill("#host-trust-id", ctlId);
  await host.run("document.querySelector('#host-trust-form').requestSubmit(); return true;");
  await host.waitText("the trusted device", "#host-trusted", (t) => t.includes(grouped(ctlId)));
  await host.fill("#host-password-1", PASSWORD);
  await host.fill("#host-password-2", PASSWORD);
  await until("host: Set password enabled", () => host.run("return !document.querySelector('#host-password-set').disabled"));
  await host.run("document.querySelector('#host-password-form').requestSubmit(); return true;");
  const fingerprint = await host.waitText("the password's fingerprint", "#host-password-fingerprint", (t) => t.startsWith("Fingerprint "));
  await host.waitText("the card", "#unattended-state", (t) => t === "Off: not installed on this computer");

  // What the card's "Turn on" runs through pkexec: the host's identity, relay, trusted devices
  // and password record, all from the app's own files.
  const record = path.join(host.appData, "unattended-password.key");
  assert.ok(fs.existsSync(record), `the app keeps the password record: ${fs.readdirSync(host.appData)}`);
  service("install", "--identity", host.identityFile, "--relay", relay.line, "--trust", ctlId, "--password", record);
  await until("the service's host online through the relay", () => serviceLog("host.log").includes("reachable through the relay"), CONNECT_MS);
  nook = serviceLog("host.log").match(/reachable through the relay nook_id="(\d{3} \d{3} \d{3})"/)[1];
  assert.equal(nook.replace(/ /g, ""), NOOK);
  const status = JSON.parse(service("status"));
  assert.deepEqual([status.installed, status.running, status.trusted], [true, true, [ctlId]]);
  assert.equal(`Fingerprint ${grouped(status.password)}`, fingerprint, "the service holds the password the panel set");

  // The card asks the service at its mount: a fresh main view shows it on, with nothing to update.
  await host.reload();
  await host.waitText("the card on", "#unattended-state", (t) => t === "On: installed and running", CONNECT_MS);
  await until("host: the card's notice", async () => (await host.run("return document.querySelector('#unattended-notice').hidden")) === true);
  await host.run("document.querySelector('#unattended-card').scrollIntoView({ block: 'center' }); return true;");
  await host.screenshot("host-unattended-card.png");
}

// xev's key events on its focused window: [keysym name, state] of each press and release.
function keyEvents(xev) {
  return [...xev.output.matchAll(/(KeyPress|KeyRelease) event,[^]*?state (0x[0-9a-f]+), keycode \d+ \(keysym 0x[0-9a-f]+, (\w+)\)/g)]
    .map((m) => [m[1], m[3], Number(m[2])]);
}

async function noPromptWhile(what, fn) {
  let prompted = false;
  const watch = setInterval(async () => {
    if (await host.shown("#consent").catch(() => false)) prompted = true;
  }, 300);
  try {
    await fn();
  } finally {
    clearInterval(watch);
  }
  assert.equal(prompted || (await host.shown("#consent")), false, `no consent prompt on the host while ${what}`);
}

async function disconnect() {
  await ctl.click("#session-disconnect");
  await until("controller: the form again", async () => !(await ctl.shown("#session")) && (await ctl.shown("#connect-form")), CONNECT_MS);
}

// The trusted controller: by Nook ID, no password, no prompt; its Ctrl+Alt+Del on the host.
async function trusted() {
  host.x("xsetroot", "-solid", hex(ORANGE));
  await chooseAdapter(ctl, "qfhp");
  await noPromptWhile("the trusted controller connects", async () => {
    await submitConnect(ctl, nook);
    await waitSession(ctl);
    await waitColours(ctl, [[1200, 980, ORANGE], [640, 1010, ORANGE]], SCREEN, 8, "the host's orange root window");
  });
  assert.equal(await ctl.text("#session-host"), `Host ${deviceIdOf(host.identityFile).slice(0, 6)}`);
  await ctl.screenshot("controller-view-unattended.png");
  const ctlId = deviceIdOf(ctl.identityFile);
  await until("the service's host admitting the trusted controller",
    () => serviceLog("host.log").includes(`trusted controller connected controller=${ctlId}`));

  // A key recorder with the host's keyboard focus; Ctrl+Alt+Del typed on the controller's canvas.
  const xev = host.spawnX("xev", ["-event", "keyboard", "-name", "qfh-keys", "-geometry", "200x120+1040+60"]);
  const wid = await host.windowId("qfh-keys", { visible: true });
  await sleep(500);
  host.x("xdotool", "windowfocus", "--sync", wid);
  await ctl.run("document.querySelector('#remote-screen').focus(); return true;");
  await ctl.driver.actions([{
    type: "key", id: "keyboard",
    actions: [
      { type: "keyDown", value: "\uE009" }, { type: "keyDown", value: "\uE00A" }, { type: "keyDown", value: "\uE017" },
      { type: "pause", duration: 100 },
      { type: "keyUp", value: "\uE017" }, { type: "keyUp", value: "\uE00A" }, { type: "keyUp", value: "\uE009" },
    ],
  }]);
  // The chord on the display: one Delete press, with Control and Alt (Mod1) held at that moment.
  let deletes;
  try {
    deletes = await until("the Delete press on the host display", () => {
      const d = keyEvents(xev).filter(([kind, sym]) => kind === "KeyPress" && sym === "Delete");
      return d.length ? d : null;
    }, CONNECT_MS);
  } catch (e) {
    throw new Error(`${e.message}; the recorder saw ${JSON.stringify(keyEvents(xev))}; host log: ${serviceLog("host.log").slice(-2000)}`);
  }
  await sleep(1500);
  deletes = keyEvents(xev).filter(([kind, sym]) => kind === "KeyPress" && sym === "Delete");
  assert.equal(deletes.length, 1, `one Delete press: ${JSON.stringify(keyEvents(xev))}`);
  assert.equal(deletes[0][2] & 0xc, 0xc, `Control and Alt held with the Delete press: ${JSON.stringify(keyEvents(xev))}`);
  assert.ok(serviceLog("service.log").includes("secure attention sequence sent"), "the service sent the chord");
  await endPids([xev.pid]);
  await disconnect();
}

// ---- The session view's Ctrl+Alt+Del control ----

// The control sends the chord as plain key events; the service's host asks the service for it,
// and the chord reaches the host display.
async function ctrlAltDelControl() {
  const count = (text, name) => serviceLog(name).split(text).length - 1;
  const before = [count("secure attention sequence sent", "service.log"), count("Ctrl+Alt+Del sent to the service", "host.log")];
  await noPromptWhile("the trusted controller connects again", async () => {
    await submitConnect(ctl, nook);
    await waitSession(ctl);
    await waitColours(ctl, [[1200, 980, ORANGE]], SCREEN, 8, "the host's orange root window");
  });
  const xev = host.spawnX("xev", ["-event", "keyboard", "-name", "qfh-control-keys", "-geometry", "200x120+1040+60"]);
  const wid = await host.windowId("qfh-control-keys", { visible: true });
  host.x("xdotool", "windowfocus", "--sync", wid);
  await ctl.click("#session-ctrl-alt-del");
  const deletes = () => keyEvents(xev).filter(([kind, sym]) => kind === "KeyPress" && sym === "Delete");
  await until("the Delete press of the control on the host display", () => deletes().length > 0, CONNECT_MS).catch((e) => {
    throw new Error(`${e.message}; the recorder saw ${JSON.stringify(keyEvents(xev))}; host log: ${serviceLog("host.log").slice(-2000)}`);
  });
  assert.equal(deletes()[0][2] & 0xc, 0xc, `Control and Alt held with the Delete press: ${JSON.stringify(keyEvents(xev))}`);
  const after = await until("the request in the service's logs", () => {
    const now = [count("secure attention sequence sent", "service.log"), count("Ctrl+Alt+Del sent to the service", "host.log")];
    return now.every((n, i) => n > before[i]) && now;
  });
  assert.deepEqual(after, before.map((n) => n + 1), "one request for the control's chord");
  await endPids([xev.pid]);
  await disconnect();
}

// A controller with a new identity (not trusted): the password lets it in without a prompt.
async function reopenAs(identity) {
  await ctl.quit();
  fs.writeFileSync(ctl.identityFile, identity, { mode: 0o600 });
  await ctl.open();
  await chooseAdapter(ctl, "qfhp");
}

// The answers the connect form shows, in order: each time its error appears, or changes while
// shown. An attempt's answer is the first one after its submit, never a text left from before.
async function watchAnswers() {
  return ctl.run(`
    if (!window.__qfhAnswers) {
      const el = document.querySelector('#connect-error');
      window.__qfhAnswers = [];
      let shown = el.hidden ? null : el.textContent;
      new MutationObserver((records) => {
        const now = el.hidden ? null : el.textContent;
        const reshown = records.some((r) => r.attributeName === 'hidden');
        if (now !== null && (now !== shown || reshown)) window.__qfhAnswers.push(now);
        shown = now;
      }).observe(el, { attributes: true, attributeFilter: ['hidden'], childList: true, characterData: true, subtree: true });
    }
    return window.__qfhAnswers.length;`);
}

async function attempt(password) {
  const before = await watchAnswers();
  await submitConnect(ctl, nook, { password });
  await until("controller: this attempt's answer", () => ctl.run("return window.__qfhAnswers.length > arguments[0]", before), CONNECT_MS);
  const text = await ctl.run("return window.__qfhAnswers[arguments[0]]", before);
  assert.equal(await connectError(ctl), text, "the form still shows this attempt's answer");
  return text;
}

// Every wrong password reaches the host's password check: none is turned away beforehand.
const loginFailures = () => serviceLog("host.log").split("\n").filter((l) => l.includes("unattended password login failed")).length;

async function wrongPassword(n) {
  const failures = loginFailures();
  const text = await attempt(`not the password ${n}`);
  await until(`the host's password check failing attempt ${n}`, () => loginFailures() > failures);
  return text;
}

async function password() {
  await reopenAs(newIdentity());
  // Without the password a device the host does not trust is turned away, unprompted.
  await noPromptWhile("a controller without the password asks", async () => {
    await submitConnect(ctl, nook);
    declined = await connectError(ctl);
  });
  assert.ok(declined.includes("the host declined the connection"), declined);
  await noPromptWhile("a controller logs in with the password", async () => {
    await submitConnect(ctl, nook, { password: PASSWORD });
    await waitSession(ctl);
    await waitColours(ctl, [[1200, 980, ORANGE]], SCREEN, 8, "the host's root window after a password login");
  });
  await disconnect();
  assert.equal(await ctl.run("return document.querySelector('#connect-password').value"), "", "the password is not kept");
}

// Five wrong passwords are free; the sixth sets a hold, which the next attempt meets. The relay
// limits how often one device may ask, so the attempts come from two devices.
async function lockout() {
  const texts = [];
  for (let n = 1; n <= 3; n++) texts.push(await wrongPassword(n));
  await reopenAs(newIdentity());
  for (let n = 4; n <= 6; n++) texts.push(await wrongPassword(n));
  texts.forEach((t, i) => assert.ok(t.includes(REJECTED), `attempt ${i + 1}: ${t}`));
  const locked = await wrongPassword(7);
  assert.match(locked, LOCKED);
  await ctl.screenshot("controller-lockout.png");
  // The right password meets the hold too.
  assert.match(await attempt(PASSWORD), LOCKED);
  assert.equal(await host.shown("#consent"), false, "no prompt on the host");
}

try {
  await scenarios.run("set-up: relay, host and controller apps", setUp);
  if (host && ctl) {
    await scenarios.run("the Security panel trusts the controller and sets the password; the service installs", install);
    if (nook) {
      await scenarios.run("the trusted controller: no prompt, the host's screen, Ctrl+Alt+Del as the chord", trusted);
      await scenarios.run("the session view's Ctrl+Alt+Del control: the service's request", ctrlAltDelControl);
      await scenarios.run("another controller: turned away without the password, in with it, no prompt", password);
      await scenarios.run("wrong passwords meet the lockout", lockout);
    }
  }
} finally {
  await sys.close();
}
process.exit(scenarios.finish(opts.out));
