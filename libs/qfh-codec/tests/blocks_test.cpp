#include <gtest/gtest.h>
#include <lz4.h>

#include <cstring>

#include "helpers.hpp"
#include "qfh/codec/blocks.hpp"

using namespace qfh::codec;
using namespace qfh::codec::test;

namespace {

constexpr std::uint32_t kW = 40, kH = 40, kBs = 32;  // blocks: 0 full, 3 clipped to 8x8

struct Fixture {
  Geometry geo = Geometry::make(kW, kH, kBs);
  Bytes picture = Bytes(kW * kH * 4, 255);
  Bytes previous = Bytes(kW * kH * 4, 255);
  Bytes exact = Bytes(4, 0);
  Bytes levels = Bytes(4, 0);

  std::uint8_t* px(Bytes& b, std::uint32_t x, std::uint32_t y) { return &b[(y * kW + x) * 4]; }

  BandJob job(std::vector<std::uint32_t>& blocks, std::uint8_t quality, bool v2,
              bool palette_in_lossy = false, bool keyframe = false) {
    BandJob j;
    j.picture = picture.data();
    j.previous = previous.data();
    j.exact_map = exact.data();
    j.geo = geo;
    j.blocks = blocks;
    j.levels = levels;
    j.levels_first_block = 0;
    j.quality = quality;
    j.wire_v2 = v2;
    j.palette_in_lossy = palette_in_lossy;
    j.keyframe = keyframe;
    j.compression = kStored;
    return j;
  }

  // Paints the band's data into a fresh picture and returns it.
  Bytes decode(const BandResult& r, std::vector<std::uint32_t>& blocks, std::uint8_t version,
               bool keyframe = false) {
    Bytes out(kW * kH * 4, 0);
    BandDecodeJob d;
    d.payload = r.payload();
    d.compression = r.compression;
    d.raw_size = static_cast<std::uint32_t>(r.raw_size);
    d.blocks = blocks;
    d.rows = out;
    d.first_row = 0;
    d.previous = previous.data();
    d.stride = kW * 4;
    d.geo = geo;
    d.keyframe = keyframe;
    d.version = version;
    auto back = decode_block_data(std::move(d));
    EXPECT_TRUE(back) << back.error().display();
    return out;
  }
};

// Fills the picture with `colours` distinct colours (alpha 255) cycling over the pixels.
void fill_colours(Fixture& f, std::uint32_t colours) {
  for (std::uint32_t y = 0; y < kH; ++y)
    for (std::uint32_t x = 0; x < kW; ++x) {
      const std::uint32_t c = ((x % 8) * 8 + y % 8 + (x / 8) * 3 + (y / 8) * 5) * 37 % colours;
      auto* p = f.px(f.picture, x, y);
      p[0] = static_cast<std::uint8_t>(c * 7);
      p[1] = static_cast<std::uint8_t>(c * 3 + 1);
      p[2] = static_cast<std::uint8_t>(c / 2 + 9);
      p[3] = 255;
    }
}

std::size_t mode_size(std::uint8_t mode, const BlockRect& r, std::uint32_t k) {
  const std::size_t n = std::size_t{r.w} * r.h;
  switch (mode) {
    case 0:
      return 3;
    case 1:
      return 6 + (n + 7) / 8;
    case 2:
      return 1 + 3 * k + (n + 1) / 2;
    case 3:
      return 3 * n;
    case 4:
      return 2 * n;
    case 5:
      return n + 2 * ((r.w + 1) / 2) * ((r.h + 1) / 2);
    case 6:
      return n + 2 * ((r.w + 3) / 4) * ((r.h + 3) / 4);
    case 7:
      return 1 + 3 * k + n;
    default:
      return 4;
  }
}

}  // namespace

TEST(Blocks, ModeChoice) {
  struct Case {
    std::uint32_t colours;
    bool too_many;
    std::uint8_t q;
    bool v2;
    bool pil;
    std::uint8_t mode;
  };
  const Case cases[] = {
      {1, false, 3, true, true, 0},    {2, false, 2, false, false, 1},
      {3, false, 1, true, false, 2},   {16, false, 0, true, false, 2},
      {16, false, 3, true, false, 2},  {17, false, 0, true, false, 7},
      {17, false, 0, false, false, 3}, {17, false, 1, true, false, 4},
      {17, false, 2, true, true, 7},   {64, false, 2, false, true, 3},
      {65, true, 2, false, true, 5},   {255, false, 3, true, true, 7},
      {255, true, 3, true, true, 6},   {255, true, 0, true, false, 3},
      {40, false, 3, false, false, 6}, {40, false, 1, false, true, 3},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_block_mode(c.colours, c.too_many, c.q, c.v2, c.pil), c.mode)
        << c.colours << " colours, level " << int(c.q) << (c.v2 ? " v2" : " v1");
}

