// Pieces of the host screen loop that need no capture source or encoder of their own:
// the rate-limited warning, picture halving, the scale decision, H.264 parameter-set caching
// and saturating microseconds.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qfh/media/frame.hpp"

namespace qfh::media {

inline constexpr std::chrono::seconds kWarnInterval{5};

// At most one WARN per 5 s on `target`, with fields `message` and `error`.
class WarnLimiter {
 public:
  explicit WarnLimiter(const char* target = "qfh_session::host") : target_(target) {}
  // Returns true when the warning was written.
  bool warn(const std::string& message, const std::string& error,
            std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  const char* target_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// Halves a picture (an odd last column or row is dropped); each output channel byte is the
// rounded mean of its 2x2 block. The result is cached for the source frame object.
class DownscaleCache {
 public:
  std::expected<Frame, MediaError> downscale_half(const Frame& frame);

 private:
  std::optional<Frame> source_;
  std::optional<Frame> result_;
};

// Halve when the screen is at least 640x360, the view is known (view_size != 0: width in the
// upper 32 bits, height in the lower) and one direction is shown at 1/1.7 or less.
bool should_halve(std::uint32_t width, std::uint32_t height, std::uint64_t view_size);

// Remembers the last SPS and PPS seen and puts them in front of key frames that lack them.
class ParameterSetCache {
 public:
  // Scans `data` (Annex-B) for SPS (type 7) and PPS (type 8) and caches them; for a key frame
  // without both of its own, returns the cached SPS + PPS + data.
  std::vector<std::uint8_t> process(std::vector<std::uint8_t> data, bool keyframe);

 private:
  std::vector<std::uint8_t> sps_, pps_;  // each behind 00 00 00 01
};

// Microseconds of a duration, saturating at 2^64 - 1 (negative counts as 0).
std::uint64_t micros_saturating(std::chrono::nanoseconds d);

}  // namespace qfh::media
