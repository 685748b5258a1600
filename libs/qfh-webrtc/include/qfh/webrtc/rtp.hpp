// RTP packets and RFC 6184 packetisation of H.264 (mode 1: single NAL unit and FU-A), with a
// bounded history of sent packets for retransmission.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "qfh/webrtc/common.hpp"

namespace qfh::webrtc {

inline constexpr std::size_t kMaxRtpPayload = 1200;

struct RtpHeader {
  std::uint8_t payload_type = 0;
  bool marker = false;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  // The transport-wide sequence number and its one-byte extension id, when sent.
  std::uint8_t transport_cc_id = 0;
  std::optional<std::uint16_t> transport_seq;
};

Bytes build_rtp(const RtpHeader& header, ByteView payload);

struct ParsedRtp {
  RtpHeader header;
  ByteView payload;
};
// `transport_cc_id` names the extension to read (0: none).
std::optional<ParsedRtp> parse_rtp(ByteView packet, std::uint8_t transport_cc_id);

// The NAL units of an Annex-B access unit, start codes (3 or 4 bytes) removed.
std::vector<ByteView> split_annex_b(ByteView access_unit);
// The RTP payloads of one access unit, each at most `max_payload` bytes: a NAL unit that fits
// goes alone, a larger one is cut into FU-A fragments. The last payload carries the marker.
std::vector<Bytes> packetize_h264(ByteView access_unit, std::size_t max_payload = kMaxRtpPayload);

// Sent packets (plain, before protection) kept for NACK answers, bounded in count and age.
class SendHistory {
 public:
  SendHistory(std::size_t max_packets, Duration max_age)
      : max_packets_(max_packets), max_age_(max_age) {}
  void store(std::uint16_t sequence, Bytes packet, Instant sent);
  // The packet with that sequence number, if still kept at `now`.
  const Bytes* find(std::uint16_t sequence, Instant now) const;
  std::size_t size() const { return items_.size(); }

 private:
  struct Item {
    std::uint16_t sequence;
    Instant sent;
    Bytes packet;
  };
  std::size_t max_packets_;
  Duration max_age_;
  std::deque<Item> items_;
};

// The RTX form of a kept packet (RFC 4588): RTX payload type and SSRC, its own sequence
// number, the original sequence number in front of the original payload.
std::optional<Bytes> build_rtx(ByteView original, std::uint8_t rtx_payload_type,
                               std::uint32_t rtx_ssrc, std::uint16_t rtx_sequence,
                               std::uint8_t transport_cc_id,
                               std::optional<std::uint16_t> transport_seq);

}  // namespace qfh::webrtc
