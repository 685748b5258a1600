#include "qfh/transport/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace qfh::transport {
namespace {

TEST(TransportErrorTest, DisplayTexts) {
  struct Case {
    TransportError error;
    std::string text;
  };
  const Case cases[] = {
      {TransportError::io(std::error_code(ECONNRESET, std::system_category())),
       "io error: " + std::error_code(ECONNRESET, std::system_category()).message()},
      {TransportError::io(IoError::other("remote static key is unavailable")),
       "io error: remote static key is unavailable"},
      {TransportError::closed(), "connection closed by peer"},
      {SecureChannelError::handshake_incomplete(), "handshake is not finished"},
      {SecureChannelError::no_remote_static(), "remote static key is unavailable"},
      {SecureChannelError::plaintext_too_large(70000, 65519),
       "plaintext too large: 70000 bytes exceeds limit of 65519"},
      {SecureChannelError::invalid_identity_encoding(64, 12),
       "invalid identity encoding: expected 64 bytes, got 12"},
      {SecureChannelError::password("malformed record"), "password: malformed record"},
      {SecureChannelError::password_rejected(), "the password was not accepted"},
      {SecureChannelError::buffer_too_small(100, 10),
       "output buffer too small: need 100 bytes, have 10"},
      {SecureChannelError::noise(NoiseError::decrypt()), "noise protocol error: decrypt error"},
      {SecureChannelError::noise(NoiseError::input()), "noise protocol error: input error"},
      {SecureChannelError::noise(NoiseError::dh()), "noise protocol error: diffie-hellman error"},
      {SecureChannelError::noise(NoiseError::state("nonce exhausted")),
       "noise protocol error: state error: nonce exhausted"},
      {SecureChannelError::noise(NoiseError::prerequisite("x")),
       "noise protocol error: prerequisite error: x"},
      {SecureChannelError::noise(NoiseError::init("y")),
       "noise protocol error: initialization error: y"},
      {SecureChannelError::noise(NoiseError::pattern("z")),
       "noise protocol error: pattern error: z"},
      {FramingError::frame_too_large(70000, 65535),
       "frame too large: 70000 bytes exceeds maximum of 65535"},
      {FramingError::negotiation_failed(),
       "protocol negotiation failed: no mutually supported protocol meets the policy"},
      {FramingError::serialization("Hit the end of buffer, expected more data"),
       "message serialization failed: Hit the end of buffer, expected more data"},
      {TransportError::timeout(), "timed out waiting for the peer"},
      {TransportError::tunnel("proxy closed the connection"),
       "tunnel: proxy closed the connection"},
      {TransportError::unexpected_move(),
       "the peer moved the channel to a path this side does not have"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text) << c.error.debug();
}

TEST(TransportErrorTest, WrappingVariantsAndKinds) {
  TransportError crypto = SecureChannelError::handshake_incomplete();
  EXPECT_EQ(crypto.kind, TransportError::Kind::Crypto);
  TransportError protocol = FramingError::frame_too_large(1, 0);
  EXPECT_EQ(protocol.kind, TransportError::Kind::Protocol);

  auto io = TransportError::io(std::error_code(EPIPE, std::system_category()));
  ASSERT_NE(io.io_cause(), nullptr);
  EXPECT_EQ(io.io_cause()->code.value(), EPIPE);
  EXPECT_EQ(TransportError::timeout().io_cause(), nullptr);

  TransportError noise = SecureChannelError::noise(NoiseError::decrypt());
  ASSERT_NE(noise.noise_cause(), nullptr);
  EXPECT_EQ(noise.noise_cause()->kind, NoiseError::Kind::Decrypt);
  EXPECT_EQ(crypto.noise_cause(), nullptr);
}

TEST(TransportErrorTest, DebugForms) {
  struct Case {
    TransportError error;
    std::string debug;
  };
  const Case cases[] = {
      {TransportError::closed(), "Closed"},
      {SecureChannelError::handshake_incomplete(), "Crypto(HandshakeIncomplete)"},
      {SecureChannelError::plaintext_too_large(70000, 65519),
       "Crypto(PlaintextTooLarge { len: 70000, limit: 65519 })"},
      {SecureChannelError::noise(NoiseError::state("bad \"dir\"")),
       "Crypto(Noise(State(\"bad \\\"dir\\\"\")))"},
      {FramingError::frame_too_large(70000, 65535),
       "Protocol(FrameTooLarge { len: 70000, max: 65535 })"},
      {FramingError::serialization("x"), "Protocol(Serialization(\"x\"))"},
      {TransportError::tunnel("proxy closed the connection"),
       "Tunnel(\"proxy closed the connection\")"},
      {TransportError::io(IoError::other("boom")), "Io(Custom(\"boom\"))"},
      {TransportError::io(
           IoError{std::error_code(5, std::system_category()), "Input/output error"}),
       "Io(Os { code: 5, message: \"Input/output error\" })"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.debug(), c.debug);
}

}  // namespace
}  // namespace qfh::transport
