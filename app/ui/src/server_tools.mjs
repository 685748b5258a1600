// Test helper (Node): a fresh SSH key and certificate, and their fingerprints as the servers'
// own tools print them: `ssh-keygen -lf` and `openssl x509 -fingerprint -sha256`.
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

export function printedFingerprints() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "qfh-fingerprints-"));
  const run = (cmd, args, encoding = "utf8") =>
    execFileSync(cmd, args, { cwd: dir, encoding, stdio: ["ignore", "pipe", "ignore"] });
  try {
    run("ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-f", "key"]);
    const ssh = run("ssh-keygen", ["-lf", "key.pub"]).split(" ")[1];
    run("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
      "-keyout", "cert.key", "-out", "cert.pem", "-subj", "/CN=desk", "-days", "1"]);
    const certificate = run("openssl", ["x509", "-in", "cert.pem", "-noout", "-fingerprint", "-sha256"]).trim().split("=")[1];
    const der = run("openssl", ["x509", "-in", "cert.pem", "-outform", "DER"], "buffer");
    return { ssh, certificate, certificateHex: createHash("sha256").update(der).digest("hex") };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}
