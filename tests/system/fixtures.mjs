// Fixtures of the whole-system tests: one real `app` per role (host, controller), each in a
// sandbox of its own (home, XDG_CONFIG_HOME, app data, Downloads and Videos folders), with its
// own Xvfb and private session bus, driven through a WebKitWebDriver session into its windows;
// the test relay on loopback; X clients on a role's display. Everything a scenario starts is
// ended by its process id when the scenario ends.
import { spawn, execFileSync } from "node:child_process";
import { createHash, generateKeyPairSync } from "node:crypto";
import fs from "node:fs";
import net, { connect, createServer } from "node:net";
import path from "node:path";
import {
  Scenarios, WAIT_MS, WebDriver, exitWithin, freePort, makeSandbox, sleep, startSessionBus, startXvfb, track, until,
} from "../support/js/lib.mjs";

export { WAIT_MS, freePort, sleep, until };

// The ids of every living process below `pid` (read from /proc).
export function descendants(pid) {
  const parents = new Map();
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      parents.set(Number(entry), ppid);
    } catch {
      // gone meanwhile
    }
  }
  const out = [];
  const walk = (p) => {
    for (const [child, parent] of parents) {
      if (parent === p) {
        out.push(child);
        walk(child);
      }
    }
  };
  walk(pid);
  return out;
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// Ends the processes by id: SIGTERM, then SIGKILL for those still there after `ms`.
export async function endPids(pids, ms = 3000) {
  for (const p of pids) if (alive(p)) process.kill(p, "SIGTERM");
  const end = Date.now() + ms;
  while (pids.some(alive) && Date.now() < end) await sleep(100);
  for (const p of pids) if (alive(p)) process.kill(p, "SIGKILL");
}

// The device id (32 hex digits) of a 64-byte identity file: private key, then public key.
export function deviceIdOf(keyFile) {
  const publicKey = fs.readFileSync(keyFile).subarray(32);
  return createHash("sha256").update(publicKey).digest().subarray(0, 16).toString("hex");
}

// A fresh X25519 identity as the app stores it.
export function newIdentity() {
  const { privateKey, publicKey } = generateKeyPairSync("x25519");
  const raw = (k, part) => Buffer.from(k.export({ format: "jwk" })[part], "base64url");
  return Buffer.concat([raw(privateKey, "d"), raw(publicKey, "x")]);
}

export const grouped = (id) => id.match(/.{4}/g).join(" ");
export const sha256File = (file) => createHash("sha256").update(fs.readFileSync(file)).digest("hex");

// The port a host app bound itself (its settings ask for port 0), read from its hosting lines.
export function listeningPort(lines) {
  const m = lines.match(/Listening on 0\.0\.0\.0:(\d+)/);
  if (!m) throw new Error(`no listening port in ${JSON.stringify(lines)}`);
  return Number(m[1]);
}

// Keeps `port` bound while the app that had it is down; `release` hands it back just before the
// app binds it again.
// An app that was just ended may still be letting go of the port (its last threads exit after
// the process looks gone), so a port in use is tried again for a while.
export async function holdPort(port, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      return await new Promise((resolve, reject) => {
        const s = createServer();
        s.once("error", reject);
        s.listen(port, "0.0.0.0", () => resolve({ release: () => new Promise((r) => s.close(() => r())) }));
      });
    } catch (e) {
      if (e.code !== "EADDRINUSE" || Date.now() >= end) throw e;
      await sleep(100);
    }
  }
}

// The test relay on loopback; `line` is its relay line and `ca` the file with its CA.
export async function startRelay(bin, dir, args = []) {
  fs.mkdirSync(dir, { recursive: true });
  const ca = path.join(dir, "relay-ca.pem");
  const proc = track(spawn(bin, ["--ca-out", ca, ...args], { stdio: ["pipe", "pipe", "pipe"] }), "relay");
  const line = await until("the relay line", () => proc.output.match(/^relay-line (\S+)$/m)?.[1]);
  return {
    proc, line, ca,
    async stop() {
      proc.stdin.end();
      await exitWithin(proc, WAIT_MS, "the test relay").catch(() => endPids([proc.pid]));
      fs.writeFileSync(path.join(dir, "relay.log"), proc.output);
    },
  };
}

