// The relay tunnel's MB/s beside a plain TLS WebSocket echo, printed; and the join token that
// pairs two relay connections, for the benchmarks' sessions through the relay.
#pragma once
#include <expected>
#include <memory>
#include <string>

#include "qfh/base/runtime.hpp"
#include "qfh/rendezvous/relay_messages.hpp"
#include "qfh/transport/relay_config.hpp"

namespace qfh::bench {

void tunnel_figures();

// A host identity registers with the relay at `config` and a controller identity asks for it,
// as the app's sides do; the relay's Offer carries the token. `held` keeps both control
// connections open while the pair is in use.
struct RelayPairing {
  rendezvous::JoinToken token{};
  std::shared_ptr<void> held;
};
base::Task<std::expected<RelayPairing, std::string>> pair_through_relay(
    transport::RelayConfig config);

}  // namespace qfh::bench
