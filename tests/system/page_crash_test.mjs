// A page whose web process ends: the controller's page during a session, the host's main page
// while a consent prompt is open and again while it hosts a session. The test ends the page's
// `WebKitWebProcess` with SIGSEGV, as a crash of the engine ends it. The page comes back; the
// controller's session ends at once with its reason on both sides, and a new connect works;
// the host keeps hosting, its prompt comes back and only the person's Allow admits.
//
//   node page_crash_test.mjs --app A --relay R --out DIR
import assert from "node:assert/strict";
import fs from "node:fs";
import { parseOptions } from "../support/js/lib.mjs";
import { System, grouped, sleep, until } from "./fixtures.mjs";
import {
  CONNECT_MS, allowConsent, backToIdle, chooseAdapter, disconnect, hex, lanPair, logOf, submitConnect, waitColours,
  waitSession, watchPage,
} from "./flows.mjs";

const opts = parseOptions(["app", "relay", "out"]);
const SCREEN = { width: 1280, height: 1024 };
const SPOTS = [[1200, 960], [700, 1000], [1250, 800]];
const RED = [200, 60, 40], TEAL = [30, 160, 150], YELLOW = [230, 200, 40];
const REASON = "the window stopped unexpectedly";
// How soon the page is back and the host sees the end, counted from the process's end.
const PAGE_BACK_MS = 3000;
const HOST_SEES_END_MS = 5000;

const sys = new System(opts);
let host, ctl, addr, ctlId;

const paint = (rgb) => host.x("xsetroot", "-solid", hex(rgb));
const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

// Ends the web process as a crash does; answers when it was gone. The engine sometimes lets
// the first signal pass, so a second one follows while the process is still there.
async function crash(pid) {
  for (let i = 0; i < 2 && alive(pid); i++) {
    process.kill(pid, "SIGSEGV");
    const end = Date.now() + 1500;
    while (alive(pid) && Date.now() < end) await sleep(20);
  }
  await until(`web process ${pid} to end`, () => !alive(pid), 5000);
  return Date.now();
}

// The page is back once its view answers again; a page in between answers errors or nothing.
// The WebDriver ends its session with the crashed page, so the test attaches anew first.
async function pageBack(role, ready, since) {
  await role.reattach();
  let last;
  try {
    await until(`${role.name}: the page back`, async () => {
      try {
        return await role.run(`return ${ready};`);
      } catch (e) {
        last = e.message;
        return false;
      }
    }, PAGE_BACK_MS + 10000);
  } catch (e) {
    const seen = await role.run(PAGE_STATE).catch((err) => err.message);
    throw new Error(`${e.message}: the page shows ${JSON.stringify(seen)} (last error: ${last})`);
  }
  return Date.now() - since;
}

// What a page shows of the parts the checks wait for.
const PAGE_STATE = `const q = (s) => document.querySelector(s);
  return { state: document.readyState, form: !!q('#connect-form'), hosting: q('#hosting-switch')?.disabled,
    consent: q('#consent') ? !q('#consent').hidden : null, session: q('#hosted-session') ? !q('#hosted-session').hidden : null };`;

const MAIN_READY = "!!document.querySelector('#connect-form') && document.querySelector('#hosting-switch')?.disabled === false";

async function setUp() {
  let port;
  ({ host, ctl, port, ctlId } = await lanPair(sys));
  addr = `127.0.0.1:${port}`;
}

async function connectAndSee(rgb) {
  await backToIdle(ctl, host);
  await chooseAdapter(ctl, "qfhp");
  await watchPage(ctl);
  paint(rgb);
  await submitConnect(ctl, addr);
  await allowConsent(host, ctlId, null, ctl);
  await waitSession(ctl);
  await waitColours(ctl, SPOTS.map(([x, y]) => [x, y, rgb]), SCREEN, 6, `the ${hex(rgb)} root window`);
}

// The controller's page ends during a session.
async function controllerPage() {
  await connectAndSee(RED);
  assert.equal(await host.shown("#hosted-session"), true);
  const before = ctl.activityTexts().length;
  // The page's process is the oldest; the spare one is started a few seconds after the load.
  await until(`${ctl.name}: a spare page process`, () => ctl.webProcesses().length >= 2);
  const [pid] = ctl.webProcesses();
  const gone = await crash(pid);

  const back = await pageBack(ctl, MAIN_READY, gone);
  console.log(`controller: the page was back ${back} ms after its process ended`);
  assert.ok(back <= PAGE_BACK_MS, `the page back within ${PAGE_BACK_MS} ms (took ${back} ms)`);
  await until(`${host.name}: "Session running" gone`, async () => !(await host.shown("#hosted-session")), HOST_SEES_END_MS + 5000);
  const ended = Date.now() - gone;
  console.log(`host: the session's end shown ${ended} ms after the controller's page ended`);
  assert.ok(ended <= HOST_SEES_END_MS, `the host sees the end within ${HOST_SEES_END_MS} ms (took ${ended} ms)`);

  await ctl.waitText("the reason in the reloaded view", "#connect-ended", (t) => t === "The window stopped unexpectedly, so the session was ended.");
  assert.equal(await ctl.shown("#connect-ended"), true);
  assert.equal(await ctl.shown("#session"), false);
  assert.equal(await ctl.text("#conn-state"), "idle");
  const added = ctl.activityTexts().slice(before);
  assert.ok(added.includes(`ControllerAction: Session ended: ${REASON}`), `the end in the activity log: ${JSON.stringify(added)}`);
  assert.notEqual(ctl.webProcesses()[0], pid, "the page runs in a new web process");
  const log = fs.readFileSync(logOf(ctl), "utf8");
  assert.match(log, /the new view runs in the spare page process/, "the page came back in the process started ahead");
  await ctl.screenshot("controller-after-page-end.png");

  // A new connect works at once and shows the host's screen.
  await connectAndSee(TEAL);
  await disconnect(ctl, host);
}

