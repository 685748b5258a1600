// `ssh` as "SHA256:…", `certificate` as "AB:CD:…", `certificateHex` the same digest in hex.
export function printedFingerprints(): { ssh: string; certificate: string; certificateHex: string };