// Every mode on a full block (0) and on the clipped edge block (3): the chosen mode, its size, and
// the decoded pixels (exact for lossless modes, close for lossy ones).
TEST(Blocks, EveryModeRoundTrips) {
  // colours 0 = a smooth gradient of many colours, where the lossy modes stay close.
  struct Case {
    std::uint32_t colours;
    std::uint8_t q;
    bool v2;
    bool pil;
    std::uint8_t mode;
    int tolerance;
  };
  const Case cases[] = {
      {1, 0, false, false, 0, 0}, {2, 0, false, false, 1, 0},   {11, 0, false, false, 2, 0},
      {16, 3, true, false, 2, 0}, {100, 0, false, false, 3, 0}, {0, 1, false, false, 4, 7},
      {0, 2, true, false, 5, 12}, {0, 3, true, false, 6, 12},   {100, 0, true, false, 7, 0},
      {255, 3, true, true, 7, 0}, {17, 1, true, true, 7, 0},    {0, 0, false, false, 3, 0},
  };
  for (const auto& c : cases) {
    for (std::uint32_t block : {0u, 3u}) {
      SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " block " << block);
      Fixture f;
      if (c.colours) {
        fill_colours(f, c.colours);
      } else {
        for (std::uint32_t y = 0; y < kH; ++y)
          for (std::uint32_t x = 0; x < kW; ++x) {
            auto* p = f.px(f.picture, x, y);
            p[0] = static_cast<std::uint8_t>(x * 4 + y * 2);
            p[1] = static_cast<std::uint8_t>(x * 2 + y * 3);
            p[2] = static_cast<std::uint8_t>(x * 3 + y);
          }
      }
      std::vector<std::uint32_t> blocks = {block};
      auto res = encode_blocks(f.job(blocks, c.q, c.v2, c.pil, true));
      ASSERT_TRUE(res);
      const auto& data = res->scratch->data;
      ASSERT_FALSE(data.empty());
      EXPECT_EQ(data[0], c.mode);
      const auto r = f.geo.rect(block);
      const std::uint32_t k = (c.mode == 2 || c.mode == 7) ? data[1] : 0;
      EXPECT_EQ(data.size(), 1 + mode_size(c.mode, r, k));
      EXPECT_EQ(f.levels[block], (c.mode >= 4 && c.mode <= 6) ? c.q : 0);
      EXPECT_EQ(res->lossy, (c.mode >= 4 && c.mode <= 6) ? 1u : 0u);
      EXPECT_EQ(res->palette255, c.mode == 7 ? 1u : 0u);
      auto out = f.decode(*res, blocks, c.v2 ? 2 : 1, true);
      int worst = 0;
      for (std::uint32_t y = r.y; y < r.y + r.h; ++y)
        for (std::uint32_t x = r.x; x < r.x + r.w; ++x) {
          const auto* a = f.px(f.picture, x, y);
          const auto* b = f.px(out, x, y);
          for (int ch = 0; ch < 3; ++ch) worst = std::max(worst, std::abs(int(a[ch]) - int(b[ch])));
          EXPECT_EQ(b[3], 255);
        }
      EXPECT_LE(worst, c.tolerance);
      // Pixels outside the block stay untouched.
      EXPECT_EQ(f.px(out, block == 0 ? 39 : 0, block == 0 ? 39 : 0)[3], 0);
    }
  }
}

