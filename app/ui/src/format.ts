// Turning the back-end's answers into the texts the views show.

export interface DeviceInfo {
  id: string;
  grouped: string;
  short: string;
  persistent: boolean;
  lan_ip: string | null;
  os: string;
  os_label: string;
  version: string;
}

export interface AdapterRow {
  id: string;
  name: string;
  badge: string;
  latency: string;
  description: string;
  e2ee: boolean;
  available: boolean;
  selectable: boolean;
  needs: string;
}

export interface NetworkSettingsView {
  relay: string;
  lan_only: boolean;
  built_in: boolean;
  relay_ca: string;
  proxy: string;
  relay_endpoint: string | null;
  effective_proxy: string | null;
  stun: string | null;
}

// A device id in groups of four hexadecimal digits.
export function groupId(id: string): string {
  return (id.match(/.{1,4}/g) ?? []).join(" ");
}

export function deviceLines(info: DeviceInfo): { id: string; detail: string } {
  const id = info.grouped || groupId(info.id);
  const parts = [`${info.os_label} · version ${info.version}`];
  parts.push(info.lan_ip ? `LAN ${info.lan_ip}` : "no LAN address");
  parts.push(info.persistent ? "identity kept on this device" : "identity for this run only");
  return { id, detail: parts.join(" · ") };
}

// The name alone: a closed list shows only as much as its width holds, and the badge goes to
// the line under it.
export function adapterOption(row: AdapterRow): string {
  return row.name;
}

export function adapterNote(row: AdapterRow, encryption = true): string {
  const notes = encryption ? [row.e2ee ? "end-to-end encrypted" : "not encrypted"] : [];
  if (!row.available) notes.push("not available");
  else if (!row.selectable) notes.push("chosen automatically");
  if (row.needs === "username-password") notes.push("asks for a user name and password");
  return notes.join(" · ");
}

// The line under the picker: the whole name (the list may be too narrow for it), the badge,
// the notes and the description; whether the adapter encrypts is said once, by the description when it
// speaks of it.
export function adapterText(row: AdapterRow): string {
  const notes = adapterNote(row, !/encrypt/i.test(row.description));
  return `${row.name} [${row.badge}]${notes ? ` (${notes})` : ""}: ${row.description}`;
}

const POSTURE_LABELS: Record<string, string> = {
  handshake: "Handshake",
  aead: "Encryption",
  identity: "Identity",
  forward_secrecy: "Forward secrecy",
  consent_model: "Consent",
  key_storage: "Key storage",
  host_keys: "Host keys",
  capture: "Screen capture",
  audit: "Activity log",
};

// Rows of the security panel, in the order the back-end sends the members.
export function postureRows(posture: Record<string, unknown>): Array<[string, string]> {
  return Object.entries(posture).map(([key, value]) => [
    POSTURE_LABELS[key] ?? key,
    typeof value === "boolean" ? (value ? "yes" : "no") : String(value),
  ]);
}

export function networkSummary(view: NetworkSettingsView): string[] {
  const lines: string[] = [];
  if (view.lan_only) lines.push("Relay: off (LAN only)");
  else if (view.relay_endpoint) lines.push(`Relay: ${view.relay_endpoint}${view.built_in ? " (built-in)" : ""}`);
  else lines.push(view.built_in ? "Relay: built-in, not configured" : "Relay: not usable");
  lines.push(`Proxy: ${view.effective_proxy ?? "direct"}`);
  lines.push(`STUN: ${view.stun ?? "none"}`);
  return lines;
}

export function switchText(on: boolean): string {
  return on ? "On" : "Off";
}

// ---- hosting ----

export interface HostedSessionView {
  controller: string;
  control: boolean;
  files: boolean;
  since_ms: number;
  recording: boolean;
}

export interface HostStatusView {
  supported: boolean;
  unsupported: string | null;
  listening: string | null;
  lan_address: string | null;
  port: number;
  unattended: boolean;
  allow_control: boolean;
  allow_files: boolean;
  allow_downloads: boolean;
  share_whole_computer: boolean;
  shared_dir: string | null;
  trusted: string[];
  password: string | null;
  active: HostedSessionView | null;
  relay_state: string;
  nook_id: string | null;
  relay_detail: string | null;
  relay_route: string | null;
  last_end: string | null;
  network_changed: boolean;
}

