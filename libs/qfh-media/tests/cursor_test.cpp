#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "qfh/media/cursor.hpp"

namespace qfh::media {
namespace {

using Px = std::array<std::uint8_t, 4>;
const Px kClear{0, 0, 0, 0}, kBlack{0, 0, 0, 255}, kWhite{255, 255, 255, 255};

Px at(const CursorShape& s, std::uint32_t x, std::uint32_t y) {
  const auto* p = &s.rgba[(std::size_t{y} * s.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

std::vector<std::uint8_t> inflate_raw(const std::vector<std::uint8_t>& in, std::size_t limit) {
  std::vector<std::uint8_t> out(limit + 1);
  z_stream z{};
  inflateInit2(&z, -15);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

constexpr auto kMono = static_cast<std::uint32_t>(PointerShapeType::Monochrome);
constexpr auto kColor = static_cast<std::uint32_t>(PointerShapeType::Color);
constexpr auto kMasked = static_cast<std::uint32_t>(PointerShapeType::MaskedColor);

TEST(PointerShape, MonochromeMasks) {
  // 4x1 picture, pitch 1: AND row then XOR row; pixel bits from the most significant bit.
  // x0: a1 b0 clear, x1: a1 b1 inverting, x2: a0 b1 white, x3: a0 b0 black.
  const std::vector<std::uint8_t> bytes{0b1100'0000, 0b0110'0000};
  auto s = convert_pointer_shape({kMono, 4, 2, 1, 2, 0}, bytes);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->width, 4u);
  EXPECT_EQ(s->height, 1u);
  EXPECT_EQ(s->hot_x, 2u);
  EXPECT_EQ(at(*s, 0, 0), kWhite);  // transparent, but next to the inverting pixel
  EXPECT_EQ(at(*s, 1, 0), kBlack);  // inverting
  EXPECT_EQ(at(*s, 2, 0), kWhite);
  EXPECT_EQ(at(*s, 3, 0), kBlack);
}

TEST(PointerShape, MonochromeTextBarGetsAWhiteOutline) {
  // 5x5 with an inverting vertical bar in column 2, rows 1..3; everything else transparent.
  const std::uint32_t w = 5, h = 5, pitch = 2;
  std::vector<std::uint8_t> bytes(pitch * h * 2, 0);
  for (std::uint32_t y = 0; y < h; ++y) bytes[y * pitch] = 0xF8;  // AND all ones
  for (std::uint32_t y = 1; y <= 3; ++y) bytes[(h + y) * pitch] = 0x20;
  auto s = convert_pointer_shape({kMono, w, h * 2, pitch, 2, 2}, bytes);
  ASSERT_TRUE(s);
  const char* expect[] = {"..w..", ".wbw.", ".wbw.", ".wbw.", "..w.."};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const char c = expect[y][x];
      EXPECT_EQ(at(*s, x, y), c == 'b' ? kBlack : c == 'w' ? kWhite : kClear) << x << "," << y;
    }
}

TEST(PointerShape, ColourAndMaskedColour) {
  // 4x1 BGRA: colour keeps all four bytes; masked colour reads the fourth byte as a mask.
  const std::vector<std::uint8_t> bytes{10, 20, 30, 40, 0, 0, 0, 255, 1, 2, 3, 255, 50, 60, 70, 0};
  auto c = convert_pointer_shape({kColor, 4, 1, 16, 0, 0}, bytes);
  ASSERT_TRUE(c);
  EXPECT_EQ(at(*c, 0, 0), (Px{30, 20, 10, 40}));
  EXPECT_EQ(at(*c, 1, 0), (Px{0, 0, 0, 255}));
  EXPECT_EQ(at(*c, 3, 0), (Px{70, 60, 50, 0}));

  auto m = convert_pointer_shape({kMasked, 4, 1, 16, 0, 0}, bytes);
  ASSERT_TRUE(m);
  EXPECT_EQ(at(*m, 0, 0), kBlack);  // mask set, colour not black: inverting
  EXPECT_EQ(at(*m, 1, 0), kWhite);  // mask set, black: transparent, outlined beside inverting
  EXPECT_EQ(at(*m, 2, 0), kBlack);  // inverting
  EXPECT_EQ(at(*m, 3, 0), (Px{70, 60, 50, 255}));  // mask 0: the colour, opaque

  auto plain = convert_pointer_shape({kMasked, 2, 1, 8, 0, 0},
                                     std::vector<std::uint8_t>{0, 0, 0, 9, 5, 6, 7, 0});
  ASSERT_TRUE(plain);
  EXPECT_EQ(at(*plain, 0, 0), kClear);  // no inverting pixel, so no outline
  EXPECT_EQ(at(*plain, 1, 0), (Px{7, 6, 5, 255}));
}

TEST(PointerShape, IgnoredShapesAndHotSpots) {
  const std::vector<std::uint8_t> px(256 * 4 * 2, 0);
  struct Case {
    const char* name;
    PointerShapeInfo info;
    std::size_t bytes;
  };
  const Case ignored[] = {
      {"unknown type", {3, 2, 2, 8, 0, 0}, 16},
      {"width 0", {kColor, 0, 2, 8, 0, 0}, 16},
      {"width 257", {kColor, 257, 1, 257 * 4, 0, 0}, 257 * 4},
      {"height 0", {kColor, 2, 0, 8, 0, 0}, 16},
      {"monochrome of one row", {kMono, 8, 1, 1, 0, 0}, 2},
      {"pitch below the row", {kColor, 2, 2, 7, 0, 0}, 16},
      {"buffer one byte short", {kColor, 2, 2, 8, 0, 0}, 15},
      {"monochrome short of its masks", {kMono, 8, 4, 1, 0, 0}, 3},
  };
  for (const auto& c : ignored)
    EXPECT_FALSE(convert_pointer_shape(c.info, std::span(px.data(), c.bytes))) << c.name;

  // Row gap inside the buffer is allowed: the last row needs only its own length.
  EXPECT_TRUE(convert_pointer_shape({kColor, 2, 2, 12, 0, 0}, std::span(px.data(), 20)));
  auto neg = convert_pointer_shape({kColor, 2, 2, 8, -5, -1}, std::span(px.data(), 16));
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->hot_x, 0u);
  EXPECT_EQ(neg->hot_y, 0u);
  auto far = convert_pointer_shape({kColor, 2, 2, 8, 40, 7}, std::span(px.data(), 16));
  ASSERT_TRUE(far);
  EXPECT_EQ(far->hot_x, 1u);
  EXPECT_EQ(far->hot_y, 1u);
}

TEST(PointerShape, X11PremultipliedArgb) {
  const std::vector<unsigned long> argb{0x80402010ul, 0x00000000ul, 0xFFFF0000ul, 0x01FFFFFFul};
  auto s = convert_argb_cursor(2, 2, 1, 5, argb);
  ASSERT_TRUE(s);
  EXPECT_EQ(at(*s, 0, 0), (Px{128, 64, 32, 128}));
  EXPECT_EQ(at(*s, 1, 0), kClear);
  EXPECT_EQ(at(*s, 0, 1), (Px{255, 0, 0, 255}));
  EXPECT_EQ(at(*s, 1, 1), (Px{255, 255, 255, 1}));  // over-bright premultiplied values stay at 255
  EXPECT_EQ(s->hot_x, 1u);
  EXPECT_EQ(s->hot_y, 1u);
  EXPECT_FALSE(convert_argb_cursor(300, 2, 0, 0, std::vector<unsigned long>(600)));
  EXPECT_FALSE(convert_argb_cursor(2, 2, 0, 0, std::vector<unsigned long>(3)));
}

TEST(CursorImage, HalvingWeighsByAlpha) {
  // 3x3: the 2x2 block, an edge pair and the lone corner pixel.
  std::vector<std::uint8_t> rgba(3 * 3 * 4, 0);
  auto set = [&](int x, int y, Px p) {
    std::copy(p.begin(), p.end(), rgba.begin() + (y * 3 + x) * 4);
  };
  set(0, 0, {200, 0, 0, 255});
  set(1, 0, {0, 100, 0, 85});
  set(0, 1, {0, 0, 0, 0});
  set(1, 1, {90, 90, 90, 0});  // transparent colour does not count
  set(2, 0, {10, 20, 30, 100});
  set(2, 1, {30, 40, 50, 100});
  set(2, 2, {7, 8, 9, 3});
  auto shape = *CursorShape::create(3, 3, 2, 1, rgba);
  auto half = halve_cursor_shape(shape);
  ASSERT_EQ(half.width, 2u);
  ASSERT_EQ(half.height, 2u);
  EXPECT_EQ(half.hot_x, 1u);
  EXPECT_EQ(half.hot_y, 0u);
  EXPECT_EQ(at(half, 0, 0), (Px{150, 25, 0, 85}));  // 200*255/340, 100*85/340; alpha 340/4
  EXPECT_EQ(at(half, 1, 0), (Px{20, 30, 40, 100}));
  EXPECT_EQ(at(half, 0, 1), (Px{0, 0, 0, 0}));  // no alpha at all
  EXPECT_EQ(at(half, 1, 1), (Px{7, 8, 9, 3}));
}

TEST(CursorImage, SmallShapeIsDeflatedAsIs) {
  const CursorShape arrow = *CursorShape::create(2, 1, 1, 0, {1, 2, 3, 4, 5, 6, 7, 8});
  auto img = encode_cursor_image(arrow);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 2);
  EXPECT_EQ(img->height, 1);
  EXPECT_EQ(img->hot_x, 1);
  EXPECT_EQ(img->hot_y, 0);
  EXPECT_EQ(inflate_raw(img->data, 64), arrow.rgba);
}

TEST(CursorImage, LargeShapeIsHalvedUntilItFits) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> noise(256 * 256 * 4);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  const CursorShape big = *CursorShape::create(256, 256, 201, 99, noise);
  auto img = encode_cursor_image(big);
  ASSERT_TRUE(img);
  EXPECT_LE(img->data.size(), kMaxCursorImageBytes);
  // The smallest number of halvings that fits: the previous size did not.
  CursorShape expect = big;
  CursorShape previous = big;
  while (expect.width > img->width) {
    previous = expect;
    expect = halve_cursor_shape(expect);
  }
  ASSERT_LT(img->width, 256);
  EXPECT_EQ(img->width, expect.width);
  EXPECT_EQ(img->height, expect.height);
  EXPECT_EQ(img->hot_x, expect.hot_x);
  EXPECT_EQ(img->hot_y, expect.hot_y);
  EXPECT_EQ(inflate_raw(img->data, expect.rgba.size()), expect.rgba);
  auto previous_img = encode_cursor_image(*CursorShape::create(
      previous.width, previous.height, 0, 0, std::vector<std::uint8_t>(previous.rgba)));
  ASSERT_TRUE(previous_img);
  EXPECT_LT(previous_img->width, previous.width);  // it had to be halved itself

