// System test of the desktop shell: the real `app` (and a harness program on the same shell)
// under an Xvfb the test starts, driven through WebKitGTK's WebDriver on loopback, probed
// through X11, and given a stand-in tray host on a private session bus.
//
//   node system_test.mjs --app A --harness H --xprobe X --trayhost T --sshd S --filehost F --out DIR
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import fs from "node:fs";
import path from "node:path";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { viewerInApp, viewerOnScriptedSession } from "./viewer_checks.mjs";
import { filesTab } from "./files_checks.mjs";
import {
  Scenarios, WAIT_MS, WebDriver, cleanUp, exitWithin, freePort, launcher, makeSandbox, parseOptions, sleep,
  startSessionBus, startXvfb, terminalRows, text, track, until, xprobeWith,
} from "../../../tests/support/js/lib.mjs";

const opts = parseOptions(["app", "harness", "xprobe", "trayhost", "sshd", "filehost", "out"]);

const EXPECTED_CSP =
  "default-src 'self'; connect-src ipc: ipc://localhost; font-src 'self'; img-src 'self' data:; " +
  "object-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; base-uri 'none'; " +
  "form-action 'none'; frame-ancestors 'none'";
const TITLE = "QuillFernHarbor";

const { root, env } = makeSandbox("qfh-shell-");
const xprobe = xprobeWith(opts.xprobe, env);
const launch = launcher(env);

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
    // A recording's verdict: "Proven" looks like success, "Not proven" like a warning.
    const verdicts = await driver.run(`
      return ['good', 'warn'].map((kind) => {
        const p = document.createElement('p');
        p.className = 'verdict ' + kind;
        document.body.append(p);
        const look = [getComputedStyle(p).color, getComputedStyle(p, '::before').content];
        p.remove();
        return look;
      });`);
    assert.deepEqual(verdicts, [["rgb(29, 107, 53)", '"\u2713\u00a0"'], ["rgb(138, 82, 0)", '"\u26a0\u00a0"']]);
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

