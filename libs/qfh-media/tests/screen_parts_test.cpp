#include "qfh/media/screen_parts.hpp"

#include <gtest/gtest.h>

namespace qfh::media {
namespace {

using namespace std::chrono_literals;

std::uint64_t view(std::uint32_t w, std::uint32_t h) { return std::uint64_t{w} << 32 | h; }

TEST(ScreenParts, ScaleDecisionTable) {
  struct Case {
    std::uint32_t w, h;
    std::uint64_t view;
    bool halve;
  };
  const Case cases[] = {
      {1920, 1080, view(1200, 600), true},  // 600/1080 is below 1/1.7
      {639, 1080, view(1200, 600), false},  // too narrow to halve
      {1920, 1080, 0, false},               // no view size yet
      {1920, 1080, view(1920, 1080), false},
      {1700, 1000, view(1000, 1000), true},  // exactly 1/1.7
      {640, 360, view(377, 360), false},     // 377/640 is just above 1/1.7
      {640, 360, view(376, 360), true},      // 376/640 is just below
  };
  for (const auto& c : cases)
    EXPECT_EQ(should_halve(c.w, c.h, c.view), c.halve) << c.w << "x" << c.h;
}

TEST(ScreenParts, DownscaleHalfRoundsAndCachesPerFrame) {
  std::vector<std::uint8_t> px(std::size_t{1921} * 1081 * 4, 0);
  // First 2x2 block: blue values 1, 2, 3, 5 -> (11 + 2) / 4 = 3.
  px[0] = 1;
  px[4] = 2;
  px[1921 * 4] = 3;
  px[1921 * 4 + 4] = 5;
  px[3] = 255;
  px[7] = 255;
  px[1921 * 4 + 3] = 255;
  px[1921 * 4 + 7] = 254;
  Frame f = *Frame::create(1921, 1081, std::move(px));
  DownscaleCache cache;
  auto half = cache.downscale_half(f);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->width(), 960u);
  EXPECT_EQ(half->height(), 540u);
  EXPECT_EQ(half->pixels()[0], 3);
  EXPECT_EQ(half->pixels()[3], 255);  // (1019 + 2) / 4
  auto again = cache.downscale_half(f);
  EXPECT_TRUE(again->same_as(*half));
  Frame copy =
      *Frame::create(1921, 1081, std::vector<std::uint8_t>(f.pixels().begin(), f.pixels().end()));
  EXPECT_FALSE(cache.downscale_half(copy)->same_as(*half));
}

// Every byte is the rounded mean of its 2x2 block, whatever the width leaves after the steps
// of four output pixels.
TEST(ScreenParts, DownscaleHalfEqualsTheMeanEverywhere) {
  std::uint64_t seed = 99;
  for (std::uint32_t w : {2u, 7u, 8u, 9u, 17u, 33u, 1921u}) {
    const std::uint32_t h = 5;
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
    for (auto& b : px) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      b = static_cast<std::uint8_t>(seed >> 56);
    }
    Frame f = *Frame::create(w, h, px);
    DownscaleCache cache;
    auto half = cache.downscale_half(f);
    ASSERT_TRUE(half);
    const std::uint32_t hw = w / 2, hh = h / 2;
    int wrong = 0;
    for (std::uint32_t y = 0; y < hh; ++y)
      for (std::uint32_t x = 0; x < hw * 4; ++x) {
        auto at = [&](std::uint32_t sx, std::uint32_t sy) {
          return px[(std::size_t{sy} * w + sx) * 4 + x % 4];
        };
        const std::uint32_t sx = x / 4 * 2;
        const int want =
            (at(sx, 2 * y) + at(sx + 1, 2 * y) + at(sx, 2 * y + 1) + at(sx + 1, 2 * y + 1) + 2) / 4;
        if (half->pixels()[std::size_t{y} * hw * 4 + x] != want && ++wrong < 5)
          ADD_FAILURE() << w << ": " << x << "," << y;
      }
  }
}

TEST(ScreenParts, ParameterSetsArePrependedToKeyFramesThatLackThem) {
  const std::vector<std::uint8_t> sps{0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f};
  const std::vector<std::uint8_t> pps{0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80};
  const std::vector<std::uint8_t> idr{0, 0, 1, 0x65, 0x88, 0x84};
  ParameterSetCache cache;
  std::vector<std::uint8_t> first = sps;
  first.insert(first.end(), pps.begin(), pps.end());
  first.insert(first.end(), idr.begin(), idr.end());
  EXPECT_EQ(cache.process(first, true), first);  // carries both: unchanged

  std::vector<std::uint8_t> expected = sps;
  expected.insert(expected.end(), pps.begin(), pps.end());
  expected.insert(expected.end(), idr.begin(), idr.end());
  EXPECT_EQ(cache.process(idr, true), expected);
  const std::vector<std::uint8_t> p_slice{0, 0, 0, 1, 0x41, 0x9a};
  EXPECT_EQ(cache.process(p_slice, false), p_slice);

  ParameterSetCache empty;
  EXPECT_EQ(empty.process(idr, true), idr);  // nothing cached yet
}

TEST(ScreenParts, MicrosAndLimiter) {
  EXPECT_EQ(micros_saturating(1500ms), 1'500'000u);
  EXPECT_EQ(micros_saturating(-5ms), 0u);

  WarnLimiter limiter;
  auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  EXPECT_TRUE(limiter.warn("screen capture failed; retrying", "x", t0));
  EXPECT_FALSE(limiter.warn("screen capture failed; retrying", "x", t0 + 4999ms));
  EXPECT_TRUE(limiter.warn("screen capture failed; retrying", "x", t0 + 5s));
}

}  // namespace
}  // namespace qfh::media
