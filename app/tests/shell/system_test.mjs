// System test of the desktop shell: the real `app` (and a harness program on the same shell)
// under an Xvfb the test starts, driven through WebKitGTK's WebDriver on loopback, probed
// through X11, and given a stand-in tray host on a private session bus.
//
//   node system_test.mjs --app A --harness H --xprobe X --trayhost T --out DIR
import { spawn, execFileSync } from "node:child_process";
import { createServer } from "node:net";
import { createInterface } from "node:readline";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { viewerInApp, viewerOnScriptedSession } from "./viewer_checks.mjs";

const opts = {};
for (let i = 2; i < process.argv.length; i += 2) opts[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
for (const k of ["app", "harness", "xprobe", "trayhost", "out"]) if (!opts[k]) throw new Error(`missing --${k}`);
fs.mkdirSync(opts.out, { recursive: true });

const EXPECTED_CSP =
  "default-src 'self'; connect-src ipc: ipc://localhost; font-src 'self'; img-src 'self' data:; " +
  "object-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; base-uri 'none'; " +
  "form-action 'none'; frame-ancestors 'none'";
const TITLE = "QuillFernHarbor";
const WAIT_MS = 20000; // upper bound of every wait below
const children = new Set();

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

async function until(what, fn, ms = WAIT_MS) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}`);
}

function track(child, name) {
  children.add(child);
  child.output = "";
  child.exitCode_ = null;
  child.exited = new Promise((resolve) =>
    child.on("exit", (code, signal) => {
      children.delete(child);
      child.exitCode_ = code;
      resolve({ code, signal });
    }),
  );
  for (const s of [child.stdout, child.stderr]) {
    s?.on("data", (d) => {
      child.output += d.toString();
      if (process.env.QFH_TEST_VERBOSE) process.stderr.write(`[${name}] ${d}`);
    });
  }
  return child;
}

async function exitWithin(child, ms, what) {
  const r = await Promise.race([child.exited, sleep(ms).then(() => null)]);
  if (!r) throw new Error(`${what} did not exit within ${ms} ms`);
  return r;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on("error", reject);
  });
}

// ---- a sandbox: its own home, runtime folder, data folder and display ----

const root = fs.mkdtempSync(path.join(os.tmpdir(), "qfh-shell-"));
const env = { ...process.env };
for (const k of Object.keys(env)) if (k.startsWith("WEBKIT_") || k === "DBUS_SESSION_BUS_ADDRESS") delete env[k];
Object.assign(env, {
  HOME: path.join(root, "home"),
  XDG_RUNTIME_DIR: path.join(root, "run"),
  XDG_CONFIG_HOME: path.join(root, "config"),
  XDG_DATA_HOME: path.join(root, "data"),
  XDG_CACHE_HOME: path.join(root, "cache"),
  APPDATA: path.join(root, "appdata"),
  DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(root, "no-bus")}`,
  NO_AT_BRIDGE: "1",
  GDK_BACKEND: "x11",
});
// In a sanitizer build, GTK, WebKit and Xlib keep their process-lifetime allocations to the
// end; the leak check would turn each of them into a failed exit. Memory errors still abort.
env.ASAN_OPTIONS = [process.env.ASAN_OPTIONS, "detect_leaks=0"].filter(Boolean).join(":");
for (const d of ["home", "run", "config", "data", "cache", "appdata"]) fs.mkdirSync(path.join(root, d), { mode: 0o700 });

async function startXvfb() {
  const x = track(spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  }), "xvfb");
  const display = await new Promise((resolve, reject) => {
    let buf = "";
    x.stdio[3].on("data", (d) => {
      buf += d;
      if (buf.includes("\n")) resolve(buf.trim());
    });
    x.on("exit", () => reject(new Error(`Xvfb ended: ${x.output}`)));
  });
  env.DISPLAY = `:${display}`;
  return x;
}

function xprobe(...args) {
  return JSON.parse(execFileSync(opts.xprobe, args, { env, encoding: "utf8", timeout: 10000 }));
}

