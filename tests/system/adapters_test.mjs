// The other adapters from the same connect form of one controller `app`: VNC to Xvnc with
// VeNCrypt X.509 (a new server's certificate shown and trusted first; a recording of it), VNC with a user name, VNC
// through an SSH tunnel to sshd, the ssh adapter's way to the SSH terminal, the SSH terminal (recorded as asciicast),
// a new and a changed SSH host key, and RDP with NLA to FreeRDP's shadow server. Each shows what the test drew on the
// server's side. Every first connect to a server stops at its key, as the server's own tools print it, until the
// user trusts it.
//
//   node adapters_test.mjs --app A --relay R --peers P --out DIR
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { parseOptions, terminalRows } from "../support/js/lib.mjs";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { System, endPids, sha256File, until } from "./fixtures.mjs";
import {
  CONNECT_MS, cancelNewServer, certificatePrinted, chooseAdapter, connectError, hex, lineTerm, newServerAsked, pinOf,
  seen, shiftReleasedAway, sshKeyPrinted, submitConnect, trustNewServer, typedLine, waitColours, waitSession, watchPage,
} from "./flows.mjs";

const opts = parseOptions(["app", "relay", "peers", "out"]);
const VNC_PASSWORD = "vnc-pw12";
const VNC_SCREEN = { width: 320, height: 240 };
const SPOTS = [[40, 40], [280, 200], [160, 120]];
const BLUE = [51, 102, 204], ORANGE = [230, 120, 30], PINK = [220, 80, 160];
const LAN_ONLY = { relay: "", lan_only: true, relay_ca: "", proxy: "" };

const sys = new System(opts);
let ctl, sshd;

async function setUp() {
  // A full-HD display: where the adapter picker's pop-up list once came up as an empty box.
  ctl = await sys.role("controller", "1920x1080x24");
  ctl.writeSettings("network.json", LAN_ONLY);
  await ctl.open();
  if (process.getuid() === 0) sshd = await sys.peer("sshd");
}

// The session ends from the controller's side alone (there is no host app here).
async function disconnectAlone() {
  await ctl.click("#session-disconnect");
  await until(`${ctl.name}: the form again`, async () => !(await ctl.shown("#session")) && (await ctl.shown("#connect-form")));
}

// The adapter picker shows every choice in the page, and a click on a choice's row picks it.
async function pickerChoices() {
  await until(`${ctl.name}: the adapters in the picker`, () => ctl.run("return document.querySelectorAll('#adapter-select option').length >= 5"));
  const pick = await ctl.run(`
    const s = document.querySelector('#adapter-select');
    s.scrollIntoView({ block: 'center' });
    const box = s.getBoundingClientRect(), cs = getComputedStyle(s);
    const rows = [...s.options];
    const index = rows.findLastIndex((o) => !o.disabled && o.value !== s.value);
    const top = box.top + s.clientTop + parseFloat(cs.paddingTop);
    const inner = s.clientHeight - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom);
    return { screen: [screen.width, screen.height], size: s.size, count: rows.length, index, value: rows[index]?.value,
      x: Math.round(box.left + box.width / 2), y: Math.round(top + (inner / rows.length) * (index + 0.5)),
      inView: box.top >= 0 && box.bottom <= innerHeight };`);
  assert.deepEqual(pick.screen, [1920, 1080]);
  assert.equal(pick.size, pick.count, "a list as tall as its choices");
  assert.ok(pick.index >= 0 && pick.inView, JSON.stringify(pick));
  await ctl.driver.actions([{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [
    { type: "pointerMove", x: pick.x, y: pick.y, origin: "viewport" }, { type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 }] }]);
  await until(`${ctl.name}: the clicked choice ${pick.value}`, async () => (await ctl.run("return document.querySelector('#adapter-select').value")) === pick.value);
  await ctl.screenshot("controller-adapter-picker.png");
}

async function fillSshFields(user, target, vncPassword) {
  await ctl.fill("#connect-ssh-user", user);
  await ctl.fill("#connect-vnc-target", target);
  await ctl.fill("#connect-vnc-password", vncPassword);
}

// The connect form's question about a new server: the first try is cancelled (nothing pinned,
// the same question on the next try), the second trusted.
async function trustAfterCancel(pinKey, printed, submit, screenshot) {
  await submit();
  await newServerAsked(ctl, "connect-forget", "#connect-error", printed, pinKey);
  await cancelNewServer(ctl, "connect-forget", pinKey);
  await submit();
  await newServerAsked(ctl, "connect-forget", "#connect-error", printed, pinKey);
  await ctl.screenshot(screenshot);
  await trustNewServer(ctl, "connect-forget", printed, pinKey);
}

