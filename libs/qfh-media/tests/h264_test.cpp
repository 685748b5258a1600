#include "qfh/media/h264.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace qfh::media {
namespace {

using namespace std::chrono_literals;

Frame solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = b;
    px[i + 1] = g;
    px[i + 2] = r;
    px[i + 3] = 255;
  }
  return *Frame::create(w, h, std::move(px));
}

// A picture with edges and gradients, different for every `t`.
Frame pattern(std::uint32_t w, std::uint32_t h, int t) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &px[(std::size_t{y} * w + x) * 4];
      bool box =
          x >= 40 + std::uint32_t(t) * 4 && x < 120 + std::uint32_t(t) * 4 && y >= 30 && y < 90;
      p[0] = box ? 20 : static_cast<std::uint8_t>(x);
      p[1] = box ? 200 : static_cast<std::uint8_t>(y);
      p[2] = box ? 240 : static_cast<std::uint8_t>((x + y) / 2);
      p[3] = 255;
    }
  return *Frame::create(w, h, std::move(px));
}

TEST(Nv12, BT709LimitedRangeValues) {
  struct Case {
    std::uint8_t b, g, r, y, cb, cr;
  };
  const Case cases[] = {
      {255, 255, 255, 235, 128, 128},
      {0, 0, 0, 16, 128, 128},
      {0, 0, 255, 63, 102, 240},
  };
  for (const auto& c : cases) {
    Frame f = solid(4, 2, c.b, c.g, c.r);
    std::vector<std::uint8_t> out(4 * 2 * 3 / 2);
    bgra_to_nv12(4, 2, f.pixels().data(), f.stride(), out.data());
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], c.y);
    EXPECT_EQ(out[8], c.cb);
    EXPECT_EQ(out[9], c.cr);
  }
  // Chroma is the rounded mean of a 2x2 block; an odd frame's last column and row are unused.
  std::vector<std::uint8_t> px(3 * 3 * 4, 0);
  auto set_red = [&](int x, int y, std::uint8_t r) { px[(y * 3 + x) * 4 + 2] = r; };
  set_red(0, 0, 255);
  set_red(1, 0, 255);
  set_red(0, 1, 0);
  set_red(1, 1, 1);
  set_red(2, 0, 77);
  set_red(0, 2, 99);
  std::vector<std::uint8_t> out(2 * 2 * 3 / 2);
  bgra_to_nv12(2, 2, px.data(), 3 * 4, out.data());
  int rm = (255 + 255 + 0 + 1 + 2) >> 2;
  EXPECT_EQ(out[4], 128 + ((-26 * rm + 128) >> 8));  // arithmetic shift of a negative value
  EXPECT_EQ(out[5], 128 + ((112 * rm + 128) >> 8));
}

// The conversion pixel by pixel as written down: what the vector form must equal exactly.
std::vector<std::uint8_t> nv12_reference(std::uint32_t w, std::uint32_t h, const std::uint8_t* px,
                                         std::size_t stride) {
  std::vector<std::uint8_t> out(std::size_t{w} * h * 3 / 2);
  auto at = [&](std::uint32_t x, std::uint32_t y) { return px + y * stride + std::size_t{x} * 4; };
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const auto* p = at(x, y);
      out[std::size_t{y} * w + x] =
          static_cast<std::uint8_t>(16 + ((47 * p[2] + 157 * p[1] + 16 * p[0] + 128) >> 8));
    }
  for (std::uint32_t y = 0; y < h; y += 2)
    for (std::uint32_t x = 0; x < w; x += 2) {
      int m[3];
      for (int c = 0; c < 3; ++c)
        m[c] = (at(x, y)[c] + at(x + 1, y)[c] + at(x, y + 1)[c] + at(x + 1, y + 1)[c] + 2) >> 2;
      std::uint8_t* uv = &out[std::size_t{w} * h + std::size_t{y / 2} * w + x];
      uv[0] = static_cast<std::uint8_t>(128 + ((-26 * m[2] - 86 * m[1] + 112 * m[0] + 128) >> 8));
      uv[1] = static_cast<std::uint8_t>(128 + ((112 * m[2] - 102 * m[1] - 10 * m[0] + 128) >> 8));
    }
  return out;
}