async function sshTerminal(driver) {
  // The helper's sshd (root only: it runs in a mount namespace of its own).
  if (process.getuid() !== 0) {
    console.log("skip the SSH terminal: the SSH server helper needs root");
    return;
  }
  const sshd = track(spawn(opts.sshd, [], { env, stdio: ["pipe", "pipe", "pipe"] }), "sshd");
  try {
    const line = await until("the SSH server's port", async () => sshd.output.includes("\n") && sshd.output);
    const [port, user, password] = line.trim().split(" ");
    await driver.open(opts.app);
    try {
      await until("the terminal panel", async () => (await driver.run("return !!document.querySelector('#ssh-form')")));
      await driver.run(`
        document.querySelector('#ssh-addr').value = arguments[0];
        document.querySelector('#ssh-user').value = arguments[1];
        document.querySelector('#ssh-password').value = arguments[2];
        document.querySelector('#ssh-form').requestSubmit();`, `127.0.0.1:${port}`, user, password);
      // A server never met before: its key is shown and nothing is sent until the user trusts it.
      await until("the new server's question", async () =>
        (await driver.run(text("#ssh-forget-question"))) === "This server is new to this app. Trust its key and connect?");
      assert.match(await driver.run(text("#ssh-forget-fingerprint")), /SHA256:/);
      await driver.run("document.querySelector('#ssh-forget-trust').click()");
      await until("the connect result", async () => (await driver.run(text("#ssh-status")))?.startsWith("Connected as root"));
      const input = await driver.req("POST", `/session/${driver.sid}/element`, { using: "css selector", value: ".xterm-helper-textarea" });
      const id = Object.values(input)[0];
      await driver.req("POST", `/session/${driver.sid}/element/${id}/value`, { text: "echo $((6*7))\uE007" });
      const rows = terminalRows("#ssh-screen");
      await until("42 in the terminal's rows", async () => (await driver.run(rows)).includes("42"));
      await driver.screenshot(path.join(opts.out, "ssh-terminal.png"));
      await driver.run("document.querySelector('#ssh-disconnect').click()");
      await until("the terminal to close", async () => (await driver.run(text("#ssh-status"))) === "Disconnected");
    } finally {
      await driver.close();
    }
  } finally {
    sshd.stdin.end();
    await exitWithin(sshd, WAIT_MS, "the SSH server helper");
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

// Windows created after start-up with the settings of the sharing indicator and the session
// window, resized, moved and asking for attention, as the X server sees them.
async function windowOperations(driver) {
  await driver.open(opts.harness);
  try {
    await until("the page", async () => (await driver.run("return typeof window.__qfhBridge")) === "object");
    const op = async (args) => {
      const r = await driver.invoke("harness_window", args);
      assert.equal(r.error, undefined, r.error);
      return r.value;
    };
    const geometry = (role) => xprobe("geometry", role);
    const hints = (role) => xprobe("hints", role);
    // Waits for the window's place and size; the error tells where it is instead.
    const placed = async (what, role, want) => {
      let g;
      try {
        await until(what, () => {
          g = geometry(role);
          return Object.entries(want).every(([k, v]) => g[k] === v);
        });
      } catch (e) {
        throw new Error(`${e.message}: ${JSON.stringify(g)}`);
      }
    };
    assert.equal(await op({ op: "focus", label: "main" }), true);
    await until("main to be focused", () => geometry("main").focused);

    const monitors = await op({ op: "monitors", label: "main" });
    assert.deepEqual(monitors.primary, { x: 0, y: 0, width: 1280, height: 1024, scale: 1 });
    assert.deepEqual(monitors.of, monitors.primary);

    // A bar without decorations, above the others, not resizable, minimizable, maximizable or
    // closable, created without the focus. Its title holds a dash, so it is found by role.
    assert.equal(await op({
      op: "create", label: "indicator", title: "QFH harness — indicator", width: 480, height: 56, x: 400, y: 12,
      decorated: false, resizable: false, closable: false, minimizable: false, maximizable: false,
      always_on_top: true, focused: false,
    }), true);
    await until("the bar to be mapped", () => geometry("indicator").mapped);
    await placed("the bar's size and place", "indicator", { x: 400, y: 12, width: 480, height: 56 });
    assert.equal(xprobe("state", "QFH harness — indicator").found, 0, "a title with a dash is not matched by name");
    const h = hints("indicator");
    // Motif functions: "all" (1) with resize (2), minimize (8), maximize (16) and close (32)
    // taken away; no decorations.
    assert.deepEqual([h.above, h.skip_taskbar, h.decorations, h.functions, h.urgent], [true, false, 0, 59, false]);
    await sleep(300);
    assert.equal(geometry("main").focused, true, "main keeps the focus");
    assert.equal(geometry("indicator").focused, false);
    assert.ok(await driver.switchToLabel("indicator"), "the new window is automation-controlled");
    assert.ok(await driver.switchToLabel("main"));

    // A window that cannot be resized still shrinks to a strip and grows back.
    assert.equal(await op({ op: "size", label: "indicator", width: 180, height: 8 }), true);
    assert.equal(await op({ op: "move", label: "indicator", x: 550, y: 0 }), true);
    await placed("the strip", "indicator", { x: 550, y: 0, width: 180, height: 8 });
    await op({ op: "size", label: "indicator", width: 480, height: 56 });
    await op({ op: "move", label: "indicator", x: 400, y: 12 });
    await placed("the bar again", "indicator", { x: 400, y: 12, width: 480, height: 56 });
    assert.deepEqual((await op({ op: "monitors", label: "indicator" })).of, monitors.primary);

    // Pressing the grip (the bar's left end) moves the window with the pointer.
    await until("the indicator view", async () => {
      await driver.switchToLabel("indicator");
      return driver.run("return document.querySelector('#indicator-grip') !== null");
    });
    await driver.switchToLabel("main");
    assert.equal(xprobe("drag", "indicator", "8", "28", "-100", "50").started, true, "the grip starts a move");
    await placed("the bar moved by its grip", "indicator", { x: 300, y: 62, width: 480, height: 56 });
    await op({ op: "move", label: "indicator", x: 400, y: 12 });
    await placed("the bar back in place", "indicator", { x: 400, y: 12 });

    // Informational attention clears by itself; critical lasts until the window is focused.
    assert.equal(await op({ op: "attention", label: "indicator", critical: false }), true);
    assert.equal(hints("indicator").urgent, true);
    await until("the informational hint to clear", () => !hints("indicator").urgent, 8000);
    await op({ op: "attention", label: "indicator", critical: true });
    await sleep(3500);
    assert.equal(hints("indicator").urgent, true, "critical attention stays until the focus comes");
    await op({ op: "focus", label: "indicator" });
    await until("the critical hint to clear on focus", () => !hints("indicator").urgent);
    await op({ op: "attention", label: "indicator", critical: true });
    assert.equal(hints("indicator").urgent, false, "a focused window needs no attention");

    // A decorated, resizable window with a minimum size that takes the focus when created.
    assert.equal(await op({ op: "create", label: "session", title: "QFH harness — session", width: 560, height: 640, x: 696, y: 84 }), true);
    await placed("the session window with the focus", "session", { mapped: true, focused: true, x: 696, y: 84, width: 560, height: 640 });
    assert.deepEqual([hints("session").decorations, hints("session").functions, hints("session").above], [-1, -1, false]);
    assert.equal(await op({ op: "size", label: "nowhere", width: 10, height: 10 }), false);
    assert.equal(await op({ op: "close", label: "session" }), true);
    await until("the session window to go", () => geometry("session").found === 0);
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
    // A start at login on a busy machine may take longer than the usual bound.
    await until("the start-up to finish", () => login.output.includes("warning: no tray icon: "), 3 * WAIT_MS)
      .catch((e) => { throw new Error(`${e.message}; exit ${login.exitCode_}, output: ${login.output}`); });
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
  const { bus, address } = await startSessionBus(env);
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
    await next("item").catch((e) => { throw new Error(`${e.message}; exit ${app.exitCode_}, output: ${app.output}`); });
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

const scenarios = new Scenarios();
const scenario = (name, fn) => scenarios.run(name, fn);
let xvfb;
try {
  xvfb = await startXvfb(env);
  const driver = await WebDriver.start(env);
  try {
    await scenario("window main loads the embedded page with its policy; a command round trip", () => mainWindowPage(driver));
    await scenario("events, raw-body commands and a 64 MiB binary channel", () => bridgeOnHarness(driver));
    await scenario("the viewer: H.264 through WebCodecs, the connect form's error text", () => viewerInApp(driver, opts.app, until, freePort));
    await scenario("the viewer on a scripted session: pattern, click, key, cursor, statistics, Disconnect", () => viewerOnScriptedSession(driver, opts.harness, until));
    await scenario("windows after start-up: placement, hints, strip, attention, monitors", () => windowOperations(driver));
    await scenario("the SSH terminal view connects to sshd and shows a command's output", () => sshTerminal(driver));
    await scenario("the Files tab: send a checked file, download a host file, cancel and retry an upload", () =>
      filesTab({ driver, app: opts.app, fileHost: opts.filehost, env, root, out: opts.out, launch, until, exitWithin, waitMs: WAIT_MS }));
  } finally {
    driver.stop();
  }
  await scenario("no tray host, second launch, close hides, --autostart", lifecycle);
  await scenario("tray icon and its menu on a session bus", trayOnPrivateBus);
  await scenario("no display: building fails with exit code 101", noDisplay);
} finally {
  await cleanUp(root, xvfb);
}
process.exit(scenarios.finish(opts.out));
