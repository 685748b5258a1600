// System test of hosting in the desktop shell: the real `app` hosts on a loopback port (LAN
// only) under an Xvfb the test starts, driven through WebKitGTK's WebDriver as the person at
// the host, while real controllers (qfh-test-controller) connect to it; the windows are
// checked through X11.
//
//   node hosting_system_test.mjs --app A --controller C --xprobe X --out DIR
import { createServer } from "node:net";
import { createInterface } from "node:readline";
import fs from "node:fs";
import path from "node:path";
import assert from "node:assert/strict";
import {
  Scenarios, WebDriver, cleanUp, exitWithin, launcher, makeSandbox, parseOptions, startXvfb,
  text, until, xprobeWith,
} from "../../../tests/support/js/lib.mjs";

const opts = parseOptions(["app", "controller", "xprobe", "out"]);
const { root, env } = makeSandbox("qfh-hosting-");
const xprobe = xprobeWith(opts.xprobe, env);
const launch = launcher(env);
const geometry = (role) => xprobe("geometry", role);
const hints = (role) => xprobe("hints", role);
const grouped = (id) => id.match(/.{4}/g).join(" ");
const FOLDER_TITLE = "Choose the folder controllers may browse and download from";

// Waits for a window's place and size; the error tells where it is instead.
async function placed(what, role, want, ms) {
  let g;
  try {
    await until(what, () => {
      g = geometry(role);
      return Object.entries(want).every(([k, v]) => g[k] === v);
    }, ms);
  } catch (e) {
    throw new Error(`${e.message}: ${JSON.stringify(g)}`);
  }
}

// A controller: one JSON line per event on its standard output, commands on its input.
class Controller {
  constructor(port, identity) {
    this.proc = launch(opts.controller, ["--connect", `127.0.0.1:${port}`, "--identity", identity],
      {}, ["pipe", "pipe", "pipe"]);
    this.events = [];
    createInterface({ input: this.proc.stdout }).on("line", (l) => {
      try {
        this.events.push(JSON.parse(l));
      } catch {
        this.events.push({ event: "unreadable", line: l });
      }
    });
  }
  // The first event of that name (and matching `pred`), waited for.
  next(name, pred = () => true, ms) {
    return until(`the controller's "${name}" event (seen: ${JSON.stringify(this.events)})`,
      () => this.events.find((e) => e.event === name && pred(e)), ms);
  }
  send(line) {
    this.proc.stdin.write(line + "\n");
  }
  async quit() {
    if (this.proc.exitCode_ !== null) return;
    this.send("quit");
    await exitWithin(this.proc, 10000, "the controller").catch(() => this.proc.kill());
  }
}

const appData = path.join(env.APPDATA, "QuillFernHarbor");

