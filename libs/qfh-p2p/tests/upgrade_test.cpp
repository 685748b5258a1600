// The two upgrade drivers against fake queues and hooks. The sockets they gather live in the
// network-namespace lab (root only), where host "a" has the LAN address 10.0.1.2 and the
// public namespace has no LAN address at all.
#include "qfh/p2p/upgrade.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "netns_lab.hpp"
#include "qfh/base/log.hpp"
#include "qfh/p2p/checks.hpp"
#include "qfh/p2p/attempt.hpp"
#include "run_task.hpp"
#include "log_capture.hpp"

namespace qfh::session {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using base::Clock;
using base::Task;
using qfh::testing::LabOptions;
using qfh::testing::NetnsLab;
using qfh::testing::NetnsThread;
using transport::ChannelMessage;
using transport::msg::P2pAnswer;
using transport::msg::P2pOffer;
namespace ip = boost::asio::ip;
using udp = ip::udp;

#define SKIP_WITHOUT_LAB() \
  if (auto why = NetnsLab::unavailable_reason()) GTEST_SKIP() << *why;

// The log lines of one test; `on_line` runs inside the logging call, on the logging thread.
struct LogCapture : ::qfh::testing::LogCapture {
  // The lines of target qfh_session::p2p, from the message on.
  std::vector<std::string> driver_lines(bool with_debug = false) {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      const auto at = l.find("qfh_session::p2p: ");
      if (at == std::string::npos) continue;
      if (!with_debug && l.find(" DEBUG ") != std::string::npos) continue;
      auto text = l.substr(at + 18);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      out.push_back(text);
    }
    return out;
  }
};

p2p::P2pTimings short_path() {
  p2p::P2pTimings t;
  t.stun_limit = 300ms;
  t.check_deadline = 1500ms;
  t.host_hold = 300ms;
  t.quic_phase = 4s;
  return t;
}

UpgradeTimings short_upgrade() {
  UpgradeTimings t;
  t.before_attempt_1 = 200ms;
  t.before_attempt_2 = 400ms;
  t.answer_wait = 300ms;
  t.path = short_path();
  return t;
}

// A mover whose receiving ends the test keeps: it shows whether the channel was moved.
struct FakeChannel {
  base::OneShot<transport::ReadArrival>::Receiver reader;
  base::OneShot<transport::WriteArrival>::Receiver writer;

  static std::pair<FakeChannel, transport::ArrivalSenders> make(base::Executor ex) {
    auto [rs, rr] = base::OneShot<transport::ReadArrival>::make(ex);
    auto [ws, wr] = base::OneShot<transport::WriteArrival>::make(ex);
    return {FakeChannel{std::move(rr), std::move(wr)},
            transport::ArrivalSenders{std::move(rs), std::move(ws)}};
  }
  // The mover was dropped unsent.
  bool never_moved() {
    return !writer.try_receive() && writer.closed() && !reader.try_receive() && reader.closed();
  }
};

// ---- host driver ----

struct Offered {
  P2pOffer offer;
};

struct HostRun {
  std::vector<Offered> offers;
  std::vector<ChannelMessage> others;  // anything else the driver queued
};

// The host driver on `side` with a fake controller: `answer(n, offer)` gives what goes into
// the answer queue after offer n (nothing: silent). Ends when the driver ends.
struct HostRig {
  NetnsThread& side;
  std::shared_ptr<MessageQueue> outbound = std::make_shared<MessageQueue>(side.executor(), 16);
  std::shared_ptr<MessageQueue> answers =
      std::make_shared<MessageQueue>(side.executor(), kAnswerQueueLen);

