#include "qfh/rendezvous/client.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/strand.hpp>

#include "log_capture.hpp"
#include "qfh/transport/messages.hpp"
#include "test_relay.hpp"
#include "tinyproxy_fixture.hpp"

namespace qfh::rendezvous {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::Task;
using testing::AfterRegistration;
using testing::Answer;
using testing::ControlBehaviour;
using testing::PortMode;
using testing::TestRelay;
using testing::TestRelayOptions;
using transport::Identity;
using transport::RelayConfig;
using transport::RelayRoute;
using transport::wire::SocketAddress;

constexpr auto kLimit = 20s;

const std::string kCutDown = "the relay did not answer in time (slow or cut network); trying again";
const std::string kCutUp = "the connection to the relay was cut (network); reconnecting";

// Quick timings; each test lengthens what it needs.
RelayTimings quick() {
  RelayTimings t;
  t.route_stagger = 300ms;
  t.control_handshake = 2s;
  t.register_reply = 2s;
  t.ping_period = 10s;
  t.reply_silence = 10s;
  t.backoff_base = 10ms;
  t.backoff_cap = 200ms;
  t.tunnel.open_deadline = 5s;
  t.backoff_factor = [] { return 1.0; };
  return t;
}

class Client : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(log_.installed()); }

  // Runs `task` on the runtime and waits for its result (bounded).
  template <class T>
  static Task<std::optional<T>> boxed(Task<T> task) {
    co_return co_await std::move(task);
  }
  template <class T>
  T run(Task<T> task) {
    if constexpr (std::is_void_v<T>) {
      auto future = asio::co_spawn(boost::asio::make_strand(rt_.executor()), std::move(task),
                                   asio::use_future);
      wait(future);
      future.get();
    } else {
      auto box = boxed(std::move(task));
      auto future = asio::co_spawn(boost::asio::make_strand(rt_.executor()), std::move(box),
                                   asio::use_future);
      wait(future);
      return std::move(*future.get());
    }
  }
  template <class F>
  static void wait(F& future) {
    if (future.wait_for(kLimit) != std::future_status::ready) {
      ADD_FAILURE() << "the task did not end in time";
      std::abort();
    }
  }

  std::vector<std::string> lines() { return log_.lines(); }
  std::size_t logged(std::string_view text) { return log_.count(text); }

  base::Runtime rt_{2};
  Identity me_ = Identity::generate();
  // Last, so that it is installed after the members above are made and removed before they go.
  qfh::testing::LogCapture log_{"qfh_rendezvous=debug"};
};

RelayConfig synthetic_routes(std::vector<RelayRoute> routes) {
  RelayConfig c;
  c.routes = std::make_shared<const std::vector<RelayRoute>>(std::move(routes));
  c.remembered = std::make_shared<std::atomic<std::size_t>>(RelayConfig::kNoRoute);
  return c;
}

// ---- the route order and the race ---------------------------------------------------------------

