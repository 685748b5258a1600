// The client's copy of the remote screen and the decoders that draw into it.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "qfh/vnc/error.hpp"

namespace qfh::vnc {

inline constexpr std::uint64_t kMaxFramebufferPixels = 67108864;  // 0x4000000
inline constexpr std::uint32_t kMaxZrleLength = 67108864;

struct Rect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Rect&) const = default;
};
// "Rect { x: 16, y: 32, width: 64, height: 8 }"
std::string rect_debug(const Rect& r);

// BGRA pixels, rows top-down; alpha 255 where drawn, 0 where never drawn. Owns the one zlib
// stream of the connection, which carries over from ZRLE rectangle to rectangle.
class Framebuffer {
 public:
  static std::expected<Framebuffer, VncError> create(std::uint32_t width, std::uint32_t height);
  Framebuffer(Framebuffer&&) noexcept;
  Framebuffer& operator=(Framebuffer&&) noexcept;
  ~Framebuffer();

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::span<const std::uint8_t> pixels() const { return pixels_; }

  // True when the rectangle lies inside (computed without overflow).
  bool contains(const Rect& r) const;
  std::expected<void, VncError> put_raw(const Rect& r, std::span<const std::uint8_t> bgrx);
  std::expected<void, VncError> fill(const Rect& r, std::uint32_t pixel);
  std::expected<void, VncError> copy_rect(std::uint32_t src_x, std::uint32_t src_y,
                                          const Rect& dst);
  // New size, all pixels zero; the zlib stream is kept.
  std::expected<void, VncError> resize(std::uint32_t width, std::uint32_t height);

  // Inflates one ZRLE rectangle's compressed bytes on the connection's stream and draws its
  // tiles (the rectangle has been checked to lie inside and not be empty).
  std::expected<void, VncError> zrle_draw(const Rect& r, std::span<const std::uint8_t> compressed);

 private:
  Framebuffer() = default;
  struct Inflate;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::vector<std::uint8_t> pixels_;
  std::unique_ptr<Inflate> inflate_;
  std::vector<std::uint8_t> inflate_out_;
};

std::string unusable_size_text(std::uint32_t width, std::uint32_t height);

}  // namespace qfh::vnc
