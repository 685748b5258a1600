// Error values of the transport layer.
//
//   TransportError       what every framing, sealing, handshake, channel and tunnel call returns:
//                        Io(IoError) | Closed | Crypto(SecureChannelError) | Protocol(FramingError)
//                        | Timeout | Tunnel(text) | UnexpectedMove
//   FramingError         FrameTooLarge{len,max} | NegotiationFailed | Serialization(text)
//   SecureChannelError   Noise(NoiseError) | HandshakeIncomplete | NoRemoteStatic
//                        | PlaintextTooLarge{len,limit} | InvalidIdentityEncoding{expected,actual}
//                        | Password(text) | PasswordRejected | BufferTooSmall{needed,actual}
//   NoiseError           Decrypt | Input | Dh | State(text) | Prerequisite(text) | Init(text)
//                        | Pattern(text)
//   IoError              an OS error (std::error_code and its text) or an I/O error carrying
//                        another error's text
//
// Every type has `display()` (the user-facing text; Crypto and Protocol show the inner text
// unchanged) and `debug()` (a structural form for log lines, e.g. "Crypto(HandshakeIncomplete)",
// "PlaintextTooLarge { len: 70000, limit: 65519 }"). Build values with the static constructors:
//
//   return std::unexpected(TransportError::crypto(SecureChannelError::handshake_incomplete()));
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace qfh::transport {

// Double-quoted text with backslash escapes, as the debug forms show texts.
std::string debug_quoted(std::string_view text);

struct IoError {
  std::error_code code;  // empty when the error carries another error rather than an OS code
  std::string message;   // the system error's text, or the carried error's text

  static IoError from(std::error_code ec);  // message = ec.message()
  static IoError other(std::string text);   // an I/O error that carries another error's text
  // The end of a TCP stream whose connection was torn down (reset or timed out) rather than
  // closed by the peer: the system's error went to a send on the same socket.
  static IoError torn_down();

  std::string display() const { return message; }
  // "Os { code: 104, message: \"Connection reset by peer\" }" or "Custom(\"...\")".
  std::string debug() const;
  bool operator==(const IoError&) const = default;
};

struct NoiseError {
  enum class Kind { Decrypt, Input, Dh, State, Prerequisite, Init, Pattern };
  Kind kind = Kind::Decrypt;
  std::string detail;  // the framework's name of the problem for State..Pattern

  static NoiseError decrypt() { return {Kind::Decrypt, {}}; }
  static NoiseError input() { return {Kind::Input, {}}; }
  static NoiseError dh() { return {Kind::Dh, {}}; }
  static NoiseError state(std::string d) { return {Kind::State, std::move(d)}; }
  static NoiseError prerequisite(std::string d) { return {Kind::Prerequisite, std::move(d)}; }
  static NoiseError init(std::string d) { return {Kind::Init, std::move(d)}; }
  static NoiseError pattern(std::string d) { return {Kind::Pattern, std::move(d)}; }

  // "decrypt error", "input error", "diffie-hellman error", "state error: <detail>", ...
  std::string display() const;
  std::string debug() const;
  bool operator==(const NoiseError&) const = default;
};

struct FramingError {
  enum class Kind { FrameTooLarge, NegotiationFailed, Serialization };
  Kind kind = Kind::Serialization;
  std::uint64_t len = 0;  // FrameTooLarge
  std::uint64_t max = 0;  // FrameTooLarge
  std::string text;       // Serialization

  static FramingError frame_too_large(std::uint64_t len, std::uint64_t max);
  static FramingError negotiation_failed();
  static FramingError serialization(std::string text);

  std::string display() const;
  std::string debug() const;
  bool operator==(const FramingError&) const = default;
};

struct SecureChannelError {
  enum class Kind {
    Noise,
    HandshakeIncomplete,
    NoRemoteStatic,
    PlaintextTooLarge,
    InvalidIdentityEncoding,
    Password,
    PasswordRejected,
    BufferTooSmall,
  };
  Kind kind = Kind::HandshakeIncomplete;
  NoiseError noise_error;      // Noise
  std::uint64_t len = 0;       // PlaintextTooLarge
  std::uint64_t limit = 0;     // PlaintextTooLarge
  std::uint64_t expected = 0;  // InvalidIdentityEncoding
  std::uint64_t needed = 0;    // BufferTooSmall
  std::uint64_t actual = 0;    // InvalidIdentityEncoding, BufferTooSmall
  std::string text;            // Password

  static SecureChannelError noise(NoiseError e);
  static SecureChannelError handshake_incomplete();
  static SecureChannelError no_remote_static();
  static SecureChannelError plaintext_too_large(std::uint64_t len, std::uint64_t limit);
  static SecureChannelError invalid_identity_encoding(std::uint64_t expected, std::uint64_t actual);
  static SecureChannelError password(std::string text);
  static SecureChannelError password_rejected();
  static SecureChannelError buffer_too_small(std::uint64_t needed, std::uint64_t actual);

  std::string display() const;
  std::string debug() const;
  bool operator==(const SecureChannelError&) const = default;
};

struct TransportError {
  enum class Kind { Io, Closed, Crypto, Protocol, Timeout, Tunnel, UnexpectedMove };
  Kind kind = Kind::Closed;
  IoError io_error;                 // Io
  SecureChannelError secure_error;  // Crypto
  FramingError framing_error;       // Protocol
  std::string text;                 // Tunnel

  static TransportError io(IoError e);
  static TransportError io(std::error_code ec) { return io(IoError::from(ec)); }
  static TransportError closed();
  static TransportError crypto(SecureChannelError e);
  static TransportError protocol(FramingError e);
  static TransportError timeout();
  static TransportError tunnel(std::string text);
  static TransportError unexpected_move();
  // Shorthands: a SecureChannelError becomes Crypto, a FramingError becomes Protocol.
  TransportError() = default;
  TransportError(SecureChannelError e) : TransportError(crypto(std::move(e))) {}
  TransportError(FramingError e) : TransportError(protocol(std::move(e))) {}

  std::string display() const;
  // The words of the failure for a person, without the layer's own prefix ("io error: ",
  // "tunnel: "); logs keep display().
  std::string plain() const;
  std::string debug() const;
  // The I/O error at the root of this error, if any (Io only); used to recognise network cuts.
  const IoError* io_cause() const { return kind == Kind::Io ? &io_error : nullptr; }
  // The Noise framework's error behind a Crypto(Noise(..)), if any.
  const NoiseError* noise_cause() const;
  bool operator==(const TransportError&) const = default;
};

// A read that met IoError::torn_down.
bool is_torn_down(const TransportError& error);

}  // namespace qfh::transport
