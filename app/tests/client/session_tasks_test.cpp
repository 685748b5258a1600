// The keepalive, latency-probe and input-forwarding tasks of an own-protocol session, sending
// over a real Noise channel on loopback whose host end the test reads; and the Pong rule.
#include "client/session_tasks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "client/picture_app.hpp"
#include "loopback_channel.hpp"
#include "run_task.hpp"
#include "app_state.hpp"

namespace qfh::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::PictureApp;
using transport::ChannelMessage;
using transport::Identity;

constexpr std::uint64_t kNumber = 11;

class SessionTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    app_->app_state = std::make_shared<AppState>(rt_.executor(), Identity::generate(), false);
    auto channels = qfh::testing::make_loopback_channels(rt_);
    ASSERT_TRUE(channels) << channels.error();
    host_.emplace(std::move(channels->host));
    auto [reader, writer] = transport::split_channel(std::move(channels->controller));
    reader_.emplace(std::move(reader));
    auto& slots = app_->app_state->client_session;
    slots.current_session.set(kNumber);
    auto run = [&]() -> base::Task<void> {
      auto guard = co_await slots.record_lock.lock();
      slots.record.number = kNumber;
      slots.record.channel = std::make_shared<HostLink>(rt_.executor(), std::move(writer));
    };
    qfh::testing::run_task(rt_, boxed(run()));
  }
  void TearDown() override {
    auto& slots = app_->app_state->client_session;
    auto run = [&]() -> base::Task<void> {
      auto guard = co_await slots.record_lock.lock();
      clear_session_slots(slots, slots.record);
    };
    qfh::testing::run_task(rt_, boxed(run()));
  }
  static base::Task<bool> boxed(base::Task<void> task) {
    co_await std::move(task);
    co_return true;
  }

  // The next message the host reads, or none within `limit`.
  std::optional<ChannelMessage> next(std::chrono::milliseconds limit) {
    auto read = [this, limit]() -> base::Task<std::optional<ChannelMessage>> {
      auto read_one = transport::read_message(*host_);
      auto r = co_await base::with_timeout(std::move(read_one), limit);
      if (!r || !*r) co_return std::nullopt;
      auto* m = std::get_if<ChannelMessage>(&(*r)->value);
      if (!m) co_return std::nullopt;
      co_return *m;
    };
    return qfh::testing::run_task(rt_, read());
  }

  // Ends the session for the tasks: the record's number moves on, so their sends fail.
  void supersede() {
    auto& slots = app_->app_state->client_session;
    slots.current_session.set(kNumber + 1);
    auto run = [&]() -> base::Task<void> {
      auto guard = co_await slots.record_lock.lock();
      slots.record.number = kNumber + 1;
    };
    qfh::testing::run_task(rt_, boxed(run()));
  }
  bool ends(base::TaskHandle& task) {
    auto join = [&]() -> base::Task<bool> {
      auto joined = task.join();
      co_return co_await base::with_timeout(std::move(joined), 5s);
    };
    return qfh::testing::run_task(rt_, join());
  }

  base::Runtime rt_{2, 1};
  std::shared_ptr<PictureApp> app_ = std::make_shared<PictureApp>();
  std::optional<transport::SecureChannel> host_;
  std::optional<transport::ChannelReader> reader_;
};

template <class T>
const T* as(const std::optional<ChannelMessage>& m) {
  return m ? std::get_if<T>(&m->value) : nullptr;
}

TEST_F(SessionTasks, KeepaliveAfterOnePeriodThenEveryPeriodUntilASendFails) {
  SessionTaskTimings timings;
  timings.keepalive_period = 300ms;
  const auto started = base::Clock::now();
  auto task = base::spawn(rt_.executor(), keepalive_task(app_, kNumber, timings));
  auto first = next(5s);
  ASSERT_TRUE(as<ChannelMessage::Keepalive>(first));
  EXPECT_GE(base::Clock::now() - started, 300ms);  // none at the start
  EXPECT_TRUE(as<ChannelMessage::Keepalive>(next(5s)));
  supersede();
  EXPECT_TRUE(ends(task));
}

