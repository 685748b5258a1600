#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "eventually.hpp"
#include "qfh/session/host.hpp"

namespace qfh::session {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using base::Clock;
using base::Task;
using transport::ChannelMessage;
using transport::HostReport;

// The shared poll with this file's bound and a 1 ms step.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  return qfh::testing::eventually(cond, limit, 1ms);
}

std::optional<HostReport> next_report(OutboundQueue& q, std::chrono::milliseconds limit = 5s) {
  std::optional<HostReport> out;
  eventually(
      [&] {
        auto m = q.try_receive();
        if (m) out = std::get<HostReport>(m->value);
        return m.has_value();
      },
      limit);
  return out;
}

struct ReportRig {
  base::Runtime rt;
  std::shared_ptr<media::ScreenControl> control = std::make_shared<media::ScreenControl>();
  std::shared_ptr<OutboundQueue> outbound;
  SharedFlag supported = make_shared_flag(true);
  base::TaskHandle task;

  explicit ReportRig(unsigned threads = 2, std::size_t capacity = kOutboundQueueLen)
      : rt(threads), outbound(std::make_shared<OutboundQueue>(rt.executor(), capacity)) {}
  ~ReportRig() { task.stop(); }
  void start(std::chrono::milliseconds period) {
    task = base::spawn(rt.executor(), host_report_task(control, outbound, supported, period));
  }
};

// The first tick comes at once (the period is an hour) with the clamps and divisor rule.
TEST(HostReportTask, FirstReportAtOnceWithClampsAndDivisor) {
  const struct {
    std::uint32_t captured, encoded, skipped;
    std::uint64_t micros, bytes;
    HostReport expected;
  } cases[] = {
      {0, 0, 0, 1500, 0, {0, 0, 0, 1500, 0}},
      {70000, 0, 0, 0, 0, {65535, 0, 0, 0, 0}},
      {0, 0, 0, 0, 1000000, {0, 0, 0, 0, 8000}},
      {0, 0, 0, 0, 124, {0, 0, 0, 0, 0}},
      {30, 3, 2, 1000, 0, {30, 3, 2, 333, 0}},
      // The divisor is the unclamped count; results over u32 are clamped.
      {0, 70000, 70001, 700000, 0, {0, 65535, 65535, 10, 0}},
      {0, 0, 0, 1ull << 40, 1ull << 62, {0, 0, 0, 4294967295u, 4294967295u}},
  };
  for (const auto& c : cases) {
    ReportRig rig;
    rig.control->frames_captured = c.captured;
    rig.control->frames_encoded = c.encoded;
    rig.control->frames_skipped = c.skipped;
    rig.control->encode_micros = c.micros;
    rig.control->bytes_sent = c.bytes;
    rig.start(1h);
    auto r = next_report(*rig.outbound);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.expected) << c.captured << " " << c.encoded << " " << c.micros << " "
                              << c.bytes;
    EXPECT_EQ(rig.control->bytes_sent.load(), 0u);
    EXPECT_EQ(rig.control->frames_encoded.load(), 0u);
  }
}

// While the flag is false the counters are still cleared each tick; once it turns true the next
// report covers only its own tick.
TEST(HostReportTask, FlagFalseClearsCountersAndSendsNothing) {
  ReportRig rig;
  rig.supported->store(0);
  rig.start(30ms);
  for (int round = 0; round < 3; ++round) {
    rig.control->frames_captured = 5;
    ASSERT_TRUE(eventually([&] { return rig.control->frames_captured.load() == 0; }));
  }
  EXPECT_FALSE(rig.outbound->try_receive());
  rig.supported->store(1);
  auto r = next_report(*rig.outbound);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->captured_fps, 0);
}

// A full queue loses that tick's report and the task goes on; a closed one ends it.
TEST(HostReportTask, FullQueueDropsAndClosedQueueEnds) {
  ReportRig rig(2, 1);
  ASSERT_TRUE(rig.outbound->try_send(ChannelMessage::Ping{1}));
  rig.start(30ms);
  for (int round = 0; round < 3; ++round) {
    rig.control->frames_captured = 9;
    ASSERT_TRUE(eventually([&] { return rig.control->frames_captured.load() == 0; }));
  }
  auto filler = rig.outbound->try_receive();
  ASSERT_TRUE(filler && std::holds_alternative<ChannelMessage::Ping>(filler->value));
  auto r = next_report(*rig.outbound);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->captured_fps, 0);  // the lost reports' counts are not carried over
  rig.outbound->close();
  EXPECT_TRUE(eventually([&] { return rig.task.finished(); }));
}

