#include "qfh/media/units.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

using namespace qfh::media;

namespace {

std::vector<std::uint8_t> header(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> out;
  for (auto v : {w, h})
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  return out;
}

}  // namespace

TEST(DeflateFrame, RoundTrip) {
  std::vector<std::uint8_t> px(3 * 2 * 4);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 7);
  auto frame = Frame::create(3, 2, px).value();
  auto unit = encode_deflate_frame(frame).value();
  ASSERT_GE(unit.size(), 8u);
  EXPECT_EQ(std::vector<std::uint8_t>(unit.begin(), unit.begin() + 8), header(3, 2));
  // The body is a raw deflate stream: no zlib header (0x78 ..).
  EXPECT_NE(unit[8], 0x78);
  auto back = decode_deflate_frame(unit).value();
  EXPECT_EQ(back.width(), 3u);
  EXPECT_EQ(back.height(), 2u);
  EXPECT_TRUE(std::equal(px.begin(), px.end(), back.pixels().begin(), back.pixels().end()));
}

TEST(DeflateFrame, Rejections) {
  auto two_by_two =
      encode_deflate_frame(Frame::create(2, 2, std::vector<std::uint8_t>(16, 1)).value()).value();
  auto long_stream =
      encode_deflate_frame(Frame::create(2, 3, std::vector<std::uint8_t>(24, 1)).value()).value();
  std::copy_n(header(2, 2).begin(), 8,
              long_stream.begin());  // stream yields 24 bytes for a 2x2 frame
  auto corrupt = header(2, 2);
  corrupt.insert(corrupt.end(), {0xff, 0xff, 0xff, 0xff});
  struct Case {
    std::vector<std::uint8_t> unit;
    const char* error;
  };
  const Case cases[] = {
      {{1, 2, 3, 4, 5, 6, 7}, "codec error: truncated frame header"},
      {header(8193, 10), "codec error: invalid frame dimensions 8193x10"},
      {header(0, 10), "codec error: invalid frame dimensions 0x10"},
      {header(8000, 6000), "codec error: frame too large: 8000x6000 exceeds 40000000 pixels"},
      {header(2, 2), "codec error: inflate: unexpected end of stream"},
      {long_stream, "invalid frame: expected 16 bytes for 2x2, got 17"},
      {corrupt, nullptr},
  };
  for (const auto& c : cases) {
    auto r = decode_deflate_frame(c.unit);
    ASSERT_FALSE(r);
    if (c.error) {
      EXPECT_EQ(r.error().display(), c.error);
    } else {
      EXPECT_EQ(r.error().kind, MediaError::Kind::Codec);
    }
  }
  EXPECT_TRUE(decode_deflate_frame(two_by_two));
}

TEST(H264Unit, Layout) {
  const std::uint8_t nal[] = {0, 0, 0, 1, 0x65};
  auto unit = encode_h264_unit({true, 1920, 1080, 0x0102030405060708ull}, nal);
  const std::vector<std::uint8_t> expect = {1, 0, 0, 7, 0x80, 0, 0, 4, 0x38, 1, 2,
                                            3, 4, 5, 6, 7,    8, 0, 0, 0,    1, 0x65};
  EXPECT_EQ(unit, expect);
  EXPECT_EQ(h264_timestamp_us(3, 999'999'999), 3'999'999u);
  EXPECT_EQ(h264_timestamp_us(~0ull, 0), ~0ull);
}

TEST(QfhcUnit, Split) {
  auto r7 = split_qfhc_unit(std::vector<std::uint8_t>(7));
  ASSERT_FALSE(r7);
  EXPECT_EQ(r7.error().text, "QFHC unit of 7 bytes is shorter than its header");
  auto unit8 = encode_qfhc_unit(640, 480, {});
  auto r8 = split_qfhc_unit(unit8).value();
  EXPECT_EQ(r8.source_width, 640u);
  EXPECT_EQ(r8.source_height, 480u);
  EXPECT_TRUE(r8.packet.empty());
  const std::uint8_t pkt[] = {9, 8};
  auto unit = encode_qfhc_unit(1, 2, pkt);
  auto r = split_qfhc_unit(unit).value();
  ASSERT_EQ(r.packet.size(), 2u);
  EXPECT_EQ(r.packet[0], 9);
}
