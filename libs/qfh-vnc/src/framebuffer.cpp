#include "qfh/vnc/framebuffer.hpp"

#include <algorithm>
#include <cstring>

#include "zrle_inflate.hpp"

namespace qfh::vnc {

namespace {

std::string outside_text(const Rect& r, std::uint32_t w, std::uint32_t h) {
  return "rectangle " + rect_debug(r) + " outside the " + std::to_string(w) + "x" +
         std::to_string(h) + " framebuffer";
}

}  // namespace

std::string rect_debug(const Rect& r) {
  return "Rect { x: " + std::to_string(r.x) + ", y: " + std::to_string(r.y) +
         ", width: " + std::to_string(r.width) + ", height: " + std::to_string(r.height) + " }";
}

std::string unusable_size_text(std::uint32_t w, std::uint32_t h) {
  return "unusable framebuffer size " + std::to_string(w) + "x" + std::to_string(h);
}

Framebuffer::Framebuffer(Framebuffer&&) noexcept = default;
Framebuffer& Framebuffer::operator=(Framebuffer&&) noexcept = default;
Framebuffer::~Framebuffer() = default;

std::expected<Framebuffer, VncError> Framebuffer::create(std::uint32_t width,
                                                         std::uint32_t height) {
  if (width == 0 || height == 0 || std::uint64_t{width} * height > kMaxFramebufferPixels)
    return std::unexpected(VncError::protocol(unusable_size_text(width, height)));
  Framebuffer fb;
  fb.width_ = width;
  fb.height_ = height;
  fb.pixels_.assign(std::size_t{width} * height * 4, 0);
  fb.inflate_ = std::make_unique<Inflate>();
  if (!fb.inflate_->ok)
    return std::unexpected(VncError::protocol("ZRLE zlib: cannot start inflating"));
  return fb;
}

std::expected<void, VncError> Framebuffer::resize(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || std::uint64_t{width} * height > kMaxFramebufferPixels)
    return std::unexpected(VncError::protocol(unusable_size_text(width, height)));
  width_ = width;
  height_ = height;
  pixels_.clear();
  pixels_.resize(std::size_t{width} * height * 4, 0);
  return {};
}

bool Framebuffer::contains(const Rect& r) const {
  return std::uint64_t{r.x} + r.width <= width_ && std::uint64_t{r.y} + r.height <= height_;
}

std::expected<void, VncError> Framebuffer::put_raw(const Rect& r,
                                                   std::span<const std::uint8_t> data) {
  if (!contains(r)) return std::unexpected(VncError::protocol(outside_text(r, width_, height_)));
  if (data.size() != std::size_t{r.width} * r.height * 4)
    return std::unexpected(VncError::protocol("raw rectangle has the wrong length"));
  const std::size_t row = std::size_t{r.width} * 4;
  for (std::uint32_t j = 0; j < r.height; ++j) {
    std::uint8_t* dst = pixels_.data() + ((std::size_t{r.y} + j) * width_ + r.x) * 4;
    std::memcpy(dst, data.data() + j * row, row);
    for (std::size_t i = 3; i < row; i += 4) dst[i] = 255;
  }
  return {};
}

std::expected<void, VncError> Framebuffer::fill(const Rect& r, std::uint32_t pixel) {
  if (!contains(r)) return std::unexpected(VncError::protocol(outside_text(r, width_, height_)));
  const std::uint8_t px[4] = {static_cast<std::uint8_t>(pixel),
                              static_cast<std::uint8_t>(pixel >> 8),
                              static_cast<std::uint8_t>(pixel >> 16), 255};
  for (std::uint32_t j = 0; j < r.height; ++j) {
    std::uint8_t* dst = pixels_.data() + ((std::size_t{r.y} + j) * width_ + r.x) * 4;
    for (std::uint32_t i = 0; i < r.width; ++i) std::memcpy(dst + std::size_t{i} * 4, px, 4);
  }
  return {};
}

std::expected<void, VncError> Framebuffer::copy_rect(std::uint32_t sx, std::uint32_t sy,
                                                     const Rect& dst) {
  Rect src{sx, sy, dst.width, dst.height};
  if (!contains(src))
    return std::unexpected(VncError::protocol(outside_text(src, width_, height_)));
  if (!contains(dst))
    return std::unexpected(VncError::protocol(outside_text(dst, width_, height_)));
  const std::size_t row = std::size_t{dst.width} * 4;
  auto move_row = [&](std::uint32_t j) {
    std::memmove(pixels_.data() + ((std::size_t{dst.y} + j) * width_ + dst.x) * 4,
                 pixels_.data() + ((std::size_t{sy} + j) * width_ + sx) * 4, row);
  };
  if (dst.y > sy) {
    for (std::uint32_t j = dst.height; j-- > 0;) move_row(j);
  } else {
    for (std::uint32_t j = 0; j < dst.height; ++j) move_row(j);
  }
  return {};
}

}  // namespace qfh::vnc
