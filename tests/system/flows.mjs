// What a person does in the app's pages, and what the tests read back there: hosting on,
// the connect form, the consent prompt, the remote screen's pixels, input, chat, Disconnect.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { WAIT_MS, deviceIdOf, grouped, listeningPort, sleep, until } from "./fixtures.mjs";

// Longer than WAIT_MS: a connect, a consent and the first picture on a loaded machine.
export const CONNECT_MS = 60000;

export const LAN_ONLY = { relay: "", lan_only: true, relay_ca: "", proxy: "" };

// The app's log file of a role, and its size so far (where a session's lines begin).
export const logOf = (role) => path.join(role.appData, "logs", "quillfernharbor.log");
export const logSize = (role) => (fs.existsSync(logOf(role)) ? fs.statSync(logOf(role)).size : 0);

// The first-picture lines of a log from `from` on: the step, its time (ms since the epoch,
// from the line's own time stamp) and its fields.
export function timelineLines(role, from) {
  const text = fs.readFileSync(logOf(role)).subarray(from).toString("utf8");
  const out = [];
  for (const line of text.split("\n")) {
    const m = line.match(/^(\S+?)(\d{3})?Z\s+DEBUG .*?(?:qfh_session|app_lib)::first_picture: first picture: (.*?) ms=\S+(.*)$/);
    if (m) out.push({ at: Date.parse(`${m[1]}Z`) + Number(`0.${m[2] ?? 0}`), step: m[3], fields: m[4].trim() });
  }
  return out;
}

// A session's first-picture timeline once both logs (read from `marks.host` and `marks.ctl`)
// have it to the picture painted: each step in ms after the host's answer, and the figure
// Allow → painted.
export async function firstPictureTimeline(host, ctl, marks) {
  const { h, c } = await until("the first picture's steps in both logs", () => {
    const h = timelineLines(host, marks.host), c = timelineLines(ctl, marks.ctl);
    return h.some((l) => l.step === "consent answered") && c.some((l) => l.step === "painted") && { h, c };
  }, CONNECT_MS);
  const answered = h.find((l) => l.step === "consent answered").at;
  const steps = [...h.map((l) => ["host", l]), ...c.map((l) => ["controller", l])].sort((a, b) => a[1].at - b[1].at);
  const timeline = steps.map(([side, l]) => `${side} ${l.step} ${Math.round(l.at - answered)}` +
    (l.fields ? ` (${l.fields})` : "")).join("; ");
  return { ms: Math.round(c.find((l) => l.step === "painted").at - answered), timeline };
}

// A host and a controller app on the LAN only, hosting on. The host's settings ask for port 0:
// it binds a free port itself, so no other test can take the port between a pick and a bind.
// `hostScreen` and `controllerScreen` are the displays' sizes ("WxHxD"), when not the default.
export async function lanPair(sys, hostScreen, controllerScreen) {
  const host = await sys.role("host", hostScreen);
  const ctl = await sys.role("controller", controllerScreen);
  host.writeSettings("network.json", LAN_ONLY);
  host.writeSettings("host-settings.json", { port: 0 });
  ctl.writeSettings("network.json", LAN_ONLY);
  await host.open();
  await ctl.open();
  const port = listeningPort(await startHosting(host, "Listening on 0.0.0.0:"));
  return { host, ctl, port, hostId: deviceIdOf(host.identityFile), ctlId: deviceIdOf(ctl.identityFile) };
}

// Switches hosting on in the host's main view and waits for the status line `want`.
export async function startHosting(host, want) {
  await until(`${host.name}: the hosting switch`, () => host.run("return document.querySelector('#hosting-switch')?.disabled === false"));
  await host.click("#hosting-switch");
  try {
    return await host.waitText("the hosting status", "#hosting-lines", (t) => t.includes(want), CONNECT_MS);
  } catch (e) {
    throw new Error(`${e.message}; hosting error: ${await host.text("#hosting-error")}`);
  }
}

export async function chooseAdapter(ctl, id) {
  await until(`${ctl.name}: the adapter ${id} in the picker`, () =>
    ctl.run("return [...document.querySelectorAll('#adapter-select option')].some((o) => o.value === arguments[0] && !o.disabled)", id));
  await ctl.run(`const s = document.querySelector('#adapter-select'); s.value = arguments[0];
    s.dispatchEvent(new Event('change', { bubbles: true })); return true;`, id);
}

