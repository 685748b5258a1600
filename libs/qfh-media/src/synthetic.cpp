#include <algorithm>
#include <vector>

#include "qfh/media/capture.hpp"

namespace qfh::media {

SyntheticSource::SyntheticSource(std::uint32_t width, std::uint32_t height)
    : width_(width), height_(height) {}

std::expected<Frame, MediaError> SyntheticSource::capture() {
  const std::uint32_t n = counter_;
  std::vector<std::uint8_t> px(std::size_t{width_} * height_ * 4);
  std::uint8_t* p = px.data();
  for (std::uint32_t y = 0; y < height_; ++y) {
    for (std::uint32_t x = 0; x < width_; ++x) {
      *p++ = static_cast<std::uint8_t>(x + n);
      *p++ = static_cast<std::uint8_t>(y + n);
      *p++ = static_cast<std::uint8_t>(x ^ y);
      *p++ = 255;
    }
  }
  counter_ = n + 1;
  return Frame::create(width_, height_, std::move(px));
}

CursorShape synthetic_arrow() {
  constexpr std::uint32_t w = 8, h = 12;
  std::vector<std::uint8_t> rgba(w * h * 4, 0);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x <= y && x < w; ++x) {
      const bool inside = x > 0 && x < y && y < h - 1;
      std::uint8_t* p = &rgba[(y * w + x) * 4];
      const std::uint8_t c = inside ? 255 : 0;
      p[0] = p[1] = p[2] = c;
      p[3] = 255;
    }
  }
  return *CursorShape::create(w, h, 0, 0, std::move(rgba));
}

CursorUpdate SyntheticSource::take_cursor() {
  CursorUpdate u;
  if (!cursor_sent_) {
    cursor_sent_ = true;
    u.shape = synthetic_arrow();
  }
  const std::uint32_t x = (counter_ * 7u) % std::max(width_, 1u);
  const std::uint32_t y = (counter_ * 5u) % std::max(height_, 1u);
  u.position = CursorPosition{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), true};
  return u;
}

}  // namespace qfh::media
