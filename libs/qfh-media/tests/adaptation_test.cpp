#include "qfh/media/adaptation.hpp"

#include <gtest/gtest.h>

namespace qfh::media {
namespace {

using namespace std::chrono_literals;

// Records the rates it is given; refuses them when asked to.
class RecordingEncoder : public VideoEncoder {
 public:
  std::expected<std::optional<EncodedUnit>, MediaError> encode(const Frame&,
                                                               std::chrono::nanoseconds,
                                                               bool) override {
    return std::optional<EncodedUnit>();
  }
  std::expected<void, MediaError> set_bitrate(std::uint32_t bps) override {
    rates.push_back(bps);
    if (refuse) return std::unexpected(MediaError::codec("x264: the bit rate was refused"));
    return {};
  }
  std::vector<std::uint32_t> rates;
  bool refuse = false;
};

TEST(QfhcAdaptation, WindowsMoveTheLevelsInTwoSteps) {
  SteadyTime t0{};
  QfhcAdaptation s;
  s.window_start = t0;
  // Clean window: motion comes down first when still is already 0.
  s.sent = 10;
  auto r = adapt_qfhc_quality(s, t0 + 500ms, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (QualityLevels{0, 1}));
  s.levels = {0, 2};
  // 5 of 10 congested after a clean window: motion 2 -> 3, still stays.
  s.sent = 5;
  s.congested = 5;
  r = adapt_qfhc_quality(s, t0 + 1000ms, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (QualityLevels{0, 3}));
  // Again 5 of 10: still 0 -> 1, motion stays 3.
  s.sent = 5;
  s.congested = 5;
  r = adapt_qfhc_quality(s, t0 + 1500ms, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (QualityLevels{1, 3}));
  // 2 of 10 congested: no change, and the congestion link is cleared.
  s.sent = 8;
  s.congested = 2;
  EXPECT_FALSE(adapt_qfhc_quality(s, t0 + 2000ms, true));
  EXPECT_FALSE(s.was_congested);
  EXPECT_EQ(s.levels, (QualityLevels{1, 3}));
  // 1 of 10: still goes down before motion.
  s.sent = 9;
  s.congested = 1;
  r = adapt_qfhc_quality(s, t0 + 2500ms, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (QualityLevels{0, 3}));
  // 3 turns of any kind: nothing, and was_congested cleared.
  s.was_congested = true;
  s.congested = 3;
  EXPECT_FALSE(adapt_qfhc_quality(s, t0 + 3000ms, true));
  EXPECT_FALSE(s.was_congested);
  // Less than 500 ms after the window start: nothing, and counting goes on.
  s.sent = 4;
  EXPECT_FALSE(adapt_qfhc_quality(s, t0 + 3499ms, true));
  EXPECT_EQ(s.sent, 4u);
  // Without an encoder the window is discarded.
  EXPECT_FALSE(adapt_qfhc_quality(s, t0 + 3500ms, false));
  EXPECT_EQ(s.sent, 0u);
  // At the top, a congested window changes nothing and reports nothing.
  s.levels = {3, 3};
  s.was_congested = true;
  s.congested = 10;
  EXPECT_FALSE(adapt_qfhc_quality(s, t0 + 4000ms, true));
  EXPECT_TRUE(s.was_congested);
}

TEST(H264Adaptation, CongestionLowersTheRateOnTheSecondWindowAndCleanWindowsRaiseIt) {
  RecordingEncoder enc;
  SteadyTime t0{};
  H264Adaptation s;
  s.window_start = t0;
  s.encoder = &enc;
  s.max_bitrate = max_h264_bitrate(1920, 1080, 30);
  s.current_bitrate = 2'000'000;

  s.offered = 5;
  s.congested = 5;
  adapt_h264_bitrate(s, t0 + 500ms);
  EXPECT_EQ(s.current_bitrate, 2'000'000u);  // the first window only arms the rule
  EXPECT_TRUE(enc.rates.empty());
  s.offered = 5;
  s.congested = 5;
  adapt_h264_bitrate(s, t0 + 1000ms);
  EXPECT_EQ(s.current_bitrate, 1'400'000u);
  EXPECT_EQ(enc.rates, (std::vector<std::uint32_t>{1'400'000}));

  s.current_bitrate = 500'000;
  s.offered = 0;
  s.congested = 8;
  adapt_h264_bitrate(s, t0 + 1500ms);
  EXPECT_EQ(s.current_bitrate, kMinH264Bitrate);

  // A clean window just below the maximum goes to the maximum, not 5/4 of the rate.
  s.current_bitrate = s.max_bitrate - 1000;
  s.offered = 20;
  s.congested = 2;
  adapt_h264_bitrate(s, t0 + 2000ms);
  EXPECT_EQ(s.current_bitrate, s.max_bitrate);
  EXPECT_FALSE(s.was_congested);
  // Between a tenth and a half congested: nothing but clearing the link.
  s.was_congested = true;
  s.offered = 7;
  s.congested = 3;
  adapt_h264_bitrate(s, t0 + 2500ms);
  EXPECT_EQ(s.current_bitrate, s.max_bitrate);
  EXPECT_FALSE(s.was_congested);
  // Too few turns clear the link too.
  s.was_congested = true;
  s.congested = 3;
  adapt_h264_bitrate(s, t0 + 3000ms);
  EXPECT_FALSE(s.was_congested);
}

TEST(H264Adaptation, RefusedRateIsKeptInStateAndWarned) {
  RecordingEncoder enc;
  enc.refuse = true;
  H264Adaptation s;
  s.encoder = &enc;
  s.current_bitrate = 1'000'000;
  int warnings = 0;
  s.warn_limited = [&](const std::string& msg, const MediaError& e) {
    EXPECT_EQ(msg, "H.264 bitrate not changed");
    EXPECT_EQ(e.display(), "codec error: x264: the bit rate was refused");
    ++warnings;
  };
  set_h264_bitrate(s, 700'000);
  EXPECT_EQ(s.current_bitrate, 700'000u);
  EXPECT_EQ(warnings, 1);
  set_h264_bitrate(s, 700'000);  // the same rate does nothing
  EXPECT_EQ(enc.rates.size(), 1u);
}

TEST(H264Adaptation, MaximumAndRebuiltRates) {
  EXPECT_EQ(max_h264_bitrate(640, 480, 30), 1'000'000u);  // 768000 raised to the floor
  EXPECT_EQ(max_h264_bitrate(1920, 1080, 30), 5'184'000u);
  EXPECT_EQ(max_h264_bitrate(3840, 2160, 60), 16'000'000u);  // capped
  EXPECT_EQ(rebuilt_encoder_bitrate(0, 5'184'000), 5'184'000u);
  EXPECT_EQ(rebuilt_encoder_bitrate(100'000, 5'184'000), 400'000u);
  EXPECT_EQ(rebuilt_encoder_bitrate(9'000'000, 5'184'000), 5'184'000u);
  EXPECT_EQ(rebuilt_encoder_bitrate(2'000'000, 5'184'000), 2'000'000u);
  // A first encoder on a path known to carry 4.8 Mbit/s when full starts at 3.6 Mbit/s; the
  // maximum and the floor still bound it, and a rebuilt one keeps its current rate.
  EXPECT_EQ(rebuilt_encoder_bitrate(0, 5'184'000, 4'800'000), 3'600'000u);
  EXPECT_EQ(rebuilt_encoder_bitrate(0, 5'184'000, 40'000'000), 5'184'000u);
  EXPECT_EQ(rebuilt_encoder_bitrate(0, 5'184'000, 300'000), 400'000u);
  EXPECT_EQ(rebuilt_encoder_bitrate(2'000'000, 5'184'000, 4'800'000), 2'000'000u);
}

}  // namespace
}  // namespace qfh::media
