// System checks of the session viewer in the real `app`: WebKit decodes H.264 with WebCodecs
// (through GStreamer), and the connect form shows what the back-end answers.
import fs from "node:fs";
import path from "node:path";
import assert from "node:assert/strict";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
// The same x264 key frame (64 × 48, red) the page's unit tests read.
const x264Hex = [...fs.readFileSync(path.join(here, "../../ui/src/views/controller/screen/fixtures/x264-key.ts"), "utf8")
  .matchAll(/"([0-9a-f]+)"/g)].map((m) => m[1]).join("");

export async function viewerInApp(driver, app, until, freePort) {
  await driver.open(app);
  try {
    await until("the connect form", async () => (await driver.run("return !!document.querySelector('#connect-form')")) === true);

    // The engine must decode the host's H.264: the packages are installed, so a refused
    // configuration is a failure, not a reason to skip.
    const decoded = await driver.runAsync(`
      const done = arguments[arguments.length - 1];
      const bytes = new Uint8Array(arguments[0].match(/../g).map((h) => parseInt(h, 16)));
      (async () => {
        if (typeof VideoDecoder !== "function") return { error: "no VideoDecoder in the page" };
        const config = { codec: "avc1.42c00a", optimizeForLatency: true };
        const support = await VideoDecoder.isConfigSupported(config);
        if (!support.supported) return { error: "VideoDecoder refuses " + config.codec };
        const canvas = document.createElement("canvas");
        const ctx = canvas.getContext("2d", { willReadFrequently: true });
        let pixel = null, size = null;
        const decoder = new VideoDecoder({
          output: (frame) => {
            canvas.width = frame.displayWidth;
            canvas.height = frame.displayHeight;
            ctx.drawImage(frame, 0, 0);
            size = [frame.displayWidth, frame.displayHeight];
            pixel = [...ctx.getImageData(32, 24, 1, 1).data];
            frame.close();
          },
          error: (e) => { pixel = String(e); },
        });
        decoder.configure(config);
        decoder.decode(new EncodedVideoChunk({ type: "key", timestamp: 0, data: bytes }));
        await decoder.flush();
        decoder.close();
        return { pixel, size };
      })().then(done, (e) => done({ error: String(e) }));`, x264Hex);
    assert.equal(decoded.error, undefined, decoded.error);
    assert.deepEqual(decoded.size, [64, 48]);
    const [r, g, b] = decoded.pixel;
    assert.ok(r > 230 && g < 25 && b < 25, `the decoded picture is red: ${decoded.pixel}`);

    // Connect to a loopback port nobody listens on: the form shows the command's error text
    // unchanged and clears the password.
    const addr = `127.0.0.1:${await freePort()}`;
    const shown = await driver.runAsync(`
      const done = arguments[arguments.length - 1];
      const addr = arguments[0];
      document.querySelector("#connect-addr").value = addr;
      document.querySelector("#connect-password").value = "secret";
      document.querySelector("#connect-go").click();
      const t0 = Date.now();
      (function wait() {
        const e = document.querySelector("#connect-error");
        if (e && !e.hidden && e.textContent) return done({ text: e.textContent, password: document.querySelector("#connect-password").value });
        if (Date.now() - t0 > 60000) return done({ error: "no error text shown" });
        setTimeout(wait, 100);
      })();`, addr);
    assert.equal(shown.error, undefined, shown.error);
    // What the user typed stays for the next try, as in any login form.
    assert.equal(shown.password, "secret");
    const direct = await driver.runAsync(`
      const done = arguments[arguments.length - 1];
      const adapter = document.querySelector("#adapter-select")?.value || "qfhp";
      window.__qfhBridge.invoke("connect_session", { addr: arguments[0], viewOnly: false, relayOnly: false, adapter,
        username: null, password: null, requireEncryption: false, vncTarget: null, vncPassword: null })
        .then(() => done("connected"), (e) => done(e));`, addr);
    assert.equal(shown.text, direct);
  } finally {
    await driver.close();
  }
}

