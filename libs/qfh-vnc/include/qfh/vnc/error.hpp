// The error of the VNC client.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "qfh/media/frame.hpp"

namespace qfh::vnc {

struct VncError {
  enum class Kind {
    Io,
    Protocol,
    Unsupported,
    Refused,
    AuthFailed,
    PasswordRequired,
    CredentialsRequired,
    EncryptionRequired,
    CertificateRefused,
    Tls,
    Timeout,
    Picture
  };
  Kind kind = Kind::Protocol;
  std::string text;                   // the payload text (the i/o error's text for Io)
  media::MediaError media;            // Picture only
  std::vector<std::uint8_t> offered;  // EncryptionRequired: the security types the server offered

  static VncError io(std::string t) { return {Kind::Io, std::move(t), {}}; }
  static VncError protocol(std::string t) { return {Kind::Protocol, std::move(t), {}}; }
  static VncError unsupported(std::string t) { return {Kind::Unsupported, std::move(t), {}}; }
  static VncError refused(std::string t) { return {Kind::Refused, std::move(t), {}}; }
  static VncError auth_failed(std::string t) { return {Kind::AuthFailed, std::move(t), {}}; }
  static VncError password_required() { return {Kind::PasswordRequired, {}, {}}; }
  static VncError credentials_required() { return {Kind::CredentialsRequired, {}, {}}; }
  static VncError encryption_required(std::string t, std::vector<std::uint8_t> offered = {}) {
    return {Kind::EncryptionRequired, std::move(t), {}, std::move(offered)};
  }
  static VncError certificate_refused(std::string t) {
    return {Kind::CertificateRefused, std::move(t), {}};
  }
  static VncError tls(std::string t) { return {Kind::Tls, std::move(t), {}}; }
  static VncError timeout() { return {Kind::Timeout, {}, {}}; }
  static VncError picture(media::MediaError e) { return {Kind::Picture, {}, std::move(e)}; }

  std::string display() const;
  bool operator==(const VncError&) const = default;
};

std::string format_vnc_error(const VncError& e);

// The security types in words, for a person: "VNC password (not encrypted)", "no
// authentication (not encrypted)", ..., joined with ", " and " and "; "type N" for one this
// app does not know.
std::string security_types_words(std::span<const std::uint8_t> types);

}  // namespace qfh::vnc
