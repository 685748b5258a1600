#include "qfh/admission/rate_limiter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qfh::admission {
namespace {

using namespace std::chrono_literals;
using Ip = boost::asio::ip::address;
using base::Clock;

Ip v4(unsigned n) {
  return boost::asio::ip::make_address_v4(0x0a000000u + n);  // 10.0.0.0/8
}

struct Step {
  unsigned key;
  Clock::duration at;  // since the start of the case
  bool allowed;
};

struct Case {
  std::string name;
  std::uint32_t max_per_window;
  std::size_t max_keys;
  std::vector<Step> steps;
};

TEST(RateLimiter, Table) {
  const std::vector<Case> cases = {
      {"sixth attempt in the window is refused",
       5,
       4096,
       {{1, 0s, true},
        {1, 1s, true},
        {1, 2s, true},
        {1, 3s, true},
        {1, 4s, true},
        {1, 5s, false},
        {1, 59s, false},
        {1, 60s, true}}},
      {"refusals do not extend the window; a new window opens at the next event",
       2,
       16,
       {{1, 0s, true},
        {1, 10s, true},
        {1, 30s, false},
        {1, 59s, false},
        {1, 75s, true},
        {1, 80s, true},
        {1, 134s, false},
        {1, 135s, true}}},
      {"keys count separately",
       1,
       16,
       {{1, 0s, true}, {2, 0s, true}, {1, 1s, false}, {2, 1s, false}}},
      {"limit 0 admits everything",
       0,
       0,
       {{1, 0s, true}, {1, 0s, true}, {2, 0s, true}, {3, 0s, true}, {1, 0s, true}, {1, 0s, true}}},
      {"an empty table with no room refuses", 5, 0, {{1, 0s, false}, {1, 100s, false}}},
      {"a clock earlier than the window start counts as no time passed",
       1,
       16,
       {{1, 10s, true}, {1, 0s, false}, {1, 69s, false}, {1, 70s, true}}},
  };
  const auto base_time = Clock::time_point{} + 1000s;
  for (const auto& c : cases) {
    RateLimiter<Ip> limiter(60s, c.max_keys, c.max_per_window);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      EXPECT_EQ(limiter.check(v4(s.key), base_time + s.at), s.allowed) << c.name << ", step " << i;
    }
  }
}

TEST(RateLimiter, FullTableRefusesNewKeysUntilAWindowHasPassed) {
  RateLimiter<Ip> limiter(60s, 4096, 5);
  const auto t0 = Clock::time_point{} + 1000s;
  EXPECT_TRUE(limiter.check(v4(0), t0));
  for (unsigned i = 1; i < 4096; ++i) ASSERT_TRUE(limiter.check(v4(i), t0 + 30s));
  EXPECT_EQ(limiter.tracked(), 4096u);
  // Full: a new address is refused and leaves no entry; a tracked one still counts.
  EXPECT_FALSE(limiter.check(v4(5000), t0 + 59s));
  EXPECT_EQ(limiter.tracked(), 4096u);
  EXPECT_TRUE(limiter.check(v4(7), t0 + 59s));
  // The first window has run out: it is purged and the new address gets its place.
  EXPECT_TRUE(limiter.check(v4(5000), t0 + 60s));
  EXPECT_EQ(limiter.tracked(), 4096u);
  EXPECT_FALSE(limiter.check(v4(5001), t0 + 60s));
  // Once every window has passed, the purge empties the table but for the newcomer.
  EXPECT_TRUE(limiter.check(v4(5001), t0 + 90s));
  EXPECT_EQ(limiter.tracked(), 2u);
}

TEST(RateLimiter, DeviceAndUnitKeys) {
  const auto t0 = Clock::time_point{} + 1000s;
  RateLimiter<transport::DeviceId> per_device(60s, 1024, 6);
  transport::DeviceId a{}, b{};
  b.bytes[0] = 1;
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(per_device.check(a, t0));
  EXPECT_FALSE(per_device.check(a, t0 + 1s));
  EXPECT_TRUE(per_device.check(b, t0 + 1s));

  RateLimiter<std::monostate> chat(10s, 1, 30);
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(chat.check({}, t0));
  EXPECT_FALSE(chat.check({}, t0 + 9s));
  EXPECT_TRUE(chat.check({}, t0 + 10s));
}

}  // namespace
}  // namespace qfh::admission