// Random bytes, extremes included, in pictures whose widths leave every kind of tail after the
// 16-pixel steps; rows may be longer than the coded width (odd frames).
TEST(Nv12, VectorConversionEqualsTheFormula) {
  std::uint64_t seed = 12345;
  auto next = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    const auto v = static_cast<std::uint8_t>(seed >> 56);
    return v < 16 ? std::uint8_t{0} : v > 240 ? std::uint8_t{255} : v;
  };
  for (std::uint32_t w : {2u, 14u, 16u, 18u, 30u, 32u, 34u, 48u, 62u, 1920u})
    for (std::uint32_t extra : {0u, 1u}) {
      const std::uint32_t h = 6, frame_w = w + extra;
      std::vector<std::uint8_t> px(std::size_t{frame_w} * (h + extra) * 4);
      for (auto& b : px) b = next();
      std::vector<std::uint8_t> out(std::size_t{w} * h * 3 / 2, 0xEE);
      bgra_to_nv12(w, h, px.data(), std::size_t{frame_w} * 4, out.data());
      EXPECT_EQ(out, nv12_reference(w, h, px.data(), std::size_t{frame_w} * 4))
          << w << " wide, +" << extra;
    }
}

// A region converts the blocks it touches, as the whole conversion would, and nothing else.
TEST(Nv12, RegionConvertsTheBlocksItTouches) {
  constexpr std::uint32_t w = 96, h = 40;
  Frame before = pattern(w, h, 0), after = pattern(w, h, 5);
  const auto want_before = nv12_reference(w, h, before.pixels().data(), before.stride());
  const auto want_after = nv12_reference(w, h, after.pixels().data(), after.stride());
  for (const PixelRect r : {PixelRect{0, 0, w, h}, PixelRect{3, 5, 1, 1}, PixelRect{17, 9, 40, 13},
                            PixelRect{90, 38, 50, 50}, PixelRect{200, 0, 5, 5}}) {
    std::vector<std::uint8_t> out = want_before;
    bgra_to_nv12_region(w, h, after.pixels().data(), after.stride(), out.data(), r);
    const std::uint32_t x0 = r.x & ~1u, y0 = r.y & ~1u;
    const std::uint32_t x1 = std::min(w, (r.x + r.w + 1) & ~1u),
                        y1 = std::min(h, (r.y + r.h + 1) & ~1u);
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        const bool in = x >= x0 && x < x1 && y >= y0 && y < y1;
        const std::size_t l = std::size_t{y} * w + x,
                          c = std::size_t{w} * h + std::size_t{y / 2} * w + x;
        ASSERT_EQ(out[l], (in ? want_after : want_before)[l]) << "luma " << x << "," << y;
        ASSERT_EQ(out[c], (in ? want_after : want_before)[c]) << "chroma " << x << "," << y;
      }
  }
}

// An encoder fed frames that tell their changes gives the same stream as one converting every
// picture whole.
TEST(H264Encoder, ChangedFramesGiveTheSameStream) {
  constexpr std::uint32_t w = 160, h = 120;
  auto run = [&](bool tell) {
    auto enc = make_h264_encoder({w, h, 30, 1'000'000});
    EXPECT_TRUE(enc);
    std::vector<std::uint8_t> stream;
    Frame last = pattern(w, h, 0);
    for (int t = 0; t < 8; ++t) {
      Frame f = t == 0 ? last : pattern(w, h, t);
      // The box moves 4 pixels to the right each time: columns 36..124 of rows 30..90 change.
      if (tell && t > 0) f = f.with_changes({last.id(), {{36 + std::uint32_t(t) * 4, 30, 88, 60}}});
      auto u = (*enc)->encode(f, std::chrono::milliseconds(33 * t), t == 0);
      EXPECT_TRUE(u);
      if (u && *u) stream.insert(stream.end(), (*u)->data.begin(), (*u)->data.end());
      // The same picture again costs no conversion and still codes the same.
      if (t == 4) {
        auto again = (*enc)->encode(f, std::chrono::milliseconds(33 * t + 10), false);
        if (again && *again)
          stream.insert(stream.end(), (*again)->data.begin(), (*again)->data.end());
      }
      last = f;
    }
    return stream;
  };
  const auto told = run(true);
  EXPECT_FALSE(told.empty());
  EXPECT_EQ(told, run(false));
}