  HostRun run(P2pContext context,
              std::function<std::optional<ChannelMessage>(std::size_t, const P2pOffer&)> answer,
              bool keep_standby = true) {
    auto script = [&]() -> Task<HostRun> {
      HostRun out;
      auto ex = co_await base::asio::this_coro::executor;
      auto driver =
          base::spawn(ex, p2p_upgrade_host(std::move(context), outbound, answers, keep_standby));
      for (int i = 0; i < 16; ++i) {  // bounded: a driver queues a handful of messages
        auto next = outbound->receive();
        auto end = driver.join();
        auto got = co_await (std::move(next) || std::move(end));
        if (got.index() == 1) break;
        auto message = std::get<0>(std::move(got));
        if (!message) break;
        if (auto* offer = std::get_if<P2pOffer>(&message->value)) {
          out.offers.push_back({*offer});
          if (auto reply = answer(out.offers.size() - 1, *offer))
            answers->try_send(std::move(*reply));
        } else {
          out.others.push_back(std::move(*message));
        }
      }
      co_await driver.join();
      co_return out;
    };
    return side.run(script());
  }
};

P2pContext context_for(transport::ArrivalSenders mover, std::vector<udp::endpoint> stun = {}) {
  return P2pContext{std::move(stun), std::move(mover), short_upgrade()};
}

std::string no_path_yet(const std::string& e, unsigned attempt) {
  return "no peer-to-peer path yet; the session stays on the relay e=\"" + e +
         "\" attempt=" + std::to_string(attempt);
}

TEST(HostDriver, ASilentControllerGetsThreeSpacedOffersWithFreshIdsThenTheDriverEnds) {
  SKIP_WITHOUT_LAB();
  NetnsLab lab;
  ASSERT_TRUE(lab.ok()) << lab.error();
  NetnsThread side(lab.ns("a"));
  LogCapture logs;
  // Stamped by the driver's own log calls: the times a busy test thread reads offers are later.
  std::mutex stamps_mutex;
  std::vector<Clock::time_point> gathered, ended;
  logs.on_line([&](std::string_view line) {
    const auto now = Clock::now();
    std::lock_guard lock(stamps_mutex);
    if (line.find("peer-to-peer candidates gathered") != std::string_view::npos)
      gathered.push_back(now);
    if (line.find("no peer-to-peer path yet") != std::string_view::npos) ended.push_back(now);
  });
  auto [channel, mover] = FakeChannel::make(side.executor());
  HostRig rig{side};
  auto run = rig.run(context_for(std::move(mover)),
                     [](std::size_t, const P2pOffer&) { return std::nullopt; });

  ASSERT_EQ(run.offers.size(), 3u);
  EXPECT_TRUE(run.others.empty());
  std::set<p2p::CheckId> ids;
  std::set<p2p::Digest32> digests;
  for (const auto& o : run.offers) {
    ASSERT_FALSE(o.offer.candidates.empty());
    EXPECT_LE(o.offer.candidates.size(), p2p::kCandidateLimit);
    EXPECT_EQ(o.offer.candidates.back().ip.to_string(), NetnsLab::kHostA);
    EXPECT_NE(o.offer.check_id, p2p::CheckId{});
    ids.insert(o.offer.check_id);
    digests.insert(o.offer.cert_digest);
  }
  EXPECT_EQ(ids.size(), 3u) << "a fresh check id per attempt";
  EXPECT_EQ(digests.size(), 3u) << "a fresh certificate per attempt";
  // Each answer wait (from before the offer went out to the attempt's end) runs in full, then
  // the delay of the next attempt before it gathers again.
  const auto t = short_upgrade();
  {
    std::lock_guard lock(stamps_mutex);
    ASSERT_EQ(gathered.size(), 3u);
    ASSERT_EQ(ended.size(), 3u);
    for (std::size_t n = 0; n < 3; ++n)
      EXPECT_GE(ended[n] - gathered[n], t.answer_wait) << "attempt " << n;
    EXPECT_GE(gathered[1] - ended[0], t.before_attempt_1);
    EXPECT_GE(gathered[2] - ended[1], t.before_attempt_2);
  }
  const auto timeout = p2p::P2pError::peer_timeout().display();
  EXPECT_EQ(logs.driver_lines(),
            (std::vector<std::string>{no_path_yet(timeout, 0), no_path_yet(timeout, 1),
                                      no_path_yet(timeout, 2)}));
  EXPECT_TRUE(channel.never_moved());
  EXPECT_FALSE(rig.answers->try_receive());
}

