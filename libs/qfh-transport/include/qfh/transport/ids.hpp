// Device identifiers and session permissions, the identity values the wire carries.
// (qfh/admission/ids.hpp re-exports them in qfh::session beside SessionId, Role, SessionError.)
//
//   fingerprint16(bytes)          first 16 bytes of SHA-256 over the bytes
//   DeviceId{bytes}               16 bytes; DeviceId::of_public_key(key) = fingerprint16(key)
//     .to_hex()/display()         32 lower-case hex digits
//     .debug()                    "DeviceId(<32 hex>)"; debug_optional(opt) -> "None"/"Some(...)"
//     DeviceId::from_hex(text)    exactly 32 hex digits
//   Permissions                   six flags: view_screen, control_input, clipboard,
//                                 file_transfer, audio, remote_reboot; .debug()
//   Role                          Host (0) | Controller (1); role_text(role) "Host"/"Controller"
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qfh/base/bytes.hpp"

namespace qfh::transport {

using Fingerprint16 = std::array<std::uint8_t, 16>;

Fingerprint16 fingerprint16(qfh::base::ByteView bytes);

struct DeviceId {
  std::array<std::uint8_t, 16> bytes{};

  static DeviceId of_public_key(qfh::base::ByteView public_key) {
    return DeviceId{fingerprint16(public_key)};
  }
  static std::optional<DeviceId> from_hex(std::string_view text);

  std::string to_hex() const;
  std::string display() const { return to_hex(); }
  std::string debug() const;
  auto operator<=>(const DeviceId&) const = default;
};

std::string debug_optional(const std::optional<DeviceId>& id);

struct Permissions {
  bool view_screen = false;
  bool control_input = false;
  bool clipboard = false;
  bool file_transfer = false;
  bool audio = false;
  bool remote_reboot = false;

  // "Permissions { view_screen: true, control_input: false, ... }"
  std::string debug() const;
  bool operator==(const Permissions&) const = default;
};

// The two ends of a session.
enum class Role : std::uint8_t { Host = 0, Controller = 1 };
std::string_view role_text(Role role);

}  // namespace qfh::transport

template <>
struct std::hash<qfh::transport::DeviceId> {
  std::size_t operator()(const qfh::transport::DeviceId& id) const noexcept {
    std::size_t h = 0;
    for (auto b : id.bytes) h = h * 131 + b;
    return h;
  }
};