TEST(H264Encoder, SizesAndTimes) {
  auto bad = make_h264_encoder({15, 720, 30, 2'000'000});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "codec error: unsupported encoder size 15x720 @ 30 fps");
  EXPECT_FALSE(make_h264_encoder({64, 64, 0, 2'000'000}));

  auto odd = make_h264_encoder({1281, 721, 30, 2'000'000});
  ASSERT_TRUE(odd) << odd.error().display();
  auto unit = (*odd)->encode(solid(1281, 721, 10, 20, 30), 0ms, false);
  ASSERT_TRUE(unit) << unit.error().display();

  auto enc = make_h264_encoder({1280, 720, 30, 2'000'000});
  ASSERT_TRUE(enc);
  auto wrong = (*enc)->encode(solid(1282, 720, 0, 0, 0), 0ms, false);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(),
            "codec error: frame is 1282x720, encoder was made for 1280x720");

  EXPECT_EQ(sample_time_100ns(1500ms), 15000000);
  EXPECT_EQ(sample_duration_100ns(30), 333333);
}

class Decoder {
 public:
  Decoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ctx_ = avcodec_alloc_context3(codec);
    EXPECT_EQ(avcodec_open2(ctx_, codec, nullptr), 0);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~Decoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  // Decodes one access unit; returns the luma plane (width*height) or empty.
  std::vector<std::uint8_t> decode(const std::vector<std::uint8_t>& unit, bool* key) {
    av_new_packet(packet_, static_cast<int>(unit.size()));
    std::memcpy(packet_->data, unit.data(), unit.size());
    EXPECT_EQ(avcodec_send_packet(ctx_, packet_), 0);
    av_packet_unref(packet_);
    std::vector<std::uint8_t> luma;
    if (avcodec_receive_frame(ctx_, frame_) == 0) {
      *key = frame_->key_frame != 0;
      for (int y = 0; y < frame_->height; ++y)
        luma.insert(luma.end(), frame_->data[0] + y * frame_->linesize[0],
                    frame_->data[0] + y * frame_->linesize[0] + frame_->width);
      av_frame_unref(frame_);
    }
    return luma;
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
};

TEST(H264Encoder, UnitsDecodeCloseToTheSourceAndKeyFramesOnRequest) {
  const std::uint32_t w = 320, h = 240;
  auto enc = make_h264_encoder({w, h, 30, 4'000'000});
  ASSERT_TRUE(enc);
  Decoder decoder;
  for (int t = 0; t < 12; ++t) {
    Frame f = pattern(w, h, t);
    bool force = t == 7;
    auto unit = (*enc)->encode(f, std::chrono::milliseconds(t * 33), force);
    ASSERT_TRUE(unit) << unit.error().display();
    ASSERT_TRUE(unit->has_value()) << "no output for frame " << t;
    const auto& u = **unit;
    EXPECT_EQ(u.timestamp, std::chrono::milliseconds(t * 33));
    if (t == 0 || force) {
      EXPECT_TRUE(u.keyframe) << t;
    }
    if (t == 3) {
      EXPECT_FALSE(u.keyframe);
    }
    ASSERT_GE(u.data.size(), 4u);
    EXPECT_EQ(u.data[0], 0);
    EXPECT_EQ(u.data[1], 0);  // Annex-B start code

    bool key = false;
    auto luma = decoder.decode(u.data, &key);
    ASSERT_EQ(luma.size(), std::size_t{w} * h) << "frame " << t << " did not decode";
    EXPECT_EQ(key, u.keyframe);
    std::vector<std::uint8_t> expected(std::size_t{w} * h * 3 / 2);
    bgra_to_nv12(w, h, f.pixels().data(), f.stride(), expected.data());
    double diff = 0;
    for (std::size_t i = 0; i < luma.size(); ++i) diff += std::abs(int(luma[i]) - int(expected[i]));
    EXPECT_LT(diff / luma.size(), 4.0) << "frame " << t;
  }
  // The bit rate changes while encoding, without a key frame.
  ASSERT_TRUE((*enc)->set_bitrate(1'000'000));
  auto after = (*enc)->encode(pattern(w, h, 13), 500ms, false);
  ASSERT_TRUE(after && after->has_value());
  EXPECT_FALSE((*after)->keyframe);
}

}  // namespace
}  // namespace qfh::media
