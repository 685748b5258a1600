#include "qfh/media/screen_loop.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "counted_screen.hpp"
#include "eventually.hpp"
#include "qfh/media/screen_start.hpp"
#include "qfh/media/units.hpp"

namespace qfh::media {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A screen whose picture the test sets; it hands out the same Frame object until then. With
// `wait` set, capture() waits that long for a new picture first, as the X11 source does.
class ScriptedSource : public CaptureSource {
 public:
  explicit ScriptedSource(Frame f) : frame_(std::move(f)) {}
  std::expected<Frame, MediaError> capture() override {
    std::unique_lock lock(m_);
    set_.wait_for(lock, wait, [&] { return fresh_; });
    fresh_ = false;
    return frame_;
  }
  std::expected<Frame, MediaError> capture_now() override {
    std::lock_guard lock(m_);
    fresh_ = false;
    return frame_;
  }
  CaptureSize size() const override {
    std::lock_guard lock(m_);
    return {frame_.width(), frame_.height()};
  }
  CursorUpdate take_cursor() override { return {}; }
  void set(Frame f) {
    {
      std::lock_guard lock(m_);
      frame_ = std::move(f);
      fresh_ = true;
    }
    set_.notify_all();
  }
  std::chrono::milliseconds wait{0};  // set before the loop starts

 private:
  mutable std::mutex m_;
  std::condition_variable set_;
  bool fresh_ = false;
  Frame frame_;
};

Frame picture(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(v + i / 4 % 251);
  return *Frame::create(w, h, std::move(px));
}

// The change rectangles each encode call was given.
struct SeenHints {
  std::mutex m;
  std::vector<std::optional<std::vector<PixelRect>>> seen;
  std::optional<std::vector<PixelRect>> last() {
    std::lock_guard lock(m);
    return seen.empty() ? std::nullopt : seen.back();
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return seen.size();
  }
};

// QFHC stand-in: returns packets of a size the test chooses, so the size limits can be hit.
struct FakeQfhc : QfhcStreamEncoder {
  std::expected<std::optional<std::vector<std::uint8_t>>, std::string> encode(
      std::span<const std::uint8_t>, std::uint32_t, std::uint32_t, std::uint64_t,
      std::optional<std::span<const PixelRect>> changed) override {
    ++encodes;
    if (hints) {
      std::lock_guard lock(hints->m);
      hints->seen.push_back(
          changed ? std::optional(std::vector<PixelRect>(changed->begin(), changed->end()))
                  : std::nullopt);
    }
    return std::optional<std::vector<std::uint8_t>>(
        std::vector<std::uint8_t>(packet_size->load(), 0x5a));
  }
  void request_keyframe() override { ++keyframes; }
  void set_levels(std::uint8_t s, std::uint8_t m) override { *levels = {s, m}; }
  std::uint8_t version() const override { return version_; }
  std::expected<void, std::string> set_version(std::uint8_t v) override {
    version_ = v;
    return {};
  }
  std::atomic<std::size_t>* packet_size;
  std::atomic<QualityLevels>* levels;
  SeenHints* hints = nullptr;
  std::uint8_t version_ = 1;
  int encodes = 0, keyframes = 0;
};

struct LoopFixture {
  base::Runtime rt{2};
  std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>(picture(320, 240, 1));
  std::shared_ptr<ScreenUnitQueue> units = std::make_shared<ScreenUnitQueue>(rt.executor(), 1);
  std::shared_ptr<ScreenControl> control = std::make_shared<ScreenControl>();
  std::atomic<std::size_t> qfhc_packet{100};
  std::atomic<QualityLevels> levels{QualityLevels{}};
  std::thread thread;

  ScreenLoopArgs args() {
    ScreenLoopArgs a;
    a.capture_factory = [s = source]() -> std::unique_ptr<CaptureSource> {
      struct Ref : CaptureSource {
        std::shared_ptr<ScriptedSource> s;
        std::expected<Frame, MediaError> capture() override { return s->capture(); }
        std::expected<Frame, MediaError> capture_now() override { return s->capture_now(); }
        CaptureSize size() const override { return s->size(); }
        CursorUpdate take_cursor() override { return {}; }
      };
      auto r = std::make_unique<Ref>();
      r->s = s;
      return r;
    };
    a.frame_rate = 100;
    a.deflate_refresh = 150ms;
    a.units = units;
    a.control = control;
    a.timings.deflate_hold = 60ms;
    a.timings.stream_wait = 60ms;
    a.timings.h264_refine = 100ms;
    return a;
  }
  void start(ScreenLoopArgs a) { thread = std::thread(run_screen_loop, std::move(a)); }
  // The next unit within `limit`, polled in small steps. Like the host sender, a caller that
  // lets go of the unit has written it: until then the loop takes no new picture.
  std::optional<ScreenUnit> next(std::chrono::milliseconds limit = 3000ms) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (auto u = units->try_receive()) return u;
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }
  ~LoopFixture() {
    units->close();
    if (thread.joinable()) thread.join();
  }
};

