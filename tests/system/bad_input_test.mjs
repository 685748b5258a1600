// Bad input as a user makes it: an unknown Nook ID, a closed port, a wrong password, a relay
// that is down, a proxy that refuses. Each gives its text in the controller's page and leaves
// the app ready for the next connect, which then works; neither activity log claims a session
// that did not happen.
//
//   node bad_input_test.mjs --app A --relay R --out DIR
import assert from "node:assert/strict";
import { parseOptions } from "../support/js/lib.mjs";
import { System, deviceIdOf, freePort, listeningPort, until } from "./fixtures.mjs";
import {
  allowConsent, chooseAdapter, connectError, disconnect, seen, startHosting, submitConnect, waitSession, watchPage,
} from "./flows.mjs";

const opts = parseOptions(["app", "relay", "out"]);
const PASSWORD = "Harbour-lights-2026";
const NOOK = "123456789";

const sys = new System(opts);
let relay, host, ctl, port;

// Saves the controller's network settings through its Network panel.
async function network(role, { relay: line = "", ca = "", proxy = "" }) {
  await role.fill("#net-relay", line);
  await role.fill("#net-relay-ca", ca);
  await role.fill("#net-proxy", proxy);
  await role.run("document.querySelector('#net-lan-only').checked = false; document.querySelector('#net-form').requestSubmit(); return true;");
  await until(`${role.name}: the network settings saved`, async () =>
    (await role.run("return !document.querySelector('#net-save').disabled")) && (await role.run("return document.querySelector('#net-relay').value")) === line);
  const err = await role.shown("#network-error") ? await role.text("#network-error") : null;
  assert.equal(err, null, "the network settings are taken");
}

async function setUp() {
  relay = await sys.relay(["--nook-id", NOOK]);
  host = await sys.role("host");
  ctl = await sys.role("controller");
  host.writeSettings("network.json", { relay: relay.line, lan_only: false, relay_ca: relay.ca, proxy: "" });
  // Port 0: the host binds a free port itself.
  host.writeSettings("host-settings.json", { port: 0 });
  await host.open();
  await ctl.open();
  // The unattended password, set in the host's security panel.
  await host.fill("#host-password-1", PASSWORD);
  await host.fill("#host-password-2", PASSWORD);
  await until("the password accepted by the form", () => host.run("return !document.querySelector('#host-password-set').disabled"));
  await host.click("#host-password-set");
  await host.waitText("the password's fingerprint", "#host-password-fingerprint", (t) => t.startsWith("Fingerprint "));
  port = listeningPort(await startHosting(host, "Relay: online as 123 456 789"));
  await chooseAdapter(ctl, "qfhp");
}

// One mistaken connect: its text, the conn-state's "idle" with the same text, a usable form.
async function refused(addr, options, want) {
  await watchPage(ctl);
  await submitConnect(ctl, addr, options);
  const text = await connectError(ctl);
  if (want instanceof RegExp) assert.match(text, want);
  else assert.equal(text, want);
  assert.equal((await seen(ctl)).states.at(-1), `idle ${text}`);
  assert.equal(await host.shown("#consent"), false, "no prompt on the host");
  return text;
}

const texts = [];

async function unknownNook() {
  await network(ctl, { relay: relay.line, ca: relay.ca });
  texts.push(["987 654 321", await refused("987 654 321", {}, "the relay refused: no host is registered under this Nook ID")]);
  await ctl.screenshot("controller-unknown-nook-id.png");
}

async function closedPort() {
  const closed = `127.0.0.1:${await freePort()}`;
  texts.push([closed, await refused(closed, {}, new RegExp(`^cannot reach ${closed.replace(/\./g, "\\.")}: .+`))]);
}

async function wrongPassword() {
  const addr = `127.0.0.1:${port}`;
  texts.push([addr, await refused(addr, { password: "not-the-password" },
    "the unattended password was not accepted (wrong password, or none is set on that computer)")]);
}

async function relayDown() {
  const dead = await sys.relay(["--nook-id", NOOK]);
  await dead.stop();
  await network(ctl, { relay: dead.line, ca: dead.ca });
  // One relay route: its own failure is the text (a list of routes would say "unreachable").
  texts.push([NOOK, await refused(NOOK, {}, /Connection refused/)]);
  await ctl.screenshot("controller-relay-down.png");
}

async function proxyRefuses() {
  // A real proxy that lets CONNECT reach port 443 only, not the relay's port.
  const proxy = await sys.tinyproxy(["ConnectPort 443"]);
  await network(ctl, { relay: relay.line, ca: relay.ca, proxy: `http://127.0.0.1:${proxy.port}` });
  texts.push([NOOK, await refused(NOOK, {}, /.+/)]);
  await network(ctl, { relay: relay.line, ca: relay.ca });
}

// After all that, a connect that should work works, and only it shows in the logs.
async function stillUsable() {
  const addr = `127.0.0.1:${port}`;
  const before = { ctl: ctl.activityTexts(), host: host.activityTexts() };
  for (const [target, text] of texts) {
    assert.ok(before.ctl.some((t) => t.includes(`Connection to ${target} failed: ${text}`)), `the failed connect to ${target} is in the log`);
  }
  const claims = (lines) => lines.filter((t) => /Connected to|SessionStarted|ConsentGranted|Pinned the host key/.test(t));
  assert.deepEqual(claims(before.ctl), [], "no session claimed on the controller");
  assert.deepEqual(claims(before.host), [], "no session claimed on the host");
  await watchPage(ctl);
  await submitConnect(ctl, addr);
  await allowConsent(host, deviceIdOf(ctl.identityFile), null, ctl);
  await waitSession(ctl);
  await disconnect(ctl, host);
  assert.ok(ctl.activityTexts().some((t) => t.includes(`Connected to ${addr}`)));
}

await sys.run([
  ["set-up: relay, host with a password, controller", setUp],
  ["an unknown Nook ID", unknownNook],
  ["a closed port", closedPort],
  ["a wrong password", wrongPassword],
  ["a relay that is down", relayDown],
  ["a proxy that refuses", proxyRefuses],
  ["the next connect works; the logs claim no other session", stillUsable],
]);
