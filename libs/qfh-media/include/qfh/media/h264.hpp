// H.264 encoding of captured frames for remote control: constant bit rate, no B pictures,
// low latency, Baseline profile, one access unit out per frame in, bit rate changed live.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "qfh/media/frame.hpp"

namespace qfh::media {

struct EncoderParams {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_rate = 0;  // frames per second
  std::uint32_t bitrate = 0;     // bits per second
};

// The output of one input frame: Annex-B NAL units, the input's timestamp, and whether any
// coded picture of it is a clean point.
struct EncodedUnit {
  std::vector<std::uint8_t> data;
  std::chrono::nanoseconds timestamp{0};
  bool keyframe = false;
};

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  // Nothing when the encoder produced no output for this frame.
  virtual std::expected<std::optional<EncodedUnit>, MediaError> encode(
      const Frame& frame, std::chrono::nanoseconds timestamp, bool force_keyframe) = 0;
  virtual std::expected<void, MediaError> set_bitrate(std::uint32_t bits_per_second) = 0;
};

// What the host session engine is handed; absent on hosts without an encoder.
using VideoEncoderFactory =
    std::function<std::expected<std::unique_ptr<VideoEncoder>, MediaError>(const EncoderParams&)>;

// The x264 encoder behind VideoEncoder. Sizes below 16 or a zero frame rate are refused;
// odd sizes are rounded down to even.
std::expected<std::unique_ptr<VideoEncoder>, MediaError> make_h264_encoder(
    const EncoderParams& params);

// BGRA (with the frame's own stride) to NV12 of the coded size w x h (both even): BT.709
// limited range in integer arithmetic; the last column and row of an odd frame are unused.
// `out` holds w*h*3/2 bytes.
void bgra_to_nv12(std::uint32_t w, std::uint32_t h, const std::uint8_t* bgra, std::size_t stride,
                  std::uint8_t* out);
// The same for the 2x2 blocks `region` touches; the rest of `out` is left as it was.
void bgra_to_nv12_region(std::uint32_t w, std::uint32_t h, const std::uint8_t* bgra,
                         std::size_t stride, std::uint8_t* out, PixelRect region);

// Sample time in 100 ns units (saturating at 2^63 - 1) and the duration of one frame.
std::int64_t sample_time_100ns(std::chrono::nanoseconds timestamp);
std::int64_t sample_duration_100ns(std::uint32_t frame_rate);

}  // namespace qfh::media
