// Screen units on the controller: real QFHC packets from the encoder, H.264 units and DEFLATE
// pictures routed by ScreenUnits into page channels that the test holds (one of them never
// read, so its backlog grows), the key-frame throttle, and cursor images.
#include "client/session_units.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "client/picture_app.hpp"
#include "controller/session.hpp"
#include "qfh/codec/encoder.hpp"
#include "qfh/media/units.hpp"
#include "app_state.hpp"

namespace qfh::app {
namespace {

using namespace std::chrono_literals;
using test_support::PictureApp;
using transport::Chunk;
using transport::ChunkKind;

constexpr std::uint64_t kNumber = 5;

// A page channel nobody reads: every message stays queued.
class HeldChannel final : public shell::Channel {
 public:
  bool send(base::ByteView message) override {
    std::lock_guard lock(mutex_);
    messages_.emplace_back(message.begin(), message.end());
    queued_ += message.size();
    return true;
  }
  void close() override {}
  bool is_open() const override { return true; }
  std::size_t queued_bytes() const override {
    std::lock_guard lock(mutex_);
    return queued_ + padding_;
  }
  std::uint64_t id() const override { return 1; }
  // The page read everything except `extra` bytes it still lags behind.
  void lag(std::size_t extra) {
    std::lock_guard lock(mutex_);
    queued_ = 0;
    padding_ = extra;
  }
  std::vector<base::Bytes> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<base::Bytes> messages_;
  std::size_t queued_ = 0, padding_ = 0;
};

// A page channel whose first send is held until the test lets it go; a message counts as
// sent when send() is done with it, as the shell's channel queues it at its end.
class GateChannel final : public shell::Channel {
 public:
  bool send(base::ByteView message) override {
    std::unique_lock lock(mutex_);
    if (!held_once_) {
      held_once_ = true;
      entered_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    messages_.emplace_back(message.begin(), message.end());
    return true;
  }
  void close() override {}
  bool is_open() const override { return true; }
  std::size_t queued_bytes() const override { return 0; }
  std::uint64_t id() const override { return 2; }
  bool wait_entered(std::chrono::milliseconds ms) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, ms, [&] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<base::Bytes> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool held_once_ = false, entered_ = false, released_ = false;
  std::vector<base::Bytes> messages_;
};

base::Bytes raw_deflate(const base::Bytes& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  base::Bytes out(deflateBound(&z, data.size()));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

class Units : public ::testing::Test {
 protected:
  Units() {
    app_.app_state =
        std::make_shared<AppState>(rt_.executor(), transport::Identity::generate(), false);
    app_.app_state->client_session.current_session.set(kNumber);
    auto [tx, rx] = FrameWatch::make(rt_.executor());
    frames_rx_.emplace(std::move(rx));
    units_.emplace(app_, kNumber, counters_, std::move(tx));
  }
  static Chunk chunk(ChunkKind kind, std::uint32_t id, std::uint16_t index, bool last,
                     base::Bytes data) {
    Chunk c;
    c.kind = kind;
    c.id = id;
    c.index = index;
    c.last = last;
    c.data = std::move(data);
    return c;
  }
  bool unit(ChunkKind kind, base::Bytes data, base::Clock::time_point now = base::Clock::now()) {
    return units_->take(chunk(kind, ++id_, 0, true, std::move(data)), now);
  }
  // QFHC packets of a 70×45 picture (no multiple of the block size), the first a key frame.
  std::vector<base::Bytes> qfhc_packets(int count) {
    auto encoder = codec::QfhcEncoder::create({.threads = 1});
    EXPECT_TRUE(encoder);
    std::vector<base::Bytes> out;
    for (int i = 0; i < count; ++i) {
      base::Bytes pixels =
          test_support::solid_bgra(70, 45, 10, static_cast<std::uint8_t>(40 * i), 200);
      auto packet = encoder->encode(pixels, 70, 45, static_cast<std::uint64_t>(i) * 1000);
      EXPECT_TRUE(packet && *packet);
      out.push_back(media::encode_qfhc_unit(140, 90, (*packet)->bytes));
    }
    return out;
  }
  void decoder_for_session() {
    app_.app_state->client_session.qfhc_decoder.with([](DecoderSlot& s) {
      s.session = kNumber;
      s.decoder = std::make_unique<codec::QfhcDecoder>(1);
    });
  }
  void subscribe_qfhc(std::shared_ptr<shell::Channel> channel) {
    app_.app_state->client_session.qfhc_channel.set(ChannelSlot{kNumber, std::move(channel)});
  }

  base::Runtime rt_{1, 1};
  PictureApp app_;
  std::shared_ptr<SessionCounters> counters_ = std::make_shared<SessionCounters>();
  std::optional<FrameWatch::Receiver> frames_rx_;
  std::optional<ScreenUnits> units_;
  std::uint32_t id_ = 0;
};

TEST(KeyframeThrottleTest, MoreThanOneSecondApart) {
  KeyframeThrottle throttle;
  const auto t0 = base::Clock::now();
  EXPECT_TRUE(throttle.due(t0));
  EXPECT_FALSE(throttle.due(t0 + 500ms));
  EXPECT_FALSE(throttle.due(t0 + 1000ms));  // exactly one second is not more
  EXPECT_TRUE(throttle.due(t0 + 1200ms));
  EXPECT_FALSE(throttle.due(t0 + 2000ms));
}

TEST_F(Units, ShortAndBrokenQfhcUnitsAskForAKeyFrameThrottledButNotAnUnsupportedVersion) {
  decoder_for_session();
  const auto t0 = base::Clock::now();
  EXPECT_TRUE(unit(ChunkKind::QfhcUnit, base::Bytes(7, 0), t0));
  EXPECT_EQ(counters_->decode_count.load(), 1u);
  EXPECT_EQ(counters_->pictures_shown.load(), 0u);
  auto packets = qfhc_packets(2);
  // A delta before any key frame is a decode error.
  EXPECT_FALSE(unit(ChunkKind::QfhcUnit, packets[1], t0 + 500ms));
  EXPECT_TRUE(unit(ChunkKind::QfhcUnit, packets[1], t0 + 1200ms));
  base::Bytes future = packets[0];
  future[8 + 2] = 0xFF;  // the packet's version
  EXPECT_FALSE(unit(ChunkKind::QfhcUnit, future, t0 + 5s));
  EXPECT_EQ(counters_->decode_count.load(), 4u);
  EXPECT_EQ(app_.app_state->client_session.source_size.load(), (std::uint64_t{140} << 32) | 90);
}

TEST_F(Units, DecodedPicturesCountAsShownAndReachTheChannelInsideThePicture) {
  decoder_for_session();
  auto packets = qfhc_packets(2);
  EXPECT_FALSE(unit(ChunkKind::QfhcUnit, packets[0]));  // no channel: shown all the same
  EXPECT_EQ(counters_->pictures_shown.load(), 1u);
  auto channel = std::make_shared<HeldChannel>();
  subscribe_qfhc(channel);
  // The unit in two chunks.
  const base::Bytes& second = packets[1];
  const std::size_t half = second.size() / 2;
  EXPECT_FALSE(units_->take(
      chunk(ChunkKind::QfhcUnit, 77, 0, false, base::Bytes(second.begin(), second.begin() + half)),
      base::Clock::now()));
  EXPECT_FALSE(units_->take(
      chunk(ChunkKind::QfhcUnit, 77, 1, true, base::Bytes(second.begin() + half, second.end())),
      base::Clock::now()));
  EXPECT_EQ(counters_->pictures_shown.load(), 2u);
  EXPECT_EQ(counters_->units_received.load(), 2u);
  EXPECT_EQ(counters_->bytes_received.load(), packets[0].size() + packets[1].size());
  auto sent = channel->messages();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_GE(sent[0].size(), 24u);
  auto le32 = [&](std::size_t at) {
    return std::uint32_t{sent[0][at]} | std::uint32_t{sent[0][at + 1]} << 8 |
           std::uint32_t{sent[0][at + 2]} << 16 | std::uint32_t{sent[0][at + 3]} << 24;
  };
  EXPECT_EQ(le32(0), 70u);
  EXPECT_EQ(le32(4), 45u);
  EXPECT_EQ(le32(8), 140u);
  EXPECT_EQ(le32(12), 90u);
  const std::uint32_t rects = le32(20);
  ASSERT_GE(rects, 1u);
  std::size_t at = 24;
  for (std::uint32_t i = 0; i < rects; ++i) {
    const auto x = le32(at), y = le32(at + 4), w = le32(at + 8), h = le32(at + 12);
    EXPECT_LE(x + w, 70u);
    EXPECT_LE(y + h, 45u);
    at += 16 + 4ull * w * h;
  }
  EXPECT_EQ(at, sent[0].size());
}

// A page that subscribes while pictures arrive gets the held picture first and every newer
// one after it: a held picture that lands last would stand over the newer ones, and when its
// size differs the page's next update clears the rest of the screen.
TEST_F(Units, TheSubscribersFirstPictureNeverLandsAfterANewerOne) {
  decoder_for_session();
  auto packets = qfhc_packets(2);  // a key picture, then a change of every pixel
  EXPECT_FALSE(unit(ChunkKind::QfhcUnit, packets[0]));
  auto channel = std::make_shared<GateChannel>();
  auto subscribing = std::async(
      std::launch::async, [&] { return qfhc_subscribe(*app_.app_state, channel).has_value(); });
  ASSERT_TRUE(channel->wait_entered(10s)) << "the subscription sends the held picture";
  // The next unit, while the subscription's send is under way: it gets time to overtake.
  auto newer = chunk(ChunkKind::QfhcUnit, 99, 0, true, packets[1]);
  auto routing = std::async(std::launch::async,
                            [&] { return units_->take(std::move(newer), base::Clock::now()); });
  (void)routing.wait_for(500ms);
  channel->release();
  EXPECT_TRUE(subscribing.get());
  EXPECT_FALSE(routing.get());
  auto sent = channel->messages();
  ASSERT_EQ(sent.size(), 2u);
  const std::size_t green = 24 + 16 + 1;  // the first pixel's green, RGBA
  ASSERT_GT(sent[0].size(), green);
  ASSERT_GT(sent[1].size(), green);
  EXPECT_EQ(sent[0][17], 1) << "the held picture comes first, whole";
  EXPECT_EQ(sent[0][green], 0);
  EXPECT_EQ(sent[1][17], 0) << "then the change";
  EXPECT_EQ(sent[1][green], 40);
}

TEST_F(Units, BackloggedQfhcChannelSkipsDeliveriesThenGetsTheWholePicture) {
  decoder_for_session();
  auto channel = std::make_shared<HeldChannel>();
  subscribe_qfhc(channel);
  auto packets = qfhc_packets(3);
  channel->lag(kChannelBacklogLimit + 1);
  unit(ChunkKind::QfhcUnit, packets[0]);
  unit(ChunkKind::QfhcUnit, packets[1]);
  EXPECT_TRUE(channel->messages().empty());
  EXPECT_EQ(counters_->pictures_shown.load(), 2u);
  channel->lag(0);
  unit(ChunkKind::QfhcUnit, packets[2]);
  auto sent = channel->messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][17], 1);  // a key picture
  EXPECT_EQ(sent[0][20], 1);  // one rectangle
  EXPECT_EQ(sent[0].size(), 24u + 16u + 70u * 45u * 4u);
}

TEST_F(Units, H264UnitsPassUnchangedOrMarkTheMissAndWaitForAKeyUnitAfterABacklog) {
  auto make = [](bool key, std::uint8_t fill) {
    base::Bytes annexb{0, 0, 0, 1, 0x65, fill, fill};
    return media::encode_h264_unit({key, 640, 480, 1234}, annexb);
  };
  EXPECT_FALSE(unit(ChunkKind::H264Unit, make(true, 1)));
  EXPECT_EQ(app_.app_state->client_session.video_channel.get().h264_missed, kNumber);
  auto channel = std::make_shared<HeldChannel>();
  app_.app_state->client_session.video_channel.with([&](VideoSlot& s) {
    s.session = kNumber;
    s.channel = channel;
  });
  const auto key = make(true, 2);
  EXPECT_FALSE(unit(ChunkKind::H264Unit, key));
  ASSERT_EQ(channel->messages().size(), 1u);
  EXPECT_EQ(channel->messages()[0], key);  // byte for byte
  channel->lag(kChannelBacklogLimit + 1);
  EXPECT_FALSE(unit(ChunkKind::H264Unit, make(false, 3)));
  channel->lag(0);
  EXPECT_TRUE(unit(ChunkKind::H264Unit, make(false, 4)));   // below again: one request
  EXPECT_FALSE(unit(ChunkKind::H264Unit, make(false, 5)));  // still no key unit: dropped
  const auto next_key = make(true, 6);
  EXPECT_FALSE(unit(ChunkKind::H264Unit, next_key));
  EXPECT_FALSE(unit(ChunkKind::H264Unit, make(false, 7)));
  auto sent = channel->messages();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], next_key);
  EXPECT_EQ(sent[2], make(false, 7));
  EXPECT_EQ(counters_->pictures_shown.load(), 0u);
}