TEST(RouteOrder, Table) {
  struct Case {
    std::optional<std::size_t> remembered;
    std::size_t n;
    std::vector<std::size_t> order;
  };
  const Case cases[] = {
      {2, 4, {2, 0, 1, 3}}, {0, 4, {0, 1, 2, 3}},  {std::nullopt, 4, {0, 1, 2, 3}},
      {7, 4, {0, 1, 2, 3}}, {4, 4, {0, 1, 2, 3}},  {3, 4, {3, 0, 1, 2}},
      {1, 2, {1, 0}},       {std::nullopt, 0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(route_order(c.remembered, c.n), c.order);
}

TEST_F(Client, ArrivalsFollowTheRememberedRoute) {
  TestRelay relay({.ports = 4});
  for (std::size_t p = 0; p < 4; ++p) relay.set_port_mode(p, PortMode::Refuse);
  auto config = relay.config();
  config.remember_route(2);
  auto t = quick();
  auto result = run(connect_relay(config, t));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, RendezvousError::Kind::Unreachable);
  EXPECT_EQ(relay.seen().arrivals, (std::vector<std::size_t>{2, 0, 1, 3}));
}

TEST_F(Client, SilentRouteLetsTheNextStartOneStaggerLater) {
  TestRelay relay({.ports = 2});
  relay.set_port_mode(0, PortMode::Silent);
  auto config = relay.config();
  auto t = quick();
  const auto start = base::Clock::now();
  auto control = run(connect_relay_control(config, me_, t));
  const auto took = base::Clock::now() - start;
  ASSERT_TRUE(control) << control.error().display();
  EXPECT_GE(took, t.route_stagger);
  EXPECT_EQ(config.remembered_route(), std::optional<std::size_t>(1));
  EXPECT_EQ(relay.seen().arrivals, (std::vector<std::size_t>{0, 1}));
  // The next connect goes to the remembered route first.
  auto again = run(connect_relay(config, t));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(relay.seen().arrivals, (std::vector<std::size_t>{0, 1, 1}));
}

TEST_F(Client, RefusingRouteStartsTheNextAtOnce) {
  TestRelay relay({.ports = 2});
  relay.set_port_mode(0, PortMode::Refuse);
  auto t = quick();
  t.route_stagger = 15s;  // a stagger would outlast the task's bound
  auto control = run(connect_relay_control(relay.config(), me_, t));
  ASSERT_TRUE(control) << control.error().display();
  EXPECT_EQ(relay.seen().arrivals, (std::vector<std::size_t>{0, 1}));
}

TEST_F(Client, SingleRouteFailureIsReturnedUnchanged) {
  TestRelay relay;
  relay.set_port_mode(0, PortMode::Refuse);
  auto config = relay.config();
  auto result = run(connect_relay(config, quick()));
  ASSERT_FALSE(result);
  ASSERT_EQ(result.error().kind, RendezvousError::Kind::Transport);
  EXPECT_EQ(result.error().display(), result.error().transport_error.display());
  EXPECT_FALSE(config.remembered_route());
  EXPECT_EQ(logged("relay route failed"), 1u);
}

// The generic race over attempts the test scripts: (delay, error or success) per route.
struct Scripted {
  std::chrono::milliseconds delay;
  std::optional<std::string> failure;  // none: success
};

Task<std::expected<int, RendezvousError>> scripted_attempt(
    std::vector<Scripted> script, std::size_t route, std::shared_ptr<std::atomic<int>> ended) {
  struct Count {
    std::shared_ptr<std::atomic<int>> n;
    ~Count() { ++*n; }
  } count{ended};
  co_await base::sleep_for(script[route].delay);
  if (script[route].failure)
    co_return std::unexpected(RendezvousError::refused(*script[route].failure));
  co_return static_cast<int>(route) * 10;
}

TEST_F(Client, FailuresAreListedByRouteIndex) {
  auto config = synthetic_routes({{443, std::nullopt}, {80, std::nullopt}});
  auto ended = std::make_shared<std::atomic<int>>(0);
  // Route 1 fails first, route 0 later: the text still lists route 0 first.
  std::vector<Scripted> script = {{200ms, "zero"}, {0ms, "one"}};
  std::function<Task<std::expected<int, RendezvousError>>(std::size_t)> attempt =
      [script, ended](std::size_t r) { return scripted_attempt(script, r, ended); };
  auto result = run(race_relay_routes<int>(config, std::move(attempt), 20ms));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(),
            "the relay is unreachable on every route (port 443: the relay refused: zero; port 80: "
            "the relay refused: one)");
}

TEST_F(Client, WinnerCancelsTheRestAndCancellingCancelsAll) {
  auto config = synthetic_routes({{1, std::nullopt}, {2, std::nullopt}, {3, std::nullopt}});
  auto ended = std::make_shared<std::atomic<int>>(0);
  std::vector<Scripted> script = {{10s, std::nullopt}, {50ms, std::nullopt}, {10s, std::nullopt}};
  std::function<Task<std::expected<int, RendezvousError>>(std::size_t)> attempt =
      [script, ended](std::size_t r) { return scripted_attempt(script, r, ended); };
  auto won = run(race_relay_routes<int>(config, attempt, 10ms));
  ASSERT_TRUE(won);
  EXPECT_EQ(*won, 10);
  EXPECT_EQ(ended->load(), 3);  // every attempt has ended when the call returns
  EXPECT_EQ(config.remembered_route(), std::optional<std::size_t>(1));

  // Dropping the call ends every attempt in flight.
  ended->store(0);
  script = {{10s, std::nullopt}, {10s, std::nullopt}, {10s, std::nullopt}};
  attempt = [script, ended](std::size_t r) { return scripted_attempt(script, r, ended); };
  auto race = race_relay_routes<int>(config, attempt, 10ms);
  auto cut = run(base::with_timeout(std::move(race), 200ms));
  EXPECT_FALSE(cut);
  EXPECT_EQ(ended->load(), 3);
}

