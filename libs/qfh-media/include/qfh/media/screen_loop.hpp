// The host's screen loop: one OS thread per hosted session that captures the screen once per
// turn, feeds the WebRTC peer, and produces at most one screen unit for the channel on the
// deflate, H.264 or QFHC path, paced to the frame rate.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qfh/base/log.hpp"
#include "qfh/base/runtime.hpp"
#include "qfh/media/adaptation.hpp"
#include "qfh/media/capture.hpp"
#include "qfh/media/cursor.hpp"
#include "qfh/media/h264.hpp"
#include "qfh/media/screen_parts.hpp"
#include "qfh/media/webrtc_feed.hpp"

namespace qfh::media {

// Shared between the session (writes the controller's wishes), the report task (reads and
// clears the counters), the host sender (adds bytes) and the loop. Atomics only, no lock.
struct ScreenControl {
  std::atomic<std::uint64_t> encode_micros{0};
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint32_t> frames_captured{0};
  std::atomic<std::uint32_t> frames_encoded{0};
  std::atomic<std::uint32_t> frames_skipped{0};
  std::atomic<std::uint64_t> view_size{0};  // width << 32 | height; 0 = not known
  std::atomic<std::uint8_t> stream_mode{0};
  std::atomic<std::uint8_t> keyframe_requested{0};
  std::atomic<std::uint8_t> sends_view_size{0};
  std::atomic<std::uint8_t> h264_unavailable{0};
  std::atomic<std::uint8_t> sends_codec_choice{0};
  std::atomic<std::uint8_t> codec_choice{0};  // 0 = none yet, else codec + 1; 2 selects QFHC
  std::atomic<std::uint8_t> qfhc_wire_v2{0};
  // Bits per second the channel took while the host sender was busy most of its last window
  // (the path was full); 0 while that is not known. The first H.264 encoder starts below it.
  std::atomic<std::uint32_t> path_bps{0};
};

// One item of the screen-unit queue: the unit's bytes in the layout of its kind.
struct ScreenUnit {
  enum class Kind : std::uint8_t { Deflate = 0, H264 = 2, Qfhc = 3 };  // the chunk kinds
  Kind kind = Kind::Deflate;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
};

using ScreenUnitQueue = base::BoundedQueue<ScreenUnit>;

// The QFHC frame encoder as the loop drives it (implemented by the codec library).
class QfhcStreamEncoder {
 public:
  virtual ~QfhcStreamEncoder() = default;
  // Nothing when there is nothing to send; the error text otherwise. `changed`, when given,
  // bounds where the picture differs from the one of the previous call.
  virtual std::expected<std::optional<std::vector<std::uint8_t>>, std::string> encode(
      std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
      std::uint64_t timestamp_us, std::optional<std::span<const PixelRect>> changed) = 0;
  virtual void request_keyframe() = 0;
  virtual void set_levels(std::uint8_t still, std::uint8_t motion) = 0;
  virtual std::uint8_t version() const = 0;
  virtual std::expected<void, std::string> set_version(std::uint8_t version) = 0;
};
// Builds the encoder with the stream configuration; the error text when it is invalid.
using QfhcEncoderFactory =
    std::function<std::expected<std::unique_ptr<QfhcStreamEncoder>, std::string>()>;

// Timings the tests shorten.
struct ScreenLoopTimings {
  std::chrono::milliseconds deflate_hold{
      300};  // no deflate frame this early when a stream may come
  std::chrono::milliseconds capture_retry{250};  // pause after a capture failure
  std::chrono::milliseconds stream_wait{500};    // wait for codec choice / view size
  std::chrono::milliseconds h264_refine{1500};   // re-encode a still picture this long
};

inline constexpr std::uint64_t kMaxUnitBytes = 67108864;  // the receiver's unit cap

struct H264Inputs {
  VideoEncoderFactory factory;
  std::uint32_t frame_rate = 30;
};

// The first picture of a session step by step: one DEBUG line per step on this target
// ("first picture: " and the step), each with the field `ms` made here: the milliseconds since
// the consent request was taken (the same start for every line of a session), so the lines
// show where the time between prompt and picture goes.
inline constexpr const char* kFirstPictureTarget = "qfh_session::first_picture";
log::Field first_picture_ms(std::chrono::steady_clock::time_point start);

struct ScreenLoopArgs {
  std::function<std::unique_ptr<CaptureSource>()> capture_factory;
  std::uint32_t frame_rate = 30;
  std::chrono::milliseconds deflate_refresh{2000};
  std::shared_ptr<ScreenUnitQueue> units;
  std::shared_ptr<base::Watch<CursorState>> cursor;
  std::optional<WebRtcPeerHandle> webrtc;
  std::shared_ptr<ScreenControl> control;  // always present
  std::optional<H264Inputs> h264;          // absent on hosts without an H.264 encoder
  QfhcEncoderFactory qfhc;                 // empty: no QFHC path
  ScreenLoopTimings timings{};
  std::chrono::steady_clock::time_point timeline_start{};  // unset: the loop's start
};

// Runs until the screen-unit queue is closed.
void run_screen_loop(ScreenLoopArgs args);
inline void screen_thread_main(ScreenLoopArgs args) { run_screen_loop(std::move(args)); }

// The largest QFHC packet whose unit (8-byte header + packet) still fits the receiver's cap.
inline constexpr std::uint64_t kMaxQfhcPacketBytes = kMaxUnitBytes - 8;

}  // namespace qfh::media
