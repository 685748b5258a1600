// The records a host's WebRTC video peer shares with the host session and the screen loop:
// the peer's configuration, the session's signals, the peer's error and the handle that
// starting the peer returns.
//
//   auto peer = spawn_webrtc_peer(ex, config, outbound, stop.subscribe());   // video.hpp
//   peer.signals->try_send(WebRtcSignal::Answer{sdp});   // dropped when full or ended
//   screen_args.webrtc = std::move(peer.video);
//   stop.set(true); co_await peer.stop();
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "qfh/base/runtime.hpp"
#include "qfh/media/h264.hpp"
#include "qfh/media/webrtc_feed.hpp"
#include "qfh/webrtc/common.hpp"

namespace qfh::webrtc {

// The WebRTC part of a hosted session's configuration; no peer runs without one.
// `min_bitrate` <= `max_bitrate` is the caller's promise.
struct WebRtcConfig {
  std::vector<Endpoint> stun_servers;
  media::VideoEncoderFactory encoder_factory;
  std::uint32_t frame_rate = 30;
  std::uint32_t start_bitrate = 2'000'000;
  std::uint32_t min_bitrate = 300'000;
  std::uint32_t max_bitrate = 12'000'000;
};

// What the session hands the peer from the controller's WebRTC messages.
struct WebRtcSignal {
  struct Answer {
    std::string sdp;
    bool operator==(const Answer&) const = default;
  };
  // One line beginning "candidate:"; its media identifier is not carried.
  struct Candidate {
    std::string candidate;
    bool operator==(const Candidate&) const = default;
  };
  // Whether the controller's front-end plays the WebRTC video.
  struct State {
    bool active = false;
    bool operator==(const State&) const = default;
  };
  std::variant<Answer, Candidate, State> value;

  WebRtcSignal() = default;
  template <class T>
    requires std::is_constructible_v<std::variant<Answer, Candidate, State>, T>
  WebRtcSignal(T v) : value(std::move(v)) {}
  bool operator==(const WebRtcSignal&) const = default;
};

inline constexpr std::size_t kSignalQueueLen = 32;
inline constexpr std::size_t kFrameQueueLen = 2;
using WebRtcSignalQueue = base::BoundedQueue<WebRtcSignal>;

struct WebRtcError {
  enum class Kind : std::uint8_t { Socket, Rtc, Ice, Sdp, SessionEnded };
  Kind kind = Kind::SessionEnded;
  std::string text;  // the I/O error's, the stack's, or the Ice/Sdp text

  static WebRtcError socket(std::string io_text) { return {Kind::Socket, std::move(io_text)}; }
  static WebRtcError rtc(std::string stack_text) { return {Kind::Rtc, std::move(stack_text)}; }
  static WebRtcError ice(std::string t) { return {Kind::Ice, std::move(t)}; }
  static WebRtcError sdp(std::string t) { return {Kind::Sdp, std::move(t)}; }
  static WebRtcError session_ended() { return {Kind::SessionEnded, {}}; }
  std::string display() const;
  bool operator==(const WebRtcError&) const = default;
};

std::string format_webrtc_error(const WebRtcError& e);

// What starting a peer gives the session. The session keeps `state`, `signals` and `task`
// and hands `video` to the screen loop, whose feed closes the frame queue when it goes.
struct WebRtcPeerHandle {
  std::shared_ptr<media::WebRtcShared> state;
  std::shared_ptr<WebRtcSignalQueue> signals;
  base::TaskHandle task;
  media::WebRtcPeerHandle video;

  // Closes the signal queue, waits for the peer to end (no limit: the peer ends once the
  // signal queue is closed) and drops the state. The handle is spent afterwards.
  base::Task<void> stop();
};

}  // namespace qfh::webrtc