TEST(HostDriver, AnAnswerWithoutCandidatesOrAnotherMessageDeclinesOnce) {
  SKIP_WITHOUT_LAB();
  NetnsLab lab;
  ASSERT_TRUE(lab.ok()) << lab.error();
  NetnsThread side(lab.ns("a"));
  P2pAnswer ids_only{{}, {}, {}};
  ids_only.check_id.fill(7);
  ids_only.cert_digest.fill(9);
  const std::vector<std::pair<std::string, ChannelMessage>> rows = {
      {"the empty answer", empty_p2p_answer()},
      {"ids without candidates", ids_only},
      {"a keepalive", transport::msg::Keepalive{}},
      {"an offer", P2pOffer{{{ip::make_address("10.0.1.9"), 4000}}, {}, {}}},
  };
  for (const auto& [name, reply] : rows) {
    SCOPED_TRACE(name);
    LogCapture logs;
    auto [channel, mover] = FakeChannel::make(side.executor());
    HostRig rig{side};
    auto run =
        rig.run(context_for(std::move(mover)), [&](std::size_t, const P2pOffer&) { return reply; });
    EXPECT_EQ(run.offers.size(), 1u) << "no further attempt";
    EXPECT_TRUE(run.others.empty());
    EXPECT_EQ(
        logs.driver_lines(),
        std::vector<std::string>{"peer-to-peer path declined; the session stays on the relay"});
    EXPECT_TRUE(channel.never_moved());
  }
}

TEST(HostDriver, WithoutCandidatesNoOfferGoesOutAndTheLaterAttemptsStillFollow) {
  SKIP_WITHOUT_LAB();
  NetnsLab lab;
  ASSERT_TRUE(lab.ok()) << lab.error();
  NetnsThread side(lab.ns("pub"));  // public addresses only, and no STUN server
  LogCapture logs;
  auto [channel, mover] = FakeChannel::make(side.executor());
  HostRig rig{side};
  const auto started = Clock::now();
  auto run = rig.run(context_for(std::move(mover)),
                     [](std::size_t, const P2pOffer&) { return std::nullopt; });
  EXPECT_TRUE(run.offers.empty());
  EXPECT_TRUE(run.others.empty());
  const auto none = p2p::P2pError::no_pair_answered().display();
  EXPECT_EQ(
      logs.driver_lines(),
      (std::vector<std::string>{no_path_yet(none, 0), no_path_yet(none, 1), no_path_yet(none, 2)}));
  const auto t = short_upgrade();
  EXPECT_GE(Clock::now() - started, t.before_attempt_1 + t.before_attempt_2);
  EXPECT_TRUE(channel.never_moved());
}

TEST(HostDriver, AClosedQueueEndsTheDriverSilently) {
  SKIP_WITHOUT_LAB();
  NetnsLab lab;
  ASSERT_TRUE(lab.ok()) << lab.error();
  NetnsThread side(lab.ns("a"));
  struct Row {
    std::string name;
    bool close_outbound_first;
    std::size_t offers;
  };
  for (const auto& row :
       {Row{"outbound closed", true, 0}, Row{"answer queue closed after the offer", false, 1}}) {
    SCOPED_TRACE(row.name);
    LogCapture logs;
    auto [channel, mover] = FakeChannel::make(side.executor());
    HostRig rig{side};
    std::vector<Offered> offers;
    if (row.close_outbound_first) {
      rig.outbound->close();
      side.run([&](P2pContext c) -> Task<bool> {
        auto outbound = rig.outbound;
        auto answers = rig.answers;
        co_await p2p_upgrade_host(std::move(c), std::move(outbound), std::move(answers), true);
        co_return true;
      }(context_for(std::move(mover))));
    } else {
      auto run = rig.run(context_for(std::move(mover)), [&](std::size_t, const P2pOffer&) {
        rig.answers->close();
        return std::nullopt;
      });
      offers = run.offers;
    }
    EXPECT_EQ(offers.size(), row.offers);
    EXPECT_TRUE(logs.driver_lines().empty());
    EXPECT_TRUE(channel.never_moved());
  }
}