// A server of qfh-system-peers: its first line (JSON) once it is ready; `say` sends it a line
// and waits for its "done", `x` runs an X client on an Xvnc's display; `stop` closes its input,
// which ends it.
export async function startPeer(bin, args) {
  const proc = track(spawn(bin, args, { stdio: ["pipe", "pipe", "pipe"] }), `peer-${args[0]}`);
  const info = await until(`the ${args[0]} server`, () => {
    if (proc.exitCode_ !== null) throw new Error(`the ${args[0]} server ended: ${proc.output}`);
    const line = proc.output.split("\n").find((l) => l.startsWith("{"));
    return line ? JSON.parse(line) : null;
  }, 3 * WAIT_MS);
  let answered = 0;
  return {
    ...info, proc,
    async say(line) {
      proc.stdin.write(`${line}\n`);
      const want = ++answered;
      await until(`the ${args[0]} server's answer to ${line}`, () => (proc.output.match(/^done$/gm) ?? []).length >= want);
    },
    x(cmd) {
      return this.say(`x ${cmd}`);
    },
    async stop() {
      proc.stdin.end();
      await exitWithin(proc, WAIT_MS, `the ${args[0]} server`).catch(() => endPids([proc.pid]));
    },
  };
}

// tinyproxy on a free loopback port with the configuration lines `extra` (for instance the
// ports it lets CONNECT reach); answers its port.
export async function startTinyproxy(dir, extra = []) {
  fs.mkdirSync(dir, { recursive: true });
  const port = await freePort();
  const conf = path.join(dir, "tinyproxy.conf");
  fs.writeFileSync(conf, [`Port ${port}`, "Listen 127.0.0.1", "Timeout 30", "MaxClients 16", "Allow 127.0.0.1",
    "LogLevel Info", `LogFile "${path.join(dir, "tinyproxy.log")}"`, ...extra].join("\n") + "\n");
  const proc = track(spawn("/usr/bin/tinyproxy", ["-d", "-c", conf], { stdio: ["ignore", "pipe", "pipe"] }), "tinyproxy");
  await until("tinyproxy to listen", async () => {
    if (proc.exitCode_ !== null) throw new Error(`tinyproxy ended: ${proc.output}`);
    return new Promise((resolve) => {
      const s = connect(port, "127.0.0.1", () => {
        s.end();
        resolve(true);
      });
      s.on("error", () => resolve(false));
    });
  });
  return { proc, port, stop: () => endPids([proc.pid]) };
}

// One person's computer: display, bus, folders and the `app` on it.
export class Role {
  static async start(name, app, out, screen = "1280x1024x24") {
    const r = new Role();
    r.name = name;
    r.app = app;
    r.out = out;
    const { root, env } = makeSandbox(`qfh-system-${name}-`);
    r.root = root;
    r.env = env;
    r.downloads = path.join(env.HOME, "Downloads");
    r.videos = path.join(env.HOME, "Videos");
    for (const d of [r.downloads, r.videos]) fs.mkdirSync(d, { recursive: true });
    fs.writeFileSync(path.join(env.XDG_CONFIG_HOME, "user-dirs.dirs"),
      `XDG_DOWNLOAD_DIR="${r.downloads}"\nXDG_VIDEOS_DIR="${r.videos}"\n`);
    r.appData = path.join(env.APPDATA, "QuillFernHarbor");
    fs.mkdirSync(r.appData, { recursive: true, mode: 0o700 });
    r.xvfb = await startXvfb(env, screen);
    const { bus, address } = await startSessionBus(env);
    r.bus = bus;
    env.DBUS_SESSION_BUS_ADDRESS = address;
    r.driver = await WebDriver.start(env);
    // The driver that started the app (its parent) and those that attached to it later.
    r.launcher = r.driver;
    r.drivers = [r.driver];
    r.clients = [];
    return r;
  }