// The host's page ends while the prompt is open: the prompt comes back and nothing is admitted
// until the person allows; then it ends while hosting: the hosting state comes back.
async function hostPage() {
  await backToIdle(ctl, host);
  await chooseAdapter(ctl, "qfhp");
  await watchPage(ctl);
  paint(YELLOW);
  const before = host.activityTexts().length;
  await submitConnect(ctl, addr);
  await until(`${host.name}: the consent prompt`, () => host.shown("#consent"), CONNECT_MS);
  assert.deepEqual(await host.pageLabels(), ["main"], "only window main has a page while the prompt is open");
  // The oldest web process is window main's; a spare one started after it holds no page.
  const [mainFirst] = host.webProcesses();
  const gone = await crash(mainFirst);

  const back = await pageBack(host, `${MAIN_READY} && !document.querySelector('#consent').hidden`, gone);
  console.log(`host: the page and its prompt were back ${back} ms after its process ended`);
  assert.ok(back <= PAGE_BACK_MS, `the page back within ${PAGE_BACK_MS} ms (took ${back} ms)`);
  assert.equal(await host.text("#consent-controller"), grouped(ctlId));
  const left = Number((await host.text("#consent-countdown")).match(/^Answer within (\d+) s$/)?.[1]);
  assert.ok(left > 0 && left < 60, `the prompt counts down the rest of its minute: ${left}`);
  assert.match(await host.text("#hosting-lines"), /Listening on 0\.0\.0\.0:/);
  assert.deepEqual(host.activityTexts().slice(before).filter((t) => /^(ConsentGranted|SessionStarted)/.test(t)), [],
    "no session without consent");
  assert.equal(await ctl.shown("#session"), false, "the controller still waits");

  await host.click("#consent-allow");
  await until(`${host.name}: the prompt to close`, async () => !(await host.shown("#consent")));
  await waitSession(ctl);
  await waitColours(ctl, SPOTS.map(([x, y]) => [x, y, YELLOW]), SCREEN, 6, "the yellow root window");
  await until(`${host.name}: "Session running"`, () => host.shown("#hosted-session"));

  // The session's indicator has a page of its own now; the main page's process, started at its
  // reload before the indicator's, is the oldest.
  const [mainPage, ...others] = host.webProcesses();
  assert.ok(mainPage && others.length > 0, `the host's main page and indicator have web processes: ${mainPage} ${others}`);
  const again = await crash(mainPage);
  const back2 = await pageBack(host, `${MAIN_READY} && !document.querySelector('#hosted-session').hidden`, again);
  console.log(`host: the page with its running session was back ${back2} ms after its process ended`);
  assert.ok(back2 <= PAGE_BACK_MS, `the page back within ${PAGE_BACK_MS} ms (took ${back2} ms)`);
  assert.equal(await host.shown("#hosted-session"), true, "the host's page shows its running session again");
  assert.equal(await host.run("return document.querySelector('#hosting-switch').getAttribute('aria-checked')"), "true");
  // The session went on: the controller still sees the host's screen change.
  paint(TEAL);
  await waitColours(ctl, SPOTS.map(([x, y]) => [x, y, TEAL]), SCREEN, 6, "the teal root window after the host's page ended");
  assert.equal(await ctl.shown("#session"), true);
  await host.screenshot("host-after-page-end.png");
  await disconnect(ctl, host);
}

// Three ends of the controller's page within a minute (the first came in the first scenario):
// the page is not loaded again, and a message window says that it could not be shown.
async function givenUp() {
  const log = () => fs.readFileSync(logOf(ctl), "utf8");
  const givenUpLine = "the page ended too often; it is not loaded again";
  const visibleMains = () => ctl.x("xdotool", "search", "--onlyvisible", "--name", "^QuillFernHarbor$").trim().split("\n").filter(Boolean);
  const before = visibleMains().length;
  for (let i = 0; i < 2 && !log().includes(givenUpLine); i++) {
    const [pid] = ctl.webProcesses();
    assert.ok(pid, "the page runs again before it is given up");
    await crash(pid);
    await until(`${ctl.name}: the page's end handled`, () => log().includes(givenUpLine) || log().split("the page is loaded again").length > i + 2);
    if (!log().includes(givenUpLine)) await pageBack(ctl, MAIN_READY, Date.now());
  }
  await until(`${ctl.name}: the page given up`, () => log().includes(givenUpLine));
  const ends = log().split("\n").filter((l) => l.includes("the page's web process ended")).map((l) => Date.parse(l.slice(0, 27)));
  assert.equal(ends.length, 3, "three ends of the page");
  assert.ok(ends[2] - ends[0] < 60000, `three ends within a minute: ${ends}`);
  await until(`${ctl.name}: the message window`, () => visibleMains().length === before + 1);
  assert.ok(fs.existsSync(`/proc/${ctl.appPid()}`), "the app runs on");
  ctl.displayShot("controller-page-given-up.png");
}

await sys.run([
  ["set-up: two apps, hosting on by the page (LAN only)", setUp],
  ["the controller's page ends in a session: back, the session ended with its reason, a new connect works", controllerPage],
  ["the host's page ends while prompting and while hosting: the prompt and the session come back", hostPage],
  ["the controller's page ends a third time within a minute: given up, with a message", givenUp],
]);
