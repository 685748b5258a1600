#include "qfh/webrtc/bwe.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace qfh::webrtc {
namespace {

using namespace std::chrono_literals;

// Sends a packet every 5 ms for `seconds`, with feedback every 100 ms; `delay_us(t_us)` gives
// each packet's one-way delay and `lost(i)` drops some. Returns every estimate seen.
std::vector<double> simulate(BandwidthEstimator& bwe, double seconds,
                             std::function<std::int64_t(std::int64_t)> delay_us,
                             std::function<bool(int)> lost) {
  std::vector<double> seen;
  Instant t0 = Instant{} + 1h;
  TransportFeedback fb;
  std::uint16_t seq = 65000;  // wraps during the run
  int n = int(seconds * 200);
  for (int i = 0; i < n; ++i) {
    std::int64_t send_us = std::int64_t(i) * 5000;
    Instant at = t0 + std::chrono::microseconds(send_us);
    bwe.on_sent(seq, 1200, at);
    if (fb.packets.empty()) fb.base_sequence = seq;
    fb.packets.push_back({seq, !lost(i), send_us + delay_us(send_us)});
    ++seq;
    if (fb.packets.size() == 20) {
      bwe.on_feedback(fb, at + 30ms);
      double e = bwe.estimate();
      EXPECT_TRUE(std::isfinite(e));
      EXPECT_GT(e, 0);
      seen.push_back(e);
      fb.packets.clear();
    }
  }
  return seen;
}

BweSettings settings() {
  BweSettings s;
  s.start_bps = 1'000'000;
  s.desired_bps = 3'000'000;
  return s;
}

TEST(Bwe, SteadyDelayRisesTowardTheDesiredRate) {
  BandwidthEstimator bwe(settings());
  auto seen = simulate(
      bwe, 20, [](auto) { return 20000; }, [](int) { return false; });
  EXPECT_GT(seen.back(), 2'000'000);
  EXPECT_LE(seen.back(), 3'000'000);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]);
  bwe.set_desired(1'500'000);
  EXPECT_LE(bwe.estimate(), 1'500'000);
}

TEST(Bwe, GrowingDelayOrLossBringsItDown) {
  struct Case {
    const char* name;
    std::function<std::int64_t(std::int64_t)> delay;
    std::function<bool(int)> lost;
  } cases[] = {
      {"queue growing", [](std::int64_t t) { return 20000 + t / 5; }, [](int) { return false; }},
      {"10% loss", [](std::int64_t) { return 20000; }, [](int i) { return i % 10 == 3; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BandwidthEstimator bwe(settings());
    auto seen = simulate(bwe, 3, c.delay, c.lost);
    EXPECT_LT(seen.back(), 700'000);
    EXPECT_GE(seen.back(), settings().min_bps);
  }
}

TEST(Bwe, NonsenseFeedbackNeverGivesNaNOrNegative) {
  BandwidthEstimator bwe(settings());
  Instant t{};
  TransportFeedback fb;
  fb.base_sequence = 0;
  for (int i = 0; i < 40; ++i)
    bwe.on_sent(std::uint16_t(i), 1200, t + std::chrono::milliseconds(i));
  std::int64_t arrivals[] = {INT64_MIN / 4, INT64_MAX / 4, -5, 0, 1, 1, 0, -999999999, 3, 2};
  for (std::uint16_t i = 0; i < 40; ++i) fb.packets.push_back({i, i % 3 != 0, arrivals[i % 10]});
  for (int k = 0; k < 10; ++k) {
    bwe.on_feedback(fb, t + std::chrono::seconds(k));
    EXPECT_TRUE(std::isfinite(bwe.estimate()));
    EXPECT_GT(bwe.estimate(), 0);
  }
  bwe.set_desired(std::nan(""));
  bwe.set_desired(-5);
  EXPECT_TRUE(std::isfinite(bwe.estimate()));
  // Feedback about packets never sent changes nothing.
  BandwidthEstimator fresh(settings());
  EXPECT_FALSE(fresh.on_feedback(fb, t));
  EXPECT_EQ(fresh.estimate(), 1'000'000);
}

TEST(Bwe, PacerSpreadsPacketsAtTheRate) {
  Pacer p(10, 5ms);
  p.set_rate(1'000'000);  // x2.5 pacing: 312.5 bytes per ms
  for (int i = 0; i < 10; ++i) p.push(Bytes(1000, 0));
  EXPECT_FALSE(p.can_queue(1));
  Instant t{};
  int sent = 0;
  Instant last = t;
  for (int guard = 0; guard < 1000 && p.queued(); ++guard) {
    auto next = p.next_send(t);
    ASSERT_TRUE(next);
    t = *next;
    if (p.pop(t)) {
      ++sent;
      last = t;
    } else {
      t += 100us;
    }
  }
  EXPECT_EQ(sent, 10);
  // 10 kB at 312.5 B/ms leave over about 30 ms (the first burst is free).
  EXPECT_GT(last - Instant{}, 20ms);
  EXPECT_LT(last - Instant{}, 40ms);
}

}  // namespace
}  // namespace qfh::webrtc
