// Pictures handed between capture sources, encoders and viewers, and the media error value.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

// X11's X.h defines CursorShape as a constant; the pointer image type below needs the name, so
// include X11 headers after this one (or this one again after them).
#ifdef CursorShape
#undef CursorShape
#endif

namespace qfh::media {

// Error of the media library: a variant and its text, displayed behind the variant's prefix.
struct MediaError {
  enum class Kind { InvalidFrame, Codec, Reassembly, Capture };
  Kind kind = Kind::Codec;
  std::string text;

  static MediaError invalid_frame(std::string t) { return {Kind::InvalidFrame, std::move(t)}; }
  static MediaError codec(std::string t) { return {Kind::Codec, std::move(t)}; }
  static MediaError reassembly(std::string t) { return {Kind::Reassembly, std::move(t)}; }
  static MediaError capture(std::string t) { return {Kind::Capture, std::move(t)}; }

  // "invalid frame: …", "codec error: …", "reassembly error: …", "capture error: …".
  std::string display() const;
  bool operator==(const MediaError&) const = default;
};

std::string format_media_error(const MediaError& e);

using PixelBuffer = std::shared_ptr<const std::vector<std::uint8_t>>;

// A rectangle of a picture, in pixels.
struct PixelRect {
  std::uint32_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const PixelRect&) const = default;
};

// Where a picture differs from an earlier picture of the same source: nowhere outside `rects`.
struct FrameChanges {
  std::uint64_t base = 0;  // id() of the earlier picture
  std::vector<PixelRect> rects;
};

// One BGRA picture: rows top-down, no gap between rows, bytes blue, green, red, alpha.
// Copies share one immutable buffer; a frame handed out again is recognised by same_as().
class Frame {
 public:
  // An empty 0x0 picture.
  Frame();

  // Takes the bytes without copying; fails with InvalidFrame unless they are width*height*4.
  static std::expected<Frame, MediaError> create(std::uint32_t width, std::uint32_t height,
                                                 std::vector<std::uint8_t> bytes);
  // Same check for a buffer that is already shared (e.g. a decoder's picture).
  static std::expected<Frame, MediaError> from_shared(std::uint32_t width, std::uint32_t height,
                                                      PixelBuffer buffer);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::span<const std::uint8_t> pixels() const { return {pixels_->data(), pixels_->size()}; }
  const PixelBuffer& buffer() const { return pixels_; }
  // Bytes per row (width * 4).
  std::size_t stride() const { return std::size_t{width_} * 4; }
  // True when both frames share their buffer, i.e. the same picture handed out again.
  bool same_as(const Frame& other) const { return pixels_ == other.pixels_; }

  // A number no other picture made in this process has; copies of a frame share it.
  std::uint64_t id() const { return id_; }
  // What a source knows about where this picture changed; null when it knows nothing.
  const FrameChanges* changes() const { return changes_.get(); }
  // The same picture (and id) carrying `changes`.
  Frame with_changes(FrameChanges changes) const;

 private:
  Frame(std::uint32_t w, std::uint32_t h, PixelBuffer p);
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  PixelBuffer pixels_;
  std::uint64_t id_ = 0;
  std::shared_ptr<const FrameChanges> changes_;
};

// One pointer image: RGBA (note: not BGRA), 1..256 on each side, hot spot inside the picture.
struct CursorShape {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t hot_x = 0;
  std::uint32_t hot_y = 0;

  // Checks the size, then the byte count (Codec errors); clamps the hot spot into the picture.
  static std::expected<CursorShape, MediaError> create(std::uint32_t width, std::uint32_t height,
                                                       std::uint32_t hot_x, std::uint32_t hot_y,
                                                       std::vector<std::uint8_t> rgba);
  bool operator==(const CursorShape&) const = default;
};

}  // namespace qfh::media
