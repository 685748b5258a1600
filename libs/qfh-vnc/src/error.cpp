#include "qfh/vnc/error.hpp"

namespace qfh::vnc {

std::string VncError::display() const {
  switch (kind) {
    case Kind::Io:
      return "i/o: " + text;
    case Kind::Protocol:
      return "protocol: " + text;
    case Kind::Unsupported:
      return "unsupported: " + text;
    case Kind::Refused:
      return "the server refused the connection: " + text;
    case Kind::AuthFailed:
      return "authentication failed: " + text;
    case Kind::PasswordRequired:
      return "the server requires a password";
    case Kind::CredentialsRequired:
      return "the server requires a user name and password";
    case Kind::EncryptionRequired:
      return "encryption is required, but " + text;
    case Kind::CertificateRefused:
      return "the server certificate was refused: " + text;
    case Kind::Tls:
      return "TLS: " + text;
    case Kind::Timeout:
      return "the server did not complete the handshake in time";
    case Kind::Picture:
      return "picture: " + media.display();
  }
  return text;
}

std::string format_vnc_error(const VncError& e) { return e.display(); }

namespace {

std::string security_type_words(std::uint8_t type) {
  switch (type) {
    case 1:
      return "no authentication (not encrypted)";
    case 2:
      return "VNC password (not encrypted)";
    case 5:
    case 6:
      return "RealVNC's encryption";
    case 16:
      return "Tight";
    case 18:
      return "TLS without a verifiable certificate";
    case 19:
      return "VeNCrypt";
    case 30:
      return "Apple authentication";
    default:
      return "type " + std::to_string(type);
  }
}

}  // namespace

std::string security_types_words(std::span<const std::uint8_t> types) {
  std::string out;
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i > 0) out += i + 1 == types.size() ? " and " : ", ";
    out += security_type_words(types[i]);
  }
  return out.empty() ? "nothing" : out;
}

}  // namespace qfh::vnc