TEST_F(Client, AnotherKeyWinsOverATimeout) {
  TestRelay relay({.ports = 2});
  ControlBehaviour other;
  other.other_key = true;
  ControlBehaviour mute;
  mute.no_message2 = true;
  relay.set_port_behaviour(0, other);
  relay.set_port_behaviour(1, mute);
  auto t = quick();
  t.route_stagger = 50ms;
  t.control_handshake = 300ms;
  auto result = run(connect_relay_control(relay.config(), me_, t));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, RendezvousError::Kind::WrongRelay);
  EXPECT_EQ(result.error().display(), "the relay presented key " + relay.other_fingerprint_hex() +
                                          ", not the pinned " + relay.fingerprint_hex() +
                                          ": refusing (intercepted, or the relay was reinstalled)");
  bool warned = false;
  for (const auto& l : lines()) {
    warned |= l.find(" WARN ") != std::string::npos &&
              l.find("a relay with another key answered") != std::string::npos;
  }
  EXPECT_TRUE(warned);
}

TEST_F(Client, NoRoutesIsUnreachable) {
  auto config = synthetic_routes({});
  auto result = run(connect_relay(config, quick()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "the relay is unreachable on every route ()");
}

TEST_F(Client, RouteThroughTinyproxyWins) {
  testing::TinyproxyFixture proxy;
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  TestRelay relay;
  auto config = relay.config(transport::HostPort{"127.0.0.1", proxy.port()});
  auto control = run(connect_relay_control(config, me_, quick()));
  ASSERT_TRUE(control) << control.error().display() << "\n" << proxy.log();
  auto index = config.remembered_route();
  ASSERT_TRUE(index);
  EXPECT_EQ(relay_route_text((*config.routes)[*index]),
            "port " + std::to_string(relay.port()) +
                " via proxy 127.0.0.1:" + std::to_string(proxy.port()));
}

// ---- the control connection
// -----------------------------------------------------------------------

TEST_F(Client, ControlHandshake) {
  TestRelay relay;
  auto ok = run(connect_relay_control(relay.config(), me_, quick()));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->peer, relay.identity().device_id());
  EXPECT_EQ(ok->stream.max_frame(), 65535u);

  // A relay whose message 2 never comes: the transport's own time-out.
  ControlBehaviour mute;
  mute.no_message2 = true;
  relay.script_next(mute);
  auto t = quick();
  t.control_handshake = 300ms;
  auto silent = run(connect_relay_control(relay.config(), me_, t));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().display(), "timed out waiting for the peer");

  // A late message 2 within the bound is fine.
  ControlBehaviour late;
  late.message2_delay = 100ms;
  relay.script_next(late);
  auto slow = run(connect_relay_control(relay.config(), me_, t));
  EXPECT_TRUE(slow) << slow.error().display();
}

TEST_F(Client, PingIs21BytesOnTheWire) {
  asio::local::stream_protocol::socket a(rt_.executor()), b(rt_.executor());
  asio::local::connect_pair(a, b);
  Identity relay_key = Identity::generate();
  auto responder = asio::co_spawn(
      boost::asio::make_strand(rt_.executor()),
      transport::respond_handshake(transport::make_unix_stream(std::move(b)), relay_key),
      asio::use_future);
  auto mine = run(transport::secure_handshake(transport::make_unix_stream(std::move(a)), me_));
  ASSERT_TRUE(mine);
  auto theirs = responder.get();
  ASSERT_TRUE(theirs);
  ASSERT_TRUE(run(send_relay_message(*mine, RelayRequest{relay::Ping{}})));
  base::Bytes body;
  ASSERT_TRUE(run(transport::read_frame(theirs->stream, body)));
  EXPECT_EQ(transport::kFrameHeaderLen + body.size(), 21u);
}