TEST(ScreenLoop, DeflateFramesWaitAtStartThenRepeatWhileUnchanged) {
  LoopFixture f;
  auto a = f.args();
  a.qfhc = [] {
    return std::expected<std::unique_ptr<QfhcStreamEncoder>, std::string>(
        std::unexpected("unused"));
  };
  auto started = Clock::now();
  f.start(std::move(a));
  auto first = f.next();
  ASSERT_TRUE(first);
  EXPECT_GE(Clock::now() - started, 60ms);  // held back while a stream codec may still come
  EXPECT_EQ(first->kind, ScreenUnit::Kind::Deflate);
  auto decoded = decode_deflate_frame(*first->bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width(), 320u);
  // Unchanged screen: the very same unit again after the refresh period.
  auto t1 = Clock::now();
  auto again = f.next();
  ASSERT_TRUE(again);
  EXPECT_GE(Clock::now() - t1, 100ms);
  EXPECT_EQ(again->bytes, first->bytes);
  // A change is sent (a repeat already on its way may come first).
  f.source->set(picture(320, 240, 9));
  std::optional<ScreenUnit> changed;
  for (int i = 0; i < 5 && (!changed || changed->bytes == first->bytes); ++i) changed = f.next();
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->bytes, first->bytes);
  EXPECT_EQ(f.control->h264_unavailable.load(), 1);  // no H.264 inputs on this host
}

TEST(ScreenLoop, H264StreamStartsWithAKeyFrameAfterTheCodecWait) {
  LoopFixture f;
  auto a = f.args();
  a.h264 = H264Inputs{make_h264_encoder, 30};
  a.timings.h264_refine = 600ms;  // longer than building the first encoder on a busy machine
  f.control->stream_mode = 1;
  f.control->sends_codec_choice = 1;  // the choice never comes: H.264 starts after the wait
  auto started = Clock::now();
  f.start(std::move(a));
  auto unit = f.next();
  ASSERT_TRUE(unit);
  EXPECT_GE(Clock::now() - started, 60ms);
  ASSERT_EQ(unit->kind, ScreenUnit::Kind::H264);
  ASSERT_GT(unit->bytes->size(), H264Unit::kHeaderSize);
  const auto b = *unit->bytes;
  unit.reset();
  EXPECT_EQ(b[0], 1);  // key frame
  EXPECT_EQ((b[1] << 24 | b[2] << 16 | b[3] << 8 | b[4]), 320);
  EXPECT_EQ(f.control->h264_unavailable.load(), 0);
  // Still screen at full rate: refined for a while, then nothing more.
  int refined = 0;
  while (f.next(150ms)) ++refined;
  EXPECT_GT(refined, 0);
  EXPECT_FALSE(f.next(150ms));
  // A key frame request gives a key frame.
  f.control->keyframe_requested = 1;
  auto key = f.next();
  ASSERT_TRUE(key);
  EXPECT_EQ((*key->bytes)[0], 1);
  EXPECT_GE(f.control->frames_encoded.load(), 2u);
}

TEST(ScreenLoop, NoH264EncoderFallsBackToDeflate) {
  LoopFixture f;
  auto a = f.args();
  a.h264 = H264Inputs{
      [](const EncoderParams&) -> std::expected<std::unique_ptr<VideoEncoder>, MediaError> {
        return std::unexpected(MediaError::codec("x264: the encoder could not be opened"));
      },
      30};
  f.control->stream_mode = 1;
  f.start(std::move(a));
  auto unit = f.next();
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->kind, ScreenUnit::Kind::Deflate);
  EXPECT_EQ(f.control->h264_unavailable.load(), 1);
}