TEST(HostDriver, AnAnswerThatMissedItsAttemptDoesNotEndTheNextOne) {
  SKIP_WITHOUT_LAB();
  NetnsLab lab;
  ASSERT_TRUE(lab.ok()) << lab.error();
  NetnsThread side(lab.ns("a"));
  LogCapture logs;
  auto [channel, mover] = FakeChannel::make(side.executor());
  HostRig rig{side};
  // The late answer comes just after attempt 0's wait ran out, queued from inside its log
  // line. A waiting send rather than try_send: Boost 1.81 leaves a buffered channel refusing
  // try_send after a receive on it was cancelled.
  bool pushed = false;
  logs.on_line([&](std::string_view line) {
    if (!pushed && line.find("attempt=0") != std::string::npos) {
      pushed = true;
      auto answers = rig.answers;
      base::spawn(side.executor(), [](std::shared_ptr<MessageQueue> q) -> Task<void> {
        ChannelMessage late = empty_p2p_answer();
        co_await q->send(std::move(late));
      }(answers));
    }
  });
  auto run = rig.run(context_for(std::move(mover)),
                     [](std::size_t, const P2pOffer&) { return std::nullopt; });
  logs.on_line(nullptr);
  EXPECT_TRUE(pushed);
  EXPECT_EQ(run.offers.size(), 3u);
  const auto timeout = p2p::P2pError::peer_timeout().display();
  EXPECT_EQ(logs.driver_lines(true),
            (std::vector<std::string>{no_path_yet(timeout, 0),
                                      "stale peer-to-peer answer dropped index=28",
                                      no_path_yet(timeout, 1), no_path_yet(timeout, 2)}));
  EXPECT_TRUE(channel.never_moved());
}

// ---- controller driver ----

struct FakeHooks final : ControllerP2pHooks {
  std::mutex m;
  std::vector<ChannelMessage> sent;
  std::vector<std::string> texts;
  std::vector<std::string> paths;
  std::vector<udp::endpoint> stun;
  // Decides each send (default: it goes out); runs after the message was recorded.
  std::function<Task<std::expected<void, std::string>>(const ChannelMessage&)> on_send;

  Task<std::expected<void, std::string>> send_to_host(ChannelMessage message) override {
    {
      std::lock_guard lock(m);
      sent.push_back(message);
    }
    if (on_send) co_return co_await on_send(message);
    co_return std::expected<void, std::string>{};
  }
  void record_activity(std::string text) override {
    std::lock_guard lock(m);
    texts.push_back(std::move(text));
  }
  void emit_path(std::string payload) override {
    std::lock_guard lock(m);
    paths.push_back(std::move(payload));
  }
  std::vector<udp::endpoint> stun_servers() override { return stun; }
};

ChannelMessage empty_answer_message() { return empty_p2p_answer(); }

struct ControllerRig {
  NetnsThread& side;
  std::shared_ptr<FakeHooks> hooks = std::make_shared<FakeHooks>();
  std::shared_ptr<PathMoverSlot> slot = std::make_shared<PathMoverSlot>();
  std::optional<FakeChannel> channel;

  void fill() {
    auto [c, mover] = FakeChannel::make(side.executor());
    channel.emplace(std::move(c));
    slot->put_back(std::move(mover));
  }
  void run(P2pOffer offer, bool keep_standby = true) {
    side.run([&](P2pOffer o) -> Task<bool> {
      std::shared_ptr<ControllerP2pHooks> h = hooks;
      auto s = slot;
      auto timings = short_path();
      co_await p2p_upgrade_controller(std::move(h), std::move(o), std::move(s), keep_standby,
                                      timings);
      co_return true;
    }(std::move(offer)));
  }
};

const P2pOffer kUnreachableOffer{{{ip::make_address("10.0.1.77"), 9}}, {1, 2, 3}, {4, 5, 6}};
const std::string kNoAddress =
    "No peer-to-peer path: no usable address on one side; staying on the relay";

