#include "qfh/transport/ids.hpp"

#include <openssl/sha.h>

#include <fmt/format.h>

namespace qfh::transport {

Fingerprint16 fingerprint16(qfh::base::ByteView bytes) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(bytes.data(), bytes.size(), digest.data());
  Fingerprint16 out{};
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

std::optional<DeviceId> DeviceId::from_hex(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  auto raw = qfh::base::from_hex(text);
  if (!raw || raw->size() != 16) return std::nullopt;
  DeviceId id;
  std::copy(raw->begin(), raw->end(), id.bytes.begin());
  return id;
}

std::string DeviceId::to_hex() const { return qfh::base::to_hex(bytes); }

std::string_view role_text(Role role) { return role == Role::Host ? "Host" : "Controller"; }

std::string DeviceId::debug() const { return "DeviceId(" + to_hex() + ")"; }

std::string debug_optional(const std::optional<DeviceId>& id) {
  return id ? "Some(" + id->debug() + ")" : "None";
}

std::string Permissions::debug() const {
  return fmt::format(
      "Permissions {{ view_screen: {}, control_input: {}, clipboard: {}, file_transfer: {}, "
      "audio: {}, remote_reboot: {} }}",
      view_screen, control_input, clipboard, file_transfer, audio, remote_reboot);
}

}  // namespace qfh::transport
