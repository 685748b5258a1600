#include "qfh/transport/error.hpp"

#include <fmt/format.h>

namespace qfh::transport {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// ---- IoError

IoError IoError::from(std::error_code ec) { return IoError{ec, ec.message()}; }

IoError IoError::other(std::string text) { return IoError{{}, std::move(text)}; }

IoError IoError::torn_down() {
  return IoError{std::make_error_code(std::errc::connection_aborted),
                 "the connection was torn down"};
}

bool is_torn_down(const TransportError& error) {
  const IoError* io = error.io_cause();
  return io && *io == IoError::torn_down();
}

std::string IoError::debug() const {
  if (code)
    return fmt::format("Os {{ code: {}, message: {} }}", code.value(), debug_quoted(message));
  return fmt::format("Custom({})", debug_quoted(message));
}

// ---- NoiseError

std::string NoiseError::display() const {
  switch (kind) {
    case Kind::Decrypt:
      return "decrypt error";
    case Kind::Input:
      return "input error";
    case Kind::Dh:
      return "diffie-hellman error";
    case Kind::State:
      return "state error: " + detail;
    case Kind::Prerequisite:
      return "prerequisite error: " + detail;
    case Kind::Init:
      return "initialization error: " + detail;
    case Kind::Pattern:
      return "pattern error: " + detail;
  }
  return {};
}

std::string NoiseError::debug() const {
  switch (kind) {
    case Kind::Decrypt:
      return "Decrypt";
    case Kind::Input:
      return "Input";
    case Kind::Dh:
      return "Dh";
    case Kind::State:
      return "State(" + debug_quoted(detail) + ")";
    case Kind::Prerequisite:
      return "Prerequisite(" + debug_quoted(detail) + ")";
    case Kind::Init:
      return "Init(" + debug_quoted(detail) + ")";
    case Kind::Pattern:
      return "Pattern(" + debug_quoted(detail) + ")";
  }
  return {};
}

// ---- FramingError

FramingError FramingError::frame_too_large(std::uint64_t len, std::uint64_t max) {
  FramingError e;
  e.kind = Kind::FrameTooLarge;
  e.len = len;
  e.max = max;
  return e;
}

FramingError FramingError::negotiation_failed() {
  FramingError e;
  e.kind = Kind::NegotiationFailed;
  return e;
}

FramingError FramingError::serialization(std::string text) {
  FramingError e;
  e.kind = Kind::Serialization;
  e.text = std::move(text);
  return e;
}

std::string FramingError::display() const {
  switch (kind) {
    case Kind::FrameTooLarge:
      return fmt::format("frame too large: {} bytes exceeds maximum of {}", len, max);
    case Kind::NegotiationFailed:
      return "protocol negotiation failed: no mutually supported protocol meets the policy";
    case Kind::Serialization:
      return "message serialization failed: " + text;
  }
  return {};
}

std::string FramingError::debug() const {
  switch (kind) {
    case Kind::FrameTooLarge:
      return fmt::format("FrameTooLarge {{ len: {}, max: {} }}", len, max);
    case Kind::NegotiationFailed:
      return "NegotiationFailed";
    case Kind::Serialization:
      return "Serialization(" + debug_quoted(text) + ")";
  }
  return {};
}

// ---- SecureChannelError

namespace {
SecureChannelError make(SecureChannelError::Kind kind) {
  SecureChannelError e;
  e.kind = kind;
  return e;
}
}  // namespace

SecureChannelError SecureChannelError::noise(NoiseError n) {
  auto e = make(Kind::Noise);
  e.noise_error = std::move(n);
  return e;
}
SecureChannelError SecureChannelError::handshake_incomplete() {
  return make(Kind::HandshakeIncomplete);
}
SecureChannelError SecureChannelError::no_remote_static() { return make(Kind::NoRemoteStatic); }
SecureChannelError SecureChannelError::plaintext_too_large(std::uint64_t len, std::uint64_t limit) {
  auto e = make(Kind::PlaintextTooLarge);
  e.len = len;
  e.limit = limit;
  return e;
}
SecureChannelError SecureChannelError::invalid_identity_encoding(std::uint64_t expected,
                                                                 std::uint64_t actual) {
  auto e = make(Kind::InvalidIdentityEncoding);
  e.expected = expected;
  e.actual = actual;
  return e;
}
SecureChannelError SecureChannelError::password(std::string text) {
  auto e = make(Kind::Password);
  e.text = std::move(text);
  return e;
}
SecureChannelError SecureChannelError::password_rejected() { return make(Kind::PasswordRejected); }
SecureChannelError SecureChannelError::buffer_too_small(std::uint64_t needed,
                                                        std::uint64_t actual) {
  auto e = make(Kind::BufferTooSmall);
  e.needed = needed;
  e.actual = actual;
  return e;
}

std::string SecureChannelError::display() const {
  switch (kind) {
    case Kind::Noise:
      return "noise protocol error: " + noise_error.display();
    case Kind::HandshakeIncomplete:
      return "handshake is not finished";
    case Kind::NoRemoteStatic:
      return "remote static key is unavailable";
    case Kind::PlaintextTooLarge:
      return fmt::format("plaintext too large: {} bytes exceeds limit of {}", len, limit);
    case Kind::InvalidIdentityEncoding:
      return fmt::format("invalid identity encoding: expected {} bytes, got {}", expected, actual);
    case Kind::Password:
      return "password: " + text;
    case Kind::PasswordRejected:
      return "the password was not accepted";
    case Kind::BufferTooSmall:
      return fmt::format("output buffer too small: need {} bytes, have {}", needed, actual);
  }
  return {};
}

std::string SecureChannelError::debug() const {
  switch (kind) {
    case Kind::Noise:
      return "Noise(" + noise_error.debug() + ")";
    case Kind::HandshakeIncomplete:
      return "HandshakeIncomplete";
    case Kind::NoRemoteStatic:
      return "NoRemoteStatic";
    case Kind::PlaintextTooLarge:
      return fmt::format("PlaintextTooLarge {{ len: {}, limit: {} }}", len, limit);
    case Kind::InvalidIdentityEncoding:
      return fmt::format("InvalidIdentityEncoding {{ expected: {}, actual: {} }}", expected,
                         actual);
    case Kind::Password:
      return "Password(" + debug_quoted(text) + ")";
    case Kind::PasswordRejected:
      return "PasswordRejected";
    case Kind::BufferTooSmall:
      return fmt::format("BufferTooSmall {{ needed: {}, actual: {} }}", needed, actual);
  }
  return {};
}

// ---- TransportError

namespace {
TransportError make(TransportError::Kind kind) {
  TransportError e;
  e.kind = kind;
  return e;
}
}  // namespace

TransportError TransportError::io(IoError inner) {
  auto e = make(Kind::Io);
  e.io_error = std::move(inner);
  return e;
}
TransportError TransportError::closed() { return make(Kind::Closed); }
TransportError TransportError::crypto(SecureChannelError inner) {
  auto e = make(Kind::Crypto);
  e.secure_error = std::move(inner);
  return e;
}
TransportError TransportError::protocol(FramingError inner) {
  auto e = make(Kind::Protocol);
  e.framing_error = std::move(inner);
  return e;
}
TransportError TransportError::timeout() { return make(Kind::Timeout); }
TransportError TransportError::tunnel(std::string text) {
  auto e = make(Kind::Tunnel);
  e.text = std::move(text);
  return e;
}
TransportError TransportError::unexpected_move() { return make(Kind::UnexpectedMove); }

std::string TransportError::plain() const {
  if (kind == Kind::Io) return io_error.display();
  if (kind == Kind::Tunnel) return text;
  return display();
}

std::string TransportError::display() const {
  switch (kind) {
    case Kind::Io:
      return "io error: " + io_error.display();
    case Kind::Closed:
      return "connection closed by peer";
    case Kind::Crypto:
      return secure_error.display();
    case Kind::Protocol:
      return framing_error.display();
    case Kind::Timeout:
      return "timed out waiting for the peer";
    case Kind::Tunnel:
      return "tunnel: " + text;
    case Kind::UnexpectedMove:
      return "the peer moved the channel to a path this side does not have";
  }
  return {};
}

std::string TransportError::debug() const {
  switch (kind) {
    case Kind::Io:
      return "Io(" + io_error.debug() + ")";
    case Kind::Closed:
      return "Closed";
    case Kind::Crypto:
      return "Crypto(" + secure_error.debug() + ")";
    case Kind::Protocol:
      return "Protocol(" + framing_error.debug() + ")";
    case Kind::Timeout:
      return "Timeout";
    case Kind::Tunnel:
      return "Tunnel(" + debug_quoted(text) + ")";
    case Kind::UnexpectedMove:
      return "UnexpectedMove";
  }
  return {};
}

const NoiseError* TransportError::noise_cause() const {
  if (kind == Kind::Crypto && secure_error.kind == SecureChannelError::Kind::Noise) {
    return &secure_error.noise_error;
  }
  return nullptr;
}

}  // namespace qfh::transport