// A task held up for several periods sends one report when it runs again, not a burst.
TEST(HostReportTask, NoCatchUpBurstAfterAHoldUp) {
  ReportRig rig(1);  // one worker: blocking it holds the task up
  const auto period = 100ms;
  std::mutex mutex;
  std::vector<Clock::time_point> arrivals;
  auto consume = [](std::shared_ptr<OutboundQueue> q, std::mutex* m,
                    std::vector<Clock::time_point>* out) -> Task<void> {
    while (auto msg = co_await q->receive()) {
      std::lock_guard lock(*m);
      out->push_back(Clock::now());
    }
  };
  auto consumer = base::spawn(rig.rt.executor(), consume(rig.outbound, &mutex, &arrivals));
  rig.start(period);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return arrivals.size() >= 2;
  }));
  std::promise<void> held;
  asio::post(rig.rt.executor(), [&] {
    std::this_thread::sleep_for(period * 4 + period / 2);
    held.set_value();
  });
  held.get_future().wait();
  std::size_t before = 0;
  {
    std::lock_guard lock(mutex);
    before = arrivals.size();
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return arrivals.size() >= before + 3;
  }));
  std::lock_guard lock(mutex);
  for (std::size_t i = 1; i < arrivals.size(); ++i)
    EXPECT_GE(arrivals[i] - arrivals[i - 1], period / 2) << i;
  consumer.stop();
}

struct ChatRig {
  base::Runtime rt{2};
  ChatChannels chat = ChatChannels::make(rt.executor());
  std::shared_ptr<OutboundQueue> outbound =
      std::make_shared<OutboundQueue>(rt.executor(), kOutboundQueueLen);
  SharedFlag supported = make_shared_flag(true);
  base::TaskHandle task;

  ChatRig() {
    task = base::spawn(rt.executor(), host_chat_task(chat.lines, chat.events, supported, outbound));
  }
  ~ChatRig() { task.stop(); }
  // Offered until the task has made room (it reads lines on its own).
  void line(std::uint32_t id, const std::string& text) {
    ASSERT_TRUE(eventually([&] { return chat.lines->try_send({id, text}); }));
  }
  std::optional<HostChatEvent> event() {
    std::optional<HostChatEvent> out;
    eventually([&] { return (out = chat.events->try_receive()).has_value(); }, 5s);
    return out;
  }
  std::optional<ChannelMessage> sent() {
    std::optional<ChannelMessage> out;
    eventually([&] { return (out = outbound->try_receive()).has_value(); }, 5s);
    return out;
  }
};

TEST(HostChatTask, LinesBecomeChatOrFailed) {
  ChatRig rig;
  const struct {
    bool supported;
    std::string text;
    std::optional<std::string> failed;  // else: sent as this cleaned text
    std::string cleaned;
  } cases[] = {
      {false, "hello", kChatUnsupportedText, ""},
      {true, " \t\r\n", "the message is empty", ""},
      {true, std::string(4097, 'a'), "the message is over 4096 bytes", ""},
      {true, "  hello \r\n", std::nullopt, "  hello"},
      {true, std::string(4096, 'b'), std::nullopt, std::string(4096, 'b')},
  };
  std::uint32_t id = 10;
  for (const auto& c : cases) {
    rig.supported->store(c.supported ? 1 : 0);
    rig.line(++id, c.text);
    if (c.failed) {
      auto e = rig.event();
      ASSERT_TRUE(e) << id;
      EXPECT_EQ(*e, (HostChatEvent{HostChatEvent::Failed{id, *c.failed}}));
    } else {
      auto m = rig.sent();
      ASSERT_TRUE(m) << id;
      EXPECT_EQ(*m, (ChannelMessage{ChannelMessage::Chat{id, c.cleaned}}));
    }
  }
  // A sent line gives no event; nothing went to the outbound queue for the failed ones.
  EXPECT_FALSE(rig.chat.events->try_receive());
  EXPECT_FALSE(rig.outbound->try_receive());
}

TEST(HostChatTask, FullEventQueueDoesNotHoldTheTask) {
  ChatRig rig;
  // Empty lines fail whatever the version; nobody drains the events.
  for (std::uint32_t i = 0; i < kChatQueueLen + 5; ++i) rig.line(i, "");
  // The task dropped the events that did not fit and reads on: the next line goes out.
  rig.line(99, "still here");
  auto m = rig.sent();
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<ChannelMessage::Chat>(m->value).text, "still here");
  std::size_t events = 0;
  while (rig.chat.events->try_receive()) ++events;
  EXPECT_EQ(events, kChatQueueLen);
}

TEST(HostChatTask, ClosedLineOrOutboundQueueEndsIt) {
  {
    ChatRig rig;
    rig.chat.lines->close();
    EXPECT_TRUE(eventually([&] { return rig.task.finished(); }));
  }
  {
    ChatRig rig;
    rig.outbound->close();
    rig.line(1, "hello");
    EXPECT_TRUE(eventually([&] { return rig.task.finished(); }));
  }
}

}  // namespace
}  // namespace qfh::session
