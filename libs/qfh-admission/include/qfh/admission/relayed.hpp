// The relayed accept loop: takes the relay registration's events, publishes the relay status,
// and turns admitted join requests into relay data connections served like direct ones.
//
// The registration and the relay data connection come from the rendezvous layer; they reach
// the loop through RelayLink, whose real form make_relay_link builds.
//
//   auto status = std::make_shared<base::Watch<RelayStatus>>(ex, RelayStatus{});
//   base::spawn(ex, accept_relayed_loop(link, acceptor, admission, status, shutdown));
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "qfh/base/runtime.hpp"
#include "qfh/rendezvous/client.hpp"
#include "qfh/admission/acceptor.hpp"
#include "qfh/transport/framed.hpp"
#include "qfh/transport/ids.hpp"

namespace qfh::admission {

// The registration's events and the status come from the rendezvous layer.
using RelayJoinToken = rendezvous::JoinToken;  // opaque bytes made by the relay
using RelayNookId = rendezvous::RelayNookId;
using RelayEvent = rendezvous::RelayEvent;
using RelayStatus = rendezvous::RelayStatus;
using RelayEventQueue = rendezvous::RelayEventQueue;
using rendezvous::kRelayEventQueueLen;

inline constexpr std::uint32_t kRelayRequestsPerDevice = 6;  // per rate window
inline constexpr std::size_t kRelayTrackedDevices = 1024;
inline constexpr std::size_t kRelayJoinsInFlight = 4;

// What the loop needs of the relay.
class RelayLink {
 public:
  virtual ~RelayLink() = default;
  // Keeps the host registered and posts its events until hosting stops; the loop closes the
  // queue when this returns.
  virtual base::Task<void> run_registration(std::shared_ptr<RelayEventQueue> events,
                                            std::shared_ptr<ShutdownWatch> shutdown) = 0;
  // Opens a relay data connection and presents the join token on it; the error's text on failure.
  virtual base::Task<std::expected<std::unique_ptr<transport::ByteStream>, std::string>> join(
      RelayJoinToken token) = 0;
};

// The relay link of a hosting run: run_registration is run_relay_registration with these
// addresses; join opens the relay data connection, presents the token and hands back the
// stream (or the error's text).
std::shared_ptr<RelayLink> make_relay_link(transport::RelayConfig config,
                                           transport::Identity identity,
                                           std::vector<transport::wire::SocketAddress> addresses,
                                           rendezvous::RelayTimings timings = {});

// Runs until the registration ends (which closes the event queue).
base::Task<void> accept_relayed_loop(std::shared_ptr<RelayLink> relay,
                                     std::shared_ptr<Acceptor> acceptor,
                                     UnattendedAdmission admission,
                                     std::shared_ptr<base::Watch<RelayStatus>> status,
                                     std::shared_ptr<ShutdownWatch> shutdown);

// One accepted join: dial, token, handshake permit, then serve_incoming_connection with the
// requesting device announced. The join permit is given back when this ends.
base::Task<void> accept_relayed_request(std::shared_ptr<RelayLink> relay,
                                        std::shared_ptr<Acceptor> acceptor, RelayJoinToken token,
                                        transport::DeviceId device,
                                        base::Permits::Permit join_permit);

}  // namespace qfh::admission
