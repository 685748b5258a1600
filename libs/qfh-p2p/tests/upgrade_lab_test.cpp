// A relayed session moving onto a punched path, end to end: host and controller each in its
// own LAN behind an nftables NAT router, the test relay and coturn in the public namespace,
// the session's channel through the relay's TLS WebSocket route, both upgrade drivers, and
// numbered payloads flowing both ways the whole time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "coturn_fixture.hpp"
#include "eventually.hpp"
#include "netns_lab.hpp"
#include "qfh/base/log.hpp"
#include "qfh/rendezvous/client.hpp"
#include "qfh/p2p/upgrade.hpp"
#include "qfh/transport/channel.hpp"
#include "test_relay.hpp"
#include "log_capture.hpp"

namespace qfh::session {
namespace {

using base::Clock;
using base::Task;
using qfh::testing::LabOptions;
using qfh::testing::NatMode;
using qfh::testing::NetnsLab;
using qfh::testing::NetnsThread;
using qfh::testing::TestRelay;
using transport::ChannelMessage;
using transport::ChannelPayload;
namespace ip = boost::asio::ip;
namespace relay = rendezvous::relay;

#define SKIP_WITHOUT_LAB() \
  if (auto why = NetnsLab::unavailable_reason()) GTEST_SKIP() << *why;

constexpr std::uint32_t kNookId = 424242424;

// The shared poll (every 20 ms) with this file's bound.
bool eventually(const std::function<bool()>& pred,
                std::chrono::seconds limit = std::chrono::seconds(60)) {
  return qfh::testing::eventually(pred, limit);
}

p2p::P2pTimings lab_path() {
  p2p::P2pTimings t;
  t.check_deadline = 3s;
  t.host_hold = 500ms;
  t.quic_phase = 6s;
  t.idle_timeout = 2s;  // a cut path is noticed soon
  t.keep_alive = 500ms;
  t.close_grace = 500ms;
  return t;
}

transport::ChannelTimings channel_timings() {
  transport::ChannelTimings t;
  t.keepalive_period = 300ms;
  t.resume_wait = 15s;
  t.retire_drain = 300ms;
  t.retire_shutdown = 300ms;
  return t;
}

// The peer-to-peer driver's lines from info up.
struct LogCapture : ::qfh::testing::LogCapture {
  LogCapture() : ::qfh::testing::LogCapture("qfh_session::p2p=info") {}
};

// The controller's hooks: sends go into its outbound queue.
struct LabHooks final : ControllerP2pHooks {
  std::shared_ptr<MessageQueue> outbound;
  std::vector<ip::udp::endpoint> stun;
  std::mutex m;
  std::vector<std::string> texts;
  std::vector<std::string> paths;

  Task<std::expected<void, std::string>> send_to_host(ChannelMessage message) override {
    auto queue = outbound;
    const bool sent = co_await queue->send(std::move(message));
    std::expected<void, std::string> result;
    if (!sent) result = std::unexpected(std::string("the session has ended"));
    co_return result;
  }
  void record_activity(std::string text) override {
    std::lock_guard lock(m);
    texts.push_back(std::move(text));
  }
  void emit_path(std::string payload) override {
    std::lock_guard lock(m);
    paths.push_back(std::move(payload));
  }
  std::vector<ip::udp::endpoint> stun_servers() override { return stun; }
  std::size_t text_count() {
    std::lock_guard lock(m);
    return texts.size();
  }
  std::vector<std::string> text_list() {
    std::lock_guard lock(m);
    return texts;
  }
  bool moved() {
    std::lock_guard lock(m);
    return paths == std::vector<std::string>{"p2p"};
  }
};

// One end of the session channel, everything of it on its own namespace thread.
struct End {
  explicit End(const std::string& netns) : thread(netns) {}

  NetnsThread thread;
  std::optional<transport::ChannelReader> reader;
  std::optional<transport::ChannelWriter> writer;
  std::optional<transport::ArrivalSenders> mover;
  std::shared_ptr<MessageQueue> outbound;
  std::optional<transport::Watched<bool>::Subscriber> resuming;
  std::function<void(const ChannelMessage&)> on_message;  // anything but the numbered pings

