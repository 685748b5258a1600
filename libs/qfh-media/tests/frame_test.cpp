#include "qfh/media/frame.hpp"

#include <gtest/gtest.h>

using namespace qfh::media;

TEST(Frame, SizeChecks) {
  struct Case {
    std::uint32_t w, h;
    std::size_t bytes;
    const char* error;
  };
  const Case cases[] = {
      {2, 2, 16, nullptr},
      {0, 0, 0, nullptr},
      {2, 2, 15, "invalid frame: expected 16 bytes for 2x2, got 15"},
      {0, 5, 4, "invalid frame: expected 0 bytes for 0x5, got 4"},
      {4294967295u, 4294967295u, 0,
       "invalid frame: expected too many bytes for 4294967295x4294967295, got 0"},
      {2147483648u, 2147483648u, 0,
       "invalid frame: expected too many bytes for 2147483648x2147483648, got 0"},
      {2147483648u, 2147483647u, 0,
       "invalid frame: expected 18446744065119617024 bytes for 2147483648x2147483647, got 0"},
  };
  for (const auto& c : cases) {
    auto f = Frame::create(c.w, c.h, std::vector<std::uint8_t>(c.bytes));
    if (c.error) {
      ASSERT_FALSE(f) << c.error;
      EXPECT_EQ(f.error().kind, MediaError::Kind::InvalidFrame);
      EXPECT_EQ(format_media_error(f.error()), c.error);
    } else {
      ASSERT_TRUE(f) << f.error().display();
      EXPECT_EQ(f->width(), c.w);
      EXPECT_EQ(f->height(), c.h);
      EXPECT_EQ(f->pixels().size(), c.bytes);
    }
  }
}

TEST(Frame, CopiesShareTheBufferWithoutCopying) {
  std::vector<std::uint8_t> bytes(16, 7);
  const auto* data = bytes.data();
  auto a = Frame::create(2, 2, std::move(bytes)).value();
  EXPECT_EQ(a.pixels().data(), data);
  Frame b = a;
  EXPECT_TRUE(a.same_as(b));
  auto c = Frame::create(2, 2, std::vector<std::uint8_t>(16, 7)).value();
  EXPECT_FALSE(a.same_as(c));
  EXPECT_EQ(Frame().pixels().size(), 0u);
}

TEST(MediaError, Display) {
  EXPECT_EQ(MediaError::invalid_frame("x").display(), "invalid frame: x");
  EXPECT_EQ(MediaError::codec("x").display(), "codec error: x");
  EXPECT_EQ(MediaError::reassembly("x").display(), "reassembly error: x");
  EXPECT_EQ(MediaError::capture("x").display(), "capture error: x");
}

TEST(CursorShape, Checks) {
  auto big = CursorShape::create(257, 1, 0, 0, std::vector<std::uint8_t>(257 * 4));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().display(), "codec error: cursor shape: invalid size 257x1");
  auto zero = CursorShape::create(0, 5, 0, 0, {});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().display(), "codec error: cursor shape: invalid size 0x5");
  auto mismatch = CursorShape::create(2, 2, 0, 0, std::vector<std::uint8_t>(15));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().display(),
            "codec error: cursor shape: pixel data does not match the size");
  auto ok = CursorShape::create(32, 32, 40, 7, std::vector<std::uint8_t>(32 * 32 * 4));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->hot_x, 31u);
  EXPECT_EQ(ok->hot_y, 7u);
}