// From now on the page keeps every conn-state text it shows, and counts the pictures that
// arrive as qfh://frame and the Channel messages of the screen.
export async function watchPage(ctl) {
  await ctl.run(`
    if (!window.__qfhSeen) {
      window.__qfhSeen = { states: [], frames: 0 };
      const state = document.querySelector('#conn-state'), detail = document.querySelector('#conn-detail');
      const note = () => {
        // The state's word, which the badge may show in other words.
        const s = (state.dataset.state ?? state.textContent) + ' ' + detail.textContent;
        if (window.__qfhSeen.states.at(-1) !== s) window.__qfhSeen.states.push(s);
      };
      new MutationObserver(note).observe(state, { childList: true, characterData: true, subtree: true });
      new MutationObserver(note).observe(detail, { childList: true, characterData: true, subtree: true });
      window.__qfhBridge.listen('qfh://frame', () => { window.__qfhSeen.frames++; });
    }
    window.__qfhSeen.states = [];
    window.__qfhSeen.frames = 0;
    return true;`);
}

export const seen = (ctl) => ctl.run("return window.__qfhSeen");

// The password each page last submitted in the connect form.
const submitted = new WeakMap();

// Fills the connect form and presses Connect (the password field only when given).
export async function submitConnect(ctl, addr, { password = "", relayOnly = false } = {}) {
  submitted.set(ctl, password);
  await ctl.fill("#connect-addr", addr);
  await ctl.fill("#connect-password", password);
  await ctl.run("document.querySelector('#connect-relay-only').checked = arguments[0]; return true;", relayOnly);
  await until(`${ctl.name}: Connect enabled`, () => ctl.run("return !document.querySelector('#connect-go').disabled"));
  await ctl.click("#connect-go");
}

// The error text the form shows for a connect that failed; the form is usable again.
export async function connectError(ctl, ms = CONNECT_MS) {
  const t = await until(`${ctl.name}: the connect error`, async () => {
    if (await ctl.shown("#session")) throw new Error("a session opened where the connect should fail");
    return (await ctl.shown("#connect-error")) && (await ctl.text("#connect-error"));
  }, ms);
  await until(`${ctl.name}: Connect enabled again`, () => ctl.run("return !document.querySelector('#connect-go').disabled"));
  // A refused connect keeps what was typed: the next try needs no second typing.
  assert.equal(await ctl.run("return document.querySelector('#connect-password').value"), submitted.get(ctl) ?? "", "the password is kept");
  return t;
}

// ---- A server never met before ----

// The key a server's own tools print, as the app shows it (and its fingerprint alone), and the
// app's pin of that key (the first 16 bytes of its SHA-256): ssh-keygen -l of an SSH host key's public file, openssl x509
// -fingerprint -sha256 of a certificate's file (DER by a ".der" name, else PEM).
export function sshKeyPrinted(publicKeyFile) {
  const words = execFileSync("ssh-keygen", ["-lf", publicKeyFile], { encoding: "utf8" }).trim().split(/\s+/);
  const fingerprint = words[1], type = words.at(-1).replace(/^\((.*)\)$/, "$1");
  const pin = Buffer.from(fingerprint.slice("SHA256:".length), "base64").subarray(0, 16).toString("hex");
  return { key: `${type} key ${fingerprint}`, fingerprint, pin };
}

export function certificatePrinted(file) {
  const out = execFileSync("openssl", ["x509", "-in", file, "-inform", file.endsWith(".der") ? "DER" : "PEM", "-noout",
    "-fingerprint", "-sha256"], { encoding: "utf8" }).trim();
  const fingerprint = out.slice(out.indexOf("=") + 1);
  assert.match(fingerprint, /^([0-9A-F]{2}:){31}[0-9A-F]{2}$/, out);
  return { key: `certificate with SHA-256 fingerprint ${fingerprint}`, fingerprint, pin: fingerprint.replaceAll(":", "").slice(0, 32).toLowerCase() };
}

// The pin the app keeps for `key` ("ssh:127.0.0.1:2222", "vnc:…", "rdp:…"), null for none.
export function pinOf(role, key) {
  const file = path.join(role.appData, "known-hosts");
  const text = fs.existsSync(file) ? fs.readFileSync(file, "utf8") : "";
  const line = text.split("\n").map((l) => l.trim().split(/\s+/)).find(([k]) => k === key);
  return line ? line[1].toLowerCase() : null;
}