TEST_F(Client, SplitRepliesAndTwoFramesInOneMessageDecode) {
  for (bool split : {true, false}) {
    SCOPED_TRACE(split ? "split" : "two in one");
    TestRelay relay;
    ControlBehaviour b;
    b.split_replies = split;
    b.two_frames_per_message = !split;
    b.ack_before_replies = true;
    relay.set_behaviour(b);
    auto control = run(connect_relay_control(relay.config(), me_, quick()));
    ASSERT_TRUE(control) << control.error().display();
    ASSERT_TRUE(run(send_relay_message(*control, RelayRequest{relay::Ping{}})));
    auto first = run(read_relay_message(*control));
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_TRUE(std::holds_alternative<relay::Pong>(first->value));
    if (!split) {
      auto second = run(read_relay_message(*control));
      ASSERT_TRUE(second) << second.error().display();
      EXPECT_TRUE(std::holds_alternative<relay::Pong>(second->value));
    }
  }
}

// ---- the data connection
// ------------------------------------------------------------------------------

TEST_F(Client, JoinTokenThenEndToEndThroughTheRelay) {
  TestRelay relay({.nook_ids = {555000111}});
  const Identity host = Identity::generate();
  auto config = relay.config();
  auto t = quick();

  auto host_control = run(connect_relay_control(config, host, t));
  ASSERT_TRUE(host_control);
  relay::Register reg;
  reg.addrs = {SocketAddress{asio::ip::make_address("192.168.1.20"), 9000}};
  ASSERT_TRUE(run(send_relay_message(*host_control, RelayRequest{reg})));
  auto registered = run(read_relay_message(*host_control));
  ASSERT_TRUE(registered);
  ASSERT_EQ(std::get<relay::Registered>(registered->value).nook_id.value, 555000111u);

  auto controller_control = run(connect_relay_control(config, me_, t));
  ASSERT_TRUE(controller_control);
  ASSERT_TRUE(run(
      send_relay_message(*controller_control, RelayRequest{relay::Connect{1, NookId{555000111}}})));
  auto offer = run(read_relay_message(*controller_control));
  ASSERT_TRUE(offer) << offer.error().display();
  auto* o = std::get_if<relay::Offer>(&offer->value);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->device, host.device_id());
  EXPECT_EQ(o->addrs, reg.addrs);
  auto join = run(read_relay_message(*host_control));
  ASSERT_TRUE(join);
  auto* j = std::get_if<relay::Join>(&join->value);
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(j->device, me_.device_id());
  EXPECT_EQ(j->token, o->token);

  auto host_data = run(connect_relay(config, t));
  ASSERT_TRUE(host_data);
  auto host_joined = run(send_join_token(std::move(*host_data), j->token));
  ASSERT_TRUE(host_joined);
  ASSERT_TRUE(relay.wait_for(
      [](const TestRelay::Seen& s) {
        return s.relay_messages.size() == 1 && s.relay_messages[0].size() == 1;
      },
      kLimit));
  EXPECT_EQ(relay.seen().relay_messages[0], (std::vector<std::size_t>{32}));

  std::unique_ptr<transport::ByteStream> host_stream =
      transport::PathStream::tunnel(std::move(*host_joined));
  auto host_side =
      asio::co_spawn(boost::asio::make_strand(rt_.executor()),
                     transport::respond_handshake(std::move(host_stream), host), asio::use_future);
  auto controller_data = run(connect_relay(config, t));
  ASSERT_TRUE(controller_data);
  auto controller_joined = run(send_join_token(std::move(*controller_data), o->token));
  ASSERT_TRUE(controller_joined);
  std::unique_ptr<transport::ByteStream> controller_stream =
      transport::PathStream::tunnel(std::move(*controller_joined));
  auto channel = run(transport::secure_handshake(std::move(controller_stream), me_));
  ASSERT_TRUE(channel) << channel.error().display();
  auto host_channel = host_side.get();
  ASSERT_TRUE(host_channel);
  EXPECT_EQ(channel->peer, host.device_id());
  EXPECT_EQ(host_channel->peer, me_.device_id());

  transport::ChannelPayload hello{transport::ChannelMessage{transport::msg::Ping{7}}};
  ASSERT_TRUE(run(transport::write_sealed_message(*channel, hello)));
  auto got = run(transport::read_message(*host_channel));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, hello);

  auto seen = relay.seen();
  EXPECT_EQ(seen.pairs, 1u);
  ASSERT_EQ(seen.relay_messages.size(), 2u);
  for (const auto& sizes : seen.relay_messages) {
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes.front(), 32u);  // the token, alone, before any other byte
  }
}

