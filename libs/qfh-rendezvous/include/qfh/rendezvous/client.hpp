// The rendezvous client: the relay's routes and their race, the control connection (Noise XX
// with the relay, its key checked against the pin) and the data connection (join token), the
// relay message exchange, and the host's registration loop with its events and status.
//
//   auto control = co_await connect_relay_control(config, identity);     // RelayControlConnection
//   co_await send_relay_message(*control, RelayRequest{relay::Ping{}});
//   auto reply = co_await read_relay_message(*control);
//   auto data = co_await connect_relay(config);                          // TunnelStream
//   auto joined = co_await send_join_token(std::move(*data), token);
//   base::spawn(ex, run_relay_registration(config, identity, addrs, events, shutdown));
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qfh/base/runtime.hpp"
#include "qfh/rendezvous/relay_messages.hpp"
#include "qfh/transport/channel.hpp"
#include "qfh/transport/identity.hpp"
#include "qfh/transport/relay_config.hpp"
#include "qfh/transport/tunnel.hpp"

namespace qfh::rendezvous {

// ---- events and status of the registration ------------------------------------------------

using RelayNookId = std::uint32_t;  // a NookId's value

namespace relay_detail {
struct Registered {
  RelayNookId nook_id = 0;
};
struct Lost {
  std::string reason;
};
struct Join {
  JoinToken token{};
  transport::DeviceId device;
};
struct Connecting {};
struct Online {
  RelayNookId nook_id = 0;
};
struct Offline {
  std::string reason;
};
}  // namespace relay_detail

// What the relay registration reports to the relayed accept loop.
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

// True ends the registration; any other value keeps it going.
using RelayShutdownWatch = base::Watch<bool>;
// Returns once the watch holds true, also when it was set before this wait began.
base::Task<void> wait_for_stop(std::shared_ptr<RelayShutdownWatch> stop);

// ---- periods and limits -------------------------------------------------------------------

struct RelayTimings {
  std::chrono::milliseconds route_stagger{2000};  // the next route starts this long after the last
  std::chrono::milliseconds control_handshake{
      10000};  // Noise with the relay, from the tunnel's opening
  std::chrono::milliseconds register_reply{15000};  // the answer to Register, from its writing
  std::chrono::milliseconds ping_period{25000};     // between a registered host's pings
  std::chrono::milliseconds reply_silence{90000};   // a registered session ends without a reply
  std::chrono::milliseconds backoff_base{
      1000};  // the first pause, and the one after a registration
  std::chrono::milliseconds backoff_cap{20000};
  transport::TunnelTimings tunnel{};
  // Draws the pause's random factor from [0.5, 1.5); empty means a uniform generator.
  std::function<double()> backoff_factor;
};

// The pause before the next attempt: base, doubled after every pause up to the cap, back to
// base after a session that registered.
class RelayBackoff {
 public:
  explicit RelayBackoff(const RelayTimings& timings)
      : base_(timings.backoff_base), cap_(timings.backoff_cap), current_(timings.backoff_base) {}
  std::chrono::nanoseconds current() const { return current_; }
  std::chrono::nanoseconds pause(double factor) const;
  void grow();
  void reset() { current_ = base_; }