  // Settings files the app reads at start (written before `open`).
  writeSettings(name, value) {
    fs.writeFileSync(path.join(this.appData, name), JSON.stringify(value));
  }

  get identityFile() {
    return path.join(this.appData, "client-identity.key");
  }

  // Starts the app through a WebDriver session and waits for its main view.
  async open() {
    await this.driver.open(this.app);
    this.appPids = descendants(this.launcher.proc.pid);
    if (process.env.QFH_TEST_VERBOSE) {
      const names = this.appPids.map((p) => `${p}:${fs.readFileSync(`/proc/${p}/comm`, "utf8").trim()}`);
      console.log(`${this.name}: processes ${names.join(" ")}`);
    }
    await until(`${this.name}: the main view`, async () => this.run("return !!document.querySelector('#connect-form') && !!document.querySelector('#hosting-switch')"));
    this.main = await this.driver.handle();
  }

  // The process id of the app itself (not of its web processes).
  appPid() {
    const want = fs.realpathSync(this.app);
    const pid = (this.appPids ?? []).find((p) => {
      try {
        return fs.readlinkSync(`/proc/${p}/exe`) === want;
      } catch {
        return false;
      }
    });
    if (!pid) throw new Error(`${this.name}: the app's process is not found`);
    return pid;
  }

  // The app's web processes, oldest first (WebKit names them so; /proc cuts the name at 15 bytes).
  webProcesses() {
    const started = (p) => Number(fs.readFileSync(`/proc/${p}/stat`, "utf8").split(") ")[1].split(" ")[19]);
    return descendants(this.launcher.proc.pid).filter((p) => {
      try {
        return fs.readFileSync(`/proc/${p}/comm`, "utf8").trim().startsWith("WebKitWebProces");
      } catch {
        return false;
      }
    }).map((p) => {
      try {
        return [p, started(p)];
      } catch {
        return [p, Infinity];
      }
    }).sort((a, b) => a[1] - b[1]).map(([p]) => p);
  }

  // The labels of the windows whose pages the WebDriver reaches (the app's spare view, an empty
  // page, has none); it is on window main after.
  async pageLabels() {
    const labels = [];
    for (const h of await this.driver.handles()) {
      await this.driver.switchTo(h);
      const label = await this.run("return window.__QFH_WINDOW__?.label ?? null");
      if (label !== null) labels.push(label);
    }
    await this.driver.switchTo(this.main);
    return labels;
  }

  // A crashed page ends the WebDriver's session while the app runs on: a new driver attaches to
  // the running app through the inspector server it was started with, and drives window
  // `main` again. Tried until the app takes the new session.
  async reattach(ms = WAIT_MS) {
    const env = fs.readFileSync(`/proc/${this.appPid()}/environ`, "utf8").split("\0");
    const target = env.find((l) => l.startsWith("WEBKIT_INSPECTOR_SERVER="))?.split("=")[1];
    if (!target) throw new Error(`${this.name}: the app has no inspector server to attach to`);
    const driver = await WebDriver.start(this.env, [`--target=${target}`]);
    this.drivers.push(driver);
    const end = Date.now() + ms;
    for (;;) {
      try {
        await driver.attach();
        break;
      } catch (e) {
        if (Date.now() >= end) throw new Error(`${this.name}: no new WebDriver session: ${e.message}`);
        await sleep(100);
      }
    }
    this.driver = driver;
    this.main = await this.driver.handle();
  }

  // Ends the app: the WebDriver session first, then whatever of it is left, by id.
  async quit() {
    await this.driver.close();
    if (this.appPids) await endPids(this.appPids.filter(alive));
    this.appPids = null;
  }