  std::atomic<std::uint32_t> produced{0};
  std::atomic<std::uint32_t> last_seen{0};
  std::atomic<bool> out_of_order{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> reader_ended{false};
  std::atomic<bool> writer_ended{false};
  base::TaskHandle reading, writing, producing;

  // Splits the channel with a hand-over and starts the three tasks.
  void start(transport::SecureChannel channel) {
    thread.run([this](transport::SecureChannel c) -> Task<bool> {
      auto ex = co_await base::asio::this_coro::executor;
      transport::HandoverSlots slots;
      mover.emplace(transport::spawn_handover(ex, slots, channel_timings()));
      resuming.emplace(slots.reader->link->resuming.subscribe());
      auto [r, w] = transport::split_channel(std::move(c), std::move(slots));
      reader.emplace(std::move(r));
      writer.emplace(std::move(w));
      outbound = std::make_shared<MessageQueue>(ex, 16);
      writing = base::spawn(ex, write_loop());
      reading = base::spawn(ex, read_loop());
      producing = base::spawn(ex, produce());
      co_return true;
    }(std::move(channel)));
  }

  Task<void> write_loop() {
    for (;;) {
      auto next = co_await outbound->receive();
      if (!next) break;
      ChannelPayload payload{std::move(*next)};
      auto sent = co_await transport::send_payload(*writer, payload);
      if (!sent) break;
    }
    writer_ended = true;
  }
  Task<void> read_loop() {
    for (;;) {
      auto got = co_await transport::channel_reader(*reader);
      if (!got) break;
      const auto* message = std::get_if<ChannelMessage>(&got->value);
      if (!message) continue;
      if (const auto* ping = std::get_if<transport::msg::Ping>(&message->value)) {
        if (ping->sequence != last_seen + 1) out_of_order = true;
        last_seen = ping->sequence;
      } else if (on_message) {
        on_message(*message);
      }
    }
    reader_ended = true;
  }
  // A numbered ping every 5 ms until told to stop.
  Task<void> produce() {
    for (std::uint32_t n = 1; !stop; ++n) {
      ChannelMessage ping = transport::msg::Ping{n};
      if (!co_await outbound->send(std::move(ping))) co_return;
      produced = n;
      co_await base::sleep_for(5ms);
    }
  }

  bool resumed() const { return resuming && resuming->get(); }

  // Stops every task and drops the channel on the end's own thread.
  void finish() {
    thread.run([this]() -> Task<bool> {
      stop = true;
      if (producing) co_await producing.join();
      if (outbound) outbound->close();
      if (writing) co_await writing.join();
      if (reading) {
        reading.stop();
        co_await reading.join();
      }
      reader.reset();
      writer.reset();
      mover.reset();
      resuming.reset();
      co_return true;
    }());
  }
};

// The relay on a thread inside the public namespace: its sockets live there.
std::unique_ptr<TestRelay> relay_in(const std::string& netns) {
  std::unique_ptr<TestRelay> made;
  std::thread maker([&] {
    const int fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const bool in = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (!in) return;
    made = std::make_unique<TestRelay>(
        qfh::testing::TestRelayOptions{.address = NetnsLab::kPublic, .nook_ids = {kNookId}});
  });
  maker.join();
  return made;
}

struct Lab {
  NetnsLab lab;
  std::unique_ptr<qfh::testing::CoturnFixture> coturn;
  std::unique_ptr<TestRelay> relay;
  std::vector<ip::udp::endpoint> stun;
  std::string problem;

  explicit Lab(LabOptions o) : lab(o) {
    if (!lab.ok()) {
      problem = lab.error();
      return;
    }
    coturn = std::make_unique<qfh::testing::CoturnFixture>(NetnsLab::kPublic, lab.ns("pub"));
    if (!coturn->ok()) {
      problem = coturn->error();
      return;
    }
    stun.emplace_back(ip::make_address(NetnsLab::kPublic), coturn->port());
    relay = relay_in(lab.ns("pub"));
    if (!relay) problem = "the test relay did not start in the public namespace";
  }
};

// The session: the host registers, the controller asks for it, both join the relay route and
// run the handshake over it.
struct Session {
  Lab& lab;
  End host{lab.lab.ns("a")};
  End controller{lab.lab.ns("b")};
  transport::Identity host_id = transport::Identity::generate();
  transport::Identity controller_id = transport::Identity::generate();
  std::optional<rendezvous::RelayControlConnection> host_control;  // lives on the host's thread