// A QFHC delivery or an H.264 unit handed to the page draws over the canvas: the presenter's
// next picture goes whole. A page that could not draw (a delivery that did not inflate) gets
// the whole picture as the next delivery.
TEST_F(Units, StreamPicturesMoveThePicturesShownAndAMissBringsTheWholeOne) {
  auto& slots = app_.app_state->client_session;
  decoder_for_session();
  auto qfhc = std::make_shared<HeldChannel>();
  subscribe_qfhc(qfhc);
  auto packets = qfhc_packets(3);
  unit(ChunkKind::QfhcUnit, packets[0]);
  EXPECT_TRUE(slots.frame_missed.exchange(false)) << "a QFHC delivery reached the page";
  unit(ChunkKind::QfhcUnit, packets[1]);
  slots.frame_missed.store(false);
  // A delta picture goes as its changed rectangles unless the page asked for the whole one.
  ASSERT_EQ(qfhc->messages().size(), 2u);
  EXPECT_EQ(qfhc->messages()[1][17], 0) << "a delta delivery";
  slots.qfhc_whole_next.store(true);
  unit(ChunkKind::QfhcUnit, packets[2]);
  auto sent = qfhc->messages();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2][17], 1);  // a key picture
  EXPECT_EQ(sent[2][20], 1);  // one rectangle, the whole picture
  EXPECT_FALSE(slots.qfhc_whole_next.load());
  EXPECT_TRUE(slots.frame_missed.exchange(false));

  auto video = std::make_shared<HeldChannel>();
  slots.video_channel.with([&](VideoSlot& s) {
    s.session = kNumber;
    s.channel = video;
  });
  base::Bytes annexb{0, 0, 0, 1, 0x65, 1, 1};
  unit(ChunkKind::H264Unit, media::encode_h264_unit({true, 640, 480, 1}, annexb));
  ASSERT_EQ(video->messages().size(), 1u);
  EXPECT_TRUE(slots.frame_missed.load()) << "an H.264 unit reached the page";
}

