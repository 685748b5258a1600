#include "qfh/media/webrtc_feed.hpp"

namespace qfh::media {

WebRtcVideoFeed::WebRtcVideoFeed(WebRtcPeerHandle handle) : handle_(std::move(handle)) {}

WebRtcVideoFeed::~WebRtcVideoFeed() {
  if (handle_.frames) handle_.frames->close();
}

bool WebRtcVideoFeed::push(const Frame& frame, bool changed,
                           std::chrono::steady_clock::time_point now) {
  WebRtcShared& shared = *handle_.shared;
  if (shared.peer_up.load() == 0) {
    encoder_.reset();
    last_sent_.reset();
    return false;
  }
  bool wanted = shared.keyframe_wanted.exchange(0) != 0;
  std::uint32_t even_w = frame.width() & ~1u, even_h = frame.height() & ~1u;
  std::uint32_t target = shared.target_bitrate.load();
  bool force = wanted;
  if (!encoder_ || even_w != encoder_width_ || even_h != encoder_height_) {
    auto made = handle_.factory
                    ? handle_.factory({frame.width(), frame.height(), handle_.frame_rate, target})
                    : std::unexpected(MediaError::codec("no H.264 encoder factory"));
    if (!made) {
      warnings_.warn("no H.264 encoder for WebRTC", made.error().display(), now);
      encoder_.reset();
      return shared.video_shown.load() != 0;
    }
    encoder_ = std::move(*made);
    encoder_width_ = even_w;
    encoder_height_ = even_h;
    encoder_bitrate_ = target;
    force = true;
  } else if (target != encoder_bitrate_) {
    // A refused change is tried again with the next picture.
    if (encoder_->set_bitrate(target)) encoder_bitrate_ = target;
  }

  bool due = !last_sent_ || force || changed || now - *last_sent_ >= kWebRtcRepeat;
  if (!due) return shared.video_shown.load() != 0;
  // The queue is bounded: without room, the unit would only be dropped after encoding.
  if (!handle_.frames->has_room()) {
    if (wanted) shared.keyframe_wanted.store(1);
    return shared.video_shown.load() != 0;
  }
  auto since = now > handle_.origin ? now - handle_.origin : std::chrono::nanoseconds(0);
  auto unit =
      encoder_->encode(frame, std::chrono::duration_cast<std::chrono::nanoseconds>(since), force);
  if (!unit) {
    encoder_.reset();
    warnings_.warn("H.264 encode failed", unit.error().display(), now);
  } else if (unit->has_value()) {
    if (handle_.frames->try_send(std::move(**unit))) last_sent_ = now;
  }
  return shared.video_shown.load() != 0;
}

}  // namespace qfh::media
