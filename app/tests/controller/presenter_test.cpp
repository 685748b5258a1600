// The newest-picture watch and the frame presenter: what one picture becomes (RGB, JPEG that
// FFmpeg decodes, base64, the event's form), which DEFLATE units are skipped, and the pace at
// which pictures reach the page with and without acknowledgements and view rates.
#include "controller/session_pictures.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <future>
#include <thread>

#include "client/picture_app.hpp"
#include "controller/session.hpp"
#include "client/cmd_session.hpp"
#include "qfh/media/units.hpp"
#include "run_task.hpp"
#include "app_state.hpp"

namespace qfh::app {
namespace {

using namespace std::chrono_literals;
using test_support::PictureApp;
using test_support::solid_bgra;

media::Frame solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g,
                   std::uint8_t r) {
  return *media::Frame::create(w, h, solid_bgra(w, h, b, g, r));
}

base::Bytes be32(std::uint32_t v) {
  return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

// A unit with the given header and `pixels` raw-deflated (no zlib wrapper).
DeflatePicture deflate_unit(std::uint32_t w, std::uint32_t h, const base::Bytes& pixels) {
  base::Bytes out = be32(w);
  auto hb = be32(h);
  out.insert(out.end(), hb.begin(), hb.end());
  z_stream zs{};
  deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  base::Bytes packed(deflateBound(&zs, pixels.size()) + 16);
  zs.next_in = const_cast<Bytef*>(pixels.data());
  zs.avail_in = static_cast<uInt>(pixels.size());
  zs.next_out = packed.data();
  zs.avail_out = static_cast<uInt>(packed.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  packed.resize(zs.total_out);
  deflateEnd(&zs);
  out.insert(out.end(), packed.begin(), packed.end());
  return DeflatePicture{std::make_shared<const base::Bytes>(std::move(out))};
}

DeflatePicture raw_unit(base::Bytes bytes) {
  return DeflatePicture{std::make_shared<const base::Bytes>(std::move(bytes))};
}

void expect_colour(const Json& payload, double r, double g, double b) {
  auto picture = test_support::decode_frame_event(payload);
  ASSERT_TRUE(picture) << "FFmpeg could not decode the JPEG";
  EXPECT_EQ(picture->width, payload["width"].get<int>());
  EXPECT_EQ(picture->height, payload["height"].get<int>());
  const auto mean = picture->mean();
  EXPECT_NEAR(mean[0], r, 6) << "red";
  EXPECT_NEAR(mean[1], g, 6) << "green";
  EXPECT_NEAR(mean[2], b, 6) << "blue";
}

// Waits (bounded) until the task has ended.
void join(base::Runtime& rt, base::TaskHandle task) {
  auto joined = [](base::TaskHandle t) -> base::Task<bool> {
    co_await t.join();
    co_return true;
  };
  testing::run_task(rt, joined(std::move(task)));
}

class Pictures : public ::testing::Test {
 protected:
  Pictures() {
    app_->app_state =
        std::make_shared<AppState>(rt_.executor(), transport::Identity::generate(), true);
  }
  ~Pictures() override { app_->on_frame = nullptr; }

  AppState& state() { return *app_->app_state; }
  // A picture recording drawing into a temporary file, as the recording commands open it.
  void start_picture_recording() {
    char name[] = "/tmp/qfh-presenter-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::unlink(name);
    std::lock_guard lock(state().recording.mutex);
    SessionRecording rec;
    rec.id = 1;
    rec.start_instant = std::chrono::steady_clock::now();
    rec.sink = FrameSink{RecordingFile(fd)};
    state().recording.current = std::move(rec);
  }
  // What the recording has made of the pictures so far: its writer, its stop, its moments.
  std::string recording_trace() {
    std::lock_guard lock(state().recording.mutex);
    const auto& rec = *state().recording.current;
    const auto& sink = std::get<FrameSink>(rec.sink);
    std::string out = sink.writer ? "writer " + std::to_string(sink.writer->width) : "no writer";
    if (sink.stopped) out += ", stopped";
    for (const auto& m : rec.events) out += "; " + m.what;
    return out;
  }

  // Starts the presenter on a new watch; `sender` feeds it.
  void start(PresenterTimings timings, bool one_ack_given = false) {
    auto [tx, rx] = FrameWatch::make(rt_.executor());
    sender_ = std::move(tx);
    ack_ = std::make_shared<base::Notify>(rt_.executor());
    if (one_ack_given) ack_->notify_one();
    counters_ = std::make_shared<SessionCounters>();
    presenter_ = base::spawn(
        rt_.executor(),
        frame_presenter_task(app_, std::move(rx), ack_, counters_, rt_.blocking_pool(), timings));
  }
  // Closes the watch and waits for the presenter to end by itself.
  void finish() {
    sender_ = FrameWatch::Sender();
    join(rt_, presenter_);
  }
  // Sends pictures one after another, each once the previous one reached the page.
  void lockstep(int count) {
    const auto before = app_->named("qfh://frame").size();
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(sender_.send(solid(8, 8, std::uint8_t(i * 10), 0, 0)));
      ASSERT_TRUE(app_->wait_for("qfh://frame", before + i + 1)) << "picture " << i;
    }
  }
  std::vector<base::Clock::duration> gaps() {
    auto frames = app_->named("qfh://frame");
    std::vector<base::Clock::duration> out;
    for (std::size_t i = 1; i < frames.size(); ++i) out.push_back(frames[i].at - frames[i - 1].at);
    return out;
  }

  base::Runtime rt_{2, 2};
  std::shared_ptr<PictureApp> app_ = std::make_shared<PictureApp>();
  FrameWatch::Sender sender_;
  std::shared_ptr<base::Notify> ack_;
  std::shared_ptr<SessionCounters> counters_;
  base::TaskHandle presenter_;
};

TEST_F(Pictures, WatchKeepsTheNewestAndClosesWithItsLastSender) {
  auto [tx, rx] = FrameWatch::make(rt_.executor());
  EXPECT_FALSE(rx.take().has_value()) << "empty at first";
  auto copy = tx;
  ASSERT_TRUE(tx.send(solid(1, 1, 1, 1, 1)));
  ASSERT_TRUE(copy.send(solid(1, 1, 2, 2, 2)));
  EXPECT_TRUE(testing::run_task(rt_, rx.changed()));
  auto taken = rx.take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(std::get<media::Frame>(*taken).pixels()[0], 2) << "only the newest is kept";

  // A second receiver sees the same value; a change wakes a receiver that waits for it.
  auto other = rx;
  auto waiting =
      std::async(std::launch::async, [&] { return testing::run_task(rt_, other.changed()); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "nothing unseen yet";
  ASSERT_TRUE(tx.send(solid(1, 1, 3, 3, 3)));
  EXPECT_TRUE(waiting.get());

  // Closed only with the last sender; a value still unseen is handed out first.
  tx = FrameWatch::Sender();
  ASSERT_TRUE(copy.send(solid(1, 1, 4, 4, 4)));
  copy = FrameWatch::Sender();
  EXPECT_TRUE(testing::run_task(rt_, rx.changed()));
  EXPECT_EQ(std::get<media::Frame>(*rx.take()).pixels()[0], 4);
  EXPECT_FALSE(testing::run_task(rt_, rx.changed())) << "closed, nothing unseen";

  // Without any receiver a replacement is refused.
  auto [lonely, gone] = FrameWatch::make(rt_.executor());
  { auto drop = std::move(gone); }
  EXPECT_FALSE(lonely.send(solid(1, 1, 5, 5, 5)));
}

// A session's senders can outlive the runtime at exit: the last one gone must not wake a wait
// whose runtime, and with it the waiting task, is already destroyed.
TEST(FrameWatchLifetime, LastSenderDroppedAfterTheRuntimeIsGone) {
  std::optional<FrameWatch::Sender> sender;
  {
    base::Runtime rt(1, 1);
    auto [tx, rx] = FrameWatch::make(rt.executor());
    sender = std::move(tx);
    auto wait = [](FrameWatch::Receiver r) -> base::Task<void> { co_await r.changed(); };
    auto task = wait(std::move(rx));
    base::spawn(boost::asio::make_strand(rt.executor()), std::move(task));
    for (int i = 0; i < 200 && sender->waiting() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(sender->waiting(), 1u) << "the receiver parks on the watch";
  }
  EXPECT_EQ(sender->waiting(), 0u) << "the wait went with its runtime";
  sender.reset();
}

TEST_F(Pictures, EncodeAndEmitOnePicture) {
  const base::Bytes gradient = [] {
    base::Bytes px(64 * 32 * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) {
      px[i] = 200;
      px[i + 1] = 100;
      px[i + 2] = 50;
      px[i + 3] = 255;
    }
    return px;
  }();
  struct Case {
    const char* name;
    Picture picture;
    bool emitted;
    std::uint32_t width, height;
    double r, g, b;
  } cases[] = {
      {"1x1 frame", *media::Frame::create(1, 1, {10, 20, 30, 255}), true, 1, 1, 30, 20, 10},
      {"valid deflate", deflate_unit(64, 32, gradient), true, 64, 32, 50, 100, 200},
      {"7 bytes", raw_unit({0, 0, 0, 1, 0, 0, 0}), false},
      {"width 0", deflate_unit(0, 1, {}), false},
      {"width 8193", deflate_unit(8193, 1, solid_bgra(8193, 1, 1, 2, 3)), false},
      {"8192x8192", deflate_unit(8192, 8192, {}), false},
      {"inflates short", deflate_unit(4, 4, solid_bgra(4, 3, 1, 2, 3)), false},
      {"inflates long", deflate_unit(4, 4, solid_bgra(4, 5, 1, 2, 3)), false},
      {"not deflate", raw_unit({0, 0, 0, 1, 0, 0, 0, 1, 0xff, 0xff, 0xff}), false},
  };
  start_picture_recording();
  FrameBuffers buffers;
  std::uint64_t seq = 7;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string recorded_before = recording_trace();
    const auto before = app_->all().size();
    auto [back, emitted] = encode_and_emit_frame(*app_, std::move(buffers), c.picture, seq);
    buffers = std::move(back);
    EXPECT_EQ(emitted, c.emitted);
    auto events = app_->all();
    if (!c.emitted) {
      EXPECT_EQ(events.size(), before) << "a skipped picture emits nothing";
      EXPECT_EQ(recording_trace(), recorded_before) << "nor reaches the recording";
      continue;
    }
    // Every picture processed reaches the recording: the first opens its AVI, the second (of
    // another size) ends the drawing.
    EXPECT_NE(recording_trace(), recorded_before);
    ASSERT_EQ(events.size(), before + 1);
    const auto& e = events.back();
    EXPECT_EQ(e.label, "main");
    EXPECT_EQ(e.event, "qfh://frame");
    std::vector<std::string> keys;
    for (auto it = e.payload.begin(); it != e.payload.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"seq", "width", "height", "jpeg_base64"}));
    EXPECT_EQ(e.payload["seq"], seq);
    EXPECT_EQ(e.payload["width"], c.width);
    EXPECT_EQ(e.payload["height"], c.height);
    expect_colour(e.payload, c.r, c.g, c.b);
    EXPECT_EQ(buffers.rgb.size(), std::size_t{c.width} * c.height * 3);
    EXPECT_EQ(buffers.rgb[0], c.r);
    EXPECT_EQ(buffers.rgb[1], c.g);
    EXPECT_EQ(buffers.rgb[2], c.b);
    // The text buffer is handed back holding the event's text.
    EXPECT_EQ(buffers.text, e.payload["jpeg_base64"].get<std::string>());
    ++seq;
  }
  EXPECT_EQ(recording_trace(),
            "writer 1, stopped; recording stopped early: the screen changed from 1×1 to 64×32; an "
            "AVI holds one size");
  // A page without window `main` takes nothing: not emitted.
  app_->main_attached = false;
  EXPECT_FALSE(encode_and_emit_frame(*app_, std::move(buffers), cases[0].picture, 0).second);
}

// A solid picture with one square of another colour.
media::Frame with_square(std::uint32_t w, std::uint32_t h, std::uint32_t x, std::uint32_t y,
                         std::uint32_t side) {
  base::Bytes px = solid_bgra(w, h, 200, 100, 50);
  for (std::uint32_t row = y; row < std::min(h, y + side); ++row)
    for (std::uint32_t col = x; col < std::min(w, x + side); ++col) {
      const std::size_t at = (std::size_t{row} * w + col) * 4;
      px[at] = 0;
      px[at + 1] = 0;
      px[at + 2] = 255;
    }
  return *media::Frame::create(w, h, std::move(px));
}

TEST(ChangedRect, TheBoxOfTheChangedPixelsOnTheJpegGrid) {
  struct Case {
    const char* name;
    std::uint32_t w, h;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> changed;
    std::optional<PictureRect> box;
  } cases[] = {
      {"nothing changed", 64, 48, {}, std::nullopt},
      {"one pixel", 64, 48, {{17, 3}}, PictureRect{16, 0, 16, 16}},
      {"one pixel on a grid line", 64, 48, {{32, 16}}, PictureRect{32, 16, 16, 16}},
      {"two corners", 64, 48, {{0, 0}, {63, 47}}, PictureRect{0, 0, 64, 48}},
      {"the last pixel of an odd size", 40, 20, {{39, 19}}, PictureRect{32, 16, 8, 4}},
      {"a wide row and a deep column",
       100,
       100,
       {{5, 90}, {70, 20}, {95, 40}},
       PictureRect{0, 16, 96, 80}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Bytes before = solid_bgra(c.w, c.h, 1, 2, 3);
    base::Bytes after = before;
    for (auto [x, y] : c.changed) after[(std::size_t{y} * c.w + x) * 4 + 1] ^= 0xff;
    EXPECT_EQ(changed_rect(before, after, c.w, c.h), c.box);
  }
}

TEST_F(Pictures, OnlyTheChangedBoxGoesOnceThePageHoldsThePictureBefore) {
  FrameBuffers buffers;
  auto emit = [&](const media::Frame& frame, std::uint64_t seq) {
    auto [back, emitted] = encode_and_emit_frame(*app_, std::move(buffers), frame, seq);
    buffers = std::move(back);
    return emitted;
  };
  auto last = [&] { return app_->named("qfh://frame").back().payload; };
  auto keys = [](const Json& payload) {
    std::vector<std::string> out;
    for (auto it = payload.begin(); it != payload.end(); ++it) out.push_back(it.key());
    return out;
  };
  const std::vector<std::string> whole_keys{"seq", "width", "height", "jpeg_base64"};

  ASSERT_TRUE(emit(with_square(256, 128, 0, 0, 0), 0));
  EXPECT_EQ(keys(last()), whole_keys) << "the first picture goes whole";

  // A square of 20 at (100, 40): the box from (96, 32) to (128, 64), in the square's colour.
  ASSERT_TRUE(emit(with_square(256, 128, 100, 40, 20), 1));
  auto part = last();
  EXPECT_EQ(keys(part),
            (std::vector<std::string>{"seq", "width", "height", "jpeg_base64", "x", "y", "base"}));
  EXPECT_EQ(part["width"], 256);
  EXPECT_EQ(part["height"], 128);
  EXPECT_EQ(part["x"], 96);
  EXPECT_EQ(part["y"], 32);
  EXPECT_EQ(part["base"], 0);
  auto jpeg = test_support::decode_frame_event(part);
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(std::pair(jpeg->width, jpeg->height), std::pair(32, 32));
  // The box's middle is the square's red.
  const std::size_t mid = (std::size_t{16} * 32 + 16) * 3;
  EXPECT_NEAR(jpeg->rgb[mid], 255, 16);
  EXPECT_NEAR(jpeg->rgb[mid + 1], 0, 16);

  // Nothing changed: the smallest box still goes, so the page's acknowledgement paces on.
  ASSERT_TRUE(emit(with_square(256, 128, 100, 40, 20), 2));
  EXPECT_EQ(std::tuple(last()["x"], last()["y"], last()["base"]), std::tuple(0, 0, 1));
  EXPECT_EQ(test_support::decode_frame_event(last())->width, 16);

  // More than half the picture changed: whole again.
  ASSERT_TRUE(emit(with_square(256, 128, 0, 0, 150), 3));
  EXPECT_EQ(keys(last()), whole_keys);

  // A picture the page did not take leaves its copy unknown: the next one goes whole.
  app_->main_attached = false;
  EXPECT_FALSE(emit(with_square(256, 128, 0, 0, 120), 4));
  app_->main_attached = true;
  ASSERT_TRUE(emit(with_square(256, 128, 200, 100, 8), 5));
  EXPECT_EQ(keys(last()), whole_keys);

  // The box is taken against the picture the page holds, not the one it never got.
  ASSERT_TRUE(emit(with_square(256, 128, 208, 104, 8), 6));
  EXPECT_EQ(std::tuple(last()["x"], last()["y"], last()["base"]), std::tuple(192, 96, 5));
  EXPECT_EQ(test_support::decode_frame_event(last())->width, 32);
  // Another size: whole.
  ASSERT_TRUE(emit(with_square(128, 128, 0, 0, 0), 7));
  EXPECT_EQ(keys(last()), whole_keys);
}

TEST_F(Pictures, APartThePageMissedIsFollowedByAWholePicture) {
  app_->on_frame = [this] { ack_->notify_one(); };
  start({.ack_wait = 60s}, true);
  auto sent = [&](std::uint32_t x, std::size_t count) {
    ASSERT_TRUE(sender_.send(with_square(256, 128, x, 0, 8)));
    ASSERT_TRUE(app_->wait_for("qfh://frame", count));
  };
  sent(0, 1);
  sent(64, 2);
  EXPECT_TRUE(app_->named("qfh://frame").back().payload.contains("base"));
  // The page's answer to that part: missed (what `frame_ack` with `missed` notes).
  state().client_session.frame_missed.store(true);
  sent(128, 3);
  EXPECT_FALSE(app_->named("qfh://frame").back().payload.contains("base"));
  sent(192, 4);
  EXPECT_TRUE(app_->named("qfh://frame").back().payload.contains("base"));
  finish();
}

TEST_F(Pictures, SkippedPictureUsesUpItsSeqAndIsNotCountedAsShown) {
  // Only acknowledgements move pictures on; the first one is given.
  start({.ack_wait = 60s}, true);
  ASSERT_TRUE(sender_.send(raw_unit({1, 2, 3, 4, 5, 6, 7})));
  // Taken and skipped once the presenter waits for the next change again.
  for (int i = 0; i < 2000 && sender_.waiting() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(sender_.waiting(), 1u);
  EXPECT_TRUE(app_->all().empty());
  ack_->notify_one();
  ASSERT_TRUE(sender_.send(solid(2, 2, 0, 0, 255)));
  ASSERT_TRUE(app_->wait_for("qfh://frame", 1));
  finish();
  auto frames = app_->named("qfh://frame");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload["seq"], 1u);
  EXPECT_EQ(counters_->pictures_shown.load(), 1u);
}

TEST_F(Pictures, WithoutAcksOnePicturePerAckWait) {
  start({.ack_wait = 150ms});
  // A writer that changes the picture far faster than the page is paced.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000 && !stop; ++i) {
      sender_.send(solid(4, 4, std::uint8_t(i), 0, 0));
      std::this_thread::sleep_for(5ms);
    }
  });
  EXPECT_TRUE(app_->wait_for("qfh://frame", 4));
  stop = true;
  writer.join();
  finish();
  for (auto gap : gaps()) EXPECT_GE(gap, 150ms);
  EXPECT_EQ(counters_->pictures_shown.load(), app_->named("qfh://frame").size());
}