export interface ConsentRequest {
  controller: string;
  control: boolean;
  files: boolean;
  timeout_s: number;
  // The prompt's own number: an answer names it, so it never answers a newer prompt.
  prompt: number;
}

export interface HostChatEntry {
  kind: string;
  id: number;
  text: string | null;
  reason: string | null;
  time_ms: number;
}

export interface HostFileEvent {
  kind: string;
  name: string;
  size: number;
  sha256: string | null;
  reason: string | null;
  time_ms: number;
}

// A hosting run exists while the status shows a listener or a relay state other than "off".
export function isHosting(s: HostStatusView): boolean {
  return s.listening !== null || s.relay_state !== "off";
}

export function relayLine(s: HostStatusView): string {
  switch (s.relay_state) {
    case "online":
      return `Relay: online as ${s.nook_id ?? "?"}${s.relay_route ? ` (${s.relay_route})` : ""}`;
    case "offline":
      return `Relay: offline${s.relay_detail ? `: ${s.relay_detail}` : ""}`;
    case "connecting":
      return "Relay: connecting…";
    default:
      return "Relay: off";
  }
}

export function hostingLines(s: HostStatusView): string[] {
  if (!isHosting(s)) return ["Not accepting connections"];
  const lines = [s.listening ? `Listening on ${s.listening}` : "No direct listener (relay only)"];
  if (s.lan_address) lines.push(`LAN address ${s.lan_address}`);
  lines.push(relayLine(s));
  // The running session's box goes when it ends: this line says why it went.
  if (!s.active && s.last_end) lines.push(`Last session ended: ${s.last_end}`);
  if (s.network_changed) lines.push("Changed network settings apply when hosting starts again");
  return lines;
}

function granted(on: boolean): string {
  return on ? "granted" : "not granted";
}

// Rows describing the running hosted session.
export function sessionRows(a: HostedSessionView, time: (ms: number) => string): Array<[string, string]> {
  return [
    ["Controller", groupId(a.controller)],
    ["Since", time(a.since_ms)],
    ["Control", granted(a.control)],
    ["Files", granted(a.files)],
    ["Recording", a.recording ? "yes" : "no"],
  ];
}

// The first six hex digits, the short form of a device id.
export function shortId(id: string): string {
  return id.slice(0, 6);
}

// What a consent request asks for, in reading order.
export function consentAsks(r: ConsentRequest): string[] {
  const asks = ["view the screen"];
  if (r.control) asks.push("control the mouse and keyboard");
  if (r.files) asks.push("exchange files");
  return asks;
}

// Whole seconds left until `deadline` (both in milliseconds), never below 0.
export function secondsLeft(deadline: number, now: number): number {
  return Math.max(0, Math.ceil((deadline - now) / 1000));
}

export const MIN_PASSWORD_CHARS = 10;

// A password counts by code points, so that an emoji is one character.
export function codePoints(text: string): number {
  return Array.from(text).length;
}

// Whether the password form may be sent, and what to tell the user when it may not.
export function passwordCheck(first: string, second: string): { ok: boolean; hint: string } {
  const n = codePoints(first);
  if (n < MIN_PASSWORD_CHARS) return { ok: false, hint: `At least ${MIN_PASSWORD_CHARS} characters (${n} so far)` };
  if (first !== second) return { ok: false, hint: "The two entries differ" };
  return { ok: true, hint: "" };
}

export function formatSize(bytes: number): string {
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return unit === 0 ? `${bytes} B` : `${value.toFixed(1)} ${units[unit]}`;
}

// A hash shortened for reading: its first 12 digits.
export function shortHash(hex: string): string {
  return hex.length > 12 ? `${hex.slice(0, 12)}…` : hex;
}

const FILE_KINDS: Record<string, string> = {
  received: "Received",
  refused: "Refused",
  sent: "Sent",
  not_sent: "Not sent",
};

export function fileKindText(kind: string): string {
  return FILE_KINDS[kind] ?? kind;
}

// One line of the session window's file list (without the time).
export function fileLine(f: HostFileEvent): string {
  const parts = [`${fileKindText(f.kind)}: ${f.name}`];
  if (f.kind === "received" || f.kind === "sent") parts.push(formatSize(f.size));
  if (f.sha256) parts.push(`SHA-256 ${shortHash(f.sha256)}`);
  if (f.reason) parts.push(f.reason);
  return parts.join(" · ");
}