function launch(bin, args = [], extraEnv = {}) {
  return track(spawn(bin, args, { env: { ...env, ...extraEnv }, stdio: ["ignore", "pipe", "pipe"] }), path.basename(bin));
}

// ---- minimal WebDriver client over loopback HTTP ----

class WebDriver {
  static async start() {
    const port = await freePort();
    const d = new WebDriver();
    d.base = `http://127.0.0.1:${port}`;
    d.proc = track(spawn("/usr/bin/WebKitWebDriver", [`--port=${port}`], { env, stdio: ["ignore", "pipe", "pipe"] }), "webdriver");
    await until("the WebDriver to listen", async () => {
      try {
        return (await fetch(`${d.base}/status`)).ok;
      } catch {
        return false;
      }
    });
    return d;
  }
  async req(method, p, body) {
    const r = await fetch(this.base + p, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(150000),
    });
    const j = await r.json();
    if (!r.ok) throw new Error(`WebDriver ${method} ${p}: ${JSON.stringify(j.value)}`);
    return j.value;
  }
  async open(binary, args = []) {
    const v = await this.req("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args: ["--automation", ...args] } } },
    });
    this.sid = v.sessionId;
    await this.req("POST", `/session/${this.sid}/timeouts`, { script: 120000 });
  }
  url() {
    return this.req("GET", `/session/${this.sid}/url`);
  }
  run(script, ...args) {
    return this.req("POST", `/session/${this.sid}/execute/sync`, { script, args });
  }
  runAsync(script, ...args) {
    return this.req("POST", `/session/${this.sid}/execute/async`, { script, args });
  }
  async screenshot(file) {
    fs.writeFileSync(file, Buffer.from(await this.req("GET", `/session/${this.sid}/screenshot`), "base64"));
  }
  async close() {
    if (this.sid) await this.req("DELETE", `/session/${this.sid}`).catch(() => {});
    this.sid = null;
  }
  stop() {
    this.proc.kill();
  }
}

const text = (sel) => `const e = document.querySelector(${JSON.stringify(sel)}); return e ? e.textContent : null;`;

// ---- the scenarios ----

const results = [];
async function scenario(name, fn) {
  const t0 = Date.now();
  try {
    await fn();
    results.push([name, "ok"]);
    console.log(`ok   ${name} (${Date.now() - t0} ms)`);
  } catch (e) {
    results.push([name, "FAILED"]);
    console.log(`FAIL ${name}: ${e.stack ?? e}`);
  }
}

async function mainWindowPage(driver) {
  // A login entry exists, so the switch must show what the back-end reads from it.
  const entry = path.join(env.XDG_CONFIG_HOME, "autostart", "com.quillfernharbor.desktop");
  fs.mkdirSync(path.dirname(entry), { recursive: true });
  fs.writeFileSync(entry, "[Desktop Entry]\nType=Application\nName=QuillFernHarbor\nExec=app --autostart\n");
  await driver.open(opts.app);
  try {
    assert.equal(await driver.url(), "qfh://localhost/index.html");
    await until("the switch to show the back-end's answer", async () => (await driver.run(text("#autostart-switch"))) === "On");
    assert.equal(await driver.run("return window.__QFH_WINDOW__.label"), "main");
    assert.equal(await driver.run("return document.title"), TITLE);
    assert.deepEqual(await driver.run("return [window.innerWidth, window.innerHeight]"), [1040, 740]);
    // A command round trip: the header shows the id of the identity the app created, in
    // groups of four (first 16 bytes of the SHA-256 of the public key).
    const keyFile = path.join(env.APPDATA, "QuillFernHarbor", "client-identity.key");
    await until("the identity file", async () => fs.existsSync(keyFile) && fs.statSync(keyFile).size === 64);
    const publicKey = fs.readFileSync(keyFile).subarray(32);
    const deviceId = createHash("sha256").update(publicKey).digest().subarray(0, 16).toString("hex");
    const grouped = deviceId.match(/.{4}/g).join(" ");
    await until("the device id from device_info", async () => (await driver.run(text("#device-id"))) === grouped);
    assert.equal(grouped.length, 39);
    // The policy comes from the response headers (no meta element) and is enforced.
    assert.equal(await driver.run("return document.querySelectorAll('meta[http-equiv]').length"), 0);
    const csp = await driver.runAsync(`
      const done = arguments[arguments.length - 1];
      document.addEventListener('securitypolicyviolation', (e) => done({ policy: e.originalPolicy, directive: e.violatedDirective, evaluated }), { once: true });
      let evaluated = true;
      try { new Function('return 1')(); } catch (e) { evaluated = false; }`);
    assert.equal(csp.policy, EXPECTED_CSP);
    assert.equal(csp.directive, "script-src");
    assert.equal(csp.evaluated, false);
    // The style sheet and fonts load from the application's own origin.
    assert.equal(await driver.run("return document.styleSheets[0].cssRules.length > 0"), true);
    // Let the page paint what it shows before the picture is taken.
    await driver.runAsync("const d = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(d, 200)));");
    await driver.screenshot(path.join(opts.out, "main-window.png"));
  } finally {
    await driver.close();
    fs.rmSync(entry, { force: true });
  }
}