// The connect stopped at the question about a new server (the form's `id` "connect-forget" or
// "ssh-forget", its error line `errorSel`): the key as the server's tools print it (`printed`),
// the pin of that key, Trust and connect offered. Nothing is pinned yet.
export async function newServerAsked(page, id, errorSel, printed, pinKey) {
  const sentence = await page.waitText("the new server's question", errorSel, (t) => t.startsWith("NEW SERVER"), CONNECT_MS);
  assert.equal(sentence, `NEW SERVER: this server was never met before; the host presented ${printed.pin}. Nothing was sent. ` +
    "Compare its key below with what the server's own tools print, and trust it to connect.");
  assert.equal(await page.text(`#${id}-presented`), `The server presented the ${printed.key}`);
  assert.equal(await page.text(`#${id}-question`), "This server is new to this app. Trust its key and connect?");
  assert.equal(await page.text(`#${id}-fingerprint`), printed.key);
  assert.equal(await page.text(`#${id}-trust`), "Trust and connect");
  assert.ok((await page.shown(`#${id}-trust`)) && (await page.shown(`#${id}-keep`)), "Trust and connect and Cancel shown");
  assert.equal(pinOf(page, pinKey), null, "nothing pinned before the user's answer");
}

// The user answers the question: Cancel withdraws it with nothing pinned; Trust and connect
// pins the shown key (the connect then goes ahead).
export async function cancelNewServer(page, id, pinKey) {
  await page.click(`#${id}-keep`);
  await until(`${page.name}: the question withdrawn`, async () => !(await page.shown(`#${id}-trust`)));
  assert.equal(pinOf(page, pinKey), null, "Cancel pins nothing");
}

export async function trustNewServer(page, id, printed, pinKey) {
  await page.click(`#${id}-trust`);
  // The question goes once the pin is stored, with the connect made again at once.
  await until(`${page.name}: the question answered`, async () => !(await page.shown(`#${id}-trust`)));
  assert.equal(pinOf(page, pinKey), printed.pin, "the trusted key pinned");
}

// The consent prompt on the host: checks who asks and what, keeps a screenshot, allows.
// A connect error shown by `ctl` meanwhile ends the wait.
export async function allowConsent(host, controllerId, screenshot, ctl) {
  await until(`${host.name}: the consent prompt`, async () => {
    if (ctl && (await ctl.shown("#connect-error"))) throw new Error(`the connect failed: ${await ctl.text("#connect-error")}`);
    return host.shown("#consent");
  }, CONNECT_MS);
  assert.equal(await host.text("#consent-controller"), grouped(controllerId));
  const asks = await host.run("return [...document.querySelectorAll('#consent-asks li')].map((l) => l.textContent)");
  assert.deepEqual(asks, ["view the screen", "control the mouse and keyboard", "exchange files"]);
  if (screenshot) await host.screenshot(screenshot);
  await host.click("#consent-allow");
  await until(`${host.name}: the prompt to close`, async () => !(await host.shown("#consent")));
}

export async function waitSession(ctl) {
  await until(`${ctl.name}: the session view`, async () => {
    if (await ctl.shown("#connect-error")) throw new Error(`the connect failed: ${await ctl.text("#connect-error")}`);
    return ctl.shown("#session");
  }, CONNECT_MS);
}

// The canvas pixel that shows the host's screen point (hx, hy) of a screen `size` wide and high.
export function canvasPixel(ctl, hx, hy, size) {
  return ctl.run(`
    const c = document.querySelector('#remote-screen');
    if (!c || c.width === 0) return null;
    const x = Math.floor(arguments[0] * c.width / arguments[2]), y = Math.floor(arguments[1] * c.height / arguments[3]);
    return [...c.getContext('2d').getImageData(x, y, 1, 1).data];`, hx, hy, size.width, size.height);
}

const near = (p, rgb, tol) => p && rgb.every((v, i) => Math.abs(p[i] - v) <= tol);

// Waits until each of the host points shows its colour on the controller's canvas.
export async function waitColours(ctl, points, size, tol, what) {
  let last = [];
  try {
    await until(`${ctl.name}: ${what}`, async () => {
      last = [];
      for (const [x, y, rgb] of points) last.push(await canvasPixel(ctl, x, y, size));
      return points.every(([, , rgb], i) => near(last[i], rgb, tol));
    }, CONNECT_MS);
  } catch (e) {
    const pictures = (await seen(ctl).catch(() => null))?.frames;
    // The canvas's size tells whether any picture reached it; the statistics line whether
    // the session received and decoded pictures meanwhile.
    const page = await ctl.run(`const c = document.querySelector('#remote-screen');
      return { canvas: c ? [c.width, c.height] : null, stats: document.querySelector('#session-stats')?.textContent ?? null };`)
      .catch(() => null);
    throw new Error(`${e.message}: the canvas shows ${JSON.stringify(last)} for ${JSON.stringify(points)} (qfh://frame events: ${pictures}; ` +
      `canvas ${JSON.stringify(page?.canvas)}, statistics ${JSON.stringify(page?.stats)})`);
  }
}