TEST_F(Client, TestRelayRouteFaultsAndConnectAnswers) {
  TestRelay relay;
  auto config = relay.config();
  auto t = quick();
  // The relay route refused once: no upgrade, then it works again.
  relay.refuse_relay_route(1);
  auto refused = run(connect_relay(config, t));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, RendezvousError::Kind::Transport);
  auto fine = run(connect_relay(config, t));
  ASSERT_TRUE(fine) << fine.error().display();

  // Dropped once: the token is taken, then the connection ends.
  relay.drop_relay_route(1);
  JoinToken token{};
  auto joined = run(send_join_token(std::move(*fine), token));
  ASSERT_TRUE(joined);
  std::array<std::uint8_t, 16> buffer{};
  auto read = run(joined->read(buffer));
  EXPECT_TRUE(!read || *read == 0);
  EXPECT_EQ(relay.seen().relay_messages.back(), (std::vector<std::size_t>{32}));

  // Connect answered by Refused, by another reply, or not at all.
  const std::pair<Answer, std::string> answers[] = {
      {Answer::Refused, "refused"}, {Answer::Wrong, "pong"}, {Answer::Nothing, "nothing"}};
  for (const auto& [answer, expected] : answers) {
    ControlBehaviour b;
    b.connect_answer = answer;
    relay.script_next(b);
    auto control = run(connect_relay_control(config, me_, t));
    ASSERT_TRUE(control);
    ASSERT_TRUE(
        run(send_relay_message(*control, RelayRequest{relay::Connect{1, NookId{123456789}}})));
    auto reading = read_relay_message(*control);
    auto reply = run(base::with_timeout(std::move(reading), 300ms));
    std::string got = "nothing";
    if (reply && *reply) {
      got = std::holds_alternative<relay::Refused>((*reply)->value) ? "refused"
            : std::holds_alternative<relay::Pong>((*reply)->value)  ? "pong"
                                                                    : "other";
    }
    EXPECT_EQ(got, expected);
  }
  EXPECT_EQ(relay.seen().connects, (std::vector<std::uint32_t>{123456789, 123456789, 123456789}));
}

// ---- registration
// ---------------------------------------------------------------------------------------

struct RegistrationCase {
  const char* name;
  ControlBehaviour behaviour;
  std::function<void(RelayTimings&)> tune;
  bool close_queue;
  bool registered;
  std::function<std::string(const TestRelay&)> reason;
};

