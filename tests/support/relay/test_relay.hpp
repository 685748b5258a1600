// A relay for tests, on loopback: TLS WebSocket listeners on one or more ports; "/v1/control"
// runs the Noise XX responder with the relay's own identity and answers Register, Connect and
// Ping; "/v1/relay" takes a 32-byte join token as the first binary message, pairs the two
// connections that present the same token (once) and pipes their messages both ways.
//
// Fault modes (per port, for every control connection, or scripted for the next ones) and a
// record of what it saw. Runs on its own thread; every method may be called from the test.
//
//   TestRelay relay({.ports = 2});
//   auto config = relay.config();                      // routes over both ports, its CA trusted
//   relay.set_port_mode(0, PortMode::Silent);
//   relay.wait_for([](const TestRelay::Seen& s) { return !s.pings.empty(); }, 5s);
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qfh/rendezvous/relay_messages.hpp"
#include "qfh/transport/identity.hpp"
#include "qfh/transport/relay_config.hpp"
#include "ws_echo_server.hpp"

namespace qfh::testing {

// What a port does with a new TCP connection.
enum class PortMode {
  Serve,
  Refuse,  // closes it at once
  Silent,  // keeps it open and never answers
};

// How the relay answers a request.
enum class Answer { Normal, Refused, Wrong, Nothing };

// What a registered control connection does after Registered (after `after_delay`).
enum class AfterRegistration {
  Serve,
  Refuse,  // sends Refused
  Reset,   // resets the TCP connection
  Silent,  // answers nothing any more (no Pong, no Join)
};

struct ControlBehaviour {
  bool other_key = false;  // the handshake uses another static key than the pinned one
  std::optional<std::chrono::milliseconds> message2_delay;
  bool no_message2 = false;                 // the handshake never gets its message 2
  Answer register_answer = Answer::Normal;  // Wrong: Pong
  Answer connect_answer = Answer::Normal;   // Wrong: Pong
  std::string refuse_reason = "not welcome here";
  AfterRegistration after = AfterRegistration::Serve;
  std::chrono::milliseconds after_delay{0};
  bool ack_before_replies = false;       // an acknowledgement record ahead of every reply
  bool empty_frame_before_pong = false;  // an empty frame ahead of every Pong
  bool split_replies = false;            // every reply frame cut across two messages
  bool two_frames_per_message = false;   // every reply followed by a Pong in the same message
};

struct TestRelayOptions {
  std::string address = "127.0.0.1";
  std::size_t ports = 1;
  std::vector<std::uint32_t> nook_ids = {123456789};  // handed out in turn, then again
  bool same_network = false;
};

class TestRelay {
 public:
  using Clock = std::chrono::steady_clock;

  struct Seen {
    std::vector<std::size_t> arrivals;  // the port index of every TCP connection, in order
    std::vector<std::string> paths;     // the upgrade path of every connection that sent one
    std::vector<std::vector<transport::wire::SocketAddress>> registers;  // each Register's addrs
    std::vector<Clock::time_point> registered_at;  // when each Registered was queued
    std::vector<Clock::time_point> pings;
    std::vector<std::uint32_t> connects;  // the Nook ID of every Connect
    // Per "/v1/relay" connection, the sizes of the binary messages it sent, in order.
    std::vector<std::vector<std::size_t>> relay_messages;
    std::size_t hosts_online = 0;  // registered control connections open now
    std::size_t pairs = 0;         // relay connections paired so far
    std::size_t pipes_ended = 0;   // directions of paired relay connections that ended
  };

  explicit TestRelay(TestRelayOptions options = {});
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  std::uint16_t port(std::size_t index = 0) const { return ports_.at(index); }
  const std::vector<std::uint16_t>& ports() const { return ports_; }
  const transport::Identity& identity() const;
  std::string fingerprint_hex() const;        // the pin: 32 lower-case hex digits
  std::string other_fingerprint_hex() const;  // of the key `other_key` presents
  const TestPki& pki() const;
  const std::filesystem::path& ca_file() const;
  // "127.0.0.1:<p0>,<p1>#<fingerprint>" ("[::1]:..." on IPv6).
  std::string relay_line() const;
  // A configuration over every port, the relay's CA trusted, through `proxy` when given.
  transport::RelayConfig config(std::optional<transport::HostPort> proxy = std::nullopt) const;
  // A configuration over the one port `index`, the relay's CA trusted.
  transport::RelayConfig port_config(std::size_t index) const;

  void set_port_mode(std::size_t port, PortMode mode);
  void set_behaviour(ControlBehaviour behaviour);  // every control connection without another
  void set_port_behaviour(std::size_t port, ControlBehaviour behaviour);
  void script_next(ControlBehaviour behaviour);  // the next control connection, any port
  // The next `count` "/v1/relay" connections (on `port` only, when given) get no upgrade, or
  // are closed after their token.
  void refuse_relay_route(std::size_t count, std::optional<std::size_t> port = std::nullopt);
  void drop_relay_route(std::size_t count, std::optional<std::size_t> port = std::nullopt);
  // The addresses every Offer carries instead of the host's registered ones (none: those).
  void set_offer_addresses(std::optional<std::vector<transport::wire::SocketAddress>> addresses);
  void set_same_network(bool same);

  // Sends Join to the host registered under `nook_id` and accepts `token` on "/v1/relay".
  bool push_join(std::uint32_t nook_id, const rendezvous::JoinToken& token,
                 transport::DeviceId controller);
  void reset_hosts();                     // every registered control connection
  void refuse_hosts(std::string reason);  // Refused to every registered control connection

  Seen seen() const;
  bool wait_for(const std::function<bool(const Seen&)>& pred,
                std::chrono::milliseconds limit) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::vector<std::uint16_t> ports_;
  std::thread thread_;
};

}  // namespace qfh::testing
