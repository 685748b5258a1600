// What a program started by `app` inherits of its descriptors: only standard input, output
// and error. The app hosts (its listener and log are open) and opens the received-files
// folder; the folder opener found on its PATH is a stand-in that writes down what it got.
//
//   node descriptors_test.mjs --app A --relay R --out DIR
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { parseOptions } from "../support/js/lib.mjs";
import { System, until } from "./fixtures.mjs";
import { LAN_ONLY, startHosting } from "./flows.mjs";

const opts = parseOptions(["app", "relay", "out"]);
const sys = new System(opts);
let host, listed;

async function setUp() {
  const bin = path.join(opts.out, "bin");
  listed = path.join(opts.out, "opener-fds.txt");
  fs.rmSync(listed, { force: true });
  fs.mkdirSync(bin, { recursive: true });
  // `exec`: the listing program gets the opener's descriptors as they came from the app.
  fs.writeFileSync(path.join(bin, "xdg-open"), `#!/bin/sh\nexec ls -l /proc/self/fd > '${listed}'\n`, { mode: 0o755 });
  // The role's environment, and so the app's, is taken from this one.
  process.env.PATH = `${bin}:${process.env.PATH}`;
  host = await sys.role("host");
  host.writeSettings("network.json", LAN_ONLY);
  host.writeSettings("host-settings.json", { port: 0 });
  await host.open();
  await startHosting(host, "Listening on 0.0.0.0:");
}

async function onlyStandardOnes() {
  const answer = await host.invoke("open_incoming_folder", {});
  assert.equal(answer.error, undefined, `the folder opener started: ${JSON.stringify(answer)}`);
  await until("the opener's list", () => fs.existsSync(listed) && fs.readFileSync(listed, "utf8").includes("\n"));
  const entries = fs.readFileSync(listed, "utf8").split("\n").map((l) => l.match(/ (\d+) -> (.*)$/)).filter(Boolean)
    .map(([, fd, target]) => ({ fd: Number(fd), target }))
    // The listing's own view of the folder it reads.
    .filter((e) => !/^\/proc\/\d+\/fd$/.test(e.target));
  console.log(`the opener inherited: ${entries.map((e) => `${e.fd} -> ${e.target}`).join(", ")}`);
  assert.deepEqual(entries.map((e) => e.fd).sort((a, b) => a - b), [0, 1, 2],
    `only 0, 1 and 2 are inherited: ${JSON.stringify(entries)}`);
}

await sys.run([
  ["set-up: one app hosting on the LAN, a stand-in folder opener on its PATH", setUp],
  ["a program the app starts inherits only descriptors 0, 1 and 2", onlyStandardOnes],
]);
