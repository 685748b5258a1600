#include "qfh/media/frame.hpp"

#include <algorithm>
#include <atomic>
#include <string>

namespace qfh::media {

std::string MediaError::display() const {
  switch (kind) {
    case Kind::InvalidFrame:
      return "invalid frame: " + text;
    case Kind::Codec:
      return "codec error: " + text;
    case Kind::Reassembly:
      return "reassembly error: " + text;
    case Kind::Capture:
      return "capture error: " + text;
  }
  return text;
}

std::string format_media_error(const MediaError& e) { return e.display(); }

namespace {

std::shared_ptr<const std::vector<std::uint8_t>> empty_buffer() {
  static const auto empty = std::make_shared<const std::vector<std::uint8_t>>();
  return empty;
}

// Fails unless `size` is exactly width*height*4; the product is checked without overflow.
std::expected<void, MediaError> check_size(std::uint32_t width, std::uint32_t height,
                                           std::size_t size) {
  unsigned __int128 pixels = static_cast<unsigned __int128>(width) * height;
  std::string expected;
  if (pixels >= (static_cast<unsigned __int128>(1) << 62)) {
    expected = "too many";
  } else {
    std::uint64_t need = static_cast<std::uint64_t>(pixels) * 4;
    if (need == size) return {};
    expected = std::to_string(need);
  }
  return std::unexpected(
      MediaError::invalid_frame("expected " + expected + " bytes for " + std::to_string(width) +
                                "x" + std::to_string(height) + ", got " + std::to_string(size)));
}

}  // namespace

Frame::Frame() : pixels_(empty_buffer()) {}

Frame::Frame(std::uint32_t w, std::uint32_t h, PixelBuffer p)
    : width_(w), height_(h), pixels_(std::move(p)) {
  static std::atomic<std::uint64_t> next_id{1};
  id_ = next_id.fetch_add(1, std::memory_order_relaxed);
}

Frame Frame::with_changes(FrameChanges changes) const {
  Frame f = *this;
  f.changes_ = std::make_shared<const FrameChanges>(std::move(changes));
  return f;
}

std::expected<Frame, MediaError> Frame::create(std::uint32_t width, std::uint32_t height,
                                               std::vector<std::uint8_t> bytes) {
  if (auto ok = check_size(width, height, bytes.size()); !ok) return std::unexpected(ok.error());
  return Frame(width, height, std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)));
}

std::expected<Frame, MediaError> Frame::from_shared(std::uint32_t width, std::uint32_t height,
                                                    PixelBuffer buffer) {
  if (!buffer) buffer = empty_buffer();
  if (auto ok = check_size(width, height, buffer->size()); !ok) return std::unexpected(ok.error());
  return Frame(width, height, std::move(buffer));
}

std::expected<CursorShape, MediaError> CursorShape::create(std::uint32_t width,
                                                           std::uint32_t height,
                                                           std::uint32_t hot_x, std::uint32_t hot_y,
                                                           std::vector<std::uint8_t> rgba) {
  if (width < 1 || width > 256 || height < 1 || height > 256)
    return std::unexpected(MediaError::codec("cursor shape: invalid size " + std::to_string(width) +
                                             "x" + std::to_string(height)));
  if (rgba.size() != std::size_t{width} * height * 4)
    return std::unexpected(MediaError::codec("cursor shape: pixel data does not match the size"));
  CursorShape s;
  s.rgba = std::move(rgba);
  s.width = width;
  s.height = height;
  s.hot_x = std::min(hot_x, width - 1);
  s.hot_y = std::min(hot_y, height - 1);
  return s;
}

}  // namespace qfh::media