// Lowers the open-file limit to what is open now: the next socket fails with EMFILE.
struct NoMoreFiles {
  rlimit saved{};
  NoMoreFiles() {
    getrlimit(RLIMIT_NOFILE, &saved);
    const int lowest_free = dup(0);
    close(lowest_free);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    setrlimit(RLIMIT_NOFILE, &tight);
  }
  ~NoMoreFiles() { setrlimit(RLIMIT_NOFILE, &saved); }
};

TEST(ControllerDriver, EachWayNotToMoveAnswersAsItShould) {
  SKIP_WITHOUT_LAB();
  NetnsLab lab;
  ASSERT_TRUE(lab.ok()) << lab.error();
  NetnsThread in_lan(lab.ns("a"));
  NetnsThread in_public(lab.ns("pub"));

  {
    SCOPED_TRACE("no mover: the empty answer at once, no text");
    ControllerRig rig{in_lan};
    rig.run(kUnreachableOffer);
    EXPECT_EQ(rig.hooks->sent, std::vector<ChannelMessage>{empty_answer_message()});
    EXPECT_TRUE(rig.hooks->texts.empty());
    EXPECT_FALSE(rig.slot->holds());
  }
  {
    SCOPED_TRACE("an offer without candidates");
    ControllerRig rig{in_lan};
    rig.fill();
    rig.run(P2pOffer{{}, {1}, {2}});
    EXPECT_EQ(rig.hooks->sent, std::vector<ChannelMessage>{empty_answer_message()});
    EXPECT_EQ(rig.hooks->texts, std::vector<std::string>{kNoAddress});
    EXPECT_TRUE(rig.slot->holds()) << "the mover is back";
    EXPECT_TRUE(rig.hooks->paths.empty());
  }
  {
    SCOPED_TRACE("no candidate of its own");
    ControllerRig rig{in_public};
    rig.fill();
    rig.run(kUnreachableOffer);
    EXPECT_EQ(rig.hooks->sent, std::vector<ChannelMessage>{empty_answer_message()});
    EXPECT_EQ(rig.hooks->texts, std::vector<std::string>{kNoAddress});
    EXPECT_TRUE(rig.slot->holds());
  }
  {
    SCOPED_TRACE("the checks fail: the text names both lists");
    ControllerRig rig{in_lan};
    rig.fill();
    rig.run(kUnreachableOffer);
    ASSERT_EQ(rig.hooks->sent.size(), 1u);
    const auto* answer = std::get_if<P2pAnswer>(&rig.hooks->sent[0].value);
    ASSERT_NE(answer, nullptr);
    ASSERT_EQ(answer->candidates.size(), 1u);
    EXPECT_EQ(answer->candidates[0].ip.to_string(), NetnsLab::kHostA);
    EXPECT_NE(answer->check_id, p2p::CheckId{});
    EXPECT_NE(answer->cert_digest, p2p::Digest32{});
    EXPECT_EQ(
        rig.hooks->texts,
        std::vector<std::string>{
            "No peer-to-peer path yet (no candidate pair answered; host 10.0.1.77:9; this device " +
            answer->candidates[0].display() + "); staying on the relay, the host tries again"});
    EXPECT_TRUE(rig.slot->holds()) << "the mover is back";
    EXPECT_TRUE(rig.channel->writer.try_receive() == std::nullopt && !rig.channel->writer.closed());
    EXPECT_TRUE(rig.hooks->paths.empty());
  }
  // Last: the sockets above made the thread's reactor, which needs descriptors of its own.
  {
    SCOPED_TRACE("gathering fails");
    ControllerRig rig{in_lan};
    rig.fill();
    {
      NoMoreFiles tight;
      rig.run(kUnreachableOffer);
    }
    EXPECT_EQ(rig.hooks->sent, std::vector<ChannelMessage>{empty_answer_message()});
    const auto error =
        p2p::P2pError::socket(std::make_error_code(std::errc::too_many_files_open)).display();
    EXPECT_EQ(rig.hooks->texts, std::vector<std::string>{"No peer-to-peer path (" + error +
                                                         "); staying on the relay"});
    EXPECT_TRUE(rig.slot->holds());
  }
}