async function vncX509() {
  const vnc = await sys.peer("xvnc", "X509Vnc", VNC_PASSWORD);
  const addr = `127.0.0.1:${vnc.port}`;
  const cert = certificatePrinted(vnc.certificate);
  await vnc.x(`xsetroot -solid '${hex(BLUE)}'`);
  await chooseAdapter(ctl, "vnc");
  for (const [round, colour] of [[1, ORANGE], [2, PINK]]) {
    await watchPage(ctl);
    // The first connect asks; the password typed once serves the connect after the trust.
    if (round === 1) {
      await trustAfterCancel(`vnc:${addr}`, cert, () => submitConnect(ctl, addr, { password: VNC_PASSWORD }), "controller-vnc-x509-new-server.png");
    } else {
      await submitConnect(ctl, addr, { password: VNC_PASSWORD });
    }
    await waitSession(ctl);
    assert.equal((await seen(ctl)).states.at(-1), `connected vnc://${addr}`);
    const security = await ctl.text("#session-security");
    assert.match(security, /TLS|X\.509|VeNCrypt/, security);
    // The trusted certificate is the pinned one from the first session on.
    assert.equal(await ctl.text("#session-host"), `Server certificate SHA-256 ${cert.fingerprint} (matches the pin)`);
    assert.ok(!(await ctl.text("#session")).includes("First contact"), "nothing pinned without the user");
    await waitColours(ctl, SPOTS.map(([x, y]) => [x, y, round === 1 ? BLUE : ORANGE]), VNC_SCREEN, 16, `the Xvnc root, round ${round}`);
    // The second round is recorded: the back-end draws the pictures it shows into an AVI.
    if (round === 2) await ctl.click("#session-record");
    const recording = round === 2 && await ctl.waitText("the recording", "#session-recording", (t) => t.startsWith("Recording to "));
    await vnc.x(`xsetroot -solid '${hex(colour)}'`);
    await waitColours(ctl, SPOTS.map(([x, y]) => [x, y, colour]), VNC_SCREEN, 16, `the repainted Xvnc root, round ${round}`);
    if (round === 1) await ctl.screenshot("controller-vnc-x509.png");
    if (recording) await checkVncRecording(recording.slice("Recording to ".length), addr);
    await disconnectAlone();
  }
}

async function checkVncRecording(name, addr) {
  await ctl.click("#session-record");
  await ctl.waitText("the recording saved", "#session-recording", (t) => t.startsWith(`Saved ${name} `));
  const file = path.join(ctl.videos, "QuillFernHarbor", name);
  const manifest = JSON.parse(fs.readFileSync(file.replace(/\.avi$/, ".json"), "utf8"));
  assert.deepEqual([manifest.media_type, manifest.sha256, manifest.session.peer], ["video/x-msvideo", sha256File(file), addr]);
  const probe = JSON.parse(execFileSync("ffprobe", ["-v", "error", "-count_packets", "-select_streams", "v:0",
    "-show_entries", "stream=codec_name,width,height,nb_read_packets", "-of", "json", file], { encoding: "utf8" }));
  const s = probe.streams[0];
  assert.deepEqual([s.codec_name, s.width, s.height], ["mjpeg", VNC_SCREEN.width, VNC_SCREEN.height]);
  assert.ok(Number(s.nb_read_packets) >= 1, "the repainted picture is in the file");
}

// The SSH server's log from `mark` on shows a connection that ended with no login tried.
async function heardNoLogin(server, mark) {
  const heard = () => fs.readFileSync(server.log, "utf8").slice(mark);
  await until("the server to log the refused connection", () => heard().includes("Connection closed by 127.0.0.1"));
  assert.ok(heard().includes("Connection from 127.0.0.1"), heard());
  assert.ok(!heard().includes("userauth-request"), `no login reached the server: ${heard()}`);
}