TEST_F(Client, RegistrationOutcomes) {
  auto with = [](auto f) {
    ControlBehaviour b;
    f(b);
    return b;
  };
  auto text = [](std::string s) { return [s](const TestRelay&) { return s; }; };
  const std::vector<RegistrationCase> cases = {
      {"wrong relay key",
       with([](auto& b) { b.other_key = true; }),
       {},
       false,
       false,
       [](const TestRelay& r) {
         return "the relay presented key " + r.other_fingerprint_hex() + ", not the pinned " +
                r.fingerprint_hex() +
                ": refusing (intercepted, or the relay was reinstalled); trying again";
       }},
      {"no answer to Register", with([](auto& b) { b.register_answer = Answer::Nothing; }),
       [](RelayTimings& t) { t.register_reply = 300ms; }, false, false, text(kCutDown)},
      {"Register refused",
       with([](auto& b) { b.register_answer = Answer::Refused; }),
       {},
       false,
       false,
       text("the relay refused: not welcome here; trying again")},
      {"another reply to Register",
       with([](auto& b) { b.register_answer = Answer::Wrong; }),
       {},
       false,
       false,
       text("the relay sent an unexpected message (expected registration); trying again")},
      {"queue closed", {}, {}, true, true, text("stopped")},
      {"silent after registration", with([](auto& b) { b.after = AfterRegistration::Silent; }),
       [](RelayTimings& t) {
         t.ping_period = 100ms;
         t.reply_silence = 400ms;
       },
       false, true, text(kCutUp)},
      {"refused after registration",
       with([](auto& b) {
         b.after = AfterRegistration::Refuse;
         b.refuse_reason = "bye";
       }),
       {},
       false,
       true,
       text("the relay refused: bye; trying again")},
      {"reset after registration",
       with([](auto& b) { b.after = AfterRegistration::Reset; }),
       {},
       false,
       true,
       text(kCutUp)},
      {"acknowledgements are skipped", with([](auto& b) {
         b.ack_before_replies = true;
         b.after = AfterRegistration::Refuse;
         b.after_delay = 500ms;
       }),
       [](RelayTimings& t) { t.ping_period = 50ms; }, false, true,
       text("the relay refused: not welcome here; trying again")},
      {"an empty frame", with([](auto& b) { b.empty_frame_before_pong = true; }),
       [](RelayTimings& t) { t.ping_period = 50ms; }, false, true,
       text("the peer moved the channel to a path this side does not have; trying again")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRelay relay;
    relay.set_behaviour(c.behaviour);
    auto t = quick();
    if (c.tune) c.tune(t);
    auto events = std::make_shared<RelayEventQueue>(rt_.executor(), kRelayEventQueueLen);
    if (c.close_queue) events->close();
    auto end = run(serve_relay_channel(relay.config(), me_, {}, events, t));
    EXPECT_EQ(end.registered, c.registered);
    EXPECT_EQ(end.reason, c.reason(relay));
    if (c.registered && !c.close_queue) {
      auto first = events->try_receive();
      ASSERT_TRUE(first);
      EXPECT_EQ(std::get<RelayEvent::Registered>(first->value).nook_id, 123456789u);
    }
  }
}

TEST_F(Client, RegisterCarriesTheFirstEightAddresses) {
  std::vector<SocketAddress> eleven;
  for (int i = 1; i <= 11; ++i)
    eleven.push_back({asio::ip::make_address("10.1.0." + std::to_string(i)), 9000});
  eleven[3] = {asio::ip::make_address("fd00::4"), 9001};
  for (const auto& addrs : {eleven, std::vector<SocketAddress>{}}) {
    TestRelay relay;
    ControlBehaviour b;
    b.after = AfterRegistration::Refuse;
    relay.set_behaviour(b);
    auto events = std::make_shared<RelayEventQueue>(rt_.executor(), kRelayEventQueueLen);
    auto end = run(serve_relay_channel(relay.config(), me_, addrs, events, quick()));
    EXPECT_TRUE(end.registered);
    auto seen = relay.seen();
    ASSERT_EQ(seen.registers.size(), 1u);
    const std::size_t n = std::min<std::size_t>(addrs.size(), 8);
    EXPECT_EQ(seen.registers[0],
              std::vector<SocketAddress>(addrs.begin(), addrs.begin() + static_cast<long>(n)));
  }
}

TEST_F(Client, FirstPingOnePeriodAfterRegistration) {
  TestRelay relay;
  auto t = quick();
  t.ping_period = 300ms;
  auto events = std::make_shared<RelayEventQueue>(rt_.executor(), kRelayEventQueueLen);
  auto shutdown = std::make_shared<RelayShutdownWatch>(rt_.executor(), false);
  auto task = base::spawn(rt_.executor(),
                          run_relay_registration(relay.config(), me_, {}, events, shutdown, t));
  ASSERT_TRUE(relay.wait_for([](const TestRelay::Seen& s) { return s.pings.size() >= 2; }, kLimit));
  shutdown->set(true);
  run(task.join());
  auto seen = relay.seen();
  ASSERT_EQ(seen.registered_at.size(), 1u);
  EXPECT_GE(seen.pings[0] - seen.registered_at[0], t.ping_period - 20ms);
  EXPECT_GE(seen.pings[1] - seen.pings[0], t.ping_period - 20ms);
}

// ---- the registration loop
// -------------------------------------------------------------------------------

TEST(Backoff, PausesDoubleToTheCapAndRestartAfterARegistration) {
  RelayTimings t;
  RelayBackoff b(t);
  std::vector<long> seconds;
  for (int i = 0; i < 10; ++i) {
    seconds.push_back(std::chrono::duration_cast<std::chrono::seconds>(b.pause(1.0)).count());
    b.grow();
  }
  EXPECT_EQ(seconds, (std::vector<long>{1, 2, 4, 8, 16, 20, 20, 20, 20, 20}));
  EXPECT_EQ(b.pause(0.5), 10s);
  EXPECT_EQ(b.pause(1.25), 25s);
  b.reset();
  EXPECT_EQ(b.pause(1.0), 1s);
  EXPECT_EQ(b.pause(0.75), 750ms);
}

TEST(Backoff, FactorRange) {
  double low = 2, high = 0;
  for (int i = 0; i < 20000; ++i) {
    const double f = draw_backoff_factor();
    ASSERT_GE(f, 0.5);
    ASSERT_LT(f, 1.5);
    low = std::min(low, f);
    high = std::max(high, f);
  }
  EXPECT_LT(low, 0.52);
  EXPECT_GT(high, 1.48);
}

TEST_F(Client, TenFailuresPauseOnTheGrowingScale) {
  TestRelay relay;
  relay.set_port_mode(0, PortMode::Refuse);
  auto t = quick();
  t.backoff_base = 20ms;
  t.backoff_cap = 400ms;
  std::mutex m;
  std::vector<base::Clock::time_point> draws;
  t.backoff_factor = [&] {
    std::lock_guard lock(m);
    draws.push_back(base::Clock::now());
    return 1.0;
  };
  auto events = std::make_shared<RelayEventQueue>(rt_.executor(), 64);
  auto shutdown = std::make_shared<RelayShutdownWatch>(rt_.executor(), false);
  auto task = base::spawn(rt_.executor(),
                          run_relay_registration(relay.config(), me_, {}, events, shutdown, t));
  ASSERT_TRUE(
      relay.wait_for([](const TestRelay::Seen& s) { return s.arrivals.size() >= 11; }, kLimit));
  shutdown->set(true);
  run(task.join());
  std::lock_guard lock(m);
  ASSERT_GE(draws.size(), 10u);
  const long expected[] = {20, 40, 80, 160, 320, 400, 400, 400, 400};
  for (std::size_t i = 0; i + 1 < 10; ++i) {
    // Between two draws lie one pause and one failed attempt.
    EXPECT_GE(draws[i + 1] - draws[i], std::chrono::milliseconds(expected[i])) << "pause " << i;
  }
  std::size_t lost = 0;
  while (auto e = events->try_receive()) lost += std::holds_alternative<RelayEvent::Lost>(e->value);
  EXPECT_GE(lost, 10u);
}

TEST_F(Client, EventsKeepTheirOrderAcrossASession) {
  TestRelay relay({.nook_ids = {111222333, 444555666}});
  auto t = quick();
  auto events = std::make_shared<RelayEventQueue>(rt_.executor(), kRelayEventQueueLen);
  auto shutdown = std::make_shared<RelayShutdownWatch>(rt_.executor(), false);
  auto task = base::spawn(rt_.executor(),
                          run_relay_registration(relay.config(), me_, {}, events, shutdown, t));
  auto next = [&] {
    auto e = run(events->receive());
    if (!e) return std::string("closed");
    return std::visit(
        [&](const auto& v) -> std::string {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, RelayEvent::Registered>)
            return "registered " + std::to_string(v.nook_id);
          if constexpr (std::is_same_v<V, RelayEvent::Join>)
            return "join " + std::to_string(v.token[0]) + " " + v.device.to_hex();
          if constexpr (std::is_same_v<V, RelayEvent::Lost>) return "lost " + v.reason;
        },
        e->value);
  };
  EXPECT_EQ(next(), "registered 111222333");
  const DeviceId controller = Identity::generate().device_id();
  for (std::uint8_t i = 1; i <= 3; ++i) {
    JoinToken token{};
    token[0] = i;
    ASSERT_TRUE(relay.push_join(111222333, token, controller));
  }
  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ(next(), "join " + std::to_string(i) + " " + controller.to_hex());
  relay.reset_hosts();
  EXPECT_EQ(next(), "lost " + kCutUp);
  EXPECT_EQ(next(), "registered 444555666");
  // Stopping during the second session sends no Lost.
  shutdown->set(true);
  run(task.join());
  EXPECT_FALSE(events->try_receive());
}

