#include "qfh/media/webrtc_feed.hpp"

#include <gtest/gtest.h>

namespace qfh::media {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A fake encoder stands in for x264 here: the feed's decisions are what is under test, and
// the fake records which sizes and key-frame flags it was asked for.
struct Calls {
  std::vector<EncoderParams> made;
  std::vector<bool> forced;
};

class CountingEncoder : public VideoEncoder {
 public:
  explicit CountingEncoder(Calls* c) : calls_(c) {}
  std::expected<std::optional<EncodedUnit>, MediaError> encode(const Frame&,
                                                               std::chrono::nanoseconds ts,
                                                               bool force) override {
    calls_->forced.push_back(force);
    return std::optional<EncodedUnit>(EncodedUnit{{0, 0, 0, 1, 0x65}, ts, force});
  }
  std::expected<void, MediaError> set_bitrate(std::uint32_t) override { return {}; }

 private:
  Calls* calls_;
};

Frame picture(std::uint32_t w, std::uint32_t h) {
  return *Frame::create(w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 7));
}

struct FeedFixture {
  base::Runtime rt{1};
  Calls calls;
  std::shared_ptr<WebRtcShared> shared = std::make_shared<WebRtcShared>();
  std::shared_ptr<WebRtcFrameQueue> frames = std::make_shared<WebRtcFrameQueue>(rt.executor(), 2);
  Clock::time_point t0 = Clock::time_point{} + 1000s;
  WebRtcVideoFeed feed{WebRtcPeerHandle{
      t0, shared, frames,
      [this](const EncoderParams& p) -> std::expected<std::unique_ptr<VideoEncoder>, MediaError> {
        calls.made.push_back(p);
        return std::make_unique<CountingEncoder>(&calls);
      },
      30}};
};

TEST(WebRtcFeed, BuildsPerEvenSizeAndRepeatsAStillScreenOncePerSecond) {
  FeedFixture f;
  f.shared->peer_up = 1;
  f.shared->video_shown = 1;
  f.shared->target_bitrate = 2'000'000;
  EXPECT_TRUE(f.feed.push(picture(1366, 768), true, f.t0));
  ASSERT_EQ(f.calls.made.size(), 1u);
  EXPECT_EQ(f.calls.made[0].width, 1366u);
  EXPECT_EQ(f.calls.made[0].bitrate, 2'000'000u);
  EXPECT_TRUE(f.calls.forced.back());  // a new encoder starts with a key frame
  // 1367x768 has the same even size: no new encoder.
  f.feed.push(picture(1367, 768), true, f.t0 + 33ms);
  EXPECT_EQ(f.calls.made.size(), 1u);
  EXPECT_FALSE(f.calls.forced.back());
  ASSERT_TRUE(f.frames->try_receive());
  ASSERT_TRUE(f.frames->try_receive());
  // Still screen: nothing until a second has passed since the last unit.
  Frame still = picture(1366, 768);
  f.feed.push(still, false, f.t0 + 500ms);
  EXPECT_FALSE(f.frames->try_receive());
  f.feed.push(still, false, f.t0 + 1033ms);
  auto unit = f.frames->try_receive();
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->timestamp, std::chrono::nanoseconds(1033ms));
}

TEST(WebRtcFeed, PeerDownDropsTheEncoderAndAFullQueueKeepsTheKeyFrameWish) {
  FeedFixture f;
  f.shared->peer_up = 0;
  EXPECT_FALSE(f.feed.push(picture(64, 64), true, f.t0));
  EXPECT_TRUE(f.calls.made.empty());
  f.shared->peer_up = 1;
  f.feed.push(picture(64, 64), true, f.t0);
  f.shared->peer_up = 0;
  f.feed.push(picture(64, 64), true, f.t0 + 10ms);
  f.shared->peer_up = 1;
  f.feed.push(picture(64, 64), true, f.t0 + 20ms);
  EXPECT_EQ(f.calls.made.size(), 2u);  // a fresh encoder after the peer came back
  EXPECT_TRUE(f.calls.forced.back());
  // The queue (2 places) is full now; a wanted key frame stays wanted.
  f.shared->keyframe_wanted = 1;
  f.feed.push(picture(64, 64), true, f.t0 + 30ms);
  EXPECT_EQ(f.shared->keyframe_wanted.load(), 1);
  EXPECT_EQ(f.calls.forced.size(), 2u);  // nothing encoded
  ASSERT_TRUE(f.frames->try_receive());
  f.feed.push(picture(64, 64), false, f.t0 + 40ms);
  EXPECT_EQ(f.shared->keyframe_wanted.load(), 0);
  EXPECT_TRUE(f.calls.forced.back());
}

TEST(WebRtcFeed, RealEncoderProducesAKeyFrameFirst) {
  base::Runtime rt(1);
  auto shared = std::make_shared<WebRtcShared>();
  shared->peer_up = 1;
  shared->target_bitrate = 1'000'000;
  auto frames = std::make_shared<WebRtcFrameQueue>(rt.executor(), 4);
  auto t0 = Clock::now();
  WebRtcVideoFeed feed({t0, shared, frames, make_h264_encoder, 30});
  feed.push(picture(320, 240), true, t0 + 10ms);
  auto unit = frames->try_receive();
  ASSERT_TRUE(unit);
  EXPECT_TRUE(unit->keyframe);
  EXPECT_FALSE(unit->data.empty());
}

// The peer learns that the screen loop ended from the closed queue; a moved-from feed
// leaves it open.
TEST(WebRtcFeed, TheLastFeedClosesTheFrameQueue) {
  base::Runtime rt(1);
  auto frames = std::make_shared<WebRtcFrameQueue>(rt.executor(), 2);
  std::optional<WebRtcVideoFeed> moved;
  {
    WebRtcVideoFeed feed({Clock::now(), std::make_shared<WebRtcShared>(), frames, nullptr, 30});
    moved.emplace(std::move(feed));
  }
  EXPECT_TRUE(frames->is_open());
  moved.reset();
  EXPECT_FALSE(frames->is_open());
}

}  // namespace
}  // namespace qfh::media
