// What drawing the remote screen costs the controller's page, in the page of a real `app`
// (its web view settings are the ones measured): per screen size, the time from Allow to the
// first picture of a LAN session with QFHC and with H.264, and the page's draw time per whole
// picture over 120 pictures (QFHC: putImageData of RGBA; H.264: drawImage of frames that the
// page's VideoDecoder decoded from x264's stream).
// "call" is the drawing call alone; a one-pixel read back ("flush") makes the engine finish the
// drawing (on a GPU canvas the upload and the flush happen there).
// Prints figures only.
//
//   node page_draw.mjs --app A --out DIR [--sessions K] [--label TEXT]
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { parseOptions } from "../../support/js/lib.mjs";
import { System } from "../fixtures.mjs";
import {
  allowConsent, backToIdle, chooseAdapter, disconnect, hex, lanPair, submitConnect, waitColours, waitSession, watchPage,
} from "../flows.mjs";

const opts = parseOptions(["app", "out"]);
// Two connects per codec: the host takes 5 connection attempts a minute from one address.
const SESSIONS = Number(opts.sessions ?? 2);
const LABEL = opts.label ?? path.basename(path.dirname(opts.app));
const SIZES = [[1280, 800], [1920, 1080]];
const LOOP = 120;
const COLOURS = [[200, 60, 40], [30, 160, 150], [230, 200, 40], [120, 50, 180]];

const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : NaN;
};
const ms = (v) => (Number.isFinite(v) ? v.toFixed(2) : "-");

// Whole pictures on a canvas of the page. The page's clock has a coarse grain, so batches are
// timed: n calls in a row (then one flush), and n calls each followed by its flush.
const TIMED = `
  const timed = (ctx, n, draw) => {
    draw(0);
    ctx.getImageData(0, 0, 1, 1);
    const t0 = performance.now();
    for (let i = 0; i < n; i++) draw(i);
    const t1 = performance.now();
    ctx.getImageData(0, 0, 1, 1);
    const t2 = performance.now();
    for (let i = 0; i < n; i++) { draw(i); ctx.getImageData(0, 0, 1, 1); }
    const t3 = performance.now();
    return { n, call: (t1 - t0) / n, batch: (t2 - t0) / n, flushed: (t3 - t2) / n };
  };`;

const PUT_LOOP = TIMED + `
  const [w, h, n] = arguments;
  const c = document.createElement('canvas'); c.width = w; c.height = h; document.body.append(c);
  const ctx = c.getContext('2d');
  const pictures = [40, 90, 160, 220].map((v) => { const img = new ImageData(w, h); img.data.fill(v); return img; });
  const out = timed(ctx, n, (i) => ctx.putImageData(pictures[i % pictures.length], 0, 0));
  c.remove();
  return out;`;

// The decoded frames are kept (at most HELD at once) and drawn in turn.
const DRAW_LOOP = TIMED + `
  const done = arguments[arguments.length - 1];
  const [w, h, b64, codec, n] = arguments;
  const HELD = 24;
  const bytes = Uint8Array.from(atob(b64), (ch) => ch.charCodeAt(0));
  // Access units start at each access unit delimiter (NAL type 9).
  const starts = [];
  for (let i = 0; i + 4 < bytes.length; i++) {
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1 && (bytes[i + 3] & 31) === 9) starts.push(i > 0 && bytes[i - 1] === 0 ? i - 1 : i);
  }
  const frames = [];
  const dec = new VideoDecoder({ output: (f) => (frames.length < HELD ? frames.push(f) : f.close()), error: (e) => done({ error: String(e) }) });
  dec.configure({ codec, optimizeForLatency: true });
  starts.slice(0, HELD).forEach((s, i) => dec.decode(new EncodedVideoChunk({ type: i === 0 ? 'key' : 'delta', timestamp: i * 33333,
    data: bytes.subarray(s, starts[i + 1] ?? bytes.length) })));
  dec.flush().then(() => {
    if (frames.length === 0) return done({ error: 'no frame decoded' });
    const c = document.createElement('canvas'); c.width = w; c.height = h; document.body.append(c);
    const ctx = c.getContext('2d');
    const out = timed(ctx, n, (i) => ctx.drawImage(frames[i % frames.length], 0, 0));
    out.frames = frames.length;
    out.format = frames[0].format;
    frames.forEach((f) => f.close());
    c.remove();
    done(out);
  }, (e) => done({ error: String(e) }));`;