TEST_F(Pictures, PromptAcksShowEveryChangeAndTheViewRateSpacesThem) {
  // An ack wait far beyond the test's limits: only acknowledgements can move the pictures on.
  app_->on_frame = [this] { ack_->notify_one(); };
  start({.ack_wait = 60s}, true);
  lockstep(5);

  // 10 per second: at least 100 ms apart.
  set_view_fps(state().client_session.viewer_frame_rate, 10);
  const auto before = app_->named("qfh://frame").size();
  lockstep(4);
  auto all = gaps();
  for (std::size_t i = before; i < all.size(); ++i) EXPECT_GE(all[i], 100ms) << i;

  // A request of 500 is held at 120; 0 removes the spacing again.
  set_view_fps(state().client_session.viewer_frame_rate, 500);
  EXPECT_EQ(state().client_session.viewer_frame_rate.load(), 120u);
  const auto fast_from = app_->named("qfh://frame").size();
  lockstep(4);
  all = gaps();
  for (std::size_t i = fast_from; i < all.size(); ++i) EXPECT_GE(all[i], 8333us) << i;

  set_view_fps(state().client_session.viewer_frame_rate, 1);
  lockstep(1);
  set_view_fps(state().client_session.viewer_frame_rate, 0);
  // At one per second these would need 5 s; unpaced they go as fast as they are acknowledged.
  const auto unpaced_start = base::Clock::now();
  lockstep(6);
  EXPECT_LT(base::Clock::now() - unpaced_start, 5s);
  finish();
  EXPECT_EQ(counters_->pictures_shown.load(), 20u);
  auto frames = app_->named("qfh://frame");
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].payload["seq"], i);
}