TEST(ScreenLoop, QfhcPacketsMustLeaveRoomForTheUnitHeader) {
  LoopFixture f;
  auto a = f.args();
  a.qfhc = [&f]() -> std::expected<std::unique_ptr<QfhcStreamEncoder>, std::string> {
    auto e = std::make_unique<FakeQfhc>();
    e->packet_size = &f.qfhc_packet;
    e->levels = &f.levels;
    return e;
  };
  f.control->stream_mode = 1;
  f.control->codec_choice = 2;
  f.control->qfhc_wire_v2 = 1;
  // The largest packet whose unit fits the receiver's 64 MiB cap is sent...
  f.qfhc_packet = kMaxUnitBytes - QfhcUnit::kHeaderSize;
  f.start(std::move(a));
  auto unit = f.next(30000ms);  // building a 64 MiB unit is slow on a busy machine
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->kind, ScreenUnit::Kind::Qfhc);
  EXPECT_EQ(unit->bytes->size(), kMaxUnitBytes);
  unit.reset();
  // ...one byte more is not: the quality drops to the lowest and a key frame is requested.
  // (A unit of the allowed size encoded before the switch may still be queued.)
  f.qfhc_packet = kMaxUnitBytes - QfhcUnit::kHeaderSize + 1;
  f.source->set(picture(320, 240, 3));
  // Copying 64 MiB takes a while on a busy machine: wait (bounded) for the turn to finish.
  for (int i = 0; i < 3000 && !(f.levels.load() == QualityLevels{3, 3}); ++i) {
    if (auto u = f.units->try_receive()) {
      EXPECT_LE(u->bytes->size(), kMaxUnitBytes);
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(f.levels.load(), (QualityLevels{3, 3}));
  // Small packets flow again; the unit carries the captured size. No unit is ever over the cap.
  f.qfhc_packet = 10;
  f.source->set(picture(320, 240, 4));
  std::optional<ScreenUnit> small;
  for (int i = 0; i < 5 && (!small || small->bytes->size() != 18u); ++i) {
    small = f.next(30000ms);
    if (small) {
      EXPECT_LE(small->bytes->size(), kMaxUnitBytes);
    }
  }
  ASSERT_TRUE(small);
  EXPECT_EQ(small->bytes->size(), 18u);
}

// The encoder hears where the picture changed since the one it was given last, also across
// pictures skipped while the queue was full, and nothing when a frame's changes are against a
// picture the loop did not see.
TEST(ScreenLoop, QfhcEncoderGetsTheChangesSinceItsLastPicture) {
  LoopFixture f;
  SeenHints hints;
  auto a = f.args();
  a.qfhc = [&]() -> std::expected<std::unique_ptr<QfhcStreamEncoder>, std::string> {
    auto e = std::make_unique<FakeQfhc>();
    e->packet_size = &f.qfhc_packet;
    e->levels = &f.levels;
    e->hints = &hints;
    return e;
  };
  f.control->stream_mode = 1;
  f.control->codec_choice = 2;
  Frame shown = picture(320, 240, 1);
  f.source->set(shown);
  auto change = [&](std::uint8_t v, PixelRect r) {
    shown = picture(320, 240, v).with_changes({shown.id(), {r}});
    f.source->set(shown);
  };
  auto skipped_until = [&](std::uint32_t n) {
    return qfh::testing::eventually([&] { return f.control->frames_skipped.load() >= n; }, 3s, 1ms);
  };
  f.start(std::move(a));
  ASSERT_TRUE(f.next());
  EXPECT_EQ(hints.last(), std::nullopt);  // the first picture is compared whole

  change(2, {1, 2, 3, 4});
  ASSERT_TRUE(f.next());
  EXPECT_EQ(hints.last(), (std::vector<PixelRect>{{1, 2, 3, 4}}));

  change(3, {5, 5, 5, 5});
  for (int i = 0; i < 3000 && hints.count() < 3; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(hints.count(), 3u);  // its unit now fills the queue
  change(4, {10, 10, 1, 1});
  ASSERT_TRUE(skipped_until(1));
  change(5, {20, 20, 2, 2});
  ASSERT_TRUE(skipped_until(2));
  ASSERT_TRUE(f.next());
  // The skipped pictures go once there is room, without waiting for another change.
  ASSERT_TRUE(f.next());
  EXPECT_EQ(hints.last(), (std::vector<PixelRect>{{10, 10, 1, 1}, {20, 20, 2, 2}}));
  change(6, {30, 30, 3, 3});
  ASSERT_TRUE(f.next());
  EXPECT_EQ(hints.last(), (std::vector<PixelRect>{{30, 30, 3, 3}}));

  shown = picture(320, 240, 7).with_changes({shown.id() + 1000, {{0, 0, 1, 1}}});
  f.source->set(shown);
  ASSERT_TRUE(f.next());
  EXPECT_EQ(hints.last(), std::nullopt);
}

// While the consent prompt is open the screen thread opens the source and builds the H.264
// encoder for the screen's size, and reads nothing from the screen. Cancelled, it releases both
// unused; released, it sends a key frame from that encoder at once, without waiting for a view
// size the controller announces but has not sent, and builds another encoder only once a view
// that halves the pictures is told.
TEST(ScreenLoop, AScreenMadeReadyReadsNothingUntilReleased) {
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "released" : "cancelled");
    LoopFixture f;
    f.source->set(picture(640, 360, 1));
    testing::CountedScreen made;
    ScreenPrepareArgs prepare;
    prepare.capture_factory = made.capture(f.source);
    prepare.h264 = H264Inputs{made.h264(), 30};
    prepare.timeline_start = Clock::now();
    auto gate = std::make_shared<ScreenGate>();
    f.thread = std::thread(run_prepared_screen, std::move(prepare), gate);
    ASSERT_TRUE(qfh::testing::eventually([&] { return made.encoders.load() == 1; }, 10s, 1ms));
    EXPECT_EQ(made.sources.load(), 1);
    EXPECT_EQ(made.last_params().width, 640u);
    EXPECT_EQ(made.last_params().height, 360u);
    EXPECT_EQ(made.captures.load(), 0) << "nothing is read from the screen before the answer";
    if (!allowed) {
      gate->cancel();
      f.thread.join();
      EXPECT_EQ(made.captures.load(), 0);
      EXPECT_EQ(made.sources_alive.load(), 0) << "the capture source was released";
      EXPECT_EQ(made.encoders_alive.load(), 0) << "the encoder was released";
      EXPECT_FALSE(f.units->try_receive()) << "nothing was sent";
      continue;
    }
    auto a = f.args();
    a.capture_factory = [] {
      ADD_FAILURE() << "a second source was opened";
      return std::make_unique<SyntheticSource>(64, 48);
    };
    a.h264 = H264Inputs{made.h264(), 30};
    a.timings.stream_wait = 30s;  // the view size is not waited for at all
    f.control->stream_mode = 1;
    f.control->sends_view_size = 1;
    f.control->sends_codec_choice = 1;
    f.control->codec_choice = 1;  // H.264
    gate->release(std::move(a));
    auto unit = f.next(10000ms);
    ASSERT_TRUE(unit);
    ASSERT_EQ(unit->kind, ScreenUnit::Kind::H264);
    EXPECT_EQ((*unit->bytes)[0], 1) << "the first unit is a key frame";
    unit.reset();
    EXPECT_EQ(made.encoders.load(), 1) << "the encoder made ready was used";
    EXPECT_GT(made.captures.load(), 0);
    // A view a third of the screen's width: the pictures are halved, by a new encoder.
    f.control->view_size = std::uint64_t{213} << 32 | 120;
    ASSERT_TRUE(qfh::testing::eventually(
        [&] {
          (void)f.units->try_receive();
          return made.encoders.load() == 2;
        },
        10s, 1ms));
    EXPECT_EQ(made.last_params().width, 320u);
    EXPECT_EQ(made.last_params().height, 180u);
    f.units->close();
    f.thread.join();
    EXPECT_EQ(made.sources_alive.load(), 0);
    EXPECT_EQ(made.encoders_alive.load(), 0);
  }
}