// x264's Baseline stream of a moving test picture, with access unit delimiters.
function h264Stream(w, h, frames) {
  const file = path.join(opts.out, `test-${w}x${h}.h264`);
  execFileSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "lavfi", "-i", `testsrc2=size=${w}x${h}:rate=30`,
    "-frames:v", String(frames), "-c:v", "libx264", "-profile:v", "baseline", "-pix_fmt", "yuv420p",
    "-x264-params", "aud=1:keyint=1000", "-f", "h264", file], { timeout: 120000 });
  return fs.readFileSync(file).toString("base64");
}

const rows = [];

async function sizeRun(w, h) {
  const sys = new System({ ...opts, out: path.join(opts.out, `${LABEL}-${w}x${h}`) });
  const steps = [];
  let pair;
  steps.push([`set-up at ${w}x${h}`, async () => {
    pair = await lanPair(sys, `${w}x${h}x24`);
  }]);
  for (const [adapter, codec] of [["qfhp", "QFHC"], ["qfhp-h264", "H.264"]]) {
    steps.push([`${codec} sessions at ${w}x${h}`, async () => {
      const { host, ctl, port, ctlId } = pair;
      const spots = [[w - 80, h - 60], [w / 2, h - 20], [w - 30, h - 220]];
      const first = [];
      for (let i = 0; i < SESSIONS; i++) {
        await backToIdle(ctl, host);
        await chooseAdapter(ctl, adapter);
        await watchPage(ctl);
        const colour = COLOURS[i % COLOURS.length];
        host.x("xsetroot", "-solid", hex(colour));
        await submitConnect(ctl, `127.0.0.1:${port}`);
        await allowConsent(host, ctlId, null, ctl);
        const allowed = Date.now();
        await waitSession(ctl);
        await waitColours(ctl, spots.map(([x, y]) => [x, y, colour]), { width: w, height: h }, 24, `${codec}: the first picture`);
        first.push(Date.now() - allowed);
        for (const next of COLOURS.filter((c) => c !== colour)) {
          host.x("xsetroot", "-solid", hex(next));
          await waitColours(ctl, spots.map(([x, y]) => [x, y, next]), { width: w, height: h }, 24, `${codec}: a later picture`);
        }
        await disconnect(ctl, host);
      }
      const loop = adapter === "qfhp"
        ? await ctl.run(PUT_LOOP, w, h, LOOP)
        : await ctl.runAsync(DRAW_LOOP, w, h, h264Stream(w, h, 30), h > 800 ? "avc1.42c028" : "avc1.42c01f", LOOP);
      if (loop.error) throw new Error(`the decoder: ${loop.error}`);
      rows.push({ size: `${w}x${h}`, codec, first: median(first), firstAll: first, ...loop });
    }]);
  }
  return sys.runSteps(steps);
}

let failed = 0;
for (const [w, h] of SIZES) failed += (await sizeRun(w, h)) === 0 ? 0 : 1;
console.log(`\npage drawing, ${LABEL} (${opts.app}); ms`);
console.log("size       codec  first picture after Allow: median (each)   per whole picture over n: call, with one flush at the end, each flushed");
for (const r of rows) {
  console.log(`${r.size.padEnd(10)} ${r.codec.padEnd(6)} ${String(r.first).padStart(6)} (${r.firstAll.join(", ")})`.padEnd(62) +
    `n=${r.n}${r.frames ? ` (${r.frames} ${r.format} frames)` : ""}: ${ms(r.call)}, ${ms(r.batch)}, ${ms(r.flushed)}`);
}
process.exit(failed ? 1 : 0);
