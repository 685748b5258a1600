// System check of the Files tab in the real `app`: a session to the app's own host engine (the
// file host helper), a file checked in a local folder and sent, its row done with the file's
// digest, a host file downloaded into the local folder shown, and a large upload cancelled
// and retried from its row; then a host whose controllers may browse the whole computer: its
// drive C: at the top level, folders under it, and a file from there downloaded whole.
import fs from "node:fs";
import path from "node:path";
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";

const sha256 = (file) => createHash("sha256").update(fs.readFileSync(file)).digest("hex");

// A file of `size` zero bytes without writing them (a hole), and its digest.
function sparseFile(file, size) {
  fs.closeSync(fs.openSync(file, "w"));
  fs.truncateSync(file, size);
  const hash = createHash("sha256");
  const zeros = Buffer.alloc(1 << 20);
  for (let left = size; left > 0; left -= zeros.length) hash.update(left >= zeros.length ? zeros : zeros.subarray(0, left));
  return hash.digest("hex");
}

export async function filesTab({ driver, app, fileHost, env, root, out, launch, until, exitWithin, waitMs }) {
  const home = env.HOME;
  const outgoing = path.join(home, "outgoing");
  const share = path.join(root, "share");
  const incoming = path.join(home, "Downloads", "QuillFernHarbor");
  fs.mkdirSync(outgoing, { recursive: true });
  fs.mkdirSync(share, { recursive: true });
  fs.writeFileSync(path.join(outgoing, "x.bin"), randomBytes(300 * 1024));
  const bigSize = 512 * 1024 * 1024;
  const bigDigest = sparseFile(path.join(outgoing, "big.bin"), bigSize);
  fs.writeFileSync(path.join(share, "host-file.txt"), "from the host\n");
  fs.writeFileSync(path.join(share, "whole-file.bin"), randomBytes(200 * 1024));

  await driver.open(app);
  let host = null;
  let shot = false;
  try {
    await until("the connect form", async () => (await driver.run("return !!document.querySelector('#connect-go')")) === true);
    const keyFile = path.join(env.APPDATA, "QuillFernHarbor", "client-identity.key");
    await until("the identity file", async () => fs.existsSync(keyFile) && fs.statSync(keyFile).size === 64);
    const deviceId = createHash("sha256").update(fs.readFileSync(keyFile).subarray(32)).digest().subarray(0, 16).toString("hex");
    // A file host with these extra arguments, connected to, its Files tab open.
    const connectToHost = async (extra) => {
      host = launch(fileHost, ["--trust", deviceId, "--share", share, ...extra], {}, ["pipe", "pipe", "pipe"]);
      const port = (await until("the file host's port", async () => host.output.includes("\n") && host.output)).trim();
      await driver.run(`document.querySelector("#connect-addr").value = arguments[0]; document.querySelector("#connect-go").click();`,
        `127.0.0.1:${port}`);
      await until("the Files tab", async () => driver.run("return !!document.querySelector('#tab-files')"), 60000);
      await driver.run("document.querySelector('#tab-files').click()");
    };
    const disconnect = async () => {
      await driver.run("document.querySelector('#session-disconnect').click()");
      await until("the connect form again", async () => driver.run("return !document.querySelector('#session')"));
      host.stdin.end();
      await exitWithin(host, waitMs, "the file host").catch(() => host.kill("SIGKILL"));
      host = null;
    };
    await connectToHost([]);

    const rowIn = (list, name) => `[...document.querySelectorAll(${JSON.stringify(list + " li")})].find((li) => li.dataset.name === ${JSON.stringify(name)})`;
    const transfer = (name) => driver.run(`
      const li = [...document.querySelectorAll('#transfer-list li')].find((l) => l.querySelector('.name').textContent === arguments[0]);
      return li ? { phase: li.dataset.phase, detail: li.querySelector('.detail').textContent, sha256: li.querySelector('.sha256').textContent } : null;`, name);
    // The view's error lines end a wait at once, with their text.
    const shownErrors = () => driver.run(`return ['#files-error', '#local-error', '#remote-error', '#transfers-error']
      .map((s) => document.querySelector(s)).filter((e) => e && !e.hidden && e.textContent).map((e) => e.id + ': ' + e.textContent)`);
    // A transfer that never gets there is reported with the row it was last seen in.
    const phase = async (name, want, ms = 120000) => {
      let last = null;
      try {
        return await until(`${name} to be ${want}`, async () => {
          const errors = await shownErrors();
          if (errors.length) throw new Error(`waiting for ${name} to be ${want}: ${errors.join("; ")}`);
          const r = await transfer(name);
          last = r;
          if (r && r.phase === "failed" && want !== "failed") throw new Error(`${name} failed: ${r.detail}`);
          return r && r.phase === want ? r : null;
        }, ms);
      } catch (e) {
        throw new Error(`${e.message}; last seen: ${JSON.stringify(last)}`);
      }
    };

    // This computer: into the folder, check the file, Send.
    await until("the profile folder", async () => (await driver.run("return document.querySelector('#local-path').textContent")) === home);
    await driver.run(`${rowIn("#local-list", "outgoing")}.querySelector('button.folder').click()`);
    await until("the outgoing folder", async () => (await driver.run("return document.querySelector('#local-path').textContent")) === outgoing);
    await until("x.bin in the list", async () => driver.run(`return !!${rowIn("#local-list", "x.bin")}`));
    // Downloads go to the folder shown, and the label says so; a file made there meanwhile shows.
    assert.equal(await driver.run("return document.querySelector('#downloads-folder').textContent"), `Downloads go to ${outgoing}`);
    fs.writeFileSync(path.join(outgoing, "made-later.txt"), "later\n");
    await until("made-later.txt in the list without a transfer", async () => driver.run(`return !!${rowIn("#local-list", "made-later.txt")}`), 10000);
    await driver.run(`const box = ${rowIn("#local-list", "x.bin")}.querySelector('input'); box.click();`);
    await driver.run("document.querySelector('#local-send').click()");
    const sent = await phase("x.bin", "done");
    const rowText = await driver.run("return [...document.querySelectorAll('#transfer-list li')].find((l) => l.querySelector('.name').textContent === 'x.bin').textContent");
    assert.equal(rowText.split("x.bin").length - 1, 1, `the row names its file once: ${rowText}`);
    const digest = sha256(path.join(outgoing, "x.bin"));
    assert.equal(sent.sha256, digest);
    assert.equal(sha256(path.join(incoming, "x.bin")), digest);

    // The host: its shared file, downloaded into the folder shown here.
    await until("the host's file", async () => driver.run(`return !!${rowIn("#remote-list", "host-file.txt")}`), 60000);
    await driver.run(`${rowIn("#remote-list", "host-file.txt")}.querySelector('input').click()`);
    await driver.run("document.querySelector('#remote-download').click()");
    const fetched = await phase("host-file.txt", "done");
    assert.equal(fs.readFileSync(path.join(outgoing, "host-file.txt"), "utf8"), "from the host\n");
    assert.equal(fetched.sha256, sha256(path.join(share, "host-file.txt")));

    // A large upload: Cancel from its row ends it, Retry from its row sends it after all.
    await driver.run(`${rowIn("#local-list", "big.bin")}.querySelector('input').click()`);
    await driver.run("document.querySelector('#local-send').click()");
    await until("big.bin's row", async () => transfer("big.bin"));
    await driver.run(`[...document.querySelectorAll('#transfer-list li')].find((l) => l.querySelector('.name').textContent === 'big.bin').querySelector('button.cancel').click()`);
    const cancelled = await phase("big.bin", "cancelled");
    assert.equal(cancelled.detail, "cancelled");
    await driver.run(`[...document.querySelectorAll('#transfer-list li')].find((l) => l.querySelector('.name').textContent === 'big.bin').querySelector('button.retry').click()`);
    const retried = await phase("big.bin", "done", 300000);
    assert.equal(retried.sha256, bigDigest);
    await driver.screenshot(path.join(out, "files-tab.png"));
    shot = true;
    await disconnect();

    // "Controllers may browse the whole computer": the top level holds the drive C: (the root
    // folder here), and the shared folder is reached below it, folder by folder.
    await connectToHost(["--whole-computer"]);
    const remotePath = () => driver.run("return document.querySelector('#remote-path').textContent");
    await until("the top level", async () => (await remotePath()) === "Top level", 60000);
    await until("the drive C: at the top level", async () => {
      const errors = await shownErrors();
      if (errors.length) throw new Error(`listing the top level: ${errors.join("; ")}`);
      return driver.run(`return !!${rowIn("#remote-list", "C:")}`);
    }, 60000);
    const components = ["C:", ...share.split(path.sep).filter(Boolean)];
    for (let i = 0; i < components.length; i++) {
      await until(`${components[i]} in the list`, async () => driver.run(`return !!${rowIn("#remote-list", components[i])}`));
      await driver.run(`${rowIn("#remote-list", components[i])}.querySelector('button.folder').click()`);
      const want = components.slice(0, i + 1).join("/");
      await until(`the host's ${want}`, async () => (await remotePath()) === want);
    }
    await until("the file under C:", async () => driver.run(`return !!${rowIn("#remote-list", "whole-file.bin")}`));
    const into = await driver.run("return document.querySelector('#local-path').textContent");
    await driver.run(`${rowIn("#remote-list", "whole-file.bin")}.querySelector('input').click()`);
    await driver.run("document.querySelector('#remote-download').click()");
    const whole = await phase("whole-file.bin", "done");
    const wholeDigest = sha256(path.join(share, "whole-file.bin"));
    assert.equal(whole.sha256, wholeDigest);
    assert.equal(sha256(path.join(into, "whole-file.bin")), wholeDigest);
    await driver.screenshot(path.join(out, "files-tab-whole-computer.png"));
    await disconnect();
  } finally {
    if (!shot) await driver.screenshot(path.join(out, "files-tab.png")).catch(() => {});
    await driver.close();
    if (host) {
      host.stdin.end();
      await exitWithin(host, waitMs, "the file host").catch(() => host.kill("SIGKILL"));
    }
    fs.rmSync(path.join(incoming, "big.bin"), { force: true });
    fs.rmSync(path.join(outgoing, "big.bin"), { force: true });
  }
}
