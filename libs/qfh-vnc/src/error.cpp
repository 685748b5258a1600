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

}  // namespace qfh::vnc