TEST(ControllerDriver, ASecondOfferWhileTheFirstHoldsTheMoverIsDeclined) {
  SKIP_WITHOUT_LAB();
  NetnsLab lab;
  ASSERT_TRUE(lab.ok()) << lab.error();
  NetnsThread side(lab.ns("a"));
  ControllerRig rig{side};
  rig.fill();
  auto second_hooks = std::make_shared<FakeHooks>();
  std::optional<base::TaskHandle> second;
  // The first driver has answered and is connecting: the second offer comes now.
  rig.hooks->on_send = [&](const ChannelMessage&) -> Task<std::expected<void, std::string>> {
    if (!second) {
      auto ex = co_await base::asio::this_coro::executor;
      second = base::spawn(ex, p2p_upgrade_controller(second_hooks, kUnreachableOffer, rig.slot,
                                                      true, short_path()));
      co_await second->join();
    }
    co_return std::expected<void, std::string>{};
  };
  rig.run(kUnreachableOffer);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second_hooks->sent, std::vector<ChannelMessage>{empty_answer_message()});
  EXPECT_TRUE(second_hooks->texts.empty());
  ASSERT_EQ(rig.hooks->sent.size(), 1u);
  EXPECT_FALSE(std::get<P2pAnswer>(rig.hooks->sent[0].value).candidates.empty());
  EXPECT_EQ(rig.hooks->texts.size(), 1u);
  EXPECT_TRUE(rig.slot->holds());
}

// A real host side beside the controller driver: it offers, reads the answer from the hooks
// and connects as the host.
struct HostPeer {
  NetnsThread& side;
  std::shared_ptr<MessageQueue> answers = std::make_shared<MessageQueue>(side.executor(), 4);
  std::optional<p2p::GatheredCandidates> gathered;

  P2pOffer offer() {
    auto g = side.run(p2p::gather_candidates({}, short_path()));
    EXPECT_TRUE(g);
    gathered.emplace(std::move(*g));
    return P2pOffer{gathered->candidates, gathered->check_id, gathered->certificate.digest};
  }
  std::future<std::expected<std::unique_ptr<p2p::QuicStream>, p2p::P2pError>> connect() {
    auto task = [](std::shared_ptr<MessageQueue> q, p2p::GatheredCandidates g)
        -> Task<std::expected<std::unique_ptr<p2p::QuicStream>, p2p::P2pError>> {
      auto answer = co_await q->receive();
      if (!answer) co_return std::unexpected(p2p::P2pError::path_closed());
      auto peer = p2p::PeerMessage::from(std::get<P2pAnswer>(answer->value));
      auto timings = short_path();
      co_return co_await p2p::connect_over_sockets(std::move(g), std::move(peer),
                                                   transport::Role::Host, timings);
    };
    return side.start(task(answers, std::move(*gathered)));
  }
};

