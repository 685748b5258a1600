// A scripted host reachable through a relay: the rendezvous client's own registration loop
// under the identity the relay announces, and for every Join a relay route with the token
// whose stream the ScriptedHost serves (so a host may register under one key and answer the
// end-to-end handshake with another).
//
//   ScriptedHost host(identity, {}, script);
//   RelayedHost relayed(relay.port_config(1), identity, {host.address()}, host);
//   auto nook = relayed.wait_registered(5s);
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "qfh/rendezvous/client.hpp"
#include "qfh/transport/identity.hpp"
#include "qfh/transport/relay_config.hpp"
#include "scripted_host.hpp"

namespace qfh::testing {

class RelayedHost {
 public:
  RelayedHost(transport::RelayConfig config, transport::Identity registered_as,
              std::vector<transport::wire::SocketAddress> addresses, ScriptedHost& host);
  ~RelayedHost();
  RelayedHost(const RelayedHost&) = delete;
  RelayedHost& operator=(const RelayedHost&) = delete;

  // The Nook ID once registered; none after `limit`.
  std::optional<std::uint32_t> wait_registered(std::chrono::milliseconds limit) const;
  std::size_t joins() const;  // Join requests received

 private:
  base::Task<void> take_events();
  static base::Task<void> join(transport::RelayConfig config, rendezvous::JoinToken token,
                               ScriptedHost& host);

  transport::RelayConfig config_;
  transport::Identity identity_;
  ScriptedHost& host_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<std::uint32_t> nook_id_;
  std::size_t joins_ = 0;
  boost::asio::io_context io_;
  std::shared_ptr<rendezvous::RelayEventQueue> events_;
  std::shared_ptr<rendezvous::RelayShutdownWatch> stop_;
  std::thread thread_;
};

}  // namespace qfh::testing