async function bridgeOnHarness(driver) {
  await driver.open(opts.harness);
  try {
    await until("the page", async () => (await driver.run("return typeof window.__qfhBridge")) === "object");
    // Events: the one for another window does not arrive, the one for this window does.
    const got = await driver.runAsync(`
      const done = arguments[arguments.length - 1];
      const B = window.__qfhBridge;
      const seen = [];
      B.listen('qfh://test-event', (p) => seen.push(p));
      (async () => {
        await B.invoke('harness_emit', { name: 'qfh://test-event', payload: { n: 1 }, window: 'session' });
        await B.invoke('harness_emit', { name: 'qfh://test-event', payload: { n: 2, text: 'é \\u2028 "x"' } });
        await B.invoke('harness_emit', { name: 'qfh://test-event', payload: 'all windows' });
        setTimeout(() => done(seen), 300);
      })().catch((e) => done({ error: String(e) }));`);
    assert.deepEqual(got, [{ n: 2, text: 'é \u2028 "x"' }, "all windows"]);

    const missing = await driver.runAsync(`
      const done = arguments[arguments.length - 1];
      window.__qfhBridge.invoke('no_such_command').then(() => done('resolved'), (e) => done(e));`);
    assert.equal(missing, "Command no_such_command not found");

    // A raw body with headers reaches the back-end byte for byte.
    const raw = await driver.runAsync(`
      const done = arguments[arguments.length - 1];
      const body = new Uint8Array(1 << 20);
      for (let i = 0; i < body.length; i++) body[i] = (i * 31 + 7) & 255;
      (async () => {
        const d = new Uint8Array(await crypto.subtle.digest('SHA-256', body));
        const hex = [...d].map((b) => b.toString(16).padStart(2, '0')).join('');
        const r = await window.__qfhBridge.invokeRaw('harness_raw', body, { 'X-Recording-Id': '7', 'x-recording-seq': '0' });
        done({ r, hex });
      })().catch((e) => done({ error: String(e) }));`);
    assert.equal(raw.error, undefined, raw.error);
    assert.equal(raw.r.size, 1 << 20);
    assert.equal(raw.r.sha256, raw.hex);
    assert.equal(raw.r.headers["x-recording-id"], "7");
    assert.equal(raw.r.headers["x-recording-seq"], "0");

    // A binary channel: 64 MiB in 1 MiB messages, checked by SHA-256 on both ends.
    const size = 64 * 1024 * 1024;
    const stream = await driver.runAsync(`
      const done = arguments[arguments.length - 1];
      const size = arguments[0];
      const B = window.__qfhBridge;
      const buf = new Uint8Array(size);
      let at = 0, messages = 0, overflow = false;
      const t0 = performance.now();
      const ch = new B.Channel((m) => {
        const u = new Uint8Array(m);
        if (at + u.length > size) { overflow = true; return; }
        buf.set(u, at); at += u.length; messages++;
      });
      (async () => {
        const r = await B.invoke('harness_stream', { channel: ch, size, chunk: 1 << 20 });
        await ch.closed;
        const ms = performance.now() - t0;
        const d = new Uint8Array(await crypto.subtle.digest('SHA-256', buf.subarray(0, at)));
        const hex = [...d].map((b) => b.toString(16).padStart(2, '0')).join('');
        done({ r, hex, at, messages, overflow, ms });
      })().catch((e) => done({ error: String(e) }));`, size);
    assert.equal(stream.error, undefined, stream.error);
    assert.equal(stream.overflow, false);
    assert.equal(stream.at, size);
    assert.equal(stream.messages, 64);
    assert.equal(stream.hex, stream.r.sha256);
    // A native file dialog opens over the window; closing it answers "nothing chosen".
    const pick = driver.runAsync(`
      const done = arguments[arguments.length - 1];
      window.__qfhBridge.invoke('harness_pick_files', { title: 'Choose files for the test' }).then(done, (e) => done({ error: e }));`);
    await until("the file dialog", () => xprobe("state", "Choose files for the test").mapped);
    xprobe("close", "Choose files for the test");
    assert.equal(await pick, null);
    console.log(`     binary channel: ${size / 1048576} MiB in ${stream.ms.toFixed(0)} ms = ${(size / 1e6 / (stream.ms / 1000)).toFixed(1)} MB/s`);
  } finally {
    await driver.close();
  }
}

