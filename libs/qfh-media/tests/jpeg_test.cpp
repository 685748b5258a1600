#include "qfh/media/jpeg.hpp"

#include <cmath>
#include <cstdlib>

#include <gtest/gtest.h>
#include <turbojpeg.h>

namespace qfh::media {
namespace {

// A smooth picture with a colour per quadrant, so a swapped channel order shows at once.
base::Bytes picture(std::uint32_t w, std::uint32_t h, JpegInput layout) {
  const std::size_t bpp = layout == JpegInput::Rgb ? 3 : 4;
  base::Bytes px(std::size_t{w} * h * bpp);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t r = static_cast<std::uint8_t>(x * 255 / w),
                   g = static_cast<std::uint8_t>(y * 255 / h), b = x < w / 2 ? 200 : 20;
      auto* p = &px[(std::size_t{y} * w + x) * bpp];
      if (layout == JpegInput::Rgb) {
        p[0] = r;
        p[1] = g;
        p[2] = b;
      } else {
        p[0] = b;
        p[1] = g;
        p[2] = r;
        p[3] = 0x5a;
      }
    }
  return px;
}

// Decodes to RGB with the same library and gives the mean absolute error against `rgb`.
double mean_error(const base::Bytes& jpeg, const base::Bytes& rgb, int w, int h) {
  tjhandle d = tjInitDecompress();
  int jw = 0, jh = 0, sub = 0, cs = 0;
  EXPECT_EQ(tjDecompressHeader3(d, jpeg.data(), jpeg.size(), &jw, &jh, &sub, &cs), 0);
  EXPECT_EQ(jw, w);
  EXPECT_EQ(jh, h);
  EXPECT_EQ(sub, TJSAMP_420);
  base::Bytes out(std::size_t(w) * h * 3);
  EXPECT_EQ(tjDecompress2(d, jpeg.data(), jpeg.size(), out.data(), w, 0, h, TJPF_RGB, 0), 0);
  tjDestroy(d);
  double sum = 0;
  for (std::size_t i = 0; i < out.size(); ++i) sum += std::abs(int(out[i]) - int(rgb[i]));
  return sum / double(out.size());
}

TEST(Jpeg, BothLayoutsDecodeToThePicture) {
  const auto rgb = picture(64, 48, JpegInput::Rgb);
  for (JpegInput layout : {JpegInput::Rgb, JpegInput::Bgrx}) {
    base::Bytes out;
    ASSERT_TRUE(encode_jpeg(picture(64, 48, layout), 64, 48, layout, 75, out).has_value());
    ASSERT_GT(out.size(), 4u);
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[1], 0xD8);  // SOI
    EXPECT_LT(mean_error(out, rgb, 64, 48), 6.0);
  }
}

TEST(Jpeg, BufferIsReusedAndReplaced) {
  base::Bytes out(1 << 20, 0xEE);
  const auto* before = out.data();
  ASSERT_TRUE(encode_jpeg(picture(16, 16, JpegInput::Rgb), 16, 16, JpegInput::Rgb, 75, out));
  EXPECT_EQ(out.data(), before);  // no reallocation when it already fits
  EXPECT_LT(out.size(), 1u << 20);
  EXPECT_EQ(out[0], 0xFF);
}

TEST(Jpeg, RefusalsCarryATextAndLeaveNoPicture) {
  base::Bytes out{1, 2, 3};
  auto wide = encode_jpeg(base::Bytes(70000u * 10 * 3), 70000, 10, JpegInput::Rgb, 75, out);
  ASSERT_FALSE(wide.has_value());
  EXPECT_FALSE(wide.error().empty());
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(encode_jpeg(base::Bytes(10), 4, 4, JpegInput::Rgb, 75, out).has_value());
  EXPECT_FALSE(encode_jpeg({}, 0, 4, JpegInput::Bgrx, 75, out).has_value());
}

}  // namespace
}  // namespace qfh::media
