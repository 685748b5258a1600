// RTCP for a sender: reports we write (SR, SDES), and the feedback a receiver sends back
// (RR, PLI, FIR, generic NACK, transport-wide congestion feedback, REMB).
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "qfh/webrtc/common.hpp"

namespace qfh::webrtc {

struct ReportBlock {
  std::uint32_t ssrc = 0;
  std::uint8_t fraction_lost = 0;
  std::int32_t cumulative_lost = 0;
  std::uint32_t highest_sequence = 0;
  std::uint32_t jitter = 0;
  std::uint32_t last_sr = 0;
  std::uint32_t delay_since_last_sr = 0;
};

struct SenderReport {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp = 0;  // 32.32 fixed point seconds since 1900
  std::uint32_t rtp_time = 0;
  std::uint32_t packet_count = 0;
  std::uint32_t octet_count = 0;
  std::vector<ReportBlock> reports;
};

struct ReceiverReport {
  std::uint32_t ssrc = 0;
  std::vector<ReportBlock> reports;
};

struct PictureLossIndication {
  std::uint32_t sender_ssrc = 0, media_ssrc = 0;
};

struct FullIntraRequest {
  std::uint32_t sender_ssrc = 0;
  struct Entry {
    std::uint32_t ssrc;
    std::uint8_t sequence;
  };
  std::vector<Entry> entries;
};

struct GenericNack {
  std::uint32_t sender_ssrc = 0, media_ssrc = 0;
  std::vector<std::uint16_t> lost;  // every sequence number named, in order
};

// One packet of a transport-wide feedback: its sequence number and, when received, its
// arrival time relative to the feedback's reference time.
struct FeedbackPacket {
  std::uint16_t sequence = 0;
  bool received = false;
  std::int64_t arrival_us = 0;  // reference time + every delta up to this packet
};

struct TransportFeedback {
  std::uint32_t sender_ssrc = 0, media_ssrc = 0;
  std::uint16_t base_sequence = 0;
  std::int32_t reference_time = 0;  // in 64 ms units, 24 bits signed
  std::uint8_t feedback_count = 0;
  std::vector<FeedbackPacket> packets;
};

struct ReceiverEstimate {  // REMB
  std::uint32_t sender_ssrc = 0;
  std::uint64_t bitrate = 0;
  std::vector<std::uint32_t> ssrcs;
};

struct Goodbye {
  std::vector<std::uint32_t> ssrcs;
};

using RtcpPacket =
    std::variant<SenderReport, ReceiverReport, PictureLossIndication, FullIntraRequest, GenericNack,
                 TransportFeedback, ReceiverEstimate, Goodbye>;

// Reads a compound packet; kinds this sender has no use for (SDES, APP, ...) are skipped.
std::expected<std::vector<RtcpPacket>, std::string> parse_rtcp(ByteView compound);
std::expected<TransportFeedback, std::string> parse_transport_feedback(ByteView packet);

Bytes build_sender_report(const SenderReport& sr);
Bytes build_receiver_report(const ReceiverReport& rr);
Bytes build_sdes_cname(std::uint32_t ssrc, std::string_view cname);
Bytes build_pli(const PictureLossIndication& pli);
Bytes build_fir(const FullIntraRequest& fir);
Bytes build_nack(const GenericNack& nack);
Bytes build_remb(const ReceiverEstimate& remb);
Bytes build_bye(const Goodbye& bye);
// Writes run-length chunks where a status repeats and two-bit vectors elsewhere; deltas are
// rounded to 250 us.
Bytes build_transport_feedback(const TransportFeedback& fb);

// NTP time of a Unix-epoch duration.
std::uint64_t ntp_from_unix(std::chrono::nanoseconds since_unix_epoch);

}  // namespace qfh::webrtc
