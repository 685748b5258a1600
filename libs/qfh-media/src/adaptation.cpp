#include "qfh/media/adaptation.hpp"

#include <algorithm>

#include "qfh/base/log.hpp"

namespace qfh::media {

namespace {
constexpr const char* kTarget = "qfh_session::host";

std::uint8_t step_up(std::uint8_t level) {
  return level < kMaxQualityLevel ? static_cast<std::uint8_t>(level + 1) : level;
}
}  // namespace

std::optional<QualityLevels> adapt_qfhc_quality(QfhcAdaptation& s, SteadyTime now,
                                                bool encoder_built) {
  if (now - s.window_start < kAdaptWindow) return std::nullopt;
  std::uint32_t congested = s.congested;
  std::uint64_t total = std::uint64_t{s.sent} + congested;
  s.window_start = now;
  s.sent = s.congested = 0;
  if (!encoder_built) return std::nullopt;
  if (total < 4) {
    s.was_congested = false;
    return std::nullopt;
  }
  QualityLevels before = s.levels;
  if (std::uint64_t{congested} * 2 >= total) {
    // The first congested window makes motion cheaper; only a second one in a row touches
    // still pictures.
    if (s.was_congested) {
      s.levels.still = step_up(s.levels.still);
      s.levels.motion = std::max(s.levels.motion, s.levels.still);
    } else {
      s.levels.motion = step_up(s.levels.motion);
    }
    s.was_congested = true;
    if (s.levels == before) return std::nullopt;
  } else if (std::uint64_t{congested} * 10 > total) {
    s.was_congested = false;
    return std::nullopt;
  } else {
    s.was_congested = false;
    if (s.levels.still > 0)
      --s.levels.still;
    else if (s.levels.motion > 0)
      --s.levels.motion;
    else
      return std::nullopt;
  }
  log::debug(kTarget, "QFHC quality",
             {{"still", unsigned{s.levels.still}}, {"motion", unsigned{s.levels.motion}}});
  return s.levels;
}

void set_h264_bitrate(H264Adaptation& s, std::uint32_t rate) {
  if (rate == s.current_bitrate) return;
  log::debug(kTarget, "H.264 bitrate", {{"from", s.current_bitrate}, {"to", rate}});
  s.current_bitrate = rate;
  if (s.encoder != nullptr) {
    auto r = s.encoder->set_bitrate(rate);
    if (!r && s.warn_limited) s.warn_limited("H.264 bitrate not changed", r.error());
  }
}

void adapt_h264_bitrate(H264Adaptation& s, SteadyTime now) {
  if (now - s.window_start < kAdaptWindow) return;
  std::uint32_t offered = s.offered, congested = s.congested;
  s.window_start = now;
  s.offered = s.congested = 0;
  if (s.encoder == nullptr) return;
  std::uint64_t total = std::uint64_t{offered} + congested;
  if (total <= 3) {
    s.was_congested = false;
    return;
  }
  if (std::uint64_t{congested} * 2 >= total) {
    if (s.was_congested)
      set_h264_bitrate(s, std::max(kMinH264Bitrate, (s.current_bitrate / 10) * 7));
    s.was_congested = true;
    return;
  }
  s.was_congested = false;
  if (total >= std::uint64_t{congested} * 10) {
    std::uint64_t raised = std::uint64_t{s.current_bitrate / 4} * 5;
    set_h264_bitrate(s, static_cast<std::uint32_t>(std::min<std::uint64_t>(s.max_bitrate, raised)));
  }
}

std::uint32_t max_h264_bitrate(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  std::uint64_t v = std::uint64_t{width} * height * fps / 12;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(v, 1'000'000, 16'000'000));
}

std::uint32_t rebuilt_encoder_bitrate(std::uint32_t current, std::uint32_t max,
                                      std::uint32_t path_bps) {
  if (current == 0) {
    if (path_bps == 0) return max;
    current = path_bps / 4 * 3;  // room for the cursor, control messages and the codec's peaks
  }
  return std::min(std::max(current, kMinH264Bitrate), max);
}

}  // namespace qfh::media
