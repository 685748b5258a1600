#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "helpers.hpp"
#include "qfh/codec/decoder.hpp"
#include "qfh/codec/encoder.hpp"

using namespace qfh::codec;
using namespace qfh::codec::test;

namespace {

QfhcEncoderConfig lossless(std::uint8_t version = 2) {
  QfhcEncoderConfig c;
  c.threads = 1;
  c.version = version;
  c.still_level = 0;
  c.motion_level = 0;
  return c;
}

// Moves the picture up by `dy` rows and fills the bottom with new content.
Bytes scrolled(const Bytes& px, std::uint32_t w, std::uint32_t h, std::uint32_t dy,
               std::uint64_t seed) {
  Bytes out = screen(w, h, seed);
  std::memcpy(out.data(), px.data() + std::size_t{dy} * w * 4, std::size_t{h - dy} * w * 4);
  return out;
}

void paint(Bytes& px, std::uint32_t w, std::uint32_t x0, std::uint32_t y0, std::uint32_t rw,
           std::uint32_t rh, std::uint8_t v) {
  for (std::uint32_t y = y0; y < y0 + rh; ++y)
    for (std::uint32_t x = x0; x < x0 + rw; ++x) {
      auto* p = &px[(std::size_t{y} * w + x) * 4];
      p[0] = v;
      p[1] = static_cast<std::uint8_t>(v + x);
      p[2] = static_cast<std::uint8_t>(v ^ y);
    }
}

}  // namespace

TEST(Encoder, ConfigValidation) {
  struct Case {
    QfhcEncoderConfig c;
    const char* error;
  };
  auto cfg = [](auto f) {
    QfhcEncoderConfig c;
    f(c);
    return c;
  };
  const Case cases[] = {
      {cfg([](auto& c) { c.zstd_level = 0; }), "zstd level 0 is not within 1..=9"},
      {cfg([](auto& c) {
         c.zstd_level = 10;
         c.threads = 65;
       }),
       "zstd level 10 is not within 1..=9"},
      {cfg([](auto& c) { c.motion_percent = 101; }),
       "motion_percent is 0..=100 and refresh_divisor at least 1"},
      {cfg([](auto& c) {
         c.refresh_divisor = 0;
         c.version = 9;
       }),
       "motion_percent is 0..=100 and refresh_divisor at least 1"},
      {cfg([](auto& c) {
         c.threads = 65;
         c.version = 0;
       }),
       "65 threads is more than the 64 allowed"},
      {cfg([](auto& c) { c.version = 0; }), "QFHC version 0 is not within 1..=2"},
      {cfg([](auto& c) { c.version = 3; }), "QFHC version 3 is not within 1..=2"},
      {cfg([](auto& c) {
         c.threads = 64;
         c.zstd_level = 9;
         c.motion_percent = 100;
       }),
       nullptr},
  };
  for (const auto& c : cases) {
    auto r = QfhcEncoder::create(c.c);
    if (c.error) {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().display(), c.error);
      EXPECT_EQ(r.error().kind, CodecError::Kind::Other);
    } else {
      EXPECT_TRUE(r);
    }
  }
  auto enc = QfhcEncoder::create(lossless(1)).value();
  auto bad = enc.set_version(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "QFHC version 3 is not within 1..=2");
  EXPECT_EQ(enc.config().version, 1);
  ASSERT_TRUE(enc.set_version(2));
  auto p = enc.encode(Bytes(16 * 16 * 4, 0), 16, 16, 0).value();
  EXPECT_EQ(p->bytes[2], 2);
}

TEST(Encoder, InputChecks) {
  auto enc = QfhcEncoder::create(lossless()).value();
  struct Case {
    std::uint32_t w, h;
    std::size_t bytes;
    const char* error;
  };
  const Case cases[] = {
      {8193, 100, 8193 * 100 * 4, "invalid frame: 8193\u00d7100"},
      {0, 5, 0, "invalid frame: 0\u00d75"},
      {8192, 4883, 0, "invalid frame: 8192\u00d74883 is over 40000000 pixels"},
      {2, 2, 15, "invalid frame: 15 bytes for 2\u00d72"},
  };
  for (const auto& c : cases) {
    auto r = enc.encode(Bytes(c.bytes), c.w, c.h, 0);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().display(), c.error);
  }
  // After rejections the encoder still has no geometry: the first picture is a keyframe.
  auto p = enc.encode(Bytes(4 * 4 * 4, 0), 4, 4, 0).value();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->summary.keyframe);
}

