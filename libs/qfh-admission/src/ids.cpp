#include "qfh/admission/ids.hpp"

#include "qfh/base/bytes.hpp"

namespace qfh::admission {

namespace {

std::array<bool Permissions::*, 6> permission_fields() {
  return {&Permissions::view_screen,   &Permissions::control_input, &Permissions::clipboard,
          &Permissions::file_transfer, &Permissions::audio,         &Permissions::remote_reboot};
}
constexpr std::array<const char*, 6> kKeys = {"view_screen",   "control_input", "clipboard",
                                              "file_transfer", "audio",         "remote_reboot"};

std::string_view invalid_prefix(InvalidKind kind) {
  switch (kind) {
    case InvalidKind::InvalidIdentifier:
      return "invalid identifier: ";
    case InvalidKind::PermissionDenied:
      return "permission denied: ";
    case InvalidKind::InvalidState:
      return "invalid session state: ";
    case InvalidKind::InvalidConfiguration:
      return "invalid configuration: ";
  }
  return {};
}

std::string_view invalid_name(InvalidKind kind) {
  switch (kind) {
    case InvalidKind::InvalidIdentifier:
      return "InvalidIdentifier";
    case InvalidKind::PermissionDenied:
      return "PermissionDenied";
    case InvalidKind::InvalidState:
      return "InvalidState";
    case InvalidKind::InvalidConfiguration:
      return "InvalidConfiguration";
  }
  return {};
}

SessionError make(SessionError::Kind kind, std::string text = {}) {
  SessionError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}
}  // namespace

qfh::base::Json permissions_to_json(const Permissions& p) {
  qfh::base::Json out = qfh::base::Json::object();
  auto fields = permission_fields();
  for (std::size_t i = 0; i < fields.size(); ++i) out[kKeys[i]] = p.*fields[i];
  return out;
}

std::expected<Permissions, std::string> permissions_from_json(const qfh::base::Json& json) {
  if (!json.is_object()) return std::unexpected("permissions must be an object");
  Permissions p;
  auto fields = permission_fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto it = json.find(kKeys[i]);
    if (it == json.end() || !it->is_boolean()) {
      return std::unexpected(std::string("permissions need a boolean ") + kKeys[i]);
    }
    p.*fields[i] = it->get<bool>();
  }
  return p;
}

SessionId SessionId::random() {
  SessionId id;
  qfh::base::random_bytes(id.bytes);
  return id;
}

std::string SessionId::to_hex() const { return qfh::base::to_hex(bytes); }

std::string SessionId::debug() const { return "SessionId(" + to_hex() + ")"; }

SessionError SessionError::transport(qfh::transport::TransportError inner) {
  auto e = make(Kind::Transport);
  e.transport_error = std::move(inner);
  return e;
}
SessionError SessionError::media(std::string t) { return make(Kind::Media, std::move(t)); }
SessionError SessionError::audit(std::string t) { return make(Kind::Audit, std::move(t)); }
SessionError SessionError::invalid(InvalidKind kind, std::string detail) {
  auto e = make(Kind::Invalid, std::move(detail));
  e.invalid_kind = kind;
  return e;
}
SessionError SessionError::file(std::string t) { return make(Kind::File, std::move(t)); }
SessionError SessionError::unexpected_packet() { return make(Kind::UnexpectedPacket); }
SessionError SessionError::device_id_mismatch() { return make(Kind::DeviceIdMismatch); }
SessionError SessionError::timeout() { return make(Kind::Timeout); }
SessionError SessionError::file_refused(std::string t) {
  return make(Kind::FileRefused, std::move(t));
}
SessionError SessionError::host_file_failed(std::string t) {
  return make(Kind::HostFileFailed, std::move(t));
}
SessionError SessionError::host_ended(std::string t) { return make(Kind::HostEnded, std::move(t)); }
SessionError SessionError::host_key_changed(std::string expected, std::string presented) {
  auto e = make(Kind::HostKeyChanged, std::move(expected));
  e.presented = std::move(presented);
  return e;
}
SessionError SessionError::io(qfh::transport::IoError inner) {
  auto e = make(Kind::Io);
  e.io_error = std::move(inner);
  return e;
}

std::string SessionError::display() const {
  switch (kind) {
    case Kind::Transport:
      return transport_error.display();
    case Kind::Media:
    case Kind::Audit:
    case Kind::File:
      return text;
    case Kind::Invalid:
      return std::string(invalid_prefix(invalid_kind)) + text;
    case Kind::UnexpectedPacket:
      return "unexpected packet from peer";
    case Kind::DeviceIdMismatch:
      return "peer claimed a device id that does not match its authenticated key";
    case Kind::Timeout:
      return "timed out waiting for the peer";
    case Kind::FileRefused:
      return "host refused the file: " + text;
    case Kind::HostFileFailed:
      return "file transfer failed on the host: " + text;
    case Kind::HostEnded:
      return "the host ended the session: " + text;
    case Kind::HostKeyChanged:
      return "HOST KEY CHANGED: expected device " + text + ", but the host presented " + presented +
             ". Nothing was sent. If the host was reinstalled, verify its device id and forget "
             "the pin.";
    case Kind::Io:
      return "io error: " + io_error.display();
  }
  return {};
}

std::string SessionError::debug() const {
  using qfh::transport::debug_quoted;
  switch (kind) {
    case Kind::Transport:
      return "Transport(" + transport_error.debug() + ")";
    case Kind::Media:
      return "Media(" + debug_quoted(text) + ")";
    case Kind::Audit:
      return "Audit(" + debug_quoted(text) + ")";
    case Kind::Invalid:
      return "Invalid { kind: " + std::string(invalid_name(invalid_kind)) +
             ", detail: " + debug_quoted(text) + " }";
    case Kind::File:
      return "File(" + debug_quoted(text) + ")";
    case Kind::UnexpectedPacket:
      return "UnexpectedPacket";
    case Kind::DeviceIdMismatch:
      return "DeviceIdMismatch";
    case Kind::Timeout:
      return "Timeout";
    case Kind::FileRefused:
      return "FileRefused(" + debug_quoted(text) + ")";
    case Kind::HostFileFailed:
      return "HostFileFailed(" + debug_quoted(text) + ")";
    case Kind::HostEnded:
      return "HostEnded(" + debug_quoted(text) + ")";
    case Kind::HostKeyChanged:
      return "HostKeyChanged { expected: " + debug_quoted(text) +
             ", presented: " + debug_quoted(presented) + " }";
    case Kind::Io:
      return "Io(" + io_error.debug() + ")";
  }
  return {};
}

SessionRecord SessionRecord::create(const DeviceId& host, const DeviceId& controller) {
  return SessionRecord{SessionId::random(), host, controller, State::Pending, {}};
}

std::expected<void, SessionError> SessionRecord::grant_consent(const Permissions& p) {
  if (state != State::Pending)
    return std::unexpected(
        SessionError::invalid(InvalidKind::InvalidState, "consent on non-pending session"));
  state = State::Active;
  granted = p;
  return {};
}

std::expected<void, SessionError> SessionRecord::require(bool Permissions::*right) const {
  if (state != State::Active)
    return std::unexpected(
        SessionError::invalid(InvalidKind::InvalidState, "session is not active"));
  if (!(granted.*right))
    return std::unexpected(SessionError::invalid(InvalidKind::PermissionDenied,
                                                 "capability not granted for this session"));
  return {};
}

}  // namespace qfh::admission