TEST_F(Units, DeflatePictureBecomesTheNewestFrame) {
  auto frame = media::Frame::create(4, 2, base::Bytes(4 * 2 * 4, 9));
  ASSERT_TRUE(frame);
  auto encoded = media::encode_deflate_frame(*frame);
  ASSERT_TRUE(encoded);
  EXPECT_FALSE(unit(ChunkKind::DeflateFrame, *encoded));
  auto picture = frames_rx_->take();
  ASSERT_TRUE(picture);
  auto* deflate = std::get_if<DeflatePicture>(&*picture);
  ASSERT_TRUE(deflate);
  EXPECT_EQ(*deflate->unit, *encoded);
  EXPECT_EQ(counters_->units_received.load(), 1u);
}

TEST(CursorImages, SizeAndInflateChecks) {
  base::Bytes rgba(32 * 32 * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 7);
  transport::msg::CursorImage good{32, 32, 40, 3, raw_deflate(rgba)};
  auto shape = cursor_shape_of(good);
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->rgba, rgba);
  EXPECT_EQ(shape->width, 32u);
  EXPECT_EQ(shape->hot_x, 31u);  // clamped into the picture
  EXPECT_EQ(shape->hot_y, 3u);

  base::Bytes longer(32 * 32 * 4 + 1, 5);
  EXPECT_FALSE(cursor_shape_of({32, 32, 0, 0, raw_deflate(longer)}));
  EXPECT_FALSE(cursor_shape_of({257, 10, 0, 0, raw_deflate(base::Bytes(257 * 10 * 4, 1))}));
  EXPECT_FALSE(cursor_shape_of({0, 10, 0, 0, {}}));
  EXPECT_FALSE(cursor_shape_of({32, 32, 0, 0, base::Bytes{0xFF, 0xFF, 0xFF}}));
  EXPECT_FALSE(cursor_shape_of({32, 32, 0, 0, raw_deflate(base::Bytes(100, 1))}));  // too short
}

}  // namespace
}  // namespace qfh::app