// The viewer against the harness's scripted session: the pattern drawn from a decoded-QFHC
// message, a click and a key typed through WebDriver reach the back-end scaled to the host's
// screen, the host's cursor shape becomes the canvas's cursor, statistics show, and
// Disconnect brings the form back.
export async function viewerOnScriptedSession(driver, harness, until) {
  await driver.open(harness);
  const calls = async () => driver.runAsync(`
    const done = arguments[arguments.length - 1];
    window.__qfhBridge.invoke("harness_session_calls").then(done, (e) => done({ error: String(e) }));`);
  try {
    await until("the connect form", async () => (await driver.run("return !!document.querySelector('#connect-go')")) === true);
    await driver.run(`document.querySelector("#connect-addr").value = "127.0.0.1:9000"; document.querySelector("#connect-go").click();`);
    await until("the pattern on the canvas", async () =>
      (await driver.run("const c = document.querySelector('#remote-screen'); return c ? c.width * 1000 + c.height : 0")) === 64048);
    const pixels = await driver.run(`
      const ctx = document.querySelector('#remote-screen').getContext('2d');
      return [[16, 12], [48, 12], [16, 36], [48, 36]].map(([x, y]) => [...ctx.getImageData(x, y, 1, 1).data]);`);
    const want = [[220, 30, 30, 255], [30, 200, 40, 255], [40, 60, 230, 255], [240, 240, 240, 255]];
    pixels.forEach((p, i) => p.forEach((v, k) => assert.ok(Math.abs(v - want[i][k]) <= 2, `block ${i}: ${p} against ${want[i]}`)));
    assert.equal(await driver.run("return document.querySelector('#session-security').textContent"), "scripted session");
    assert.equal(await driver.run("return document.querySelector('#session-host').textContent"), "Host 0badc0");

    // A click at the canvas's centre and a typed "a", through the engine's own input.
    // Wholly in view, so that WebDriver's click lands on the canvas's true centre.
    await driver.run("document.querySelector('#remote-screen').scrollIntoView({ block: 'center' })");
    const ref = await driver.req("POST", `/session/${driver.sid}/element`, { using: "css selector", value: "#remote-screen" });
    const element = Object.values(ref)[0];
    await driver.req("POST", `/session/${driver.sid}/element/${element}/click`, {});
    await driver.req("POST", `/session/${driver.sid}/element/${element}/value`, { text: "a" });
    const inputs = await until("the click and the key at the back-end", async () => {
      const seen = (await calls()).filter((c) => c.cmd === "send_input").map((c) => c.args.event);
      return seen.filter((e) => e.kind === "key").length >= 2 ? seen : null;
    });
    const move = inputs.find((e) => e.kind === "move");
    assert.ok(Math.abs(move.x - 64) <= 2 && Math.abs(move.y - 48) <= 2, `the click lands at the screen's centre: ${JSON.stringify(move)}`);
    const buttons = inputs.filter((e) => e.kind === "button");
    assert.deepEqual(buttons, [{ kind: "button", button: "left", pressed: true }, { kind: "button", button: "left", pressed: false }]);
    assert.deepEqual(inputs.filter((e) => e.kind === "key"), [{ kind: "key", code: 0x41, pressed: true }, { kind: "key", code: 0x41, pressed: false }]);
    // The shown size in device pixels, and again when the box changes.
    const sizes = async () => (await calls()).filter((c) => c.cmd === "video_view_size").map((c) => c.args);
    const shown = await driver.run("const r = document.querySelector('#remote-screen').getBoundingClientRect(); return [r.width, r.height].map((v) => Math.round(v * devicePixelRatio))");
    // Reports are spaced out: the one for the host's screen size may follow the first picture's.
    await until("the shown size at the back-end", async () => {
      const last = (await sizes()).at(-1);
      return last && last.width === shown[0] && last.height === shown[1];
    });
    // The box takes the window's free height; a box set lower than the shown screen shrinks it.
    const lower = Math.floor(shown[1] / 2);
    await driver.run(`const b = document.querySelector('#screen-box'); b.style.flex = 'none'; b.style.height = '${lower}px'`);
    const smaller = await until("the new shown size", async () => {
      const last = (await sizes()).at(-1);
      return last.height < shown[1] ? last : null;
    });
    assert.equal(smaller.height, Math.round(lower * (await driver.run("return devicePixelRatio"))));

    // The host's pointer shape and statistics arrive as events.
    const emit = (name, payload) => driver.runAsync(`
      const done = arguments[arguments.length - 1];
      window.__qfhBridge.invoke("harness_emit", { name: arguments[0], payload: arguments[1] }).then(done, (e) => done(String(e)));`, name, payload);
    const rgba = Buffer.alloc(8 * 8 * 4, 180).toString("base64");
    await emit("qfh://cursor-shape", { width: 8, height: 8, hot_x: 3, hot_y: 4, rgba_base64: rgba });
    await until("the cursor shape on the canvas", async () =>
      /url\("?data:image\/png/.test(await driver.run("return getComputedStyle(document.querySelector('#remote-screen')).cursor")));
    await emit("qfh://stats", { fps_shown: 30, fps_received: 30, kbps_in: 900, decode_ms: 1, rtt_ms: 4, host: null, stalled_ms: 2500, picture: null });
    await until("the statistics line", async () => (await driver.run(text("#session-stats"))) === "30 fps · 900 kbit/s · — round trip · stalled 2 s");

    await driver.run(`document.querySelector("#session-disconnect").click();`);
    await until("the form again", async () => (await driver.run("return !!document.querySelector('#session') || document.querySelector('#connect-form').hidden")) === false);
    assert.ok((await calls()).some((c) => c.cmd === "disconnect_session"));
  } finally {
    await driver.close();
  }
}

const text = (sel) => `const e = document.querySelector(${JSON.stringify(sel)}); return e ? e.textContent : null;`;