TEST_F(SessionTasks, ProbesOnlyWhileEnabledAndOnlyTheNewestPingIsAnswered) {
  auto counters = std::make_shared<SessionCounters>();
  SessionTaskTimings timings;
  timings.probe_period = 200ms;
  auto task = base::spawn(rt_.executor(), latency_probe_task(app_, counters, kNumber, timings));
  EXPECT_FALSE(next(700ms));  // a host older than 1.7: no Ping
  counters->probes_enabled.store(true);
  auto one = next(5s);
  ASSERT_TRUE(as<ChannelMessage::Ping>(one));
  EXPECT_EQ(as<ChannelMessage::Ping>(one)->sequence, 1u);
  auto two = next(5s);
  ASSERT_TRUE(as<ChannelMessage::Ping>(two));
  EXPECT_EQ(as<ChannelMessage::Ping>(two)->sequence, 2u);
  counters->probes_enabled.store(false);
  std::uint32_t newest = 0;
  {
    std::lock_guard lock(counters->ping_mutex);
    ASSERT_TRUE(counters->ping);
    newest = counters->ping->sequence;
  }
  EXPECT_GE(newest, 2u);
  EXPECT_FALSE(note_pong(*counters, 1, base::Clock::now()));  // an older Ping's answer
  EXPECT_EQ(counters->last_rtt_us.load(), 0u);
  EXPECT_TRUE(note_pong(*counters, newest, base::Clock::now()));
  EXPECT_GE(counters->last_rtt_us.load(), 1u);
  EXPECT_FALSE(note_pong(*counters, newest, base::Clock::now()));  // answered once only
  supersede();
  counters->probes_enabled.store(true);
  EXPECT_TRUE(ends(task));
}

TEST_F(SessionTasks, InputGoesOutInQueueOrderAndTheTaskEndsWithTheQueue) {
  auto queue = std::make_shared<InputQueue>(rt_.executor(), 1024);
  const std::vector<transport::InputEvent> events{transport::input::MouseMove{10, 20},
                                                  transport::input::Key{0x41, true},
                                                  transport::input::Key{0x41, false}};
  for (const auto& e : events) ASSERT_EQ(queue->offer(e), InputQueue::Offer::Queued);
  auto task = base::spawn(rt_.executor(), input_forward_task(app_, queue, kNumber));
  for (const auto& e : events) {
    auto m = next(5s);
    ASSERT_TRUE(as<ChannelMessage::Input>(m));
    EXPECT_EQ(as<ChannelMessage::Input>(m)->event, e);
  }
  queue->close();
  EXPECT_TRUE(ends(task));
}

TEST(NotePong, Table) {
  const auto sent = base::Clock::now();
  struct Case {
    const char* name;
    std::optional<SessionCounters::Ping> slot;
    std::uint32_t pong;
    base::Clock::time_point at;
    bool taken;
    std::uint64_t rtt_us;  // expected when taken
  };
  const Case cases[] = {
      {"no ping", std::nullopt, 1, sent, false, 0},
      {"other sequence", SessionCounters::Ping{3, sent}, 2, sent + 5ms, false, 0},
      {"answered", SessionCounters::Ping{3, sent}, 3, sent + 5ms, true, 5000},
      {"clock went back", SessionCounters::Ping{3, sent}, 3, sent - 5ms, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionCounters counters;
    counters.ping = c.slot;
    EXPECT_EQ(note_pong(counters, c.pong, c.at), c.taken);
    EXPECT_EQ(counters.last_rtt_us.load(), c.taken ? c.rtt_us : 0u);
    EXPECT_EQ(counters.ping.has_value(), c.slot.has_value() && !c.taken);
  }
}

}  // namespace
}  // namespace qfh::app