async function vncThroughSsh() {
  if (!sshd) return console.log("skip VNC through SSH: the SSH server needs root");
  const vnc = await sys.peer("xvnc", "VncAuth", VNC_PASSWORD);
  await vnc.x(`xsetroot -solid '${hex(PINK)}'`);
  await chooseAdapter(ctl, "vnc-ssh");
  await watchPage(ctl);
  await fillSshFields(sshd.user, `127.0.0.1:${vnc.port}`, VNC_PASSWORD);
  // The SSH server is new: its key is asked about before the SSH login, and both passwords
  // typed once serve the connect after the trust.
  const key = sshKeyPrinted(sshd.keys[0]);
  const mark = fs.statSync(sshd.log).size;
  await submitConnect(ctl, `127.0.0.1:${sshd.port}`, { password: sshd.password });
  await newServerAsked(ctl, "connect-forget", "#connect-error", key, `ssh:127.0.0.1:${sshd.port}`);
  await heardNoLogin(sshd, mark);
  assert.equal(await ctl.run("return document.querySelector('#connect-vnc-password').value"), VNC_PASSWORD, "the VNC password is kept");
  await ctl.screenshot("controller-vnc-ssh-new-server.png");
  await trustNewServer(ctl, "connect-forget", key, `ssh:127.0.0.1:${sshd.port}`);
  await waitSession(ctl);
  const host = await ctl.text("#session-host");
  assert.ok(host.startsWith("SSH server's host key ") && host.endsWith(` ${key.fingerprint} (matches the pin)`), host);
  await waitColours(ctl, SPOTS.map(([x, y]) => [x, y, PINK]), VNC_SCREEN, 16, "the Xvnc root through the tunnel");
  await vnc.x(`xsetroot -solid '${hex(BLUE)}'`);
  await waitColours(ctl, SPOTS.map(([x, y]) => [x, y, BLUE]), VNC_SCREEN, 16, "the repainted Xvnc root through the tunnel");
  await ctl.screenshot("controller-vnc-ssh.png");
  await disconnectAlone();
}

async function sshTerminal() {
  if (!sshd) return console.log("skip the SSH terminal: the SSH server needs root");
  await ctl.fill("#ssh-addr", `127.0.0.1:${sshd.port}`);
  await ctl.fill("#ssh-user", sshd.user);
  await ctl.fill("#ssh-password", sshd.password);
  await ctl.run("document.querySelector('#ssh-form').requestSubmit(); return true;");
  // Both SSH adapters keep one pin per server: the key trusted for the tunnel is known here.
  // Where that step did not get so far, the terminal asks itself.
  const key = sshKeyPrinted(sshd.keys[0]), pinKey = `ssh:127.0.0.1:${sshd.port}`;
  if (pinOf(ctl, pinKey) === null) {
    console.log("the SSH server is not pinned yet: the terminal asks about it");
    await newServerAsked(ctl, "ssh-forget", "#terminal-error", key, pinKey);
    await trustNewServer(ctl, "ssh-forget", key, pinKey);
  }
  await ctl.waitText("the SSH login", "#ssh-status", (t) => t.startsWith("Connected as root") && t.includes(`${key.fingerprint} (verified)`), CONNECT_MS);
  await ctl.click("#ssh-record");
  const line = await ctl.waitText("the terminal's recording", "#ssh-recording", (t) => t.startsWith("Recording to "));
  const name = line.slice("Recording to ".length);
  await ctl.driver.type(".xterm-helper-textarea", "echo $((6*7))\uE007");
  const rows = terminalRows("#ssh-screen");
  let shown = [];
  await until("42 in the terminal", async () => (shown = await ctl.run(rows)).includes("42"), CONNECT_MS).catch(async (e) => {
    // What the terminal and its status line held tells a lost keystroke from a shell that never answered.
    const status = await ctl.run("return document.querySelector('#ssh-status').textContent;");
    throw new Error(`${e.message}; the terminal held ${JSON.stringify(shown.filter(Boolean))} and the status ${JSON.stringify(status)}`);
  });
  await ctl.screenshot("controller-ssh-terminal.png");
  await ctl.click("#ssh-disconnect");
  await ctl.waitText("the terminal closed", "#ssh-status", (t) => t === "Disconnected");

  // The terminal's end finished the recording: asciicast text holding the command's output.
  await ctl.waitText("the terminal's recording saved", "#ssh-recording", (t) => t.startsWith(`Saved ${name} `));
  const file = path.join(ctl.videos, "QuillFernHarbor", name);
  const manifest = JSON.parse(fs.readFileSync(file.replace(/\.cast$/, ".json"), "utf8"));
  assert.deepEqual([manifest.media_type, manifest.sha256, manifest.bytes, manifest.session.protocol, manifest.events.at(-1).what],
    ["application/x-asciicast", sha256File(file), fs.statSync(file).size, "ssh", "recording stopped: the session ended"]);
  const [header, ...events] = fs.readFileSync(file, "utf8").trimEnd().split("\n").map((l) => JSON.parse(l));
  assert.equal(header.version, 2);
  assert.equal(header.title, `ssh://127.0.0.1:${sshd.port}`);
  const output = events.filter((e) => e[1] === "o").map((e) => e[2]).join("");
  fs.copyFileSync(file, path.join(opts.out, "ssh-terminal.cast"));
  assert.match(output, /[\r\n]42\r?\n/, `the output of the command in ${JSON.stringify(output)}`);
  assert.ok(events.every((e, i) => i === 0 || e[0] >= events[i - 1][0]), "times in order");
}