export const hex = (rgb) => "#" + rgb.map((v) => v.toString(16).padStart(2, "0")).join("");

// Clicks the canvas where it shows the host's point; answers the click's tolerance in host
// pixels (one page pixel covers that many).
export async function clickHostPoint(ctl, hx, hy, size) {
  await ctl.run("document.querySelector('#remote-screen').scrollIntoView({ block: 'center' }); return true;");
  const r = await ctl.run("const r = document.querySelector('#remote-screen').getBoundingClientRect(); return [r.left, r.top, r.width, r.height];");
  const x = Math.round(r[0] + (hx + 0.5) * r[2] / size.width);
  const y = Math.round(r[1] + (hy + 0.5) * r[3] / size.height);
  await ctl.driver.actions([{
    type: "pointer", id: "mouse", parameters: { pointerType: "mouse" },
    actions: [
      { type: "pointerMove", origin: "viewport", x, y, duration: 0 },
      { type: "pause", duration: 100 },
      { type: "pointerDown", button: 0 },
      { type: "pause", duration: 100 },
      { type: "pointerUp", button: 0 },
    ],
  }]);
  return Math.ceil(size.width / r[2]) + 2;
}

// Moves the mouse over the canvas where it shows the host's point and turns the wheel there,
// with no click; answers the page's scroll position before and after. Through the X server,
// as a person's mouse does: the web engine's own wheel actions send each turn back and forth.
// The page fills the app's window, so its viewport starts at the window's corner.
export async function wheelOverHostPoint(ctl, hx, hy, size, notches) {
  const r = await ctl.run("const r = document.querySelector('#remote-screen').getBoundingClientRect(); return [r.left, r.top, r.width, r.height];");
  const x = Math.round(r[0] + (hx + 0.5) * r[2] / size.width);
  const y = Math.round(r[1] + (hy + 0.5) * r[3] / size.height);
  const scrolled = () => ctl.run("return [document.scrollingElement.scrollTop, window.scrollY]");
  const before = await scrolled();
  const wid = await ctl.windowId("QuillFernHarbor", { visible: true });
  ctl.x("xdotool", "mousemove", "--window", wid, String(x), String(y));
  await sleep(300);
  for (let i = 0; i < Math.abs(notches); i++) {
    ctl.x("xdotool", "click", notches < 0 ? "4" : "5");
    await sleep(100);
  }
  return { before, after: await scrolled(), tolerance: Math.ceil(size.width / r[2]) + 2 };
}

// The session view as laid out in the window now: the canvas, its box, the controls and the
// viewport, each as [left, top, width, height].
export function sessionLayout(ctl) {
  return ctl.run(`
    const rect = (sel) => { const r = document.querySelector(sel).getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; };
    return { canvas: rect('#remote-screen'), box: rect('#screen-box'), record: rect('#session-record'),
      disconnect: rect('#session-disconnect'), stats: rect('#session-stats'),
      viewport: [0, 0, window.innerWidth, window.innerHeight] };`);
}

// Waits for a statistics line, then for a different one (the line is alive).
export async function statisticsUpdate(ctl, poke) {
  const form = /^\d+ fps · \d+ kbit\/s/;
  const first = await ctl.waitText("the statistics line", "#session-stats", (t) => form.test(t), CONNECT_MS);
  await poke();
  return [first, await ctl.waitText("a newer statistics line", "#session-stats", (t) => form.test(t) && t !== first, CONNECT_MS)];
}

