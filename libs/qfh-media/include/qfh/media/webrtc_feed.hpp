// Feeds the host screen to a WebRTC peer as H.264, through an encoder of its own, and tells
// the screen loop whether the controller shows that video.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "qfh/base/runtime.hpp"
#include "qfh/media/h264.hpp"
#include "qfh/media/screen_parts.hpp"

namespace qfh::media {

// State shared with the WebRTC peer task; the peer writes, the feed reads (and takes
// keyframe_wanted).
struct WebRtcShared {
  std::atomic<std::uint32_t> target_bitrate{0};
  std::atomic<std::uint8_t> peer_up{0};
  std::atomic<std::uint8_t> video_shown{0};
  std::atomic<std::uint8_t> keyframe_wanted{0};
};

using WebRtcFrameQueue = base::BoundedQueue<EncodedUnit>;

// What the host session hands to the screen loop when it started a WebRTC peer.
struct WebRtcPeerHandle {
  std::chrono::steady_clock::time_point origin;
  std::shared_ptr<WebRtcShared> shared;
  std::shared_ptr<WebRtcFrameQueue> frames;
  VideoEncoderFactory factory;
  std::uint32_t frame_rate = 30;
};

inline constexpr std::chrono::seconds kWebRtcRepeat{1};

class WebRtcVideoFeed {
 public:
  explicit WebRtcVideoFeed(WebRtcPeerHandle handle);
  // The feed is the frame queue's only producer: going, it closes the queue, so the peer
  // learns that the screen loop ended.
  ~WebRtcVideoFeed();
  WebRtcVideoFeed(WebRtcVideoFeed&&) = default;
  WebRtcVideoFeed& operator=(WebRtcVideoFeed&&) = delete;
  // Hands one captured picture to the feed; returns whether the controller shows the video.
  bool push(const Frame& frame, bool changed, std::chrono::steady_clock::time_point now);

 private:
  WebRtcPeerHandle handle_;
  std::optional<std::chrono::steady_clock::time_point> last_sent_;
  WarnLimiter warnings_{"qfh_webrtc::video"};
  std::unique_ptr<VideoEncoder> encoder_;
  std::uint32_t encoder_width_ = 0, encoder_height_ = 0, encoder_bitrate_ = 0;
};

inline bool push_webrtc_frame(WebRtcVideoFeed& feed, const Frame& frame, bool changed,
                              std::chrono::steady_clock::time_point now) {
  return feed.push(frame, changed, now);
}

}  // namespace qfh::media