  std::string open() {
    const auto config = lab.relay->config();
    rendezvous::RelayTimings timings;
    auto registered = host.thread.run([&]() -> Task<std::string> {
      auto control = co_await rendezvous::connect_relay_control(config, host_id, timings);
      if (!control) co_return "host control: " + control.error().display();
      rendezvous::RelayRequest reg{relay::Register{1, {}}};
      if (!co_await rendezvous::send_relay_message(*control, std::move(reg)))
        co_return std::string("register not sent");
      auto reply = co_await rendezvous::read_relay_message(*control);
      if (!reply || !std::holds_alternative<relay::Registered>(reply->value))
        co_return std::string("not registered");
      host_control.emplace(std::move(*control));
      co_return std::string();
    }());
    if (!registered.empty()) return registered;

    std::optional<rendezvous::JoinToken> token;
    auto asked = controller.thread.run([&]() -> Task<std::string> {
      auto control = co_await rendezvous::connect_relay_control(config, controller_id, timings);
      if (!control) co_return "controller control: " + control.error().display();
      rendezvous::RelayRequest connect{relay::Connect{1, rendezvous::NookId{kNookId}}};
      if (!co_await rendezvous::send_relay_message(*control, std::move(connect)))
        co_return std::string("connect not sent");
      auto reply = co_await rendezvous::read_relay_message(*control);
      const auto* offer = reply ? std::get_if<relay::Offer>(&reply->value) : nullptr;
      if (!offer) co_return std::string("no offer");
      token = offer->token;
      co_return std::string();
    }());
    if (!asked.empty()) return asked;

    auto join = [&config,
                 timings](rendezvous::JoinToken t) -> Task<std::unique_ptr<transport::ByteStream>> {
      auto data = co_await rendezvous::connect_relay(config, timings);
      if (!data) co_return nullptr;
      auto joined = co_await rendezvous::send_join_token(std::move(*data), t);
      if (!joined) co_return nullptr;
      co_return transport::PathStream::tunnel(std::move(*joined));
    };
    auto host_stream = host.thread.start(join(*token));
    auto controller_stream = controller.thread.start(join(*token));
    auto hs = host_stream.get();
    auto cs = controller_stream.get();
    if (!hs || !cs) return "the relay route did not open";
    auto hh = host.thread.start(transport::respond_handshake(std::move(hs), host_id));
    auto ch = controller.thread.start(transport::secure_handshake(std::move(cs), controller_id));
    auto host_channel = hh.get();
    auto controller_channel = ch.get();
    if (!host_channel || !controller_channel) return "the handshake over the relay failed";
    host.start(std::move(*host_channel));
    controller.start(std::move(*controller_channel));
    return {};
  }

  // Starts both drivers: the host's at once, the controller's per offer.
  std::shared_ptr<LabHooks> upgrade(bool keep_standby, UpgradeTimings timings) {
    auto hooks = std::make_shared<LabHooks>();
    hooks->outbound = controller.outbound;
    hooks->stun = lab.stun;
    auto slot = std::make_shared<PathMoverSlot>();
    controller.thread.run([&]() -> Task<bool> {
      slot->put_back(std::move(*controller.mover));
      controller.mover.reset();
      controller.on_message = [hooks, slot, keep_standby,
                               ex = controller.thread.executor()](const ChannelMessage& m) {
        if (const auto* offer = std::get_if<transport::msg::P2pOffer>(&m.value))
          base::spawn(ex, p2p_upgrade_controller(hooks, *offer, slot, keep_standby, lab_path()));
      };
      co_return true;
    }());
    controller_slot = slot;
    auto answers = std::make_shared<MessageQueue>(host.thread.executor(), kAnswerQueueLen);
    host.thread.run([&]() -> Task<bool> {
      auto ex = co_await base::asio::this_coro::executor;
      host.on_message = [answers](const ChannelMessage& m) {
        if (std::holds_alternative<transport::msg::P2pAnswer>(m.value)) answers->try_send(m);
      };
      P2pContext context{lab.stun, std::move(*host.mover), timings};
      host.mover.reset();
      host_driver = base::spawn(
          ex, p2p_upgrade_host(std::move(context), host.outbound, answers, keep_standby));
      co_return true;
    }());
    return hooks;
  }

