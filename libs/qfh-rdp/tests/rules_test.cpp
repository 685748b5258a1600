// The session's rules with a test clock: picture pacing, events, reactivation and the last event.
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "qfh/rdp/client.hpp"

namespace qfh::rdp {
namespace {

using namespace std::chrono_literals;
using Clock = base::Clock;

// Log lines of this process while a test runs (the subscriber is process-wide).
struct Lines : qfh::testing::LogCapture {
  Lines() : LogCapture("qfh_rdp=debug") {}
};

class Rules : public ::testing::Test {
 protected:
  Rules()
      : pictures_(std::make_shared<PictureWatch>(rt_.executor(), PictureState{})),
        events_(std::make_shared<base::BoundedQueue<RdpEvent>>(rt_.executor(), kRdpEventCapacity)),
        rules_(pictures_, events_, RdpTimings{}, t0_) {}

  ImageView image(std::uint16_t w, std::uint16_t h, std::size_t size = 0, std::size_t stride = 0) {
    pixels_.assign(size ? size : std::size_t{w} * h * 4, 7);
    return ImageView{pixels_.data(), pixels_.size(), stride ? stride : std::size_t{w} * 4, w, h};
  }
  std::vector<RdpEvent> drain() {
    std::vector<RdpEvent> out;
    while (auto e = events_->try_receive()) out.push_back(std::move(*e));
    return out;
  }

  base::Runtime rt_{1};
  Clock::time_point t0_ = Clock::now();
  std::shared_ptr<PictureWatch> pictures_;
  std::shared_ptr<base::BoundedQueue<RdpEvent>> events_;
  SessionRules rules_;
  std::vector<std::uint8_t> pixels_;
};

TEST_F(Rules, ManyUpdatesWithin16MsGiveOnePicture) {
  auto img = image(4, 2);
  rules_.mark_dirty();
  rules_.maybe_publish(img, t0_);  // the first change goes at once
  EXPECT_EQ(pictures_->version(), 1u);
  for (int i = 1; i < 10; ++i) {
    rules_.mark_dirty();
    rules_.maybe_publish(img, t0_ + std::chrono::milliseconds(i));
  }
  EXPECT_EQ(pictures_->version(), 1u);
  ASSERT_TRUE(rules_.next_wake());
  EXPECT_EQ(*rules_.next_wake(), t0_ + 16ms);
  rules_.maybe_publish(img, t0_ + 16ms);
  EXPECT_EQ(pictures_->version(), 2u);
  EXPECT_FALSE(rules_.next_wake());  // clean: nothing to wake for
  // After a quiet spell a change goes at once.
  rules_.mark_dirty();
  rules_.maybe_publish(img, t0_ + 500ms);
  EXPECT_EQ(pictures_->version(), 3u);
  const auto frame = pictures_->get().frame;
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width(), 4u);
  EXPECT_EQ(frame->pixels().size(), 32u);
}

TEST_F(Rules, RowsAreCopiedWhenTheStrideIsWider) {
  auto img = image(2, 2, 24, 12);  // 12-byte rows, 8 used
  for (std::size_t i = 0; i < pixels_.size(); ++i) pixels_[i] = static_cast<std::uint8_t>(i);
  rules_.mark_dirty();
  rules_.maybe_publish(img, t0_);
  const auto frame = pictures_->get().frame;
  ASSERT_TRUE(frame);
  const std::vector<std::uint8_t> want{0, 1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15, 16, 17, 18, 19};
  EXPECT_EQ(std::vector<std::uint8_t>(frame->pixels().begin(), frame->pixels().end()), want);
}

TEST_F(Rules, AShortImageIsSkippedWithAWarningAndTheIntervalStillHolds) {
  Lines lines;
  rules_.mark_dirty();
  rules_.maybe_publish(image(4, 4, 60), t0_);
  EXPECT_EQ(lines.count("framebuffer smaller than its size; picture skipped"), 1u);
  EXPECT_EQ(pictures_->version(), 0u);
  rules_.mark_dirty();
  rules_.maybe_publish(image(4, 4), t0_ + 15ms);
  EXPECT_EQ(pictures_->version(), 0u);
  rules_.maybe_publish(image(4, 4), t0_ + 16ms);
  EXPECT_EQ(pictures_->version(), 1u);
}

TEST_F(Rules, The65thEventIsDroppedWithItsLog) {
  Lines lines;
  for (int i = 0; i < 65; ++i)
    rules_.send_event(event::CursorPosition{static_cast<std::uint16_t>(i), 0});
  EXPECT_EQ(lines.count("event dropped: the consumer is not keeping up"), 1u);
  auto got = drain();
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(std::get<event::CursorPosition>(got.back()).x, 63);
  // A pointer image CursorShape refuses is a debug line and no event.
  rules_.pointer_image(
      media::CursorShape::create(300, 300, 0, 0, std::vector<std::uint8_t>(300 * 300 * 4)));
  EXPECT_EQ(lines.count("unusable pointer image"), 1u);
  EXPECT_TRUE(drain().empty());
  // A closed queue drops silently.
  events_->close();
  rules_.send_event(event::CursorDefault{});
  EXPECT_EQ(lines.count("event dropped"), 1u);
}

TEST_F(Rules, Reactivation) {
  struct Case {
    const char* name;
    std::uint32_t chunk, w, h;
    std::variant<std::monostate, std::string, SessionRules::Resize> want;
  };
  const std::vector<Case> cases = {
      {"same size", 1600, 800, 600, std::monostate{}},
      {"new size", 16256, 1024, 768, SessionRules::Resize{1024, 768}},
      {"largest", 1600, 8192, 8192, SessionRules::Resize{8192, 8192}},
      {"zero width", 1600, 0, 600,
       std::string("the server announced an unusable desktop size 0x600")},
      {"too high", 1600, 800, 8193,
       std::string("the server announced an unusable desktop size 800x8193")},
      {"small chunk", 1599, 800, 600, std::string("the server sent an invalid channel chunk size")},
      {"large chunk", 16257, 800, 600,
       std::string("the server sent an invalid channel chunk size")},
  };
  for (const auto& c : cases) {
    rules_.left_active(t0_);
    EXPECT_TRUE(rules_.reactivating()) << c.name;
    auto got = rules_.reactivated(c.chunk, c.w, c.h, 800, 600);
    EXPECT_FALSE(rules_.reactivating()) << c.name;
    EXPECT_EQ(got.index(), c.want.index()) << c.name;
    if (auto* r = std::get_if<std::string>(&got)) {
      EXPECT_EQ(*r, std::get<std::string>(c.want)) << c.name;
    }
    if (auto* r = std::get_if<SessionRules::Resize>(&got)) {
      EXPECT_EQ(r->width, std::get<SessionRules::Resize>(c.want).width) << c.name;
      EXPECT_EQ(r->height, std::get<SessionRules::Resize>(c.want).height) << c.name;
    }
  }
  rules_.resized(1024, 768);
  auto got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<event::Resized>(got[0]).width, 1024);
  EXPECT_TRUE(rules_.dirty());
}