TEST(Blocks, LossyValues) {
  // 5:6:5 of B 0x12, G 0x34, R 0x56 reads back as 16, 52, 82.
  Fixture f;
  for (std::size_t i = 0; i < f.picture.size(); i += 4) {
    f.picture[i] = 0x12;
    f.picture[i + 1] = 0x34;
    f.picture[i + 2] = 0x56;
  }
  std::vector<std::uint32_t> blocks = {3};
  // A single colour is always solid, so write mode 4 data by hand through the decoder.
  const std::uint16_t v = (0x56 >> 3) << 11 | (0x34 >> 2) << 5 | (0x12 >> 3);
  Bytes data = {4};
  for (int i = 0; i < 64; ++i) {
    data.push_back(static_cast<std::uint8_t>(v));
    data.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  Bytes out(kW * kH * 4, 0);
  BandDecodeJob d;
  d.payload = data;
  d.raw_size = static_cast<std::uint32_t>(data.size());
  d.blocks = blocks;
  d.rows = out;
  d.stride = kW * 4;
  d.geo = f.geo;
  ASSERT_TRUE(decode_block_data(std::move(d)));
  EXPECT_EQ(Bytes(f.px(out, 32, 32), f.px(out, 32, 32) + 4), (Bytes{16, 52, 82, 255}));

  // Pure red: luma 63, Co 255, Cg 64; reads back as blue 0, green 0, red 254.
  Bytes red(kW * kH * 4);
  for (std::size_t i = 0; i < red.size(); i += 4) red[i + 2] = 255;
  Bytes lc;
  encode_luma_chroma(red.data(), kW * 4, {32, 32, 8, 8}, 4, lc);
  ASSERT_EQ(lc.size(), 64u + 2 * 4);
  EXPECT_EQ(lc[0], 63);
  EXPECT_EQ(lc[64], 255);
  EXPECT_EQ(lc[65], 64);
  Bytes block(1 + lc.size());
  block[0] = 6;
  std::copy(lc.begin(), lc.end(), block.begin() + 1);
  BandDecodeJob d2;
  d2.payload = block;
  d2.raw_size = static_cast<std::uint32_t>(block.size());
  d2.blocks = blocks;
  d2.rows = out;
  d2.stride = kW * 4;
  d2.geo = f.geo;
  ASSERT_TRUE(decode_block_data(std::move(d2)));
  EXPECT_EQ(Bytes(f.px(out, 39, 39), f.px(out, 39, 39) + 4), (Bytes{0, 0, 254, 255}));

  // Cell averages round half up and use floor division for negative sums: co of (B 3, R 0) is
  // -2 and of (B 0, R 1) is 0, so a cell of one each averages floor((-2 + 0 + 1) / 2) = -1 -> 127.
  Bytes two(kW * kH * 4);
  two[0] = 3;  // pixel (0,0): B 3, R 0
  two[6] = 1;  // pixel (1,0): R 1
  Bytes lc2;
  encode_luma_chroma(two.data(), kW * 4, {0, 0, 2, 1}, 2, lc2);
  ASSERT_EQ(lc2.size(), 2u + 2);
  EXPECT_EQ(lc2[2], 127);
  // A 4x18 edge block at factor 4 has 5 chroma cells.
  Bytes lc3;
  Bytes tall(8 * 18 * 4, 100);
  encode_luma_chroma(tall.data(), 8 * 4, {4, 0, 4, 18}, 4, lc3);
  EXPECT_EQ(lc3.size(), 72u + 10);
}

TEST(Blocks, AlphaIsNotAColour) {
  Fixture f;
  for (std::size_t i = 0; i < f.picture.size(); i += 4)
    f.picture[i + 3] = static_cast<std::uint8_t>(i);
  std::vector<std::uint32_t> blocks = {0};
  auto res = encode_blocks(f.job(blocks, 0, true));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->scratch->data[0], kSolid);
}

TEST(Blocks, CopyRequiresExactSourceAndEqualAlpha) {
  Fixture f;
  Rng rng{7};
  for (auto& b : f.previous) b = static_cast<std::uint8_t>(rng.next());
  // picture(x, y) = previous(x + 2, y + 1): a copy with dx 2, dy 1.
  for (std::uint32_t y = 0; y + 1 < kH; ++y)
    for (std::uint32_t x = 0; x + 2 < kW; ++x)
      std::memcpy(f.px(f.picture, x, y), f.px(f.previous, x + 2, y + 1), 4);
  std::vector<std::uint32_t> blocks = {0};
  BandJob j = f.job(blocks, 0, true);
  const BlockRect r = f.geo.rect(0);
  EXPECT_TRUE(block_matches(j, r, 2, 1));
  EXPECT_FALSE(block_matches(j, r, 0, 0));
  EXPECT_FALSE(block_matches(j, r, 1, 1));
  EXPECT_FALSE(block_matches(j, r, -1, 1));  // source outside the picture
  f.exact[3] = 2;  // source rectangle (2..33, 1..32) touches block 3, last sent lossily
  EXPECT_FALSE(block_matches(j, r, 2, 1));
  f.exact[3] = 0;
  f.px(f.previous, 10, 10)[3] ^= 1;  // alpha differs
  EXPECT_FALSE(block_matches(j, r, 2, 1));
  f.px(f.previous, 10, 10)[3] ^= 1;

  auto res = encode_blocks(f.job(blocks, 0, true));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->scratch->data, (Bytes{8, 2, 0, 1, 0}));
  EXPECT_EQ(res->copied, 1u);
  EXPECT_EQ(res->recent_offsets, (std::vector<CopyOffset>{{2, 1}}));
  auto out = f.decode(*res, blocks, 2);
  for (std::uint32_t y = 0; y < 32; ++y)
    EXPECT_EQ(std::memcmp(f.px(out, 0, y), f.px(f.picture, 0, y), 32 * 4), 0);

  // Neither a keyframe nor a version 1 packet copies.
  auto key = encode_blocks(f.job(blocks, 0, true, false, true));
  EXPECT_NE(key->scratch->data[0], kCopy);
  auto v1 = encode_blocks(f.job(blocks, 0, false));
  EXPECT_NE(v1->scratch->data[0], kCopy);
  // The edge block finds (-3, -2) in the combined search.
  Fixture g;
  for (auto& b : g.previous) b = static_cast<std::uint8_t>(rng.next());
  for (std::uint32_t y = 32; y < 40; ++y)
    for (std::uint32_t x = 32; x < 40; ++x)
      std::memcpy(g.px(g.picture, x, y), g.px(g.previous, x - 3, y - 2), 4);
  std::vector<std::uint32_t> edge = {3};
  auto e = encode_blocks(g.job(edge, 0, true));
  EXPECT_EQ(e->scratch->data, (Bytes{8, 0xfd, 0xff, 0xfe, 0xff}));
}