  run(script, ...args) {
    return this.driver.run(script, ...args);
  }
  runAsync(script, ...args) {
    return this.driver.runAsync(script, ...args);
  }
  // A command called from the page: {value} or {error}.
  invoke(cmd, args) {
    return this.driver.invoke(cmd, args);
  }
  text(sel) {
    return this.run("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", sel);
  }
  // Whether the element is in the page and no hidden ancestor hides it.
  shown(sel) {
    return this.run("const e = document.querySelector(arguments[0]); return !!e && !e.closest('[hidden]');", sel);
  }
  click(sel) {
    return this.run("document.querySelector(arguments[0]).click(); return true;", sel);
  }
  fill(sel, value) {
    return this.run("const e = document.querySelector(arguments[0]); e.value = arguments[1]; e.dispatchEvent(new Event('input')); return true;", sel, value);
  }
  // Reloads the page and returns once a script runs in the new one: a script sent while the
  // old page unloads fails, and the old page's texts must not pass for the new one's.
  async reload() {
    await this.run("window.qfhBeforeReload = true; location.reload(); return true;");
    await until(`${this.name}: the reloaded page`, async () => {
      try {
        return await this.run("return window.qfhBeforeReload !== true && document.readyState === 'complete';");
      } catch {
        return false;  // still unloading
      }
    });
  }
  // Waits for the element's text to satisfy `pred`; the error tells the last text seen.
  async waitText(what, sel, pred, ms = WAIT_MS) {
    let last;
    try {
      return await until(`${this.name}: ${what}`, async () => {
        last = await this.text(sel);
        return last !== null && pred(last) ? last : null;
      }, ms);
    } catch (e) {
      throw new Error(`${e.message} (last text: ${JSON.stringify(last)})`);
    }
  }
  async switchTo(label) {
    const h = label === "main" ? await this.driver.switchTo(this.main).then(() => this.main) : await this.driver.switchToLabel(label);
    if (!h) throw new Error(`${this.name}: no window ${label}`);
  }
  // A screenshot is only an artefact for whoever reads a failure: one that the engine does not
  // deliver in time is noted and the step goes on.
  async screenshot(file) {
    try {
      await this.driver.settle();
      await this.driver.screenshot(path.join(this.out, file), 20000);
    } catch (e) {
      console.log(`${this.name}: no screenshot ${file}: ${e.message}`);
    }
  }

  // The entries of the app's activity log, each checked against the one before it: numbered
  // from 0 in order, each one's prev_hash the hash of the one before.
  activity() {
    const file = path.join(this.appData, "activity.log");
    if (!fs.existsSync(file)) return [];
    const entries = fs.readFileSync(file, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
    let prev = "0".repeat(64);
    entries.forEach((e, i) => {
      if (e.seq !== i || e.prev_hash !== prev || !/^[0-9a-f]{64}$/.test(e.hash)) {
        throw new Error(`${this.name}: the activity log's chain breaks at line ${i + 1}: ${JSON.stringify(e)}`);
      }
      prev = e.hash;
    });
    return entries;
  }
  // The texts of the activity entries, as "Variant: field values" lines.
  activityTexts() {
    return this.activity().map((e) => {
      const [kind, body] = Object.entries(e.event)[0];
      return `${kind}: ${Object.values(body ?? {}).filter((v) => typeof v === "string").join(" | ")}`;
    });
  }

  // An X client on this role's display, with an argument vector.
  x(bin, ...args) {
    return execFileSync(bin, args, { env: this.env, encoding: "utf8", timeout: 15000 });
  }
  // The id of the X window named `title` on this role's display, once there is one (a mapped
  // one only, with `visible`).
  windowId(title, { visible = false } = {}) {
    const args = ["search", ...(visible ? ["--onlyvisible"] : []), "--name", `^${title}$`];
    return until(`${this.name}: the window ${title}`, () => {
      try {
        return this.x("xdotool", ...args).trim().split("\n")[0] || null;
      } catch {
        return null;  // xdotool fails while no window matches
      }
    });
  }
  // A long-running X client (an xterm, …), ended with the role.
  spawnX(bin, args, cwd) {
    const c = track(spawn(bin, args, { env: this.env, cwd, stdio: ["ignore", "pipe", "pipe"] }), path.basename(bin));
    this.clients.push(c);
    return c;
  }
  pointer() {
    const m = this.x("xdotool", "getmouselocation").match(/x:(-?\d+) y:(-?\d+)/);
    return { x: Number(m[1]), y: Number(m[2]) };
  }
  // The RGBA bytes of a rectangle of the display, read with FFmpeg's X11 grabber.
  grab(x, y, width, height) {
    return execFileSync("ffmpeg", ["-loglevel", "error", "-f", "x11grab", "-video_size", `${width}x${height}`,
      "-i", `${this.env.DISPLAY}+${x},${y}`, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgba", "-"],
    { env: this.env, timeout: 15000, maxBuffer: 64 << 20 });
  }

  // A picture of this role's whole display, with the artefacts.
  displayShot(file) {
    execFileSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "x11grab", "-i", this.env.DISPLAY, "-frames:v", "1",
      path.join(this.out, file)], { env: this.env, timeout: 15000 });
  }

