// The controller's way to a host by Nook ID against the test relay and scripted hosts: the
// straight relay road, the LAN phase inside a private network namespace (eight attempts at
// most, a wrong device passed over, a slow host left to the relay), the pre-opened route
// reopened once, the host that answers with another key, and the relay's refusals.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>

#include "log_capture.hpp"
#include "private_network.hpp"
#include "qfh/rendezvous/client.hpp"
#include "qfh/transport/messages.hpp"
#include "relayed_host.hpp"
#include "scripted_host.hpp"
#include "test_relay.hpp"

namespace qfh::rendezvous {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::Task;
using testing::ControlBehaviour;
using testing::RelayedHost;
using testing::ScriptedHost;
using testing::ScriptedHostMode;
using testing::ScriptedHostOptions;
using testing::TestRelay;
using transport::ChannelMessage;
using transport::Identity;
using transport::RelayConfig;
using transport::SecureChannel;
using transport::wire::SocketAddress;

constexpr auto kLimit = 30s;

SocketAddress at(const std::string& ip, std::uint16_t port) {
  return {asio::ip::make_address(ip), port};
}

NookTimings quick() {
  NookTimings t;
  t.connect_reply = 3s;
  t.lan_window = 1s;
  t.relay_handshake = 5s;
  t.relay.route_stagger = 300ms;
  t.relay.control_handshake = 3s;
  t.relay.tunnel.open_deadline = 5s;
  return t;
}

// Answers one Ping with the Pong of the same number: the channel carries the session.
Task<void> echo_ping(SecureChannel channel) {
  auto first = co_await transport::read_message(channel);
  if (!first) co_return;
  auto* message = std::get_if<ChannelMessage>(&first->value);
  auto* ping = message ? std::get_if<ChannelMessage::Ping>(&message->value) : nullptr;
  if (!ping) co_return;
  transport::ChannelPayload pong{ChannelMessage{ChannelMessage::Pong{ping->sequence}}};
  (void)co_await transport::write_sealed_message(channel, std::move(pong));
  (void)co_await transport::read_message(channel);  // until the controller goes
}

Task<bool> pings_back(SecureChannel& channel) {
  transport::ChannelPayload ping{ChannelMessage{ChannelMessage::Ping{41}}};
  auto sent = co_await transport::write_sealed_message(channel, std::move(ping));
  if (!sent) co_return false;
  auto reply = co_await transport::read_message(channel);
  if (!reply) co_return false;
  auto* message = std::get_if<ChannelMessage>(&reply->value);
  auto* pong = message ? std::get_if<ChannelMessage::Pong>(&message->value) : nullptr;
  co_return pong && pong->sequence == 41;
}

struct Outcome {
  Outcome() : result(std::unexpected(RendezvousError{})) {}
  explicit Outcome(std::expected<NookConnection, RendezvousError> r) : result(std::move(r)) {}
  std::expected<NookConnection, RendezvousError> result;
  bool carries = false;  // a Ping came back as its Pong
};

class NookConnect : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(log_.installed()); }

  static Task<Outcome> connect_and_ping(RelayConfig config, const Identity& me, NookId id,
                                        bool lan_allowed, NookTimings timings) {
    auto r =
        co_await connect_to_nook_id(std::move(config), me, id, lan_allowed, std::move(timings));
    Outcome out{std::move(r)};
    if (out.result) out.carries = co_await pings_back(out.result->channel);
    co_return out;
  }

  // Runs on a runtime made by the first call's thread, so that its sockets share that
  // thread's namespace; the runtime outlives every outcome (their streams post to it).
  Outcome connect(const TestRelay& relay, std::uint32_t nook, bool lan_allowed = true,
                  NookTimings timings = quick()) {
    if (!rt_) rt_ = std::make_unique<base::Runtime>(2, 1);
    auto task =
        connect_and_ping(relay.port_config(0), me_, NookId{nook}, lan_allowed, std::move(timings));
    auto future = asio::co_spawn(rt_->executor(), std::move(task), asio::use_future);
    if (future.wait_for(kLimit) != std::future_status::ready) {
      ADD_FAILURE() << "the connect did not end in time";
      std::abort();
    }
    return future.get();
  }

  std::size_t logged(std::string_view text) { return log_.count(text); }
  std::vector<std::string> lines_with(std::string_view text) { return log_.with(text); }

  std::unique_ptr<base::Runtime> rt_;
  Identity me_ = Identity::generate();
  Identity host_id_ = Identity::generate();
  // Last, so that it is installed after the members above are made and removed before they go.
  qfh::testing::LogCapture log_{"qfh_rendezvous::client=debug"};
};

