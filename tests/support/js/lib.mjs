// Shared helpers of the system tests in Node (the shell's in app/tests/shell, the whole-system
// ones in tests/system): a sandbox (home, runtime, data folders), Xvfb, child processes with
// bounded waits, the X11 probe, and a minimal WebDriver client for WebKitGTK's WebDriver on
// loopback.
import { spawn, execFileSync } from "node:child_process";
import { createServer } from "node:net";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

export const WAIT_MS = 20000; // upper bound of the waits that name no other
export const children = new Set();

// "--key value" pairs; each named key must be present.
export function parseOptions(required) {
  const opts = {};
  for (let i = 2; i < process.argv.length; i += 2) opts[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
  for (const k of required) if (!opts[k]) throw new Error(`missing --${k}`);
  fs.mkdirSync(opts.out, { recursive: true });
  return opts;
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

export async function until(what, fn, ms = WAIT_MS) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}`);
}

export function track(child, name) {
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

export async function exitWithin(child, ms, what) {
  const r = await Promise.race([child.exited, sleep(ms).then(() => null)]);
  if (!r) throw new Error(`${what} did not exit within ${ms} ms`);
  return r;
}

// A port free on every address right now, below the kernel's range for outgoing connections
// (32768 and up), so that no connection another test opens meanwhile can take it by chance.
export async function freePort() {
  const tryPort = (port) => new Promise((resolve) => {
    const s = createServer();
    s.once("error", () => resolve(false));
    s.listen(port, "0.0.0.0", () => s.close(() => resolve(true)));
  });
  for (let i = 0; i < 200; i++) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    if (await tryPort(port)) return port;
  }
  throw new Error("no free port between 20000 and 32000");
}

// Its own home, runtime folder, data folders and no session bus.
export function makeSandbox(prefix) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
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
  return { root, env };
}

// Starts Xvfb (1280 × 1024 unless told) and sets DISPLAY in `env`.
export async function startXvfb(env, screen = "1280x1024x24") {
  // -noreset: without it the server resets whenever its last client leaves, and a client that
  // connects during the reset (the next app launch, a server handed the display) is refused.
  const x = track(spawn("Xvfb", ["-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"], {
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

// Starts a private session bus; answers the process and its address.
export async function startSessionBus(env) {
  const bus = track(spawn("dbus-daemon", ["--session", "--nofork", "--nopidfile", "--print-address=1"], {
    env, stdio: ["ignore", "pipe", "pipe"],
  }), "dbus");
  const address = await until("the session bus", () => bus.output.split("\n")[0].trim() || null);
  return { bus, address };
}

export function xprobeWith(bin, env) {
  return (...args) => JSON.parse(execFileSync(bin, args, { env, encoding: "utf8", timeout: 10000 }));
}

export function launcher(env) {
  return (bin, args = [], extraEnv = {}, stdio = ["ignore", "pipe", "pipe"]) =>
    track(spawn(bin, args, { env: { ...env, ...extraEnv }, stdio }), path.basename(bin));
}

export class WebDriver {
  // `args`: more arguments of the driver, such as --target=ip:port of a running browser.
  static async start(env, args = []) {
    const port = await freePort();
    const d = new WebDriver();
    d.base = `http://127.0.0.1:${port}`;
    d.proc = track(spawn("/usr/bin/WebKitWebDriver", [`--port=${port}`, ...args], { env, stdio: ["ignore", "pipe", "pipe"] }), "webdriver");
    await until("the WebDriver to listen", async () => {
      try {
        return (await fetch(`${d.base}/status`)).ok;
      } catch {
        return false;
      }
    });
    return d;
  }
  async req(method, p, body, ms = 150000) {
    const r = await fetch(this.base + p, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(ms),
    });
    const j = await r.json();
    if (!r.ok) throw new Error(`WebDriver ${method} ${p}: ${JSON.stringify(j.value)}`);
    return j.value;
  }
  // On a busy machine a browser launch now and then never reports back to the driver: such a
  // launch is given up and tried again, and the driver's output goes with the last failure.
  async open(binary, args = []) {
    const body = { capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args: ["--automation", ...args] } } } };
    let v;
    for (let attempt = 1; !v; attempt++) {
      try {
        v = await this.req("POST", "/session", body, 50000);
      } catch (e) {
        if (attempt === 3 || e.name !== "TimeoutError") {
          throw new Error(`${e.message} (attempt ${attempt}); WebDriver output: ${this.proc.output.slice(-3000)}`);
        }
      }
    }
    this.sid = v.sessionId;
    await this.req("POST", `/session/${this.sid}/timeouts`, { script: 120000 });
  }
  // A session with the browser the driver was started with --target for, which already runs.
  async attach() {
    const v = await this.req("POST", "/session", { capabilities: { alwaysMatch: { "webkitgtk:browserOptions": {} } } }, 20000);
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
  // Calls a command from the page and answers {value} or {error}.
  invoke(cmd, args = {}) {
    return this.runAsync(`
      const done = arguments[arguments.length - 1];
      window.__qfhBridge.invoke(arguments[0], arguments[1]).then((value) => done({ value }), (error) => done({ error }));`,
    cmd, args);
  }
  // The WebDriver reference of the first element the selector finds.
  async element(sel) {
    const ref = await this.req("POST", `/session/${this.sid}/element`, { using: "css selector", value: sel });
    return Object.values(ref)[0];
  }
  // Types `keys` (WebDriver key codes allowed) into the element.
  async type(sel, keys) {
    await this.req("POST", `/session/${this.sid}/element/${await this.element(sel)}/value`, { text: keys });
  }
  // Real input: a sequence of pointer or key action sources, then their release.
  async actions(sources) {
    await this.req("POST", `/session/${this.sid}/actions`, { actions: sources });
    await this.req("DELETE", `/session/${this.sid}/actions`);
  }
  handles() {
    return this.req("GET", `/session/${this.sid}/window/handles`);
  }
  handle() {
    return this.req("GET", `/session/${this.sid}/window`);
  }
  switchTo(handle) {
    return this.req("POST", `/session/${this.sid}/window`, { handle });
  }
  // Switches to the window whose page has this label; answers its handle.
  async switchToLabel(label) {
    for (const h of await this.handles()) {
      await this.switchTo(h);
      if ((await this.run("return window.__QFH_WINDOW__ && window.__QFH_WINDOW__.label")) === label) return h;
    }
    return null;
  }
  async screenshot(file, ms = undefined) {
    fs.writeFileSync(file, Buffer.from(await this.req("GET", `/session/${this.sid}/screenshot`, undefined, ms), "base64"));
  }
  // The current window's outer size, as a person sets it by dragging its edges.
  setSize(width, height) {
    return this.req("POST", `/session/${this.sid}/window/rect`, { width, height });
  }
  async settle() {
    await this.runAsync("const d = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(d, 200)));");
  }
  async close() {
    if (this.sid) await this.req("DELETE", `/session/${this.sid}`).catch(() => {});
    this.sid = null;
  }
  stop() {
    this.proc.kill();
  }
}