async function hostingEndToEnd(driver) {
  // The test holds the port until the app is to take it: first it shows the bind error.
  const holder = createServer();
  await new Promise((resolve, reject) => holder.once("error", reject).listen(0, "0.0.0.0", resolve));
  const port = holder.address().port;
  const release = () => new Promise((resolve) => (holder.listening ? holder.close(resolve) : resolve()));
  fs.mkdirSync(appData, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(appData, "network.json"), JSON.stringify({ relay: "", lan_only: true, relay_ca: "", proxy: "" }));
  fs.writeFileSync(path.join(appData, "host-settings.json"), JSON.stringify({ port }));
  const identityA = path.join(root, "controller-a.key");
  const identityB = path.join(root, "controller-b.key");
  const controllers = [];
  const connect = (identity) => {
    const c = new Controller(port, identity);
    controllers.push(c);
    return c;
  };

  await driver.open(opts.app);
  try {
    const main = await driver.handle();
    const click = (sel) => driver.run(`document.querySelector(${JSON.stringify(sel)}).click(); return true;`);
    const shown = (sel) => driver.run(`const e = document.querySelector(${JSON.stringify(sel)}); return !!e && !e.closest('[hidden]');`);
    const switchReady = () => driver.run("return document.querySelector('#hosting-switch')?.disabled === false");
    await until("the hosting switch", switchReady);
    // Another program holds the port: the switch stays off and says why, in the back-end's words.
    await click("#hosting-switch");
    await until("the bind error", async () => (await driver.run(text("#hosting-error"))) ===
      `cannot accept connections on port ${port}: Address already in use`);
    await until("the switch back", switchReady);
    assert.equal(await driver.run("return document.querySelector('#hosting-switch').getAttribute('aria-checked')"), "false");
    await release();
    await click("#hosting-switch");
    await until("the listener line", async () => (await driver.run(text("#hosting-lines")))?.includes(`Listening on 0.0.0.0:${port}`));
    // Main has the focus before anyone connects; the windows of the session must not take it.
    await driver.invoke("show_main_window");
    await until("main to be focused", () => geometry("main").focused);

    // A controller asks; the prompt shows its id, the countdown and what it asks.
    const a = connect(identityA);
    const idA = (await a.next("identity")).id;
    await until("the consent prompt", () => shown("#consent"));
    assert.equal(await driver.run(text("#consent-controller")), grouped(idA));
    const asks = await driver.run("return [...document.querySelectorAll('#consent-asks li')].map((l) => l.textContent)");
    assert.deepEqual(asks, ["view the screen", "control the mouse and keyboard", "exchange files"]);
    const left = Number((await driver.run(text("#consent-countdown"))).match(/(\d+) s/)[1]);
    assert.ok(left > 0 && left <= 60, `countdown ${left}`);
    await driver.settle();
    await driver.screenshot(path.join(opts.out, "consent-prompt.png"));

    // Allow and remember: the controller is granted; the bar appears without the focus.
    await click("#consent-remember");
    await click("#consent-allow");
    const grant = await a.next("granted");
    assert.equal(grant.control, true);
    await until("the prompt to close", async () => !(await shown("#consent")));
    await placed("the bar", "indicator", { mapped: true, x: 400, y: 12, width: 480, height: 56 });
    const h = hints("indicator");
    assert.deepEqual([h.decorations, h.above], [0, true]);
    assert.equal(geometry("main").focused, true, "main keeps the focus");
    assert.equal(geometry("indicator").focused, false);
    // The bar says whom it shares with, and collapses by itself 5 s after its page mounted:
    // counted from the mount (its module runs before DOMContentLoaded ends), since a busy
    // machine may take seconds to load the page after the window appeared.
    assert.ok(await driver.switchToLabel("indicator"), "the bar is automation-controlled");
    const mounted = await until("the bar's page", () => driver.run(`const n = performance.getEntriesByType('navigation')[0];
      return n && n.domContentLoadedEventEnd > 0 ? performance.timeOrigin + n.domContentLoadedEventEnd : 0;`));
    assert.equal(await driver.run(text(".indicator-text")), `Sharing this screen with ${idA.slice(0, 6)}`);
    await driver.switchTo(main);
    await placed("the bar to collapse", "indicator", { x: 550, y: 0, width: 180, height: 8 },
      Math.max(1000, mounted + 8000 - Date.now()));

    // A message with markup opens the session window without the focus and shows as text.
    a.send("chat <b>hi</b>");
    await placed("the session window", "session", { mapped: true, x: 696, y: 84, width: 560, height: 640 });
    assert.equal(geometry("session").focused, false);
    assert.equal(geometry("main").focused, true);
    // The unread message opens the bar again.
    await placed("the bar to open for the message", "indicator", { x: 400, y: 12, width: 480, height: 56 });
    assert.ok(await driver.switchToLabel("session"), "the session window is automation-controlled");
    await until("the message", async () => (await driver.run(text("#session-chat .message .text"))) === "<b>hi</b>");
    assert.equal(await driver.run("return document.querySelector('#session-chat b') === null"), true);
    await a.next("acknowledged", (e) => e.id === 1);

    // A reply reaches the controller, which acknowledges it.
    await driver.run(`document.querySelector('#session-chat-text').value = 'hello from the host';
      document.querySelector('#session-chat-form').requestSubmit(); return true;`);
    await a.next("chat", (e) => e.text === "hello from the host");
    await until("the reply to be delivered", async () => (await driver.run(text("#session-chat .sent .state"))) === "delivered");

    // Closing the session window closes only it: the session goes on, and main's "Session
    // window" opens it again, focused, with the chat so far.
    xprobe("close-role", "session");
    await until("the session window to close", () => geometry("session").found === 0);
    await driver.switchTo(main);
    assert.equal(await shown("#hosted-session"), true, "the session goes on");
    assert.equal(geometry("indicator").found, 1);
    await click("#hosted-session-window");
    await placed("the session window again", "session", { mapped: true, x: 696, y: 84, width: 560, height: 640 });
    await until("the reopened window to take the focus", () => geometry("session").focused);
    assert.ok(await driver.switchToLabel("session"));
    const chatLines = `return [...document.querySelectorAll('#session-chat .chat-line')].map((l) =>
      [l.querySelector('.who').textContent, l.querySelector('.text').textContent, l.querySelector('.state').textContent]);`;
    await until("the chat so far", async () => JSON.stringify(await driver.run(chatLines)) ===
      JSON.stringify([["Controller", "<b>hi</b>", ""], ["You", "hello from the host", "delivered"]]));

    // With the window open behind main, a message asks for attention a few seconds only and
    // leaves the focus where it is.
    await driver.switchTo(main);
    await driver.invoke("show_main_window");
    await until("main to be focused again", () => geometry("main").focused);
    a.send("chat second");
    await until("the session window to ask for attention", () => hints("session").urgent);
    assert.equal(geometry("main").focused, true);
    await until("the attention to end by itself", () => !hints("session").urgent, 10000);
    assert.equal(geometry("session").focused, false);

    // Ending on the bar ends the session for the controller and closes both windows.
    assert.ok(await driver.switchToLabel("indicator"));
    await driver.run("document.querySelector('#indicator-end').click(); return true;");
    const end = await a.next("ended");
    assert.equal(end.reason, "sharing was stopped on the host");
    await until("both windows to go", () => geometry("indicator").found === 0 && geometry("session").found === 0);
    await driver.switchTo(main);
    await until("the trusted list to hold the controller", async () => (await driver.run(text("#host-trusted")))?.includes(grouped(idA)));
    await a.quit();

    // Remembered: the same device is admitted without a prompt.
    const again = connect(identityA);
    await again.next("granted");
    assert.equal(await shown("#consent"), false);
    await placed("the bar for the second session", "indicator", { mapped: true });
    await driver.run("return window.__qfhBridge.invoke('end_hosted_session')");
    await again.next("ended");
    await until("the bar to go", () => geometry("indicator").found === 0);
    await again.quit();

    // Another device is asked about while main is in the background: the prompt brings main
    // forward with the focus (its urgency ends with that); refused, the prompt closes.
    xprobe("unfocus");
    await until("main to lose the focus", () => !geometry("main").focused);
    const b = connect(identityB);
    const idB = (await b.next("identity")).id;
    assert.notEqual(idB, idA);
    await until("the prompt for the other device", async () =>
      (await shown("#consent")) && (await driver.run(text("#consent-controller"))) === grouped(idB));
    await until("main to come forward", () => geometry("main").focused && !hints("main").urgent);
    await click("#consent-refuse");
    await b.next("refused");
    await until("the prompt to close", async () => !(await shown("#consent")));
    await b.quit();

    // The folder picker is the native dialog; closing it changes nothing.
    const before = await driver.run(text("#host-shared-dir"));
    await click("#host-pick-folder");
    await until("the folder dialog", () => xprobe("state", FOLDER_TITLE).mapped);
    xprobe("close", FOLDER_TITLE);
    await until("the dialog to close", () => !xprobe("state", FOLDER_TITLE).mapped);
    await until("the picker button back", async () => driver.run("return !document.querySelector('#host-pick-folder').disabled"));
    assert.equal(await driver.run(text("#host-shared-dir")), before);
    assert.equal(await shown("#host-security-error"), false);
  } finally {
    await release();
    for (const c of controllers) await c.quit();
    await driver.close();
    // The app's log stays with the artefacts: it tells what the host saw.
    const log = path.join(appData, "logs", "quillfernharbor.log");
    if (fs.existsSync(log)) fs.copyFileSync(log, path.join(opts.out, "app.log"));
  }
}

const scenarios = new Scenarios();
let xvfb;
try {
  xvfb = await startXvfb(env);
  const driver = await WebDriver.start(env);
  try {
    await scenarios.run("hosting: port taken, prompt, grant, bar, chat, session window reopened, end, remembered device, refusal, folder picker",
      () => hostingEndToEnd(driver));
  } finally {
    driver.stop();
  }
} finally {
  await cleanUp(root, xvfb);
}
process.exit(scenarios.finish(opts.out));
