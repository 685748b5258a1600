// What drawing the remote screen costs the controller's page, in the page of a real `app`
// (its web view settings are the ones measured): per screen size, the time from Allow to the
// first picture of a LAN session with QFHC and with H.264, and the page's draw time per
// picture, as drawn in those sessions and in a loop of 120 whole pictures (QFHC: putImageData of
// RGBA; H.264: drawImage of a frame that the page's VideoDecoder decoded from x264's stream).
// "call" is the drawing call alone; "+ flush" adds a one-pixel read back, which makes the
// engine finish the drawing (on a GPU canvas the upload and the flush happen there).
// Prints figures only.
//
//   node page_draw.mjs --app A --out DIR [--sessions K] [--label TEXT]
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { parseOptions } from "../../../app/tests/shell/lib.mjs";
import { System } from "../fixtures.mjs";
import {
  allowConsent, backToIdle, chooseAdapter, disconnect, hex, lanPair, submitConnect, waitColours, waitSession, watchPage,
} from "../flows.mjs";

const opts = parseOptions(["app", "out"]);
const SESSIONS = Number(opts.sessions ?? 3);
const LABEL = opts.label ?? path.basename(path.dirname(opts.app));
const SIZES = [[1280, 800], [1920, 1080]];
const LOOP = 120;
const COLOURS = [[200, 60, 40], [30, 160, 150], [230, 200, 40], [120, 50, 180]];

const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : NaN;
};
const ms = (v) => (Number.isFinite(v) ? v.toFixed(2) : "-");

// Counts the time of the screen's drawing calls from now on.
const WRAP = `
  if (!window.__qfhDraw) {
    const d = window.__qfhDraw = { put: [], draw: [] };
    const P = CanvasRenderingContext2D.prototype;
    const put = P.putImageData, draw = P.drawImage;
    P.putImageData = function (...a) { const t = performance.now(); const r = put.apply(this, a); d.put.push(performance.now() - t); return r; };
    P.drawImage = function (...a) { const t = performance.now(); const r = draw.apply(this, a); d.draw.push(performance.now() - t); return r; };
  }
  window.__qfhDraw.put = []; window.__qfhDraw.draw = [];
  return true;`;

// Whole pictures in a loop on a canvas of the page, timed per call and with the flush.
const PUT_LOOP = `
  const [w, h, n] = arguments;
  const c = document.createElement('canvas'); c.width = w; c.height = h; document.body.append(c);
  const ctx = c.getContext('2d');
  const img = new ImageData(w, h);
  const call = [], flush = [];
  for (let i = 0; i < n; i++) {
    img.data.fill(i * 7 % 256);
    const t0 = performance.now();
    ctx.putImageData(img, 0, 0);
    const t1 = performance.now();
    ctx.getImageData(0, 0, 1, 1);
    flush.push(performance.now() - t0);
    call.push(t1 - t0);
  }
  c.remove();
  return { call, flush };`;

const DRAW_LOOP = `
  const done = arguments[arguments.length - 1];
  const [w, h, b64, codec] = arguments;
  const bytes = Uint8Array.from(atob(b64), (ch) => ch.charCodeAt(0));
  // Access units start at each access unit delimiter (NAL type 9).
  const starts = [];
  for (let i = 0; i + 4 < bytes.length; i++) {
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1 && (bytes[i + 3] & 31) === 9) starts.push(i > 0 && bytes[i - 1] === 0 ? i - 1 : i);
  }
  const c = document.createElement('canvas'); c.width = w; c.height = h; document.body.append(c);
  const ctx = c.getContext('2d');
  const call = [], flush = [];
  let decoded = 0;
  const dec = new VideoDecoder({
    output: (frame) => {
      const t0 = performance.now();
      ctx.drawImage(frame, 0, 0);
      const t1 = performance.now();
      ctx.getImageData(0, 0, 1, 1);
      flush.push(performance.now() - t0);
      call.push(t1 - t0);
      frame.close();
      decoded++;
    },
    error: (e) => done({ error: String(e) }),
  });
  dec.configure({ codec, optimizeForLatency: true });
  starts.forEach((s, i) => dec.decode(new EncodedVideoChunk({ type: i === 0 ? 'key' : 'delta', timestamp: i * 33333,
    data: bytes.subarray(s, starts[i + 1] ?? bytes.length) })));
  dec.flush().then(() => { c.remove(); done({ call, flush, decoded }); }, (e) => done({ error: String(e) }));`;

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
      await ctl.run(WRAP);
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
      const drawn = await ctl.run("const d = window.__qfhDraw; return { put: d.put, draw: d.draw };");
      const session = adapter === "qfhp" ? drawn.put : drawn.draw;
      const loop = adapter === "qfhp"
        ? await ctl.run(PUT_LOOP, w, h, LOOP)
        : await ctl.runAsync(DRAW_LOOP, w, h, h264Stream(w, h, LOOP), h > 800 ? "avc1.42c028" : "avc1.42c01f");
      if (loop.error) throw new Error(`the decoder: ${loop.error}`);
      rows.push({ size: `${w}x${h}`, codec, first: median(first), firstAll: first, sessionCalls: session.length,
        sessionCall: median(session), loopCall: median(loop.call), loopFlush: median(loop.flush), loopCount: loop.call.length });
    }]);
  }
  // The tally goes to the figures; the exit code of System.run is not wanted between sizes.
  const { Scenarios } = await import("../../../app/tests/shell/lib.mjs");
  const scenarios = new Scenarios();
  try {
    for (const [name, fn] of steps) {
      await scenarios.run(name, fn);
      if (scenarios.results[0][1] !== "ok") break;
    }
  } finally {
    await sys.close();
  }
  return scenarios.finish(sys.out);
}

let failed = 0;
for (const [w, h] of SIZES) failed += (await sizeRun(w, h)) === 0 ? 0 : 1;
console.log(`\npage drawing, ${LABEL} (${opts.app}); medians in ms`);
console.log("size       codec  first picture after Allow (each)   in sessions: pictures, call   loop of whole pictures: n, call, + flush");
for (const r of rows) {
  console.log(`${r.size.padEnd(10)} ${r.codec.padEnd(6)} ${String(r.first).padStart(6)} (${r.firstAll.join(", ")})`.padEnd(48) +
    `${String(r.sessionCalls).padStart(6)}, ${ms(r.sessionCall).padStart(6)}`.padEnd(30) +
    `${String(r.loopCount).padStart(4)}, ${ms(r.loopCall).padStart(6)}, ${ms(r.loopFlush).padStart(6)}`);
}
process.exit(failed ? 1 : 0);