TEST(Encoder, LargestPictureIsAccepted) {
  auto c = lossless();
  c.threads = 0;
  c.block_size_code = 2;
  auto enc = QfhcEncoder::create(c).value();
  auto p = enc.encode(Bytes(std::size_t{8192} * 4882 * 4, 40), 8192, 4882, 0);
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_TRUE((*p)->summary.keyframe);
  EXPECT_EQ((*p)->summary.blocks, 128u * 77);
}

// Static screen, scroll, partial changes and a full change, losslessly: the decoder's picture
// equals the source after every packet.
TEST(Encoder, LosslessSequenceRoundTrips) {
  constexpr std::uint32_t w = 256, h = 192;
  for (std::uint8_t version : {1, 2}) {
    SCOPED_TRACE(testing::Message() << "version " << int(version));
    auto enc = QfhcEncoder::create(lossless(version)).value();
    QfhcDecoder dec(1);
    std::uint64_t t = 0;
    Bytes px = screen(w, h, 1);
    auto step = [&](const Bytes& picture) -> std::optional<PacketSummary> {
      auto p = enc.encode(picture, w, h, t += 16'000);
      EXPECT_TRUE(p) << p.error().display();
      if (!*p) return std::nullopt;
      auto d = dec.decode_packet((*p)->bytes);
      EXPECT_TRUE(d) << d.error().display();
      EXPECT_EQ(d->timestamp_us, t);
      EXPECT_TRUE(
          std::equal(picture.begin(), picture.end(), dec.picture().begin(), dec.picture().end()));
      return (*p)->summary;
    };
    auto key = step(px);
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->keyframe);
    EXPECT_EQ(key->blocks, 48u);
    EXPECT_FALSE(step(px)) << "an unchanged picture sends nothing";
    px = scrolled(px, w, h, 24, 2);
    auto scroll = step(px);
    ASSERT_TRUE(scroll);
    EXPECT_FALSE(scroll->keyframe);
    if (version == 2) {
      EXPECT_GT(scroll->copied, 0u);
    } else {
      EXPECT_EQ(scroll->copied, 0u);
    }
    paint(px, w, 40, 10, 20, 8, 3);
    paint(px, w, 200, 150, 50, 40, 9);
    auto partial = step(px);
    ASSERT_TRUE(partial);
    EXPECT_LT(partial->blocks, 10u);
    px = screen(w, h, 3);
    auto full = step(px);
    ASSERT_TRUE(full);
    EXPECT_FALSE(full->keyframe);
    // Alpha alone is not a change.
    for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 0;
    EXPECT_FALSE(enc.encode(px, w, h, t += 16'000).value());
  }
}

TEST(Encoder, LossyBlocksHealThroughRefresh) {
  constexpr std::uint32_t w = 256, h = 192;  // 48 blocks, refresh budget 6
  QfhcEncoderConfig c = lossless();
  c.motion_level = 2;
  c.palette_in_lossy = false;
  auto enc = QfhcEncoder::create(c).value();
  QfhcDecoder dec(1);
  std::uint64_t t = 0;
  Bytes first = screen(w, h, 1);
  ASSERT_TRUE(dec.decode_packet(enc.encode(first, w, h, t++).value()->bytes));
  Bytes px = screen(w, h, 5);
  auto moved = enc.encode(px, w, h, t++).value();
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->summary.raised);
  EXPECT_EQ(moved->summary.level, 2);
  EXPECT_GT(moved->summary.lossy, 0u);
  ASSERT_TRUE(dec.decode_packet(moved->bytes));
  EXPECT_FALSE(std::equal(px.begin(), px.end(), dec.picture().begin()));
  const auto lossy_blocks = std::count_if(enc.block_levels().begin(), enc.block_levels().end(),
                                          [](auto v) { return v > 0; });
  int packets = 0;
  for (; packets < 20; ++packets) {
    auto p = enc.encode(px, w, h, t++).value();
    if (!p) break;
    EXPECT_LE(p->summary.refreshed, 6u);
    EXPECT_EQ(p->summary.level, 0);
    EXPECT_EQ(p->summary.lossy, 0u);
    ASSERT_TRUE(dec.decode_packet(p->bytes));
  }
  EXPECT_EQ(packets, (lossy_blocks + 5) / 6);
  EXPECT_TRUE(std::equal(px.begin(), px.end(), dec.picture().begin(), dec.picture().end()));
}

TEST(Encoder, MotionThreshold) {
  constexpr std::uint32_t w = 1920, h = 1080;  // 60 x 34 blocks of 32; the bottom row is 24 high
  struct Case {
    std::uint32_t percent;
    std::uint32_t full_blocks;
    std::uint32_t bottom_blocks;
    bool motion;
  };
  const Case cases[] = {{20, 405, 0, true},
                        {20, 404, 1, false},
                        {0, 1, 0, true},
                        {100, 2039, 0, false},
                        {100, 2040, 0, true}};
  for (const auto& c : cases) {
    QfhcEncoderConfig cfg = lossless();
    cfg.motion_level = 1;
    cfg.motion_percent = c.percent;
    auto enc = QfhcEncoder::create(cfg).value();
    Bytes px(std::size_t{w} * h * 4, 200);
    ASSERT_TRUE(enc.encode(px, w, h, 0).value());
    for (std::uint32_t b = 0; b < c.full_blocks; ++b)
      px[((b / 60) * 32 * w + (b % 60) * 32) * 4] = 1;
    for (std::uint32_t b = 0; b < c.bottom_blocks; ++b) px[((33 * 32) * w + b * 32) * 4] = 1;
    auto p = enc.encode(px, w, h, 1).value();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->summary.raised, c.motion) << c.full_blocks;
    EXPECT_EQ(p->summary.level, c.motion ? 1 : 0);
  }
}

