// The relayed accept loop: takes the relay registration's events, publishes the relay status,
// and turns admitted join requests into relay data connections served like direct ones.
//
// The registration and the relay data connection sit in the rendezvous layer above this one;
// they reach the loop through RelayLink.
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

#include "qfh/base/runtime.hpp"
#include "qfh/session/acceptor.hpp"
#include "qfh/transport/framed.hpp"
#include "qfh/transport/ids.hpp"

namespace qfh::session {

using RelayJoinToken = std::array<std::uint8_t, 32>;  // opaque bytes made by the relay
using RelayNookId = std::uint32_t;

namespace relay_detail {
struct Registered { RelayNookId nook_id = 0; };
struct Lost { std::string reason; };
struct Join {
  RelayJoinToken token{};
  transport::DeviceId device;
};
struct Connecting {};
struct Online { RelayNookId nook_id = 0; };
struct Offline { std::string reason; };
}  // namespace relay_detail

// What the relay registration reports.
struct RelayEvent {
  using Registered = relay_detail::Registered;
  using Lost = relay_detail::Lost;
  using Join = relay_detail::Join;
  std::variant<Registered, Lost, Join> value;
};

// The relay status watch's value; Connecting until the first report.
struct RelayStatus {
  using Connecting = relay_detail::Connecting;
  using Online = relay_detail::Online;
  using Offline = relay_detail::Offline;
  std::variant<Connecting, Online, Offline> value;
};

using RelayEventQueue = base::BoundedQueue<RelayEvent>;

inline constexpr std::size_t kRelayEventQueueLen = 16;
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

// Runs until the registration ends (which closes the event queue).
base::Task<void> accept_relayed_loop(std::shared_ptr<RelayLink> relay, std::shared_ptr<Acceptor> acceptor,
                                     UnattendedAdmission admission,
                                     std::shared_ptr<base::Watch<RelayStatus>> status,
                                     std::shared_ptr<ShutdownWatch> shutdown);

// One accepted join: dial, token, handshake permit, then serve_incoming_connection with the
// requesting device announced. The join permit is given back when this ends.
base::Task<void> accept_relayed_request(std::shared_ptr<RelayLink> relay, std::shared_ptr<Acceptor> acceptor,
                                        RelayJoinToken token, transport::DeviceId device,
                                        base::Permits::Permit join_permit);

}  // namespace qfh::session