TEST_F(Client, ShutdownEndsAPauseOrASessionAtOnce) {
  for (bool in_session : {false, true}) {
    SCOPED_TRACE(in_session ? "session" : "pause");
    TestRelay relay;
    if (!in_session) relay.set_port_mode(0, PortMode::Refuse);
    auto t = quick();
    t.backoff_base = 30s;  // a pause the test would not survive
    auto events = std::make_shared<RelayEventQueue>(rt_.executor(), kRelayEventQueueLen);
    auto shutdown = std::make_shared<RelayShutdownWatch>(rt_.executor(), false);
    auto task = base::spawn(rt_.executor(),
                            run_relay_registration(relay.config(), me_, {}, events, shutdown, t));
    auto first = run(events->receive());
    ASSERT_TRUE(first);
    EXPECT_TRUE(in_session ? std::holds_alternative<RelayEvent::Registered>(first->value)
                           : std::holds_alternative<RelayEvent::Lost>(first->value));
    shutdown->set(false);  // false keeps it going
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(task.finished());
    shutdown->set(true);
    run(task.join());
    EXPECT_FALSE(events->try_receive());  // no Lost
    EXPECT_EQ(relay.seen().arrivals.size(), 1u);
  }
}

TEST_F(Client, ClosedQueueEndsTheLoop) {
  TestRelay relay;
  relay.set_port_mode(0, PortMode::Refuse);
  auto events = std::make_shared<RelayEventQueue>(rt_.executor(), kRelayEventQueueLen);
  auto shutdown = std::make_shared<RelayShutdownWatch>(rt_.executor(), false);
  events->close();
  auto task = base::spawn(
      rt_.executor(), run_relay_registration(relay.config(), me_, {}, events, shutdown, quick()));
  run(task.join());
  EXPECT_EQ(relay.seen().arrivals.size(), 1u);
}

