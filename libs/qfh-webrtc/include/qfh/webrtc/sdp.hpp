// SDP for one send-only video media line: the offer we write, the answer we read back, and
// ICE candidate lines in the "candidate:" form browsers trickle.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qfh/webrtc/common.hpp"

namespace qfh::webrtc {

enum class CandidateType : std::uint8_t { Host, ServerReflexive, PeerReflexive, Relay };
std::string_view candidate_type_name(CandidateType t);  // "host", "srflx", "prflx", "relay"

struct IceCandidate {
  std::string foundation;
  std::uint32_t component = 1;
  std::uint32_t priority = 0;
  Endpoint address;
  CandidateType type = CandidateType::Host;
  std::optional<Endpoint> related;  // the base of a reflexive candidate
};

// Parses "candidate:<foundation> <component> udp <priority> <address> <port> typ <type> ...".
// A line without "candidate:", a TCP candidate, or a host name (mDNS ".local" included)
// instead of an address is an error.
std::expected<IceCandidate, std::string> parse_candidate(std::string_view line);
// The same form, without a leading "a=".
std::string format_candidate(const IceCandidate& c);

inline constexpr std::string_view kTransportCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

struct CodecSpec {
  std::string name;  // "H264"
  std::uint8_t payload_type = 0;
  std::optional<std::uint8_t> rtx_payload_type;
  std::uint32_t clock_rate = 90000;
  std::string format_parameters;
};

enum class SetupRole : std::uint8_t { Active, Passive, ActPass };

struct OfferDescription {
  std::uint64_t session_id = 0;
  std::string ice_ufrag, ice_pwd;
  std::string fingerprint;  // sha-256, upper-case hex pairs joined by ':'
  std::string mid, stream_id, track_id, cname;
  std::uint32_t ssrc = 0, rtx_ssrc = 0;
  std::vector<CodecSpec> codecs;
  std::uint8_t transport_cc_id = 0;
  std::vector<IceCandidate> candidates;
};

std::string build_offer(const OfferDescription& offer);

struct SdpAnswer {
  std::string ice_ufrag, ice_pwd;
  bool ice_lite = false;
  std::string fingerprint_algorithm;  // lower case, e.g. "sha-256"
  Bytes fingerprint;
  SetupRole setup = SetupRole::Active;
  std::string mid;
  bool rejected = false;          // the media line has port 0
  std::vector<CodecSpec> codecs;  // in the answer's order, RTX folded into its codec
  std::optional<std::uint8_t> transport_cc_id;
  std::vector<IceCandidate> candidates;
};

// Reads the first video media line of an answer (session-level ICE and DTLS attributes are
// inherited). Candidates that do not parse are skipped, as a trickled one would be.
std::expected<SdpAnswer, std::string> parse_answer(std::string_view text);

// Whether an answered codec matches an offered one: same name and clock rate; for H.264
// packetization mode 1 and a Baseline-compatible profile.
bool codec_matches(const CodecSpec& offered, const CodecSpec& answered);

}  // namespace qfh::webrtc