TEST(Encoder, KeyframeIntervalAndFrameRateCap) {
  struct Case {
    std::uint32_t interval;
    const char* pattern;
  };
  for (const auto& c : {Case{1, "KKKKK"}, Case{3, "KDDKD"}, Case{0, "KDDDD"}}) {
    QfhcEncoderConfig cfg = lossless();
    cfg.keyframe_interval = c.interval;
    auto enc = QfhcEncoder::create(cfg).value();
    std::string got;
    for (int i = 0; i < 5; ++i) {
      Bytes px(32 * 32 * 4, static_cast<std::uint8_t>(i));
      auto p = enc.encode(px, 32, 32, i).value();
      ASSERT_TRUE(p);
      got += p->summary.keyframe ? 'K' : 'D';
      EXPECT_EQ(p->summary.sequence, static_cast<std::uint32_t>(i));
    }
    EXPECT_EQ(got, c.pattern);
  }
  QfhcEncoderConfig cfg = lossless();
  cfg.max_fps = 10;
  auto enc = QfhcEncoder::create(cfg).value();
  ASSERT_TRUE(enc.encode(Bytes(32 * 32 * 4, 1), 32, 32, 1'000'000).value());
  EXPECT_FALSE(enc.encode(Bytes(32 * 32 * 4, 2), 32, 32, 1'099'999).value());
  EXPECT_FALSE(enc.encode(Bytes(32 * 32 * 4, 2), 32, 32, 5).value())
      << "an earlier time counts as no time";
  ASSERT_TRUE(enc.encode(Bytes(32 * 32 * 4, 2), 32, 32, 1'100'000).value());
  enc.request_keyframe();
  auto forced = enc.encode(Bytes(32 * 32 * 4, 2), 32, 32, 1'100'001).value();
  ASSERT_TRUE(forced);
  EXPECT_TRUE(forced->summary.keyframe);
}