// ---- failure texts
// ---------------------------------------------------------------------------------------

TEST(DescribeRelayFailure, Table) {
  using transport::IoError;
  auto io = [](std::error_code code) {
    return RendezvousError::transport(TransportError::io(IoError{code, "the system's text"}));
  };
  const std::vector<std::pair<const char*, RendezvousError>> cuts = {
      {"reset", io(std::make_error_code(std::errc::connection_reset))},
      {"aborted", io(std::make_error_code(std::errc::connection_aborted))},
      {"not connected", io(std::make_error_code(std::errc::not_connected))},
      {"broken pipe", io(std::make_error_code(std::errc::broken_pipe))},
      {"timed out", io(std::make_error_code(std::errc::timed_out))},
      {"asio eof", io(std::error_code(boost::system::error_code(asio::error::eof)))},
      {"tls truncated",
       io(std::error_code(boost::system::error_code(asio::ssl::error::stream_truncated)))},
      {"closed inside a frame", RendezvousError::transport(TransportError::closed())},
      {"relay timeout", RendezvousError::timeout()},
  };
  for (const auto& [name, error] : cuts) {
    SCOPED_TRACE(name);
    EXPECT_EQ(describe_relay_failure(true, error), kCutUp);
    EXPECT_EQ(describe_relay_failure(false, error), kCutDown);
  }
  const std::vector<std::pair<RendezvousError, std::string>> own = {
      {RendezvousError::transport(TransportError::timeout()), "timed out waiting for the peer"},
      {io(std::make_error_code(std::errc::connection_refused)), "the system's text"},
      {RendezvousError::transport(TransportError::io(IoError::other("carried"))), "carried"},
      {RendezvousError::transport(TransportError::tunnel("TLS handshake: x")), "TLS handshake: x"},
      {RendezvousError::refused("full"), "the relay refused: full"},
      {RendezvousError::protocol("expected registration"),
       "the relay sent an unexpected message (expected registration)"},
      {RendezvousError::wrong_relay("aa", "bb"),
       "the relay presented key bb, not the pinned aa: refusing (intercepted, or the relay was "
       "reinstalled)"},
      {RendezvousError::unreachable("port 443: x"),
       "the relay is unreachable on every route (port 443: x)"},
  };
  for (const auto& [error, expected] : own) {
    EXPECT_EQ(describe_relay_failure(true, error), expected + "; trying again");
    EXPECT_EQ(describe_relay_failure(false, error), expected + "; trying again");
  }
}

}  // namespace
}  // namespace qfh::rendezvous