  // A thin shape is never halved, whatever its size after compression.
  std::vector<std::uint8_t> thin(256 * 4);
  for (auto& b : thin) b = static_cast<std::uint8_t>(rng());
  auto line = encode_cursor_image(*CursorShape::create(256, 1, 0, 0, thin));
  ASSERT_TRUE(line);
  EXPECT_EQ(line->width, 256);
}

// A source that hands out prepared updates.
class ScriptedSource final : public CaptureSource {
 public:
  std::vector<CursorUpdate> updates;
  std::expected<Frame, MediaError> capture() override { return Frame(); }
  CaptureSize size() const override { return {}; }
  CursorUpdate take_cursor() override {
    if (updates.empty()) return {};
    auto u = std::move(updates.front());
    updates.erase(updates.begin());
    return u;
  }
};

TEST(CursorWatch, ShapesRaiseTheSerialAndPositionsReplace) {
  boost::asio::io_context ctx;
  base::Watch<CursorState> watch(ctx.get_executor(), CursorState{});
  ScriptedSource src;
  const CursorShape one = *CursorShape::create(1, 1, 0, 0, {1, 2, 3, 4});
  src.updates.push_back({one, CursorPosition{5, 6, true}});
  src.updates.push_back({std::nullopt, CursorPosition{7, 8, false}});
  src.updates.push_back({});
  src.updates.push_back({one, std::nullopt});
  int warnings = 0;
  auto warn = [&](std::string_view, const MediaError&) { ++warnings; };

  encode_cursor_shape(src, watch, warn);
  auto s = watch.get();
  EXPECT_EQ(s.shape_serial, 1u);
  ASSERT_TRUE(s.shape);
  EXPECT_EQ(s.shape->width, 1);
  EXPECT_EQ(inflate_raw(s.shape->data, 16), one.rgba);
  EXPECT_EQ(s.position, (CursorPosition{5, 6, true}));

  encode_cursor_shape(src, watch, warn);
  s = watch.get();
  EXPECT_EQ(s.shape_serial, 1u);
  EXPECT_EQ(s.position, (CursorPosition{7, 8, false}));
  const auto version = watch.version();

  encode_cursor_shape(src, watch, warn);  // nothing new: nothing published
  EXPECT_EQ(watch.version(), version);

  encode_cursor_shape(src, watch, warn);
  s = watch.get();
  EXPECT_EQ(s.shape_serial, 2u);
  EXPECT_EQ(s.position, (CursorPosition{7, 8, false}));
  EXPECT_EQ(warnings, 0);

  SyntheticSource synthetic;
  encode_cursor_shape(synthetic, watch, warn);
  s = watch.get();
  EXPECT_EQ(s.shape_serial, 3u);
  EXPECT_EQ(s.shape->width, 8);
  EXPECT_EQ(s.shape->height, 12);
}

}  // namespace
}  // namespace qfh::media