// VeNCrypt X509Plain: a user name with the password, checked by the server (PAM). A user the
// server does not let in gets the server's own refusal.
async function vncUserName() {
  if (process.getuid() !== 0) return console.log("skip VNC with a user name: the server's accounts need root");
  const vnc = await sys.peer("xvnc", "X509Plain", VNC_PASSWORD, `${VNC_SCREEN.width}x${VNC_SCREEN.height}`, "root");
  const addr = `127.0.0.1:${vnc.port}`;
  await vnc.x(`xsetroot -solid '${hex(ORANGE)}'`);
  await chooseAdapter(ctl, "vnc");
  assert.equal(await ctl.text("label[for=connect-ssh-user]"), "User (optional)");
  await ctl.fill("#connect-ssh-user", "alice");
  // The new server's question comes before the Plain login; a login refused after the trust
  // keeps the pin the user accepted, and the next connect asks nothing.
  const cert = certificatePrinted(vnc.certificate), pinKey = `vnc:${addr}`;
  await submitConnect(ctl, addr, { password: VNC_PASSWORD });
  await newServerAsked(ctl, "connect-forget", "#connect-error", cert, pinKey);
  await trustNewServer(ctl, "connect-forget", cert, pinKey);
  const refused = await ctl.waitText("the refused login", "#connect-error", (t) => t.startsWith("authentication failed"), CONNECT_MS);
  assert.match(refused, /^authentication failed: \S/, refused);
  assert.equal(await connectError(ctl), refused);
  assert.equal(pinOf(ctl, pinKey), cert.pin, "the pin the user accepted stays");
  await ctl.fill("#connect-ssh-user", " root ");
  await watchPage(ctl);
  await submitConnect(ctl, addr, { password: VNC_PASSWORD });
  await waitSession(ctl);
  const security = await ctl.text("#session-security");
  assert.match(security, /\(VeNCrypt X\.509, user name and password\)/, security);
  await waitColours(ctl, SPOTS.map(([x, y]) => [x, y, ORANGE]), VNC_SCREEN, 16, "the Xvnc root after a login with a user name");
  await disconnectAlone();
  console.log(`a user the server does not let in: ${refused}`);
}

// Choosing "ssh" and pressing Connect leads to the SSH terminal's form, with the address.
async function sshAdapterLeadsToTheTerminal() {
  await chooseAdapter(ctl, "ssh");
  await ctl.fill("#ssh-user", "");
  await ctl.fill("#connect-addr", "127.0.0.1:2222");
  await ctl.click("#connect-go");
  await until("the terminal's form with the address, focused", () => ctl.run(`
    const f = document.querySelector('#ssh-form').getBoundingClientRect();
    return document.querySelector('#ssh-addr').value === '127.0.0.1:2222' && document.activeElement?.id === 'ssh-user' &&
      f.top >= 0 && f.top < innerHeight;`));
  assert.equal(await ctl.shown("#connect-error"), false);
  assert.equal(await ctl.shown("#session"), false);
}