 private:
  std::chrono::nanoseconds base_, cap_, current_;
};

// A uniform draw from [0.5, 1.5).
double draw_backoff_factor();

// ---- routes -------------------------------------------------------------------------------

// The order in which routes start: the remembered one first when it is 1..n-1, the rest in
// list order; otherwise 0..n-1.
std::vector<std::size_t> route_order(std::optional<std::size_t> remembered, std::size_t n);

struct RouteFailure {
  std::size_t route = 0;
  RendezvousError error;
};

// The error of a dial in which no route succeeded (failures in the order they happened).
RendezvousError first_route_or_unreachable(const std::vector<RouteFailure>& failures,
                                           const std::vector<transport::RelayRoute>& routes);

// One route's attempt for the race: nullopt when it succeeded (the caller keeps the result).
using RouteTry = std::function<base::Task<std::optional<RendezvousError>>(std::size_t route)>;

// The race over `config`'s routes: the index of the route that won (it is remembered), or the
// dial's error. Attempts run inside the call; cancelling the call cancels all of them.
base::Task<std::expected<std::size_t, RendezvousError>> race_route_indices(
    const transport::RelayConfig& config, RouteTry attempt, std::chrono::milliseconds stagger);

// The race with a result per route: the winner's value.
template <class T>
base::Task<std::expected<T, RendezvousError>> race_relay_routes(
    const transport::RelayConfig& config,
    std::function<base::Task<std::expected<T, RendezvousError>>(std::size_t route)> attempt,
    std::chrono::milliseconds stagger) {
  std::vector<std::optional<T>> results(config.routes ? config.routes->size() : 0);
  RouteTry tryer = [&results,
                    &attempt](std::size_t route) -> base::Task<std::optional<RendezvousError>> {
    auto r = co_await attempt(route);
    if (!r) co_return std::optional<RendezvousError>(std::move(r.error()));
    results[route].emplace(std::move(*r));
    co_return std::nullopt;
  };
  auto won = co_await race_route_indices(config, std::move(tryer), stagger);
  if (!won) co_return std::unexpected(std::move(won.error()));
  co_return std::move(*results[*won]);
}

// ---- connections --------------------------------------------------------------------------

// The relay data connection ("/v1/relay"): a tunnel, no handshake with the relay.
base::Task<std::expected<transport::TunnelStream, RendezvousError>> connect_relay(
    transport::RelayConfig config, RelayTimings timings = {});

// Sends the token as one binary message and flushes; waits for nothing.
base::Task<std::expected<transport::TunnelStream, TransportError>> send_join_token(
    transport::TunnelStream stream, JoinToken token);

// The control connection ("/v1/control"): the tunnel under a Noise XX channel with the relay,
// whose key matched the pin. Dropping it closes the tunnel.
using RelayControlConnection = transport::SecureChannel;

base::Task<std::expected<RelayControlConnection, RendezvousError>> connect_relay_control(
    transport::RelayConfig config, const transport::Identity& identity, RelayTimings timings = {});

// One sealed frame, one binary message, flushed.
base::Task<std::expected<void, TransportError>> send_relay_message(
    RelayControlConnection& connection, RelayRequest request);
// The next relay reply; acknowledgement records are passed over.
base::Task<std::expected<RelayReply, TransportError>> read_relay_message(
    RelayControlConnection& connection);

// True for a 10-byte acknowledgement record (FF A0, then a u64 count).
bool is_ack_record(base::ByteView plaintext);

// ---- reaching a host by Nook ID ----------------------------------------------------------

struct NookTimings {
  std::chrono::milliseconds connect_reply{15000};    // the Offer, from the writing of Connect
  std::chrono::milliseconds lan_window{1500};        // the whole LAN phase
  std::chrono::milliseconds relay_handshake{10000};  // the end-to-end handshake over the relay
  RelayTimings relay{};
};

// LAN addresses of an Offer tried at most.
inline constexpr std::size_t kMaxLanAttempts = 8;

enum class NookVia : std::uint8_t { Lan, Relay };

struct NookConnection {
  transport::SecureChannel channel;  // the end-to-end channel to the host
  NookVia via = NookVia::Relay;
  bool lan_tried = false;  // LAN direct attempts were started
};

// The Offer's LAN addresses in its order, at most kMaxLanAttempts of them.
std::vector<transport::wire::SocketAddress> lan_candidates(
    const std::vector<transport::wire::SocketAddress>& offered);

// Asks the relay for the host behind `nook_id` while a relay route opens beside the question;
// then, when allowed and the relay says both are on one network, the host's LAN addresses
// for a short window; else the relay route carries the end-to-end handshake. Everything runs
// inside the call: dropping it closes every connection it holds.
base::Task<std::expected<NookConnection, RendezvousError>> connect_to_nook_id(
    transport::RelayConfig relay, const transport::Identity& identity, NookId nook_id,
    bool lan_allowed, NookTimings timings = {});

// ---- host registration --------------------------------------------------------------------

struct RelaySessionEnd {
  bool registered = false;
  std::string reason;
};

// One control connection from opening to end; every failure becomes the reason.
base::Task<RelaySessionEnd> serve_relay_channel(
    transport::RelayConfig config, const transport::Identity& identity,
    std::vector<transport::wire::SocketAddress> addresses, std::shared_ptr<RelayEventQueue> events,
    RelayTimings timings = {});

// Keeps the host registered until `stop` holds true or the queue's receiving end is gone.
base::Task<void> run_relay_registration(transport::RelayConfig config,
                                        const transport::Identity& identity,
                                        std::vector<transport::wire::SocketAddress> addresses,
                                        std::shared_ptr<RelayEventQueue> events,
                                        std::shared_ptr<RelayShutdownWatch> stop,
                                        RelayTimings timings = {});

// The text a failed session leaves in the relay status: what failed, and that it tries again.
std::string describe_relay_failure(bool was_up, const RendezvousError& error);

}  // namespace qfh::rendezvous
