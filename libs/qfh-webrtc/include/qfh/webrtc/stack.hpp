// RtcStack: the sans-I/O WebRTC sender of one H.264 video track. The caller owns the socket
// and the clock: it feeds datagrams and expiries in, each with `now`, and carries out what
// poll_output returns (datagrams to send, events, the next timeout instant).
#pragma once
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qfh/webrtc/bwe.hpp"
#include "qfh/webrtc/common.hpp"
#include "qfh/webrtc/dtls.hpp"
#include "qfh/webrtc/ice.hpp"
#include "qfh/webrtc/rtcp.hpp"
#include "qfh/webrtc/rtp.hpp"
#include "qfh/webrtc/sdp.hpp"
#include "qfh/webrtc/srtp.hpp"

namespace qfh::webrtc {

struct RtcError {
  std::string text;
  const std::string& display() const { return text; }
};

// Every period the stack uses, so tests can shorten them.
struct StackTimings {
  IceTimings ice;
  Duration dtls_retransmit = std::chrono::seconds(1);
  Duration report_interval = std::chrono::seconds(1);
  Duration history_length = std::chrono::seconds(2);
  std::size_t history_packets = 2048;
  Duration pacing_interval = std::chrono::milliseconds(5);
  std::size_t pacer_packets = 4096;
  Duration idle_timeout = std::chrono::seconds(1);  // the timeout reported when nothing is due
};

struct RtcConfig {
  // The default list holds H.264 (96, RTX 97); callers clear it and add their own.
  std::vector<CodecSpec> codecs{{"H264", 96, 97, 90000,
                                 "level-asymmetry-allowed=1;packetization-mode=1;"
                                 "profile-level-id=42e01f"}};
  bool bwe_enabled = false;
  double bwe_start_bitrate = 300'000;
  StackTimings timings;
  IceLimits limits;
  // Added to an Instant to give Unix time, for the NTP field of sender reports.
  std::chrono::nanoseconds unix_offset{0};
};

enum class BweKind : std::uint8_t { TransportWide, Remb };
enum class KeyframeKind : std::uint8_t { Pli, Fir };

struct IceStateChanged {
  IceState state;
};
struct EgressBitrateEstimate {
  BweKind kind;
  double bits_per_second;
};
struct KeyframeRequest {
  KeyframeKind kind;
};
struct ConnectionClosed {};
using RtcEvent =
    std::variant<IceStateChanged, EgressBitrateEstimate, KeyframeRequest, ConnectionClosed>;

struct Timeout {
  Instant at;
};
using RtcOutput = std::variant<Transmit, RtcEvent, Timeout>;

// RFC 7983 first-byte demultiplexing.
enum class DatagramKind : std::uint8_t { Stun, Dtls, Rtp, None };
DatagramKind classify(ByteView datagram);

struct RtcInput {
  Instant now;
  // Only UDP is spoken; the field keeps the caller's intent explicit.
  enum class Protocol : std::uint8_t { Udp } protocol = Protocol::Udp;
  Endpoint source;
  Endpoint destination;
  ByteView bytes;
};

struct PendingOffer {
  std::uint64_t id = 0;
};

struct NegotiatedCodec {
  CodecSpec codec;  // payload types as the answer gave them
};

class RtcStack {
 public:
  static std::expected<std::unique_ptr<RtcStack>, RtcError> create(RtcConfig config);
  ~RtcStack();

  void set_desired_bitrate(double bits_per_second);
  // Host: `base` absent. Server-reflexive: `base` is the host address it maps.
  std::expected<void, RtcError> add_local_candidate(CandidateType type, const Endpoint& address,
                                                    std::optional<Endpoint> base = std::nullopt);
  void add_video_send(std::string mid, std::string track);
  bool has_video() const { return video_.has_value(); }
  std::optional<std::pair<std::string, PendingOffer>> create_offer();
  static std::expected<SdpAnswer, RtcError> parse_answer(std::string_view text);
  std::expected<void, RtcError> accept_answer(const SdpAnswer& answer, PendingOffer pending,
                                              Instant now);
  const std::vector<NegotiatedCodec>& negotiated_codecs() const { return negotiated_; }
  static std::expected<IceCandidate, RtcError> parse_candidate(std::string_view line);
  std::expected<void, RtcError> add_remote_candidate(const IceCandidate& candidate, Instant now);

  std::expected<RtcOutput, RtcError> poll_output(Instant now);
  bool accepts(const RtcInput& input) const;
  std::expected<void, RtcError> handle_input(const RtcInput& input);
  std::expected<void, RtcError> handle_timeout(Instant now);

  std::expected<void, RtcError> write_video(std::uint8_t payload_type, Instant wallclock,
                                            std::uint64_t rtp_time_90k, ByteView access_unit);
  void close(Instant now);
  bool is_alive() const { return alive_; }

  // For tests and benchmarks.
  const std::string& local_fingerprint() const;
  std::uint32_t video_ssrc() const { return ssrc_; }
  std::uint32_t rtx_ssrc() const { return rtx_ssrc_; }
  double estimate() const { return bwe_.estimate(); }
  IceAgent& ice() { return *ice_; }

 private:
  explicit RtcStack(RtcConfig config);
  void on_rtcp(ByteView plain, Instant now);
  void on_dtls_progress(Instant now);
  void fail(std::string why);
  void emit(RtcEvent e);
  std::optional<Bytes> next_media(Instant now);
  void queue_report(Instant now);

  struct Video {
    std::string mid, track;
  };

  RtcConfig config_;
  std::shared_ptr<DtlsCertificate> cert_;
  std::string fingerprint_text_;
  std::unique_ptr<IceAgent> ice_;
  std::unique_ptr<DtlsEndpoint> dtls_;
  std::unique_ptr<SrtpSession> srtp_out_, srtp_in_;
  std::deque<Bytes> early_dtls_;
  std::optional<Video> video_;
  std::vector<IceCandidate> local_candidates_;
  std::uint64_t offer_id_ = 0;
  bool offered_ = false, answered_ = false;
  std::vector<NegotiatedCodec> negotiated_;
  std::uint8_t twcc_id_ = 0;
  std::uint8_t rtx_pt_ = 0;
  std::uint32_t ssrc_ = 0, rtx_ssrc_ = 0;
  std::uint16_t seq_ = 0, rtx_seq_ = 0, twcc_seq_ = 0;
  std::uint32_t ts_offset_ = 0;
  std::string cname_;
  std::optional<std::pair<Instant, std::uint32_t>> last_frame_;  // wall clock, RTP time
  std::uint32_t packets_sent_ = 0, octets_sent_ = 0;
  SendHistory history_;
  Pacer pacer_;
  BandwidthEstimator bwe_;
  std::deque<Bytes> rtx_queue_, rtcp_queue_;
  std::optional<Instant> next_report_;
  std::optional<std::uint8_t> last_fir_seq_;
  std::deque<RtcEvent> events_;
  std::optional<std::string> error_;
  bool alive_ = true, closed_ = false, dtls_started_ = false;
  IceState ice_state_ = IceState::New;
};

}  // namespace qfh::webrtc