function stateOf() {
  return xprobe("state", TITLE);
}

async function lifecycle() {
  const logFile = path.join(env.APPDATA, "QuillFernHarbor", "logs", "quillfernharbor.log");
  const startLines = () => fs.existsSync(logFile)
    ? fs.readFileSync(logFile, "utf8").split("\n").filter((l) => l.includes("QuillFernHarbor started")).length : 0;
  const startsBefore = startLines();
  const first = launch(opts.app);
  try {
    await until("the no-tray warning", () => first.output.includes("warning: no tray icon: "));
    assert.match(first.output, /^warning: no tray icon: cannot reach the session bus: .+$/m);
    await until("window main to be shown", () => stateOf().mapped);

    // A second launch hands over, exits 0, and the first instance's window gets the focus.
    xprobe("unfocus");
    assert.equal(stateOf().focused, false);
    const second = launch(opts.app);
    assert.equal((await exitWithin(second, WAIT_MS, "the second launch")).code, 0);
    await until("window main to be focused", () => { const s = stateOf(); return s.mapped && s.focused; });
    assert.equal(startLines() - startsBefore, 2, "each launch writes its start line");

    // Closing main hides it; the program keeps running.
    xprobe("close", TITLE);
    await until("window main to be hidden", () => !stateOf().mapped);
    await sleep(300);
    assert.equal(first.exitCode_, null, "closing main must not end the program");

    // A second launch with --autostart still shows the hidden window.
    const third = launch(opts.app, ["--autostart"]);
    assert.equal((await exitWithin(third, WAIT_MS, "the third launch")).code, 0);
    await until("window main to be shown again", () => { const s = stateOf(); return s.mapped && s.focused; });
  } finally {
    first.kill();
    await first.exited;
  }

  // Only the exact argument marks a start at login.
  const notLogin = launch(opts.app, ["--autostart=1", "--AUTOSTART"]);
  try {
    await until("window main to be shown", () => stateOf().mapped);
  } finally {
    notLogin.kill();
    await notLogin.exited;
  }

  // Started at login: main is created but stays hidden.
  const login = launch(opts.app, ["--autostart"]);
  try {
    await until("the start-up to finish", () => login.output.includes("warning: no tray icon: "));
    for (let i = 0; i < 5; i++) {
      await sleep(200);
      const s = stateOf();
      assert.ok(s.found >= 1, "window main exists");
      assert.equal(s.mapped, false, "--autostart leaves main hidden");
    }
  } finally {
    login.kill();
    await login.exited;
  }
}

