// Device information, protocol adapters and the security posture.
#include "commands/cmd_bodies.hpp"

namespace qfh::app {

Json device_info_json(const transport::Identity& identity, bool persistent,
                      const std::optional<std::string>& lan_ip, const std::string& version) {
  const std::string id = identity.device_id().to_hex();
  std::string grouped;
  for (std::size_t i = 0; i < id.size(); i += 4) {
    if (i != 0) grouped += ' ';
    grouped += id.substr(i, 4);
  }
  Json out = Json::object();
  out["id"] = id;
  out["grouped"] = grouped;
  out["short"] = id.substr(0, 6);
  out["persistent"] = persistent;
  out["lan_ip"] = lan_ip ? Json(*lan_ip) : Json(nullptr);
  // What this build runs on, not the platform the front-end was first written for.
  out["os"] = "linux";
  out["os_label"] = "LINUX";
  out["version"] = version;
  return out;
}

Json protocol_adapters_json() {
  struct Row {
    const char* id;
    const char* name;
    const char* badge;
    const char* description;
    bool e2ee, available, selectable;
    const char* needs;
  };
  static constexpr Row kRows[] = {
      {"qfhp", "QFHP \u2014 QuillFernHarbor (proprietary)", "PROPRIETARY",
       "End-to-end encrypted (Noise XX), consent-based. The screen as QFHC, QuillFernHarbor's own "
       "codec: pixel-exact, only the blocks that change are sent, decoded here without any media "
       "framework.",
       true, true, true, ""},
      {"qfhp-h264", "QFHP \u2014 QuillFernHarbor (proprietary, H.264)", "PROPRIETARY",
       "The same end-to-end encrypted session with the screen as H.264 (the host's hardware "
       "encoder, decoded by this device's WebView); video over WebRTC when the network allows.",
       true, true, true, ""},
      {"webrtc", "WebRTC Low-Latency", "AUTOMATIC",
       "H.264 over DTLS-SRTP, negotiated inside QFHP sessions; falls back to the encrypted stream.",
       true, true, false, ""},
      {"rdp", "Native RDP Adapter", "MICROSOFT",
       "Windows Remote Desktop and other RDP servers: TLS with the server's certificate pinned, "
       "NLA "
       "login.",
       true, true, true, "username-password"},
      {"vnc", "VNC (RFB 3.3\u20133.8)", "STANDARD",
       "Standard VNC servers (TigerVNC, x11vnc, RealVNC, macOS). Encrypted only when the server "
       "offers VeNCrypt with an X.509 certificate; otherwise NOT encrypted.",
       false, true, true, "username-password"},
      {"vnc-ssh", "VNC through SSH", "SSH TUNNEL",
       "A VNC server reached through an SSH server (its host key pinned on first use): encrypted "
       "up "
       "to the SSH server, usually the VNC server's own machine (localhost).",
       true, true, true, "username-password"},
      {"ssh", "SSH Terminal", "CLI",
       "Secure shell sessions (terminal), password or key file, host key pinned on first use.",
       true, true, true, "username-password"},
  };
  Json rows = Json::array();
  for (const Row& r : kRows) {
    Json row = Json::object();
    row["id"] = r.id;
    row["name"] = r.name;
    row["badge"] = r.badge;
    row["latency"] = "\u2014";
    row["description"] = r.description;
    row["e2ee"] = r.e2ee;
    row["available"] = r.available;
    row["selectable"] = r.selectable;
    row["needs"] = r.needs;
    rows.push_back(std::move(row));
  }
  return rows;
}

Json security_posture_json(const std::string& audit_location) {
  // The capture and audit lines say what this build really does.
  std::string audit = "SHA-256 hash chain";
  if (audit_location.starts_with("in memory only: ")) {
    audit += ", " + audit_location;
  } else {
    audit += ", stored in " + audit_location;
  }
  Json out = Json::object();
  out["handshake"] = "Noise XX (25519_ChaChaPoly_BLAKE2s)";
  out["aead"] = "ChaCha20-Poly1305";
  out["identity"] = "X25519 static keypair (device fingerprint)";
  out["forward_secrecy"] = true;
  out["consent_model"] = "Explicit per-session consent; least-privilege permissions";
  out["key_storage"] = "Per-user config directory (no hardware enclave binding yet)";
  out["host_keys"] = "Pinned on first contact (TOFU); a changed key is refused";
  out["capture"] = "X11 screen capture (MIT-SHM, XDamage)";
  out["audit"] = audit;
  return out;
}

}  // namespace qfh::app
