// Screen capture sources: the interface the screen loop reads the desktop through, the X11
// source (MIT-SHM picture, XDamage for "unchanged", XRandR for the size, XFixes for the
// pointer) and the synthetic test pattern used when no display can be read.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "qfh/media/frame.hpp"

namespace qfh::media {

// Where the pointer's hot spot is, in the captured frame's pixels, and whether it is shown.
struct CursorPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool visible = false;
  bool operator==(const CursorPosition&) const = default;
};

// What changed about the pointer since the last take_cursor(); each part is handed out once.
struct CursorUpdate {
  std::optional<CursorShape> shape;
  std::optional<CursorPosition> position;
};

struct CaptureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const CaptureSize&) const = default;
};

// Used by one thread only (the screen thread). Destroying it releases everything it holds.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  // A new picture, or the previous Frame again (same buffer) when the screen did not change.
  virtual std::expected<Frame, MediaError> capture() = 0;
  // The same without waiting for a change: for a loop that has a picture to send as soon as
  // the way is free, so an unchanged screen must not hold the turn.
  virtual std::expected<Frame, MediaError> capture_now() { return capture(); }
  // The size of the frames the source currently produces.
  virtual CaptureSize size() const = 0;
  virtual CursorUpdate take_cursor() = 0;
};

// A moving pattern with an arrow pointer; never fails.
class SyntheticSource final : public CaptureSource {
 public:
  explicit SyntheticSource(std::uint32_t width = 1280, std::uint32_t height = 720);
  std::expected<Frame, MediaError> capture() override;
  CaptureSize size() const override { return {width_, height_}; }
  CursorUpdate take_cursor() override;

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t counter_ = 0;
  bool cursor_sent_ = false;
};

// The 8x12 arrow the synthetic source hands out once, hot spot (0, 0).
CursorShape synthetic_arrow();

struct X11CaptureConfig {
  // Empty: the display named by DISPLAY.
  std::string display;
  // Longest wait for a change in one attempt, and attempts per capture() before giving up.
  std::chrono::milliseconds attempt_wait{100};
  int attempts = 40;
};

// Opens capture of the display's root window (the primary output's picture). Fails with a
// Capture error when the display cannot be opened or lacks MIT-SHM, XDamage, XFixes or XRandR,
// or uses a pixel format other than 32-bit BGRX.
std::expected<std::unique_ptr<CaptureSource>, MediaError> open_x11_capture(
    const X11CaptureConfig& config = {});

// The X11 source when the display can be read, otherwise (silently) a 1280x720 SyntheticSource.
// Call it on the thread that will capture.
std::unique_ptr<CaptureSource> make_capture_source(const X11CaptureConfig& config = {});

}  // namespace qfh::media
