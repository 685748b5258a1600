// The host's WebRTC video peer: one UDP socket and one task per session around the sans-I/O
// stack. It offers one send-only H.264 track on the session channel (WebRtcOffer), takes the
// controller's answer, candidates and display state as signals, and sends the screen loop's
// units once ICE is connected, publishing the bit rate and key-frame wishes in the shared state.
//
//   auto peer = spawn_webrtc_peer(ex, config, outbound, stop.subscribe());
//   ...; stop.set(true); co_await peer.stop();
//
// A failed peer only logs "webrtc video unavailable; ..." (target qfh_webrtc): the session and
// its own video go on.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "qfh/base/runtime.hpp"
#include "qfh/transport/handover.hpp"
#include "qfh/transport/messages.hpp"
#include "qfh/webrtc/peer.hpp"
#include "qfh/webrtc/stack.hpp"

namespace qfh::webrtc {

inline constexpr const char* kLogTarget = "qfh_webrtc";
inline constexpr std::size_t kMaxRemoteCandidates = 64;
inline constexpr std::size_t kReceiveBufferLen = 2048;
inline constexpr const char* kMediaId = "qfh-screen";
inline constexpr const char* kTrackId = "screen";

using OutboundQueue = base::BoundedQueue<transport::ChannelMessage>;
using StopFlag = transport::Watched<bool>::Subscriber;

// What the peer asks of the WebRTC stack; the product drives RtcStack through it, logic tests
// a scripted stack.
class PeerStack {
 public:
  virtual ~PeerStack() = default;
  virtual std::expected<void, RtcError> add_local_candidate(CandidateType type,
                                                            const Endpoint& address,
                                                            std::optional<Endpoint> base) = 0;
  virtual void add_video_send(std::string mid, std::string track) = 0;
  virtual bool has_video() const = 0;
  virtual std::optional<std::pair<std::string, PendingOffer>> create_offer() = 0;
  virtual std::expected<SdpAnswer, RtcError> parse_answer(std::string_view text) = 0;
  virtual std::expected<void, RtcError> accept_answer(const SdpAnswer& answer, PendingOffer pending,
                                                      Instant now) = 0;
  virtual std::vector<NegotiatedCodec> negotiated_codecs() const = 0;
  virtual std::expected<IceCandidate, RtcError> parse_candidate(std::string_view line) = 0;
  virtual std::expected<void, RtcError> add_remote_candidate(const IceCandidate& c,
                                                             Instant now) = 0;
  virtual void set_desired_bitrate(double bits_per_second) = 0;
  virtual std::expected<RtcOutput, RtcError> poll_output(Instant now) = 0;
  virtual bool accepts(const RtcInput& input) const = 0;
  virtual std::expected<void, RtcError> handle_input(const RtcInput& input) = 0;
  virtual std::expected<void, RtcError> handle_timeout(Instant now) = 0;
  virtual std::expected<void, RtcError> write_video(std::uint8_t payload_type, Instant wallclock,
                                                    std::uint64_t rtp_time_90k,
                                                    ByteView access_unit) = 0;
  virtual void close(Instant now) = 0;
  virtual bool is_alive() const = 0;
};

using StackFactory =
    std::function<std::expected<std::unique_ptr<PeerStack>, RtcError>(RtcConfig config)>;

// RtcStack behind PeerStack.
std::expected<std::unique_ptr<PeerStack>, RtcError> make_rtc_stack(RtcConfig config);

// The stack configuration of the peer: H.264 96 (RTX 97) only, estimation from `start_bitrate`.
RtcConfig peer_stack_config(const WebRtcConfig& config, StackTimings timings = {});

// Everything a test may replace or shorten; the defaults are the product's.
struct PeerOptions {
  StackFactory make_stack = make_rtc_stack;
  StackTimings stack_timings;  // given to the stack's configuration
  base::Clock::duration stun_limit = std::chrono::milliseconds(800);  // per server asked
};

// The RTP time at 90 kHz of a unit `pts` after the start: whole microseconds, times 9
// (saturating), divided by 100.
std::uint64_t rtp_time_90k(std::chrono::nanoseconds pts);
std::uint64_t rtp_time_90k(std::uint64_t seconds, std::uint32_t subsec_nanos);

// The target bit rate for an egress estimate: rounded up, saturated to u64, clamped to
// [min, max]; a NaN or negative estimate gives the minimum.
std::uint32_t bitrate_target(double estimate, std::uint32_t min_bitrate, std::uint32_t max_bitrate);

// A remote candidate's address we are willing to send to: port not 0, address not
// unspecified, loopback or multicast (an IPv4-mapped IPv6 address judged as IPv4).
bool is_safe_remote_candidate(const Endpoint& address);

// Creates the shared state (target `start_bitrate`, keyframe_wanted 1), the frame queue (2) and
// the signal queue (32), takes `started` now and spawns webrtc_peer_task on `ex`. Never fails.
WebRtcPeerHandle spawn_webrtc_peer(base::Executor ex, WebRtcConfig config,
                                   std::shared_ptr<OutboundQueue> outbound, StopFlag stop,
                                   PeerOptions options = {});

// Runs the peer to its end, logs the outcome and clears `peer_up` and `video_shown`.
base::Task<void> webrtc_peer_task(WebRtcConfig config, std::shared_ptr<OutboundQueue> outbound,
                                  StopFlag stop, std::shared_ptr<media::WebRtcFrameQueue> frames,
                                  std::shared_ptr<WebRtcSignalQueue> signals,
                                  std::shared_ptr<media::WebRtcShared> state,
                                  base::Clock::time_point started, PeerOptions options);

base::Task<std::expected<void, WebRtcError>> run_webrtc_peer(
    WebRtcConfig config, std::shared_ptr<OutboundQueue> outbound, StopFlag stop,
    std::shared_ptr<media::WebRtcFrameQueue> frames, std::shared_ptr<WebRtcSignalQueue> signals,
    std::shared_ptr<media::WebRtcShared> state, base::Clock::time_point started,
    PeerOptions options);

// The last flush: marks the connection closed and sends every datagram the stack still has,
// up to its first output that is not one.
base::Task<void> pump_webrtc_output(PeerStack& stack, boost::asio::ip::udp::socket& socket);

}  // namespace qfh::webrtc
