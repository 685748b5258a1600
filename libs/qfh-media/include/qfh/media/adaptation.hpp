// Turning skipped pictures into a slower stream: QFHC quality levels and the H.264 bit rate
// follow the congestion seen in windows of at least 500 ms.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "qfh/media/h264.hpp"

namespace qfh::media {

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::milliseconds kAdaptWindow{500};
inline constexpr std::uint32_t kMinH264Bitrate = 400'000;
inline constexpr std::uint8_t kMaxQualityLevel = 3;

struct QualityLevels {
  std::uint8_t still = 0;
  std::uint8_t motion = 2;
  bool operator==(const QualityLevels&) const = default;
};

// The QFHC path's adaptation state.
struct QfhcAdaptation {
  SteadyTime window_start{};
  std::uint32_t sent = 0;       // packets of at most 64 MiB produced in this window
  std::uint32_t congested = 0;  // turns skipped because the queue had no free place
  QualityLevels levels{};
  bool was_congested = false;
};

// Evaluates the window when it is at least 500 ms old. Returns the new levels when they
// changed (the caller hands them to the encoder); `encoder_built` false discards the window.
std::optional<QualityLevels> adapt_qfhc_quality(QfhcAdaptation& state, SteadyTime now,
                                                bool encoder_built);

// The H.264 path's adaptation state. `encoder` is the path's current encoder, if any.
struct H264Adaptation {
  SteadyTime window_start{};
  std::uint32_t offered = 0;    // turns that went on to encode
  std::uint32_t congested = 0;  // turns skipped because the queue had no free place
  std::uint32_t current_bitrate = 0;
  std::uint32_t max_bitrate = 0;
  bool was_congested = false;
  VideoEncoder* encoder = nullptr;
  // Rate-limited warning of the path, called when the encoder refuses a rate.
  std::function<void(const std::string& message, const MediaError& error)> warn_limited;
};

void adapt_h264_bitrate(H264Adaptation& state, SteadyTime now);
void set_h264_bitrate(H264Adaptation& state, std::uint32_t rate);

// w * h * fps / 12, clamped to [1e6, 16e6].
std::uint32_t max_h264_bitrate(std::uint32_t width, std::uint32_t height, std::uint32_t fps);
// The start rate of a rebuilt encoder: the current rate, at least 400000, at most `max`.
// The very first encoder (current 0) starts at `max`, or, when the path's rate while it was
// full is known (`path_bps` above 0), at three quarters of that, within the same bounds.
std::uint32_t rebuilt_encoder_bitrate(std::uint32_t current, std::uint32_t max,
                                      std::uint32_t path_bps = 0);

}  // namespace qfh::media