TEST(Blocks, ScrollUsesRecentOffsetsAfterTheFirstSearch) {
  constexpr std::uint32_t w = 512, h = 256, bs = 32;
  const Geometry geo = Geometry::make(w, h, bs);
  Bytes previous(w * h * 4), picture(w * h * 4, 0);
  Rng rng{11};
  for (auto& b : previous) b = static_cast<std::uint8_t>(rng.next());
  for (std::uint32_t y = 0; y + 40 < h; ++y)
    std::memcpy(&picture[y * w * 4], &previous[(y + 40) * w * 4], w * 4);
  Bytes exact(geo.blocks(), 0), levels(geo.blocks(), 0);
  std::vector<std::uint32_t> blocks;
  for (std::uint32_t i = 0; i < 2 * geo.columns; ++i)
    blocks.push_back(i);  // 32 blocks, more than the budget
  BandJob j;
  j.picture = picture.data();
  j.previous = previous.data();
  j.exact_map = exact.data();
  j.geo = geo;
  j.blocks = blocks;
  j.levels = levels;
  j.wire_v2 = true;
  j.compression = kLz4;
  j.recent_offsets = {{5, 5}, {-1, 0}};
  auto res = encode_blocks(std::move(j));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->copied, blocks.size());
  EXPECT_EQ(res->recent_offsets.front(), (CopyOffset{0, 40}));
  EXPECT_EQ(res->recent_offsets.size(), 3u);
}

TEST(Blocks, CompressBand) {
  Rng rng{3};
  Bytes noise(4096);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng.next());
  Bytes out;
  EXPECT_EQ(compress_band(kZstd, noise, 1, out).value(), kStored);
  EXPECT_EQ(compress_band(kLz4, noise, 1, out).value(), kStored);
  EXPECT_EQ(compress_band(kStored, noise, 1, out).value(), kStored);
  Bytes flat(4096, 9);
  ASSERT_EQ(compress_band(kLz4, flat, 1, out).value(), kLz4);
  Bytes back(4096);
  ASSERT_EQ(
      LZ4_decompress_safe(reinterpret_cast<const char*>(out.data()),
                          reinterpret_cast<char*>(back.data()), static_cast<int>(out.size()), 4096),
      4096);
  EXPECT_EQ(back, flat);
  EXPECT_EQ(compress_band(kZstd, flat, 3, out).value(), kZstd);
}

// Both methods tried: zstd kept only when strictly shorter, both lengths reported.
TEST(Blocks, TryBoth) {
  Fixture f;
  fill_colours(f, 100);
  std::vector<std::uint32_t> blocks = {0, 1, 2, 3};
  auto j = f.job(blocks, 0, true);
  j.try_both = true;
  auto res = encode_blocks(std::move(j));
  ASSERT_TRUE(res);
  ASSERT_GT(res->lz4_len, 0u);
  ASSERT_GT(res->zstd_len, 0u);
  EXPECT_EQ(res->compression == kZstd, res->zstd_len < res->lz4_len);
  EXPECT_EQ(res->payload().size(), std::min(res->lz4_len, res->zstd_len));
  auto out = f.decode(*res, blocks, 2, true);
  for (std::uint32_t y = 0; y < kH; ++y)
    for (std::uint32_t x = 0; x < kW; ++x)
      ASSERT_EQ(std::memcmp(f.px(out, x, y), f.px(f.picture, x, y), 3), 0);
}