  async stop() {
    await this.quit().catch(() => {});
    // What the WebDriver and the web engine printed: a crashed page says why only there.
    this.drivers.forEach((d, i) => {
      d.stop();
      if (d.proc?.output) fs.writeFileSync(path.join(this.out, `${this.name}-webdriver${i ? `-${i}` : ""}.log`), d.proc.output);
    });
    // The app's log and activity log stay with the artefacts: they tell what this side saw.
    for (const [from, to] of [[path.join("logs", "quillfernharbor.log"), "app.log"], ["activity.log", "activity.log"]]) {
      const file = path.join(this.appData, from);
      if (fs.existsSync(file)) fs.copyFileSync(file, path.join(this.out, `${this.name}-${to}`));
    }
    await endPids([...this.clients, this.bus, this.xvfb].map((c) => c.pid).filter(Boolean));
    fs.rmSync(this.root, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
  }
}

// ---- Network namespaces: the lab program, and apps whose network is inside a namespace ----

// A child process inside the network namespace `ns`.
export function inNetns(ns, argv, name, extra = {}) {
  return track(spawn("ip", ["netns", "exec", ns, ...argv], { stdio: ["pipe", "pipe", "pipe"], ...extra }), name);
}

// The lab program (qfh-system-lab with `args`), ended with `sys`: its JSON line, or `none` with
// the reason where no lab can be made here (it exits 3); `command` sends it a word and waits
// for its "done".
export async function startLab(sys, bin, args = []) {
  const proc = track(spawn(bin, args, { stdio: ["pipe", "pipe", "pipe"] }), "lab");
  const info = await until("the network lab", () => {
    if (proc.exitCode_ === 3) return { none: proc.output.trim() };
    if (proc.exitCode_ !== null) throw new Error(`the lab ended: ${proc.output}`);
    const line = proc.output.split("\n").find((l) => l.startsWith("{"));
    return line ? JSON.parse(line) : null;
  }, 3 * WAIT_MS);
  let answered = 0;
  sys.onClose(async () => {
    proc.stdin.end();
    await until("the lab to end", () => proc.exitCode_ !== null, WAIT_MS).catch(() => endPids([proc.pid]));
  });
  return {
    ...info,
    async command(word) {
      proc.stdin.write(`${word}\n`);
      const want = ++answered;
      const lines = await until(`the lab's answer to ${word}`, () => {
        const l = proc.output.split("\n").filter((x) => /^(done|failed|unknown)$/.test(x));
        return l.length >= want ? l : null;
      });
      if (lines[want - 1] !== "done") throw new Error(`the lab did not do ${word}: ${lines[want - 1]}`);
    },
  };
}

// A WebKitWebDriver inside `ns`, reached from here through a socket file: one forwarder inside
// the namespace from the file to the driver's port, one here from a loopback port to the file.
async function driverIn(sys, ns, env, dir) {
  const port = 4444;
  const proc = inNetns(ns, ["/usr/bin/WebKitWebDriver", `--port=${port}`], "webdriver", { env });
  const sock = path.join(dir, "webdriver.sock");
  const forward = `const net = require("net");
    net.createServer((s) => { const c = net.connect(${port}, "127.0.0.1"); s.pipe(c); c.pipe(s);
      s.on("error", () => c.destroy()); c.on("error", () => s.destroy()); }).listen(process.argv[1]);`;
  const inside = inNetns(ns, [process.execPath, "-e", forward, sock], "webdriver-forward");
  await until("the namespace's forwarder", () => fs.existsSync(sock));
  const outside = net.createServer((s) => {
    const c = net.connect(sock);
    s.pipe(c);
    c.pipe(s);
    s.on("error", () => c.destroy());
    c.on("error", () => s.destroy());
  });
  await new Promise((resolve) => outside.listen(0, "127.0.0.1", resolve));
  sys.onClose(async () => {
    outside.close();
    await endPids([inside.pid]);
  });
  const d = new WebDriver();
  d.base = `http://127.0.0.1:${outside.address().port}`;
  d.proc = proc;
  await until("the WebDriver in the namespace", async () => {
    try {
      return (await fetch(`${d.base}/status`)).ok;
    } catch {
      return false;
    }
  });
  return d;
}

// A role whose app (with its WebKitWebDriver and web processes) runs in the namespace `ns`; its
// display and session bus stay outside, reached through their socket files. `env` is added to
// the app's environment; `screen` is the display's size ("WxHxD"), when not the default.
export async function roleIn(sys, name, ns, env = {}, screen = undefined) {
  const r = await sys.role(name, screen);
  r.driver.stop();
  Object.assign(r.env, env);
  r.driver = await driverIn(sys, ns, r.env, r.root);
  r.launcher = r.driver;
  r.drivers = [r.driver];
  return r;
}

// What a scenario holds: its roles, its relay and peers, all ended by `close`.
export class System {
  // `opts`: the programs (`app`, `relay`, …) and the artefact folder `out`.
  constructor(opts) {
    this.opts = opts;
    this.out = opts.out;
    this.roles = [];
    this.stops = [];
    fs.mkdirSync(this.out, { recursive: true });
  }
  async role(name, screen) {
    const r = await Role.start(name, this.opts.app, this.out, screen);
    this.roles.push(r);
    return r;
  }
  async peer(...args) {
    const p = await startPeer(this.opts.peers, args);
    this.stops.push(() => p.stop());
    return p;
  }
  // A display with nothing but what the test draws (the desktop an RDP server shares).
  async display(screen) {
    const env = { ...process.env };
    const x = await startXvfb(env, screen);
    this.stops.push(() => endPids([x.pid]));
    return env;
  }
  async tinyproxy(extra) {
    const t = await startTinyproxy(path.join(this.out, "tinyproxy"), extra);
    this.stops.push(() => t.stop());
    return t;
  }
  async relay(args) {
    const r = await startRelay(this.opts.relay, path.join(this.out, "relay"), args);
    this.stops.push(() => r.stop());
    return r;
  }
  // Something else to end with the scenario.
  onClose(fn) {
    this.stops.push(fn);
  }
  // Runs the named steps in order, the first being the set-up: when it fails nothing else runs.
  // Ends everything and answers the tally as an exit code.
  async runSteps(steps) {
    const scenarios = new Scenarios();
    try {
      for (const [name, fn] of steps) {
        await scenarios.run(name, fn);
        if (scenarios.results[0][1] !== "ok") break;
      }
    } finally {
      await this.close();
    }
    return scenarios.finish(this.out);
  }
  // The same, then ends the process with that exit code.
  async run(steps) {
    process.exit(await this.runSteps(steps));
  }

  async close() {
    for (const r of this.roles) await r.stop().catch((e) => console.log(`stopping ${r.name}: ${e}`));
    for (const s of this.stops.reverse()) await Promise.resolve(s()).catch((e) => console.log(`stopping: ${e}`));
  }
}