// A stream loop at 5 pictures a second (200 ms turns) on a screen whose capture waits up to 0.6 s
// for a change, as the X11 source does, on the QFHC or the H.264 path (no refinement of a
// still H.264 picture, as at a lowered bit rate).
struct StreamLoop {
  static constexpr auto kInterval = 200ms;
  // A loaded machine's scheduling delay on top of a bound.
  static constexpr auto kSlack = 150ms;
  LoopFixture f;
  std::uint8_t shade = 1;

  explicit StreamLoop(bool qfhc) {
    f.source->wait = 600ms;
    auto a = f.args();
    a.frame_rate = 5;
    a.timings.h264_refine = 0ms;
    f.control->stream_mode = 1;
    if (qfhc) {
      a.qfhc = [this]() -> std::expected<std::unique_ptr<QfhcStreamEncoder>, std::string> {
        auto e = std::make_unique<FakeQfhc>();
        e->packet_size = &f.qfhc_packet;
        e->levels = &f.levels;
        return e;
      };
      f.control->codec_choice = 2;
    } else {
      a.h264 = H264Inputs{make_h264_encoder, 5};
      f.control->codec_choice = 1;
    }
    f.start(std::move(a));
  }
  // One small change, as a key press makes; the screen stays still afterwards.
  void change() { f.source->set(picture(320, 240, ++shade)); }
  bool skipped_beyond(std::uint32_t n) {
    return qfh::testing::eventually([&] { return f.control->frames_skipped.load() > n; }, 5s, 1ms);
  }
  std::uint32_t encoded() const { return f.control->frames_encoded.load(); }
};

