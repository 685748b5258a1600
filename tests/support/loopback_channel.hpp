// Our Noise XX channel over loopback TCP at both ends: a host side (responder) and a
// controller side (initiator), handshaken and ready, before any split. Small socket buffers
// make a side that stops reading hold up its peer's sends within a few hundred KiB.
#pragma once
#include <expected>
#include <optional>
#include <string>

#include "qfh/base/runtime.hpp"
#include "qfh/transport/channel.hpp"
#include "qfh/transport/identity.hpp"

namespace qfh::testing {

struct LoopbackOptions {
  int socket_buffer = 0;           // > 0: SO_SNDBUF and SO_RCVBUF of both sockets, in bytes
  bool host_resets = false;        // the host's socket lingers 0 s: dropping it sends a TCP reset
  bool controller_resets = false;  // the same for the controller's socket
  // The ends' identities; fresh ones when none (a reconnect keeps both devices).
  std::optional<transport::Identity> host_identity;
  std::optional<transport::Identity> controller_identity;
};

struct LoopbackChannels {
  transport::SecureChannel host;        // respond_handshake's result
  transport::SecureChannel controller;  // secure_handshake's result
  transport::Identity host_identity;
  transport::Identity controller_identity;
};

// Connects 127.0.0.1 (port 0) and runs both handshakes on `rt`; blocks the calling thread,
// which must not be one of `rt`'s workers. The error text when a step fails.
std::expected<LoopbackChannels, std::string> make_loopback_channels(base::Runtime& rt,
                                                                    LoopbackOptions options = {});

}  // namespace qfh::testing
