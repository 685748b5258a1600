// The error of the VNC client.
#pragma once
#include <string>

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
  std::string text;         // the payload text (the i/o error's text for Io)
  media::MediaError media;  // Picture only

  static VncError io(std::string t) { return {Kind::Io, std::move(t), {}}; }
  static VncError protocol(std::string t) { return {Kind::Protocol, std::move(t), {}}; }
  static VncError unsupported(std::string t) { return {Kind::Unsupported, std::move(t), {}}; }
  static VncError refused(std::string t) { return {Kind::Refused, std::move(t), {}}; }
  static VncError auth_failed(std::string t) { return {Kind::AuthFailed, std::move(t), {}}; }
  static VncError password_required() { return {Kind::PasswordRequired, {}, {}}; }
  static VncError credentials_required() { return {Kind::CredentialsRequired, {}, {}}; }
  static VncError encryption_required(std::string t) {
    return {Kind::EncryptionRequired, std::move(t), {}};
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

}  // namespace qfh::vnc