// The held-back key press: a single small change must leave within one frame interval of the
// way being free, after a quiet moment and after a busy one whose unit kept the queue's place,
// although nothing changes on the screen afterwards.
TEST(ScreenLoop, ASmallChangeLeavesWithinAFrameIntervalOfTheWayBeingFree) {
  for (const bool qfhc : {true, false}) {
    SCOPED_TRACE(qfhc ? "QFHC" : "H.264");
    StreamLoop s(qfhc);
    ASSERT_TRUE(s.f.next(10000ms));  // the first picture, written at once
    // Quiet: a few turns without a change.
    const auto captured = s.f.control->frames_captured.load();
    ASSERT_TRUE(qfh::testing::eventually(
        [&] { return s.f.control->frames_captured.load() >= captured + 2; }, 5s, 1ms));
    auto from = Clock::now();
    s.change();
    ASSERT_TRUE(s.f.next()) << "after a quiet moment";
    EXPECT_LT(Clock::now() - from, StreamLoop::kInterval + StreamLoop::kSlack);

    // Busy: the change's unit still waits in the queue when the key's change comes.
    s.change();
    ASSERT_TRUE(qfh::testing::eventually([&] { return !s.f.units->has_room(); }, 5s, 1ms));
    const auto skipped = s.f.control->frames_skipped.load();
    s.change();
    ASSERT_TRUE(s.skipped_beyond(skipped)) << "the key's picture found no room";
    from = Clock::now();
    ASSERT_TRUE(s.f.units->try_receive());  // taken and written at once
    ASSERT_TRUE(s.f.next(2000ms)) << "the key's picture was held back";
    EXPECT_LT(Clock::now() - from, StreamLoop::kInterval + StreamLoop::kSlack);
  }
}

// On a slow link a picture must not be encoded while the last unit is still being written and
// then wait behind it: it would reach the controller a whole unit late. While the sender holds
// the unit nothing new is encoded, however the screen changes; once it lets go, one unit with
// the newest picture follows within a frame interval.
TEST(ScreenLoop, NoPictureIsEncodedBehindAUnitStillBeingWritten) {
  for (const bool qfhc : {true, false}) {
    SCOPED_TRACE(qfhc ? "QFHC" : "H.264");
    StreamLoop s(qfhc);
    auto writing = s.f.next(10000ms);
    ASSERT_TRUE(writing);
    const auto encoded = s.encoded();
    for (int i = 0; i < 3; ++i) {
      const auto skipped = s.f.control->frames_skipped.load();
      s.change();
      ASSERT_TRUE(s.skipped_beyond(skipped));
    }
    EXPECT_EQ(s.encoded(), encoded) << "a picture was encoded behind the unit on its way";
    EXPECT_FALSE(s.f.units->try_receive());
    const auto from = Clock::now();
    writing.reset();
    ASSERT_TRUE(s.f.next(2000ms));
    EXPECT_LT(Clock::now() - from, StreamLoop::kInterval + StreamLoop::kSlack);
    EXPECT_EQ(s.encoded(), encoded + 1) << "one picture, the newest, for the three changes";
    EXPECT_FALSE(s.f.next(2 * StreamLoop::kInterval)) << "nothing older follows it";
  }
}

TEST(ScreenLoop, ZeroFrameRatePacesLikeOne) {
  LoopFixture f;
  auto a = f.args();
  a.frame_rate = 0;
  a.deflate_refresh = 10ms;
  f.start(std::move(a));
  ASSERT_TRUE(f.next());
  auto t = Clock::now();
  ASSERT_TRUE(f.next());  // the repeat waits for the next turn, a second later
  EXPECT_GE(Clock::now() - t, 800ms);
}

TEST(ScreenLoop, SyntheticScreenIsPacedToTheFrameRate) {
  LoopFixture f;
  auto a = f.args();
  a.capture_factory = [] { return std::make_unique<SyntheticSource>(); };
  a.frame_rate = 10;
  f.start(std::move(a));
  auto first = f.next();
  ASSERT_TRUE(first);
  auto decoded = decode_deflate_frame(*first->bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width(), 1280u);
  EXPECT_EQ(decoded->height(), 720u);
  // The moving pattern changes every turn. Up to two units may be ready already (one queued,
  // one waiting to be queued, its turn overdue), so twelve more take at least nine intervals.
  auto t = Clock::now();
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(f.next());
  EXPECT_GE(Clock::now() - t, 9 * 100ms - 5ms);
}

}  // namespace
}  // namespace qfh::media