async function noDisplay() {
  const run = path.join(root, "run-nodisplay");
  fs.mkdirSync(run, { mode: 0o700 });
  const app = launch(opts.app, [], { DISPLAY: "", XDG_RUNTIME_DIR: run });
  const r = await exitWithin(app, WAIT_MS, "the app without a display");
  assert.equal(r.code, 101);
  assert.match(app.output, /building the application failed: cannot open the display/);
}

async function trayOnPrivateBus() {
  const bus = track(spawn("dbus-daemon", ["--session", "--nofork", "--nopidfile", "--print-address=1"], {
    env, stdio: ["ignore", "pipe", "pipe"],
  }), "dbus");
  const address = (await until("the session bus", () => bus.output.split("\n")[0].trim() || null));
  const busEnv = { DBUS_SESSION_BUS_ADDRESS: address };
  const host = track(spawn(opts.trayhost, [], { env: { ...env, ...busEnv }, stdio: ["pipe", "pipe", "pipe"] }), "trayhost");
  const lines = [];
  createInterface({ input: host.stdout }).on("line", (l) => lines.push(l));
  const next = async (prefix) => {
    const l = await until(`tray host line "${prefix}"`, () => {
      const i = lines.findIndex((x) => x.startsWith(prefix) || x.startsWith("error"));
      return i >= 0 ? lines.splice(i, 1)[0] : null;
    });
    if (l.startsWith("error")) throw new Error(`tray host: ${l}`);
    return l.slice(prefix.length).trim();
  };
  const ask = (cmd, prefix) => {
    host.stdin.write(cmd + "\n");
    return next(prefix);
  };
  let app;
  try {
    await next("ready");
    app = launch(opts.app, [], busEnv);
    await next("item");
    assert.equal(await ask("title", "title"), TITLE);
    assert.equal(await ask("menu", "menu"), "Open QuillFernHarbor|Quit QuillFernHarbor");
    assert.doesNotMatch(app.output, /no tray icon/);
    await until("window main to be shown", () => stateOf().mapped);
    xprobe("close", TITLE);
    await until("window main to be hidden", () => !stateOf().mapped);
    await ask("click Open QuillFernHarbor", "clicked");
    await until("Open to show and focus main", () => { const s = stateOf(); return s.mapped && s.focused; });
    await ask("click Quit QuillFernHarbor", "clicked");
    const r = await exitWithin(app, WAIT_MS, "the app after Quit");
    assert.equal(r.code, 0);
  } finally {
    app?.kill();
    host.kill();
    bus.kill();
  }
}

let xvfb;
try {
  xvfb = await startXvfb();
  const driver = await WebDriver.start();
  try {
    await scenario("window main loads the embedded page with its policy; a command round trip", () => mainWindowPage(driver));
    await scenario("events, raw-body commands and a 64 MiB binary channel", () => bridgeOnHarness(driver));
    await scenario("the viewer: H.264 through WebCodecs, the connect form's error text", () => viewerInApp(driver, opts.app, until, freePort));
    await scenario("the viewer on a scripted session: pattern, click, key, cursor, statistics, Disconnect", () => viewerOnScriptedSession(driver, opts.harness, until));
  } finally {
    driver.stop();
  }
  await scenario("no tray host, second launch, close hides, --autostart", lifecycle);
  await scenario("tray icon and its menu on a session bus", trayOnPrivateBus);
  await scenario("no display: building fails with exit code 101", noDisplay);
} finally {
  for (const c of children) c.kill("SIGKILL");
  xvfb?.kill();
  await sleep(200);
  fs.rmSync(root, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
}
const failed = results.filter(([, r]) => r !== "ok").length;
console.log(`${results.length - failed}/${results.length} scenarios passed; artefacts in ${opts.out}`);
process.exit(failed ? 1 : 0);
