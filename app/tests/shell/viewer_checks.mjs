// System checks of the session viewer in the real `app`: WebKit decodes H.264 with WebCodecs
// (through GStreamer), and the connect form shows what the back-end answers.
import fs from "node:fs";
import path from "node:path";
import assert from "node:assert/strict";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
// The same x264 key frame (64 × 48, red) the page's unit tests read.
const x264Hex = [...fs.readFileSync(path.join(here, "../../ui/src/views/screen/fixtures/x264-key.ts"), "utf8")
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
    assert.equal(shown.password, "");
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