TEST_F(Pictures, LastPictureIsShownAfterTheWriterEnds) {
  start({.ack_wait = 100ms});
  ASSERT_TRUE(sender_.send(solid(2, 2, 0, 255, 0)));
  finish();  // the sender is gone at once; the presenter still shows the unseen picture
  auto frames = app_->named("qfh://frame");
  ASSERT_EQ(frames.size(), 1u);
  expect_colour(frames[0].payload, 0, 255, 0);
}

TEST_F(Pictures, OverwrittenPictureIsNeverEncoded) {
  start({.ack_wait = 400ms});
  // The first picture wakes the presenter, which then waits for an ack; the second replaces it.
  ASSERT_TRUE(sender_.send(deflate_unit(2, 2, solid_bgra(2, 2, 255, 0, 0))));
  ASSERT_TRUE(sender_.send(solid(2, 2, 0, 0, 255)));
  finish();
  auto frames = app_->named("qfh://frame");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload["seq"], 0u);
  expect_colour(frames[0].payload, 255, 0, 0);
}

TEST_F(Pictures, StoppedPresenterEndsWhileTheWatchStaysOpen) {
  start({.ack_wait = 50ms});
  ASSERT_TRUE(sender_.send(solid(2, 2, 1, 2, 3)));
  ASSERT_TRUE(app_->wait_for("qfh://frame", 1));
  presenter_.stop();
  join(rt_, presenter_);
  EXPECT_FALSE(sender_.send(solid(2, 2, 1, 2, 3))) << "the presenter's receiver went with it";
}

}  // namespace
}  // namespace qfh::app