  // Both ends have received `count` more pings than now.
  bool both_receive_more(std::uint32_t count) {
    const auto h = host.last_seen.load() + count;
    const auto c = controller.last_seen.load() + count;
    return eventually([&] { return host.last_seen >= h && controller.last_seen >= c; });
  }

  // Stops the producers and waits until every ping sent has arrived.
  void expect_everything_arrived_in_order() {
    host.stop = true;
    controller.stop = true;
    EXPECT_TRUE(
        eventually([&] { return host.producing.finished() && controller.producing.finished(); }));
    EXPECT_TRUE(eventually([&] {
      return controller.last_seen == host.produced && host.last_seen == controller.produced;
    })) << "host sent "
        << host.produced << ", controller saw " << controller.last_seen << "; controller sent "
        << controller.produced << ", host saw " << host.last_seen;
    EXPECT_FALSE(host.out_of_order) << "each ping once and in order at the host";
    EXPECT_FALSE(controller.out_of_order) << "each ping once and in order at the controller";
    EXPECT_GT(host.produced, 100u);
    EXPECT_GT(controller.produced, 100u);
  }

  void finish() {
    if (host_driver) {
      host.thread.run([this]() -> Task<bool> {
        host_driver.stop();
        co_await host_driver.join();
        co_return true;
      }());
    }
    host.finish();
    controller.finish();
    host.thread.run([this]() -> Task<bool> {
      host_control.reset();
      co_return true;
    }());
  }

  std::shared_ptr<PathMoverSlot> controller_slot;
  base::TaskHandle host_driver;
};

UpgradeTimings lab_upgrade() {
  UpgradeTimings t;
  t.before_attempt_1 = 1s;
  t.before_attempt_2 = 2s;
  t.answer_wait = 15s;
  t.path = lab_path();
  return t;
}

TEST(P2pUpgradeLab, TheSessionMovesKeepsTheRelayOnStandbyAndGoesBackWhenThePathIsCut) {
  SKIP_WITHOUT_LAB();
  Lab lab({});
  ASSERT_EQ(lab.problem, "");
  LogCapture logs;
  Session s{lab};
  ASSERT_EQ(s.open(), "");
  ASSERT_TRUE(s.both_receive_more(20)) << "pings flow over the relay";
  auto hooks = s.upgrade(true, lab_upgrade());

  ASSERT_TRUE(eventually([&] {
    return logs.count("session moved to a peer-to-peer path") == 1 && hooks->moved();
  })) << "host log lines: "
      << logs.count("no peer-to-peer path yet") << " failures; controller: "
      << (hooks->text_count() ? hooks->text_list()[0] : std::string("no text"));
  EXPECT_EQ(logs.count("keep_standby=true attempt=0"), 1u);
  const auto texts = hooks->text_list();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].rfind(std::string("Session moved to a direct peer-to-peer path (") +
                               NetnsLab::kRouterAWan + ":",
                           0),
            0u)
      << texts[0];
  EXPECT_TRUE(texts[0].ends_with("); the relay stays on standby")) << texts[0];

  // Once both writers have sent on the new path, the relay route carries only the standby's
  // keepalive records.
  ASSERT_TRUE(s.both_receive_more(100));
  const auto before = lab.relay->seen().relay_messages;
  ASSERT_EQ(before.size(), 2u);
  ASSERT_TRUE(lab.relay->wait_for(
      [&](const TestRelay::Seen& seen) {
        return seen.relay_messages.size() == 2 &&
               seen.relay_messages[0].size() >= before[0].size() + 3 &&
               seen.relay_messages[1].size() >= before[1].size() + 3;
      },
      20s));
  ASSERT_TRUE(s.both_receive_more(100));
  const auto after = lab.relay->seen().relay_messages;
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t i = before[c].size(); i < after[c].size(); ++i)
      EXPECT_EQ(after[c][i], transport::kStandbyRecordLen)
          << "relay connection " << c << ", message " << i;
  EXPECT_FALSE(s.host.resumed());
  EXPECT_FALSE(s.controller.resumed());
  EXPECT_EQ(lab.relay->seen().pipes_ended, 0u) << "the relay route stays open";

