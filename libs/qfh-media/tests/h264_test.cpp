#include "qfh/media/h264.hpp"

#include <gtest/gtest.h>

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
    px[i] = b; px[i + 1] = g; px[i + 2] = r; px[i + 3] = 255;
  }
  return *Frame::create(w, h, std::move(px));
}

// A picture with edges and gradients, different for every `t`.
Frame pattern(std::uint32_t w, std::uint32_t h, int t) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &px[(std::size_t{y} * w + x) * 4];
      bool box = x >= 40 + std::uint32_t(t) * 4 && x < 120 + std::uint32_t(t) * 4 && y >= 30 && y < 90;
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
  set_red(0, 0, 255); set_red(1, 0, 255); set_red(0, 1, 0); set_red(1, 1, 1);
  set_red(2, 0, 77); set_red(0, 2, 99);
  std::vector<std::uint8_t> out(2 * 2 * 3 / 2);
  bgra_to_nv12(2, 2, px.data(), 3 * 4, out.data());
  int rm = (255 + 255 + 0 + 1 + 2) >> 2;
  EXPECT_EQ(out[4], 128 + ((-26 * rm + 128) >> 8));  // arithmetic shift of a negative value
  EXPECT_EQ(out[5], 128 + ((112 * rm + 128) >> 8));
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
    if (t == 0 || force) EXPECT_TRUE(u.keyframe) << t;
    if (t == 3) EXPECT_FALSE(u.keyframe);
    ASSERT_GE(u.data.size(), 4u);
    EXPECT_EQ(u.data[0], 0); EXPECT_EQ(u.data[1], 0);  // Annex-B start code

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