// A changed host key in the SSH terminal: the key shown as ssh-keygen -l prints it; trusting it
// lets only that key in, and a third key is refused before any login.
async function changedSshHostKey() {
  if (process.getuid() !== 0) return console.log("skip the changed host key: the SSH server needs root");
  const server = await sys.peer("sshd", "3");
  const printed = (i) => execFileSync("ssh-keygen", ["-lf", server.keys[i]], { encoding: "utf8" }).trim().split(/\s+/);
  const login = async (password = server.password) => {
    await ctl.fill("#ssh-addr", `127.0.0.1:${server.port}`);
    await ctl.fill("#ssh-user", server.user);
    await ctl.fill("#ssh-password", password);
    await ctl.run("document.querySelector('#ssh-form').requestSubmit(); return true;");
  };
  const refusal = () => ctl.waitText("the refusal", "#terminal-error", (t) => t.startsWith("HOST KEY CHANGED"), CONNECT_MS);
  // The first contact: the key asked about before any login; Cancel pins nothing; a login that
  // fails after the trust (a mistyped password) keeps the trusted pin; the right one then gets
  // in with that key verified.
  const first = sshKeyPrinted(server.keys[0]), pinKey = `ssh:127.0.0.1:${server.port}`;
  let mark = fs.statSync(server.log).size;
  await login();
  await newServerAsked(ctl, "ssh-forget", "#terminal-error", first, pinKey);
  await heardNoLogin(server, mark);
  await ctl.screenshot("controller-ssh-new-server.png");
  await cancelNewServer(ctl, "ssh-forget", pinKey);
  await login("not-the-password");
  await newServerAsked(ctl, "ssh-forget", "#terminal-error", first, pinKey);
  await trustNewServer(ctl, "ssh-forget", first, pinKey);
  const failed = await ctl.waitText("the failed login", "#terminal-error", (t) => t.startsWith("authentication failed"), CONNECT_MS);
  assert.ok(!(await ctl.shown("#ssh-forget-trust")), `no question after a failed login: ${failed}`);
  assert.equal(pinOf(ctl, pinKey), first.pin, "the pin the user accepted stays");
  await login();
  await ctl.waitText("the first login", "#ssh-status", (t) => t.startsWith("Connected as root") && t.includes(`${first.fingerprint} (verified)`), CONNECT_MS);
  await ctl.click("#ssh-disconnect");
  await ctl.waitText("the terminal closed", "#ssh-status", (t) => t === "Disconnected");

  await server.say("key 1");
  await login();
  const sentence = await refusal();
  assert.match(sentence, /Nothing was sent\. If the host was reinstalled, verify its device id and forget the pin\.$/);
  const listed = printed(1), second = listed[1];
  assert.equal(listed.at(-1), "(ED25519)");
  assert.equal(await ctl.text("#ssh-forget-presented"), `The host presented the ED25519 key ${second}`);
  await ctl.screenshot("controller-ssh-changed-key.png");
  await ctl.click("#ssh-forget");
  assert.equal(await ctl.text("#ssh-forget-question"), "Trust this key and connect?");
  assert.equal(await ctl.text("#ssh-forget-fingerprint"), `ED25519 key ${second}`);

  // The server changes its key again before the retry: refused, and it heard no login.
  await server.say("key 2");
  mark = fs.statSync(server.log).size;
  await ctl.click("#ssh-forget-trust");
  await until("the third key refused", async () => (await ctl.text("#ssh-forget-presented")) === `The host presented the ED25519 key ${printed(2)[1]}`, CONNECT_MS);
  assert.match(await ctl.text("#terminal-error"), /^HOST KEY CHANGED/);
  await heardNoLogin(server, mark);

  // The key the user trusted logs in as a known key.
  await server.say("key 1");
  await login();
  await ctl.waitText("the login with the trusted key", "#ssh-status", (t) => t.startsWith("Connected as root") && t.includes(`${second} (verified)`), CONNECT_MS);
  await ctl.click("#ssh-disconnect");
  await ctl.waitText("the terminal closed", "#ssh-status", (t) => t === "Disconnected");
}

// The first connect to an RDP server: its certificate asked about before NLA; trusted.
async function trustRdpServer(shadow, addr) {
  const cert = certificatePrinted(shadow.certificate);
  await newServerAsked(ctl, "connect-forget", "#connect-error", cert, `rdp:${addr}`);
  await trustNewServer(ctl, "connect-forget", cert, `rdp:${addr}`);
  return cert;
}

async function rdpShadow() {
  const desk = await sys.display("640x480x24");
  const shadow = await sys.peer("shadow", desk.DISPLAY, "alice", "S3cret!pw");
  const addr = `127.0.0.1:${shadow.port}`;
  await chooseAdapter(ctl, "rdp");
  await watchPage(ctl);
  await ctl.fill("#connect-ssh-user", "alice");
  await trustAfterCancel(`rdp:${addr}`, certificatePrinted(shadow.certificate), () => submitConnect(ctl, addr, { password: "S3cret!pw" }),
    "controller-rdp-new-server.png");
  await waitSession(ctl);
  await until("the connected state", async () => (await seen(ctl)).states.at(-1) === `connected rdp://${addr}`);
  assert.match(await ctl.text("#session-security"), /NLA \(CredSSP\)/);
  const screen = { width: 640, height: 480 };
  // The shadow server sends what changes on its display.
  execFileSync("xsetroot", ["-solid", hex(ORANGE)], { env: desk, timeout: 10000 });
  await waitColours(ctl, [[100, 100, ORANGE], [600, 440, ORANGE]], screen, 16, "the shared desktop's colour");
  execFileSync("xsetroot", ["-solid", hex(BLUE)], { env: desk, timeout: 10000 });
  await waitColours(ctl, [[100, 100, BLUE], [600, 440, BLUE]], screen, 16, "the repainted shared desktop");
  await ctl.screenshot("controller-rdp.png");
  await disconnectAlone();
}