  // The direct path is cut: both ends take the channel back to the relay, nothing lost.
  ASSERT_TRUE(lab.lab.drop_udp_between_routers());
  EXPECT_TRUE(eventually([&] { return s.host.resumed() && s.controller.resumed(); }));
  EXPECT_TRUE(s.both_receive_more(100)) << "pings flow over the relay again";
  s.expect_everything_arrived_in_order();
  EXPECT_FALSE(s.host.reader_ended);
  EXPECT_FALSE(s.controller.reader_ended);
  EXPECT_EQ(logs.count("session moved to a peer-to-peer path"), 1u)
      << "no new upgrade after the loss";
  EXPECT_EQ(hooks->text_count(), 1u);
  s.finish();
}

TEST(P2pUpgradeLab, WithoutStandbyTheRelayRouteClosesAndACutPathEndsTheChannel) {
  SKIP_WITHOUT_LAB();
  Lab lab({});
  ASSERT_EQ(lab.problem, "");
  LogCapture logs;
  Session s{lab};
  ASSERT_EQ(s.open(), "");
  ASSERT_TRUE(s.both_receive_more(20));
  auto hooks = s.upgrade(false, lab_upgrade());
  ASSERT_TRUE(eventually(
      [&] { return logs.count("session moved to a peer-to-peer path") == 1 && hooks->moved(); }));
  EXPECT_EQ(logs.count("keep_standby=false attempt=0"), 1u);
  ASSERT_EQ(hooks->text_count(), 1u);
  EXPECT_TRUE(hooks->text_list()[0].ends_with("); the relay is released")) << hooks->text_list()[0];
  ASSERT_TRUE(s.both_receive_more(100));
  EXPECT_TRUE(
      lab.relay->wait_for([](const TestRelay::Seen& seen) { return seen.pipes_ended >= 2; }, 20s))
      << "the relay route is closed after the move";
  EXPECT_FALSE(s.host.reader_ended);
  EXPECT_FALSE(s.controller.reader_ended);

  ASSERT_TRUE(lab.lab.drop_udp_between_routers());
  EXPECT_TRUE(eventually([&] { return s.host.reader_ended && s.controller.reader_ended; }))
      << "with nothing to go back to, the channel ends";
  EXPECT_FALSE(s.host.resumed());
  EXPECT_FALSE(s.controller.resumed());
  s.finish();
}

TEST(P2pUpgradeLab, SymmetricNatsOnBothSidesFailEveryAttemptAndTheSessionStaysOnTheRelay) {
  SKIP_WITHOUT_LAB();
  Lab lab(LabOptions{.nat_a = NatMode::Symmetric, .nat_b = NatMode::Symmetric});
  ASSERT_EQ(lab.problem, "");
  LogCapture logs;
  Session s{lab};
  ASSERT_EQ(s.open(), "");
  ASSERT_TRUE(s.both_receive_more(20));
  auto hooks = s.upgrade(true, lab_upgrade());
  ASSERT_TRUE(eventually([&] { return s.host_driver.finished(); }, std::chrono::seconds(120)));
  EXPECT_EQ(logs.count("no peer-to-peer path yet; the session stays on the relay"), 3u);
  for (unsigned n = 0; n < 3; ++n) EXPECT_EQ(logs.count("attempt=" + std::to_string(n)), 1u) << n;
  EXPECT_EQ(logs.count("session moved"), 0u);
  ASSERT_TRUE(eventually([&] { return hooks->text_count() == 3; }));
  for (const auto& text : hooks->text_list()) {
    EXPECT_EQ(text.rfind("No peer-to-peer path yet (", 0), 0u) << text;
    EXPECT_TRUE(text.ends_with("); staying on the relay, the host tries again")) << text;
  }
  EXPECT_TRUE(hooks->paths.empty());
  EXPECT_TRUE(eventually([&] { return s.controller_slot->holds(); }))
      << "the mover is back after each attempt";
  EXPECT_FALSE(s.host.resumed());
  EXPECT_FALSE(s.controller.resumed());
  s.expect_everything_arrived_in_order();
  s.finish();
}

}  // namespace
}  // namespace qfh::session