TEST(ControllerDriver, AWonPathMovesTheChannelThenTheKeepaliveAndTheText) {
  SKIP_WITHOUT_LAB();
  NetnsLab lab(LabOptions{.second_host_on_lan_a = true});
  ASSERT_TRUE(lab.ok()) << lab.error();
  NetnsThread host_side(lab.ns("a"));
  NetnsThread controller_side(lab.ns("a2"));
  struct Row {
    bool keep_standby;
    bool keepalive_fails;
  };
  for (const auto row : {Row{true, false}, Row{false, false}, Row{true, true}}) {
    SCOPED_TRACE(::testing::Message() << "keep_standby " << row.keep_standby << ", keepalive fails "
                                      << row.keepalive_fails);
    HostPeer host{host_side};
    const auto offer = host.offer();
    ControllerRig rig{controller_side};
    rig.fill();
    auto answers = host.answers;
    const bool fail = row.keepalive_fails;
    rig.hooks->on_send = [answers,
                          fail](const ChannelMessage& m) -> Task<std::expected<void, std::string>> {
      if (std::holds_alternative<P2pAnswer>(m.value)) answers->try_send(m);
      if (fail && std::holds_alternative<transport::msg::Keepalive>(m.value))
        co_return std::unexpected(std::string("the session has ended"));
      co_return std::expected<void, std::string>{};
    };
    auto host_stream = host.connect();
    rig.run(offer, row.keep_standby);
    auto won = host_stream.get();
    ASSERT_TRUE(won) << won.error().display();

    ASSERT_EQ(rig.hooks->sent.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<P2pAnswer>(rig.hooks->sent[0].value));
    EXPECT_EQ(rig.hooks->sent[1], ChannelMessage(transport::msg::Keepalive{}));
    auto read = rig.channel->reader.try_receive();
    auto write = rig.channel->writer.try_receive();
    ASSERT_TRUE(read && write) << "both halves got the new path";
    EXPECT_EQ(read->keep_standby, row.keep_standby);
    EXPECT_EQ(write->keep_standby, row.keep_standby);
    EXPECT_FALSE(rig.slot->holds()) << "a move uses the mover up";
    if (row.keepalive_fails) {
      EXPECT_TRUE(rig.hooks->texts.empty());
      EXPECT_TRUE(rig.hooks->paths.empty());
    } else {
      // The host's address as the controller reached it: the host's own LAN address.
      const auto remote = p2p::to_socket_address((*won)->remote_endpoint());
      EXPECT_EQ(remote.ip.to_string(), NetnsLab::kHostA2);
      const std::string host_address = std::string(NetnsLab::kHostA) + ":";
      ASSERT_EQ(rig.hooks->texts.size(), 1u);
      const auto& text = rig.hooks->texts[0];
      EXPECT_EQ(text.rfind("Session moved to a direct peer-to-peer path (" + host_address, 0), 0u)
          << text;
      EXPECT_TRUE(text.ends_with(row.keep_standby ? "); the relay stays on standby"
                                                  : "); the relay is released"))
          << text;
      EXPECT_EQ(rig.hooks->paths, std::vector<std::string>{"p2p"});
    }
    host_side.run([](std::unique_ptr<p2p::QuicStream> s) -> Task<bool> {
      s.reset();
      co_return true;
    }(std::move(*won)));
    // The channel halves hold the controller's stream; they go on the controller's thread.
    controller_side.run([](std::optional<transport::ReadArrival> r,
                           std::optional<transport::WriteArrival> w) -> Task<bool> {
      r.reset();
      w.reset();
      co_return true;
    }(std::move(read), std::move(write)));
  }
}