TEST(Encoder, BandCut) {
  // Row groups of 1, 1 and 10 blocks with two threads: bands {1, 1} and {10}.
  const std::vector<std::uint32_t> carried = {0, 16, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41};
  EXPECT_EQ(cut_bands(carried, 16, 2), (std::vector<BandCut>{{0, 2, 0, 2}, {2, 12, 2, 3}}));
  EXPECT_EQ(cut_bands(carried, 16, 1), (std::vector<BandCut>{{0, 12, 0, 3}}));
  // Three threads would allow three bands, but the two small groups stay together.
  EXPECT_EQ(cut_bands(carried, 16, 8), (std::vector<BandCut>{{0, 2, 0, 2}, {2, 12, 2, 3}}));
  const std::vector<std::uint32_t> even = {0, 16, 32};
  EXPECT_EQ(cut_bands(even, 16, 8),
            (std::vector<BandCut>{{0, 1, 0, 1}, {1, 2, 1, 2}, {2, 3, 2, 3}}));
  // Four equal rows in two bands.
  const std::vector<std::uint32_t> rows = {0, 1, 4, 5, 8, 9, 12, 13};
  EXPECT_EQ(cut_bands(rows, 4, 2), (std::vector<BandCut>{{0, 4, 0, 2}, {4, 8, 2, 4}}));
}

// Pinned thread counts: each encodes deterministically, and serial and parallel packets decode
// to the same picture, also when bands are decoded in parallel.
TEST(Encoder, ParallelAndSerialAgree) {
  constexpr std::uint32_t w = 640, h = 480;
  std::vector<Bytes> frames = {screen(w, h, 1)};
  frames.push_back(scrolled(frames.back(), w, h, 40, 2));
  frames.push_back(screen(w, h, 3));
  Bytes partial = frames.back();
  paint(partial, w, 100, 100, 300, 200, 7);
  frames.push_back(partial);
  auto run = [&](std::uint64_t threads, std::uint64_t decoder_threads) {
    QfhcEncoderConfig c = lossless();
    c.threads = threads;
    c.parallel_min_pixels = 0;
    auto enc = QfhcEncoder::create(c).value();
    QfhcDecoder dec(decoder_threads);
    std::vector<Bytes> packets;
    std::uint64_t t = 0;
    for (const auto& f : frames) {
      auto p = enc.encode(f, w, h, t++).value();
      EXPECT_TRUE(p);
      if (threads > 1) {
        EXPECT_GT(p->summary.bands, 1u);
      }
      auto d = dec.decode_packet(p->bytes);
      EXPECT_TRUE(d) << d.error().display();
      EXPECT_TRUE(std::equal(f.begin(), f.end(), dec.picture().begin(), dec.picture().end()));
      packets.push_back(std::move(p->bytes));
    }
    return packets;
  };
  const auto serial = run(1, 1);
  const auto parallel = run(4, 4);
  EXPECT_EQ(parallel, run(4, 1));
  EXPECT_NE(serial, parallel);
}

