#include "qfh/transport/channel.hpp"

namespace qfh::transport {

namespace {

TransportError noise_failure(NoiseError e) {
  return TransportError::crypto(SecureChannelError::noise(std::move(e)));
}

// Both roles: the three XX messages as plain frames with empty payloads, then the checks that
// turn the finished state into a SecureChannel.
Task<TransportResult<SecureChannel>> run_handshake(FramedStream framed, const Identity& identity,
                                                   noise::HandshakeRole role) {
  auto state = noise::HandshakeState::create(role, identity.private_key());
  if (!state) co_return std::unexpected(noise_failure(std::move(state.error())));
  Bytes buffer;
  for (int message = 0; message < 3; ++message) {
    if (state->is_my_turn()) {
      auto out = state->write_message({});
      if (!out) co_return std::unexpected(noise_failure(std::move(out.error())));
      auto written = co_await write_frame(framed, *out);
      if (!written) co_return std::unexpected(std::move(written.error()));
    } else {
      auto got = co_await read_frame(framed, buffer);
      if (!got) co_return std::unexpected(std::move(got.error()));
      // A payload the peer attached is processed by the framework and then dropped.
      auto payload = state->read_message(buffer);
      if (!payload) co_return std::unexpected(noise_failure(std::move(payload.error())));
    }
  }
  if (!state->is_finished())
    co_return std::unexpected(TransportError::crypto(SecureChannelError::handshake_incomplete()));
  auto remote = state->remote_static();
  if (!remote)
    co_return std::unexpected(TransportError::crypto(SecureChannelError::no_remote_static()));
  const noise::HandshakeHash hash = state->handshake_hash();
  auto keys = state->into_transport();
  if (!keys) co_return std::unexpected(noise_failure(std::move(keys.error())));
  auto shared = std::make_shared<noise::TransportKeys>(std::move(*keys));
  co_return SecureChannel{std::move(framed),
                          FrameSealer(shared),
                          FrameOpener(shared),
                          DeviceId::of_public_key(*remote),
                          hash,
                          *remote};
}

}  // namespace

Task<TransportResult<SecureChannel>> secure_handshake(std::unique_ptr<ByteStream> stream,
                                                      const Identity& identity) {
  return run_handshake(FramedStream(std::move(stream), kMaxFrame), identity,
                       noise::HandshakeRole::Initiator);
}

Task<TransportResult<SecureChannel>> respond_handshake(std::unique_ptr<ByteStream> stream,
                                                       const Identity& identity) {
  return run_handshake(FramedStream(std::move(stream), kMaxFrame), identity,
                       noise::HandshakeRole::Responder);
}

}  // namespace qfh::transport