TEST(BothDrivers, OneAttemptMovesBothChannelsAndTheHostLogsTheMove) {
  SKIP_WITHOUT_LAB();
  NetnsLab lab(LabOptions{.second_host_on_lan_a = true});
  ASSERT_TRUE(lab.ok()) << lab.error();
  NetnsThread host_side(lab.ns("a"));
  NetnsThread controller_side(lab.ns("a2"));
  LogCapture logs;
  auto [host_channel, host_mover] = FakeChannel::make(host_side.executor());
  ControllerRig controller{controller_side};
  controller.fill();
  HostRig rig{host_side};
  auto answers = rig.answers;
  controller.hooks->on_send =
      [answers](const ChannelMessage& m) -> Task<std::expected<void, std::string>> {
    if (std::holds_alternative<P2pAnswer>(m.value)) answers->try_send(m);
    co_return std::expected<void, std::string>{};
  };
  std::optional<base::TaskHandle> controller_driver;
  auto context = context_for(std::move(host_mover));
  context.timings.answer_wait = 10s;  // the controller gathers before it answers
  auto run = rig.run(
      std::move(context), [&](std::size_t, const P2pOffer& offer) -> std::optional<ChannelMessage> {
        controller_driver = base::spawn(
            controller_side.executor(),
            p2p_upgrade_controller(controller.hooks, offer, controller.slot, true, short_path()));
        return std::nullopt;
      });
  ASSERT_TRUE(controller_driver.has_value());
  controller_side.run([](base::TaskHandle h) -> Task<bool> {
    co_await h.join();
    co_return true;
  }(*controller_driver));

  ASSERT_EQ(run.offers.size(), 1u);
  EXPECT_EQ(run.others, std::vector<ChannelMessage>{transport::msg::Keepalive{}})
      << "the keepalive after the move";
  const auto lines = logs.driver_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      lines[0].rfind(
          std::string("session moved to a peer-to-peer path remote=") + NetnsLab::kHostA2 + ":", 0),
      0u)
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" keep_standby=true attempt=0")) << lines[0];
  auto host_read = host_channel.reader.try_receive();
  auto host_write = host_channel.writer.try_receive();
  ASSERT_TRUE(host_read && host_write);
  EXPECT_TRUE(host_read->keep_standby && host_write->keep_standby);
  EXPECT_EQ(controller.hooks->paths, std::vector<std::string>{"p2p"});
  auto controller_read = controller.channel->reader.try_receive();
  auto controller_write = controller.channel->writer.try_receive();
  ASSERT_TRUE(controller_read && controller_write);
  host_side.run([](std::optional<transport::ReadArrival> r,
                   std::optional<transport::WriteArrival> w) -> Task<bool> {
    r.reset();
    w.reset();
    co_return true;
  }(std::move(host_read), std::move(host_write)));
  controller_side.run([](std::optional<transport::ReadArrival> r,
                         std::optional<transport::WriteArrival> w) -> Task<bool> {
    r.reset();
    w.reset();
    co_return true;
  }(std::move(controller_read), std::move(controller_write)));
}

TEST(ControllerDriver, AFloodOfOffersKeepsTwoDriversAtMost) {
  base::Runtime rt{1, 1};
  auto slot = std::make_shared<PathMoverSlot>();
  auto [channel, mover] = FakeChannel::make(rt.executor());
  slot->put_back(std::move(mover));
  auto hooks = std::make_shared<FakeHooks>();
  auto release = std::make_shared<transport::Watched<bool>::Publisher>(rt.executor(), false);
  // Every send waits until the session ends; then it fails.
  hooks->on_send = [sub = release->subscribe()](
                       const ChannelMessage&) -> Task<std::expected<void, std::string>> {
    auto s = sub;
    co_await s.wait_for([](bool b) { return b; });
    co_return std::unexpected(std::string("the session has ended"));
  };
  constexpr std::size_t kOffers = 1000;
  auto script = [&]() -> Task<std::pair<std::size_t, std::size_t>> {
    auto ex = co_await base::asio::this_coro::executor;
    std::vector<base::TaskHandle> drivers;
    for (std::size_t i = 0; i < kOffers; ++i) {
      P2pOffer offer{};  // no candidates: the driver goes straight to its answer
      drivers.push_back(base::spawn(
          ex, p2p_upgrade_controller(hooks, std::move(offer), slot, true, short_path())));
    }
    // Bounded: every driver beyond the two ends without waiting for anything.
    std::size_t finished = 0;
    for (int i = 0; i < 2000 && finished < kOffers - 2; ++i) {
      co_await base::sleep_for(5ms);
      finished = static_cast<std::size_t>(
          std::count_if(drivers.begin(), drivers.end(), [](auto& d) { return d.finished(); }));
    }
    const auto live = slot->live_drivers();
    release->set(true);
    for (auto& d : drivers) co_await d.join();
    co_return std::pair{finished, live};
  };
  auto [finished, live] = qfh::testing::run_task(rt, script(), std::chrono::seconds(60));
  EXPECT_EQ(finished, kOffers - 2);
  EXPECT_EQ(live, 2u);
  EXPECT_EQ(slot->live_drivers(), 0u);
  EXPECT_EQ(hooks->sent.size(), 2u) << "only the two live drivers answered";
  EXPECT_EQ(hooks->texts.size(), 2u);
  EXPECT_TRUE(slot->holds()) << "each put the mover back before its answer";
}

}  // namespace
}  // namespace qfh::session