// A message each way: the controller's reaches the host's session window, the host's reply
// reaches the controller's chat; both are marked delivered. Markup stays text.
export async function chatBothWays(ctl, host) {
  await until(`${ctl.name}: chat available`, () => ctl.run("return !document.querySelector('#chat-input').disabled"), CONNECT_MS);
  const mine = "hello <i>host</i> from the controller";
  await ctl.fill("#chat-input", mine);
  await ctl.run("document.querySelector('#chat-form').requestSubmit(); return true;");
  await host.switchTo("session").catch(async () => {
    await host.click("#hosted-session-window");
    await until(`${host.name}: the session window`, async () => host.driver.switchToLabel("session"));
  });
  await host.waitText("the controller's message", "#session-chat", (t) => t.includes(mine));
  assert.equal(await host.run("return document.querySelector('#session-chat i')"), null, "a message stays text");
  await host.fill("#session-chat-text", "reply from the host");
  await host.run("document.querySelector('#session-chat-form').requestSubmit(); return true;");
  await host.waitText("the reply delivered", "#session-chat .sent .state", (t) => t === "delivered");
  await host.switchTo("main");
  await ctl.waitText("the host's reply", "#chat-log", (t) => t.includes("Hostreply from the host"));
  await until(`${ctl.name}: the message delivered`, () => ctl.run("return !!document.querySelector('#chat-log li.delivered')"));
  assert.equal(await ctl.run("return document.querySelector('#chat-log i')"), null, "a message stays text");
}

// Disconnect on the controller: the form comes back, and the host's page shows no session.
export async function disconnect(ctl, host) {
  await ctl.click("#session-disconnect");
  await until(`${ctl.name}: the form again`, async () => !(await ctl.shown("#session")) && (await ctl.shown("#connect-form")));
  await until(`${host.name}: the session to end`, async () => !(await host.shown("#hosted-session")), CONNECT_MS);
}

// What an earlier failed step left behind goes: a session still open, a prompt not answered.
export async function backToIdle(ctl, host) {
  if (await ctl.shown("#session")) await disconnect(ctl, host);
  if (host && (await host.shown("#consent"))) {
    await host.click("#consent-refuse");
    await until(`${host.name}: the prompt to close`, async () => !(await host.shown("#consent")));
  }
}

export { sleep, WAIT_MS };

// ---- Keys are not left held; Ctrl+Alt+Del from the session view ----

// Shift is pressed on the view; the page then moves the keyboard to another of its controls,
// where Shift is released, and back to the view, where "abc" and Enter are typed. Each move
// is made by the key event before it, so the order holds however late the page handles them.
// `line()` answers the line the remote terminal got (null until one came): "abc", where a
// Shift left held would give "ABC".
export async function shiftReleasedAway(ctl, line) {
  await ctl.run(`
    const c = document.querySelector('#remote-screen'), away = document.querySelector('#session-record');
    const seen = window.__qfhShiftAway = { away: false, releasedAway: false, back: false };
    const shift = (ev) => ev.key === 'Shift';
    c.addEventListener('keydown', (ev) => {
      if (!shift(ev) || seen.away) return;
      away.focus();
      seen.away = document.activeElement === away;
    });
    away.addEventListener('keyup', (ev) => {
      if (!shift(ev) || seen.releasedAway) return;
      seen.releasedAway = true;
      c.focus();
      seen.back = document.activeElement === c;
    });
    c.focus();
    return true;`);
  const typed = [..."abc\uE007"].flatMap((k) => [{ type: "keyDown", value: k }, { type: "keyUp", value: k }]);
  await ctl.driver.actions([{
    type: "key", id: "keyboard",
    actions: [{ type: "keyDown", value: "\uE008" }, { type: "pause", duration: 600 }, { type: "keyUp", value: "\uE008" },
      { type: "pause", duration: 600 }, ...typed],
  }]);
  const moves = await ctl.run("return window.__qfhShiftAway");
  assert.deepEqual(moves, { away: true, releasedAway: true, back: true }, "Shift went down on the view and up elsewhere");
  return until(`${ctl.name}: the line typed on the remote side`, line, CONNECT_MS);
}

// The arguments of an xterm that writes the first line typed into it to `file`.
export const lineTerm = (title, geometry, file) => ["-T", title, "-geometry", geometry, "-e", "/bin/sh", "-c", `head -n 1 > '${file}'`];

// The file's text once it holds a whole line, else null.
export const typedLine = (file) => {
  const t = fs.existsSync(file) ? fs.readFileSync(file, "utf8") : "";
  return t.endsWith("\n") ? t.slice(0, -1) : null;
};

// xev's key events on its focused window: [kind, keysym name, state] of each press and release.
export function xevKeys(xev) {
  return [...xev.output.matchAll(/(KeyPress|KeyRelease) event,[^]*?state (0x[0-9a-f]+), keycode \d+ \(keysym 0x[0-9a-f]+, (\w+)\)/g)]
    .map((m) => [m[1], m[3], Number(m[2])]);
}