// Script answering the rows an xterm terminal inside `screen` shows. A terminal outside the
// window's view pauses its drawing, and typing into it scrolls only its input's edge into view,
// so it is brought into view first, as a person reading it would.
export const terminalRows = (screen) => `document.querySelector(${JSON.stringify(screen)}).scrollIntoView({ block: "nearest" });
  return [...document.querySelectorAll(".xterm-rows > div")].map((r) => r.textContent.trimEnd());`;

export const text = (sel) => `const e = document.querySelector(${JSON.stringify(sel)}); return e ? e.textContent : null;`;

// Runs named scenarios one after the other and reports each.
export class Scenarios {
  results = [];
  async run(name, fn) {
    const t0 = Date.now();
    try {
      await fn();
      this.results.push([name, "ok"]);
      console.log(`ok   ${name} (${Date.now() - t0} ms)`);
    } catch (e) {
      this.results.push([name, "FAILED"]);
      console.log(`FAIL ${name}: ${e.stack ?? e}`);
    }
  }
  // Prints the tally and answers the exit code.
  finish(out) {
    const failed = this.results.filter(([, r]) => r !== "ok").length;
    console.log(`${this.results.length - failed}/${this.results.length} scenarios passed; artefacts in ${out}`);
    return failed ? 1 : 0;
  }
}

// Kills what is still running and removes the sandbox.
export async function cleanUp(root, xvfb) {
  for (const c of children) c.kill("SIGKILL");
  xvfb?.kill();
  await sleep(200);
  fs.rmSync(root, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
}