// ---- Keys left held: VNC and RDP ----

// A folder for the lines the remote terminals write (the servers run as this user).
const lines = fs.mkdtempSync(path.join(os.tmpdir(), "qfh-system-lines-"));
sys.onClose(() => fs.rmSync(lines, { recursive: true, force: true }));

// Waits until the view shows a picture of the remote screen.
const pictureShown = () => until(`${ctl.name}: a picture`, () => ctl.run("return document.querySelector('#remote-screen')?.width > 0"), CONNECT_MS);

// A session that a failed step left open ends first.
async function idle() {
  if (await ctl.shown("#session")) await disconnectAlone();
}

async function vncKeysReleased() {
  await idle();
  const vnc = await sys.peer("xvnc", "VncAuth", VNC_PASSWORD);
  const file = path.join(lines, "vnc");
  // The server's X clients run through a shell: the terminal goes to the background there.
  await vnc.x(`setsid xterm -T qfh-vnc-line -geometry 30x4+0+0 -e /bin/sh -c "head -n 1 > '${file}'" </dev/null >/dev/null 2>&1 &`);
  await vnc.x("xdotool search --sync --onlyvisible --name '^qfh-vnc-line$' windowfocus --sync");
  await chooseAdapter(ctl, "vnc");
  await watchPage(ctl);
  await submitConnect(ctl, `127.0.0.1:${vnc.port}`, { password: VNC_PASSWORD });
  await waitSession(ctl);
  await pictureShown();
  assert.equal(await shiftReleasedAway(ctl, () => typedLine(file)), "abc");
  await disconnectAlone();
}

async function rdpKeysReleased() {
  await idle();
  const desk = await sys.display("640x480x24");
  const shadow = await sys.peer("shadow", desk.DISPLAY, "alice", "S3cret!pw");
  const file = path.join(lines, "rdp");
  const term = spawn("xterm", lineTerm("qfh-rdp-line", "40x4+10+10", file), { env: desk, stdio: "ignore" });
  sys.onClose(() => endPids([term.pid]));
  execFileSync("xdotool", ["search", "--sync", "--onlyvisible", "--name", "^qfh-rdp-line$", "windowfocus", "--sync"], { env: desk, timeout: 15000 });
  await chooseAdapter(ctl, "rdp");
  await watchPage(ctl);
  await ctl.fill("#connect-ssh-user", "alice");
  await submitConnect(ctl, `127.0.0.1:${shadow.port}`, { password: "S3cret!pw" });
  await trustRdpServer(shadow, `127.0.0.1:${shadow.port}`);
  await waitSession(ctl);
  await pictureShown();
  assert.equal(await shiftReleasedAway(ctl, () => typedLine(file)), "abc");
  await disconnectAlone();
}

await sys.run([
  ["set-up: a controller app, sshd", setUp],
  ["the adapter picker shows its choices at 1920x1080, and a click picks one", pickerChoices],
  ["VNC to Xvnc with VeNCrypt X.509: a new server's certificate shown, cancelled, then trusted", vncX509],
  ["VNC through an SSH tunnel: the new SSH server asked about before the login", vncThroughSsh],
  ["VNC with a user name (VeNCrypt X509Plain), and a user the server refuses", vncUserName],
  ["the ssh adapter leads to the SSH terminal's form", sshAdapterLeadsToTheTerminal],
  ["the SSH terminal shows a command's output, and records it", sshTerminal],
  ["a new and a changed SSH host key: shown as ssh-keygen prints it, and only the trusted key gets in", changedSshHostKey],
  ["RDP with NLA to the shadow server: its new certificate shown, cancelled, then trusted", rdpShadow],
  ["VNC: a Shift released away from the view is released on the server", vncKeysReleased],
  ["RDP: a Shift released away from the view is released on the server", rdpKeysReleased],
]);