TEST_F(Rules, ASilentReactivationEndsAtTheDeadline) {
  RdpTimings shortened;
  shortened.reactivation_limit = 300ms;
  SessionRules rules(pictures_, events_, shortened, t0_);
  EXPECT_FALSE(rules.check_deadline(t0_ + 1h));
  rules.left_active(t0_);
  rules.left_active(t0_ + 200ms);  // the first departure sets the deadline
  EXPECT_FALSE(rules.check_deadline(t0_ + 299ms));
  ASSERT_TRUE(rules.next_wake());
  EXPECT_EQ(*rules.next_wake(), t0_ + 300ms);
  EXPECT_EQ(rules.check_deadline(t0_ + 300ms),
            "reactivation failed: the server did not complete it in time");
}

TEST_F(Rules, ClosedWaitsForRoomAtMostFiveSeconds) {
  for (std::size_t i = 0; i < kRdpEventCapacity; ++i)
    ASSERT_TRUE(events_->try_send(event::CursorDefault{}));
  rules_.mark_dirty();
  auto now = t0_;
  int pauses = 0;
  auto pause = [&](std::chrono::milliseconds d) {
    ++pauses;
    now += d;
    return now;
  };
  EXPECT_FALSE(rules_.finish(image(2, 2), "gone", now, pause));
  EXPECT_GE(now - t0_, 5000ms);
  EXPECT_LT(now - t0_, 5100ms);
  EXPECT_EQ(pictures_->version(), 1u);  // the dirty picture went out first
  // With room made while it waits, the event arrives.
  now = t0_;
  auto make_room = [&](std::chrono::milliseconds d) {
    now += d;
    if (now - t0_ >= 1000ms) (void)events_->try_receive();
    return now;
  };
  EXPECT_TRUE(rules_.finish(image(2, 2), "gone", now, make_room));
  EXPECT_LT(now - t0_, 1100ms);
  RdpEvent last;
  while (auto e = events_->try_receive()) last = std::move(*e);
  EXPECT_EQ(std::get<event::Closed>(last).reason, "gone");
}

}  // namespace
}  // namespace qfh::rdp
