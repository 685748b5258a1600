// The secure channel: the Noise XX handshake over a framed stream, on either side, and what it
// yields (the framed stream, the sealer and opener, the peer's DeviceId, the handshake hash).
//
//   auto channel = co_await secure_handshake(make_tcp_stream(std::move(socket)), identity);
//   if (!channel) return channel.error();          // TransportError
//   channel->peer;                                 // fingerprint16 of the peer's static key
#pragma once
#include <memory>

#include "qfh/transport/framed.hpp"
#include "qfh/transport/identity.hpp"
#include "qfh/transport/ids.hpp"
#include "qfh/transport/noise.hpp"

namespace qfh::transport {

struct SecureChannel {
  FramedStream stream;
  FrameSealer sealer;
  FrameOpener opener;
  DeviceId peer;
  noise::HandshakeHash handshake_hash{};
  noise::PublicKey peer_static{};  // the static key the peer proved
};

// The initiator's side (the controller, the relay client): message 1, read 2, write 3, with
// an empty prologue and empty payloads; a payload the peer attaches is dropped. No time-out of
// its own: callers bound it.
Task<TransportResult<SecureChannel>> secure_handshake(std::unique_ptr<ByteStream> stream,
                                                      const Identity& identity);
// The responder's side (the host): read 1, write 2, read 3, with the same finishing checks.
Task<TransportResult<SecureChannel>> respond_handshake(std::unique_ptr<ByteStream> stream,
                                                       const Identity& identity);

}  // namespace qfh::transport