namespace {

// One captured picture and where it differs from the one before, as a capture source tells it.
struct Step {
  Bytes px;
  std::uint32_t w = 0, h = 0;
  std::vector<BlockRect> changed;
};

// Paints the rectangle in place and returns it as the change.
BlockRect mark(Bytes& px, std::uint32_t w, BlockRect r, std::uint8_t v) {
  paint(px, w, r.x, r.y, r.w, r.h, v);
  return r;
}

std::vector<Step> scene(const std::string& name) {
  constexpr std::uint32_t w = 650, h = 470;  // edge blocks are clipped
  std::vector<Step> steps{{screen(w, h, 1), w, h, {}}};
  auto next = [&] { return steps.back().px; };
  if (name == "typing") {
    for (std::uint32_t i = 0; i < 12; ++i) {
      Bytes px = next();
      Step s{{}, w, h, {mark(px, w, {40 + i * 9, 300, 8, 14}, static_cast<std::uint8_t>(i * 20))}};
      if (i % 4 == 3)
        s.changed.push_back(mark(px, w, {40 + i * 9 + 9, 300, 2, 14}, 0));  // the caret
      s.px = std::move(px);
      steps.push_back(std::move(s));
    }
    // Only the alpha of a block changes: not a change the viewer sees.
    Bytes px = next();
    for (std::uint32_t y = 100; y < 110; ++y) px[(std::size_t{y} * w + 200) * 4 + 3] = 7;
    steps.push_back({std::move(px), w, h, {{200, 100, 1, 10}}});
  } else if (name == "scroll") {
    for (std::uint32_t i = 0; i < 8; ++i) {
      Bytes px = next();
      const std::size_t row = std::size_t{w} * 4;
      std::memmove(px.data() + 40 * row, px.data() + 56 * row, (h - 96) * row);
      Bytes fresh = screen(w, h, 10 + i);
      std::memcpy(px.data() + (h - 56) * row, fresh.data() + (h - 56) * row, 16 * row);
      steps.push_back({std::move(px), w, h, {{0, 40, w, h - 80}}});
    }
  } else if (name == "window move") {
    const Bytes background = steps.back().px;
    BlockRect win{60, 50, 150, 100};
    Bytes px = next();
    steps.push_back({px, w, h, {mark(px, w, win, 90)}});
    steps.back().px = px;
    for (std::uint32_t i = 0; i < 10; ++i) {
      Bytes moved = next();
      for (std::uint32_t y = win.y; y < win.y + win.h; ++y)
        std::memcpy(&moved[(std::size_t{y} * w + win.x) * 4],
                    &background[(std::size_t{y} * w + win.x) * 4], std::size_t{win.w} * 4);
      const BlockRect old = win;
      win.x += 23;
      win.y += 17;
      steps.push_back({{}, w, h, {old, mark(moved, w, win, 90)}});
      steps.back().px = std::move(moved);
    }
  } else if (name == "full change") {
    for (std::uint32_t i = 0; i < 4; ++i)
      steps.push_back({screen(w, h, 20 + i), w, h, {{0, 0, w, h}}});
  } else if (name == "resize") {
    Bytes px = next();
    steps.push_back({px, w, h, {mark(px, w, {10, 10, 30, 30}, 5)}});
    steps.back().px = px;
    // A source hands out the first picture of a new size with changes of the old size.
    constexpr std::uint32_t w2 = 400, h2 = 300;
    steps.push_back({screen(w2, h2, 3), w2, h2, {{0, 0, 20, 20}}});
    for (std::uint32_t i = 0; i < 5; ++i) {
      Bytes more = next();
      steps.push_back(
          {{}, w2, h2, {mark(more, w2, {300 + i * 10, 250, 9, 9}, static_cast<std::uint8_t>(i))}});
      steps.back().px = std::move(more);
    }
  }
  // A picture with nothing changed, then the same again: the lossy blocks are refreshed.
  steps.push_back({steps.back().px, steps.back().w, steps.back().h, {}});
  steps.push_back({steps.back().px, steps.back().w, steps.back().h, {}});
  return steps;
}

}  // namespace

TEST(Encoder, ChangedRectanglesGiveTheSamePackets) {
  struct Config {
    const char* name;
    std::uint64_t threads;
    std::uint32_t max_fps;
  };
  const Config configs[] = {{"one band", 1, 0}, {"four bands", 4, 0}, {"frame-rate cap", 1, 40}};
  for (const char* name : {"typing", "scroll", "window move", "full change", "resize"}) {
    const auto steps = scene(name);
    for (const auto& cfg : configs) {
      auto run = [&](bool hinted) {
        QfhcEncoderConfig c;
        c.threads = cfg.threads;
        c.parallel_min_pixels = 0;
        c.max_fps = cfg.max_fps;
        c.version = 2;
        auto enc = QfhcEncoder::create(c).value();
        std::vector<Bytes> packets;
        for (std::size_t i = 0; i < steps.size(); ++i) {
          const auto& s = steps[i];
          // 10 ms apart: under the cap every other picture is skipped and its changes carry over.
          auto p = enc.encode(s.px, s.w, s.h, i * 10'000,
                              hinted && i > 0 ? std::optional(std::span<const BlockRect>(s.changed))
                                              : std::nullopt);
          EXPECT_TRUE(p) << p.error().display();
          packets.push_back(p && *p ? (*p)->bytes : Bytes{});
        }
        return packets;
      };
      const auto whole = run(false), hinted = run(true);
      EXPECT_EQ(hinted, whole) << name << ", " << cfg.name;
      EXPECT_GT(
          std::count_if(whole.begin() + 1, whole.end(), [](const Bytes& b) { return !b.empty(); }),
          1)
          << name << ", " << cfg.name;
    }
  }
}