TEST(LanCandidates, LanOnlyInOrderAtMostEight) {
  std::vector<SocketAddress> offered{at("203.0.113.9", 1), at("127.0.0.1", 2), at("10.0.0.1", 3)};
  for (int i = 1; i <= 10; ++i) offered.push_back(at("192.168.7." + std::to_string(i), 9000));
  offered.insert(offered.begin() + 1, at("fe80::1", 4));
  const auto kept = lan_candidates(offered);
  ASSERT_EQ(kept.size(), kMaxLanAttempts);
  EXPECT_EQ(kept[0], at("fe80::1", 4));
  EXPECT_EQ(kept[1], at("10.0.0.1", 3));
  for (std::size_t i = 2; i < kept.size(); ++i)
    EXPECT_EQ(kept[i], at("192.168.7." + std::to_string(i - 1), 9000));
  EXPECT_TRUE(lan_candidates({at("8.8.8.8", 1), at("::1", 2)}).empty());
}

TEST_F(NookConnect, StraightToTheRelayWithoutALanPhase) {
  struct Case {
    const char* name;
    bool same_network;
    std::vector<SocketAddress> offered;
    bool lan_allowed;
  };
  const Case cases[] = {
      {"other network", false, {at("10.77.0.1", 9000)}, true},
      {"no LAN address", true, {at("203.0.113.7", 9000), at("127.0.0.1", 9000)}, true},
      {"relay only", true, {at("10.77.0.1", 9000)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRelay relay({.ports = 2, .same_network = c.same_network});
    relay.set_offer_addresses(c.offered);
    ScriptedHost host(host_id_, {}, echo_ping);
    RelayedHost relayed(relay.port_config(1), host_id_, {host.address()}, host);
    auto nook = relayed.wait_registered(10s);
    ASSERT_TRUE(nook);
    auto out = connect(relay, *nook, c.lan_allowed);
    ASSERT_TRUE(out.result) << out.result.error().display();
    EXPECT_EQ(out.result->via, NookVia::Relay);
    EXPECT_FALSE(out.result->lan_tried);
    EXPECT_EQ(out.result->channel.peer, host_id_.device_id());
    EXPECT_TRUE(out.carries);
    EXPECT_EQ(host.accepted(), 0u);  // nothing came straight to the host
    EXPECT_EQ(relay.seen().connects, std::vector<std::uint32_t>{*nook});
  }
}

// ---- the LAN phase, in a network namespace of the test's own ----

std::vector<std::string> lan_addresses() {
  std::vector<std::string> out;
  for (int i = 1; i <= 13; ++i) out.push_back("10.77.0." + std::to_string(i) + "/24");
  return out;
}

std::string lan_ip(int i) { return "10.77.0." + std::to_string(i); }

TEST_F(NookConnect, TwelveLanAddressesGiveTheFirstEightAttempts) {
  auto why = testing::run_in_private_network(lan_addresses(), [&] {
    TestRelay relay({.ports = 2, .same_network = true});
    std::vector<std::unique_ptr<ScriptedHost>> lan;
    std::vector<SocketAddress> offered{at("198.51.100.9", 9000)};  // not a LAN address: passed over
    for (int i = 1; i <= 12; ++i) {
      lan.push_back(std::make_unique<ScriptedHost>(
          host_id_,
          ScriptedHostOptions{.address = lan_ip(i), .mode = ScriptedHostMode::NeverAnswer}));
      offered.push_back(lan.back()->address());
    }
    relay.set_offer_addresses(offered);
    ScriptedHost host(host_id_, {}, echo_ping);
    RelayedHost relayed(relay.port_config(1), host_id_, {host.address()}, host);
    auto nook = relayed.wait_registered(10s);
    ASSERT_TRUE(nook);
    auto out = connect(relay, *nook);
    ASSERT_TRUE(out.result) << out.result.error().display();
    EXPECT_EQ(out.result->via, NookVia::Relay);
    EXPECT_TRUE(out.result->lan_tried);
    EXPECT_TRUE(out.carries);
    for (int i = 0; i < 8; ++i) {
      EXPECT_TRUE(lan[i]->wait_for([&] { return lan[i]->accepted() == 1; }, 5s)) << lan_ip(i + 1);
    }
    for (int i = 8; i < 12; ++i) EXPECT_EQ(lan[i]->accepted(), 0u) << lan_ip(i + 1);
  });
  if (why) GTEST_SKIP() << *why;
}

TEST_F(NookConnect, WrongDeviceOnTheLanIsPassedOverAndTheRightOneWins) {
  auto why = testing::run_in_private_network(lan_addresses(), [&] {
    TestRelay relay({.ports = 2, .same_network = true});
    ScriptedHost stranger(Identity::generate(), {.address = lan_ip(1)});
    // Later than the stranger, so that the stranger's channel is judged first.
    ScriptedHost host(host_id_, {.address = lan_ip(2), .handshake_delay = 200ms}, echo_ping);
    RelayedHost relayed(relay.port_config(1), host_id_, {stranger.address(), host.address()}, host);
    auto nook = relayed.wait_registered(10s);
    ASSERT_TRUE(nook);
    auto out = connect(relay, *nook);
    ASSERT_TRUE(out.result) << out.result.error().display();
    EXPECT_EQ(out.result->via, NookVia::Lan);
    EXPECT_TRUE(out.result->lan_tried);
    EXPECT_EQ(out.result->channel.peer, host_id_.device_id());
    EXPECT_TRUE(out.carries);
    EXPECT_EQ(host.accepted(), 1u);
    const auto warned = lines_with("a different device answered on the LAN");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find(" WARN "), std::string::npos) << warned[0];
    EXPECT_NE(warned[0].find("qfh_rendezvous::client"), std::string::npos) << warned[0];
    EXPECT_NE(warned[0].find("addr=\"" + stranger.address().display() + "\""), std::string::npos)
        << warned[0];
  });
  if (why) GTEST_SKIP() << *why;
}

TEST_F(NookConnect, LanHostSlowerThanTheWindowIsLeftToTheRelay) {
  auto why = testing::run_in_private_network(lan_addresses(), [&] {
    TestRelay relay({.ports = 2, .same_network = true});
    // Its LAN listener answers the handshake only after the window; relay streams at once.
    ScriptedHost slow(host_id_, {.address = lan_ip(3), .handshake_delay = 4s});
    ScriptedHost host(host_id_, {}, echo_ping);
    // Nothing listens on 10.77.0.5: that attempt fails at once.
    RelayedHost relayed(relay.port_config(1), host_id_, {at(lan_ip(5), 7), slow.address()}, host);
    auto nook = relayed.wait_registered(10s);
    ASSERT_TRUE(nook);
    const auto started = std::chrono::steady_clock::now();
    auto out = connect(relay, *nook);
    ASSERT_TRUE(out.result) << out.result.error().display();
    EXPECT_EQ(out.result->via, NookVia::Relay);
    EXPECT_TRUE(out.result->lan_tried);
    EXPECT_TRUE(out.carries);
    EXPECT_TRUE(slow.wait_for([&] { return slow.accepted() == 1; }, 5s));
    EXPECT_EQ(slow.handshakes(), 0u);
    // The late LAN success was not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    const auto failed = lines_with("direct attempt failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("DEBUG"), std::string::npos) << failed[0];
    EXPECT_NE(failed[0].find("e=\""), std::string::npos) << failed[0];
  });
  if (why) GTEST_SKIP() << *why;
}

// ---- the relay road's faults ----

// The error text of one relay dial; empty when it opened.
Task<std::string> dial_text(RelayConfig config) {
  auto route = co_await connect_relay(std::move(config), quick().relay);
  co_return route ? std::string() : route.error().display();
}

TEST_F(NookConnect, FailedPreopenedRouteIsReopenedOnceOnly) {
  for (std::size_t refused : {1u, 2u}) {
    SCOPED_TRACE(refused);
    log_.clear();
    TestRelay relay({.ports = 2});
    ScriptedHost host(host_id_, {}, echo_ping);
    RelayedHost relayed(relay.port_config(1), host_id_, {host.address()}, host);
    auto nook = relayed.wait_registered(10s);
    ASSERT_TRUE(nook);
    relay.refuse_relay_route(refused, 0);
    auto out = connect(relay, *nook);
    EXPECT_EQ(logged("pre-opened relay connection failed; retrying once"), 1u);
    const auto arrivals = relay.seen().arrivals;
    // The control connection and the routes, on the controller's port.
    EXPECT_EQ(std::count(arrivals.begin(), arrivals.end(), 0u), 3);
    if (refused == 1) {
      ASSERT_TRUE(out.result) << out.result.error().display();
      EXPECT_TRUE(out.carries);
      continue;
    }
    ASSERT_FALSE(out.result);
    // The reopened route's failure, unchanged: the same as a single refused dial gives.
    relay.refuse_relay_route(1, 0);
    auto dial = dial_text(relay.port_config(0));
    const std::string alone =
        asio::co_spawn(rt_->executor(), std::move(dial), asio::use_future).get();
    EXPECT_NE(alone, "");
    EXPECT_EQ(out.result.error().display(), alone);
  }
}

TEST_F(NookConnect, HostWithAnotherKeyThanAnnouncedIsRefused) {
  TestRelay relay({.ports = 2});
  ScriptedHost impostor(Identity::generate(), {}, echo_ping);
  RelayedHost relayed(relay.port_config(1), host_id_, {impostor.address()}, impostor);
  auto nook = relayed.wait_registered(10s);
  ASSERT_TRUE(nook);
  auto out = connect(relay, *nook);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error(), RendezvousError::host_mismatch());
  EXPECT_EQ(out.result.error().display(),
            "the host behind this Nook ID presented a different key than the relay announced");
  EXPECT_TRUE(impostor.wait_for([&] { return impostor.handshakes() == 1; }, 5s));
}

