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

export function adapterOption(row: AdapterRow): string {
  return `${row.name} [${row.badge}]`;
}

export function adapterNote(row: AdapterRow): string {
  const notes = [row.e2ee ? "end-to-end encrypted" : "not encrypted"];
  if (!row.available) notes.push("not available");
  else if (!row.selectable) notes.push("chosen automatically");
  if (row.needs === "username-password") notes.push("asks for a user name and password");
  return notes.join(" · ");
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
