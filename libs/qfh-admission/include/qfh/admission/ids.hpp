// Identifiers, permissions, roles and the session error.
//
//   DeviceId, Permissions, fingerprint16   (defined in qfh/transport/ids.hpp, used here as is)
//   permissions_to_json(p) / permissions_from_json(json)   the six keys in order, booleans
//   SessionId{bytes}    16 random bytes: SessionId::random(), .to_hex(), .debug() "SessionId(..)"
//   Role, role_text     (defined in qfh/transport/ids.hpp beside DeviceId)
//   InvalidKind         InvalidIdentifier | PermissionDenied | InvalidState | InvalidConfiguration
//   SessionError        Transport(TransportError) | Media(text) | Audit(text) | Invalid(kind,
//   detail)
//                       | File(text) | UnexpectedPacket | DeviceIdMismatch | Timeout
//                       | FileRefused(text) | HostFileFailed(text) | HostEnded(text)
//                       | HostKeyChanged{expected, presented} | Io(IoError)
//     .display() / .debug(); wrapped errors show their own text unchanged, Io adds "io error: ".
//   SessionRecord       one hosted session: fresh id, host and controller, pending -> active
//                       with the granted rights; grant_consent / require
//     Media, Audit and File hold the display text of the wrapped error of those libraries,
//     which sit above this one.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "qfh/base/json.hpp"
#include "qfh/transport/error.hpp"
#include "qfh/transport/ids.hpp"

namespace qfh::admission {

using qfh::transport::debug_optional;
using qfh::transport::DeviceId;
using qfh::transport::fingerprint16;
using qfh::transport::Permissions;

qfh::base::Json permissions_to_json(const Permissions& p);
// Reads the six boolean keys; the error names the first missing or non-boolean key.
std::expected<Permissions, std::string> permissions_from_json(const qfh::base::Json& json);

struct SessionId {
  std::array<std::uint8_t, 16> bytes{};

  static SessionId random();
  std::string to_hex() const;
  std::string display() const { return to_hex(); }
  std::string debug() const;
  auto operator<=>(const SessionId&) const = default;
};

using qfh::transport::Role;
using qfh::transport::role_text;

enum class InvalidKind { InvalidIdentifier, PermissionDenied, InvalidState, InvalidConfiguration };

struct SessionError {
  enum class Kind {
    Transport,
    Media,
    Audit,
    Invalid,
    File,
    UnexpectedPacket,
    DeviceIdMismatch,
    Timeout,
    FileRefused,
    HostFileFailed,
    HostEnded,
    HostKeyChanged,
    Io,
  };
  Kind kind = Kind::UnexpectedPacket;
  qfh::transport::TransportError transport_error;  // Transport
  qfh::transport::IoError io_error;                // Io
  InvalidKind invalid_kind = InvalidKind::InvalidState;
  std::string text;       // Media/Audit/File inner text, Invalid detail, FileRefused..HostEnded,
                          // HostKeyChanged expected
  std::string presented;  // HostKeyChanged

  static SessionError transport(qfh::transport::TransportError e);
  static SessionError media(std::string inner_text);
  static SessionError audit(std::string inner_text);
  static SessionError invalid(InvalidKind kind, std::string detail);
  static SessionError file(std::string inner_text);
  static SessionError unexpected_packet();
  static SessionError device_id_mismatch();
  static SessionError timeout();
  static SessionError file_refused(std::string text);
  static SessionError host_file_failed(std::string text);
  static SessionError host_ended(std::string text);
  static SessionError host_key_changed(std::string expected, std::string presented);
  static SessionError io(qfh::transport::IoError e);

  SessionError() = default;
  // Every transport error converts into Transport.
  SessionError(qfh::transport::TransportError e) : SessionError(transport(std::move(e))) {}

  std::string display() const;
  std::string debug() const;
  bool operator==(const SessionError&) const = default;
};

// One hosted session as the engine keeps it: created pending without rights, made active by
// the consent with exactly the rights granted.
struct SessionRecord {
  enum class State { Pending, Active };
  SessionId id;
  DeviceId host;
  DeviceId controller;
  State state = State::Pending;
  Permissions granted{};

  // A fresh random id, pending, no rights.
  static SessionRecord create(const DeviceId& host, const DeviceId& controller);
  // Pending -> active with `p`; else invalid state "consent on non-pending session".
  std::expected<void, SessionError> grant_consent(const Permissions& p);
  // Invalid state "session is not active", or permission denied "capability not granted for
  // this session" when `right` is not granted.
  std::expected<void, SessionError> require(bool Permissions::*right) const;
  bool allows(bool Permissions::*right) const { return require(right).has_value(); }
};

}  // namespace qfh::admission