TEST_F(NookConnect, RelayAnswersAndSilences) {
  struct Case {
    const char* name;
    ControlBehaviour behaviour;
    bool unknown_id = false;
    bool silent_host = false;
    std::string text;  // filled below where it needs the relay
  };
  std::vector<Case> cases{
      {"refused",
       {.connect_answer = testing::Answer::Refused},
       false,
       false,
       "the relay refused: not welcome here"},
      {"unknown id",
       {},
       true,
       false,
       "the relay refused: no host is registered under this Nook ID"},
      {"pong",
       {.connect_answer = testing::Answer::Wrong},
       false,
       false,
       "the relay sent an unexpected message (expected an offer)"},
      {"silence",
       {.connect_answer = testing::Answer::Nothing},
       false,
       false,
       "timed out waiting for the relay"},
      {"other key", {.other_key = true}, false, false, ""},
      {"handshake never finishes", {}, false, true, "timed out waiting for the peer"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRelay relay({.ports = 2});
    relay.set_port_behaviour(0, c.behaviour);
    ScriptedHost host(host_id_, {.handshake_delay = c.silent_host ? 10s : 0ms}, echo_ping);
    RelayedHost relayed(relay.port_config(1), host_id_, {host.address()}, host);
    auto nook = relayed.wait_registered(10s);
    ASSERT_TRUE(nook);
    if (c.text.empty()) {
      c.text = "the relay presented key " + relay.other_fingerprint_hex() + ", not the pinned " +
               relay.fingerprint_hex() + ": refusing (intercepted, or the relay was reinstalled)";
    }
    NookTimings timings = quick();
    timings.connect_reply = 800ms;
    timings.relay_handshake = 800ms;
    auto out = connect(relay, c.unknown_id ? 987654321u : *nook, true, timings);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().display(), c.text);
  }
}

}  // namespace
}  // namespace qfh::rendezvous
