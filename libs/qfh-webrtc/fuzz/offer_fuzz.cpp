// Feeds arbitrary text to the host's offer as its answer: the stack the host peer builds writes
// a real offer, reads the text, and once it accepts it runs what the answer steers (codec
// choice, DTLS role and fingerprint, ICE credentials, candidates and their priorities) through
// checks, nomination, the DTLS start, retransmissions and time-outs, then closes.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "qfh/webrtc/stack.hpp"
#include "qfh/webrtc/stun.hpp"
#include "qfh/webrtc/video.hpp"

namespace {

using namespace qfh::webrtc;

Endpoint at(const char* address, std::uint16_t port) {
  return Endpoint(boost::asio::ip::make_address(address), port);
}

// One host candidate of each family and a reflexive one, so IPv4 and IPv6 answers both pair.
std::unique_ptr<RtcStack> offering_stack() {
  auto made = RtcStack::create(peer_stack_config(WebRtcConfig{}));
  if (!made) std::abort();
  auto& s = **made;
  if (!s.add_local_candidate(CandidateType::Host, at("192.0.2.10", 50000)) ||
      !s.add_local_candidate(CandidateType::Host, at("2001:db8::10", 50002)) ||
      !s.add_local_candidate(CandidateType::ServerReflexive, at("198.51.100.7", 61000),
                             at("192.0.2.10", 50000)))
    std::abort();
  s.add_video_send(kMediaId, kTrackId);
  return std::move(*made);
}

const IceCandidate* candidate_at(const SdpAnswer& a, const Endpoint& address) {
  auto it = std::ranges::find_if(a.candidates,
                                 [&](const IceCandidate& c) { return c.address == address; });
  return it == a.candidates.end() ? nullptr : &*it;
}

// The controller's side of ICE: a check is answered from the address it went to, signed with
// the answer's own password; checks to relay candidates go unanswered (no relay runs here).
std::optional<Bytes> far_end_reply(const Transmit& t, const SdpAnswer& a) {
  if (classify(t.bytes) != DatagramKind::Stun) return std::nullopt;
  auto dec = decode_stun(t.bytes);
  if (!dec || dec->message.cls != StunClass::Request) return std::nullopt;
  const IceCandidate* to = candidate_at(a, t.destination);
  if (!to || to->type == CandidateType::Relay) return std::nullopt;
  StunMessage r;
  r.cls = StunClass::Success;
  r.transaction = dec->message.transaction;
  r.add_xor_address(t.source);
  return encode_stun(r, a.ice_pwd, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto stack = offering_stack();
  auto offer = stack->create_offer();
  if (!offer) std::abort();
  auto answer = RtcStack::parse_answer(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!answer) return 0;
  Instant now{};
  if (!stack->accept_answer(*answer, offer->second, now)) return 0;
  for (const auto& n : stack->negotiated_codecs()) {
    if (std::ranges::none_of(answer->codecs, [&](const CodecSpec& c) {
          return c.payload_type == n.codec.payload_type;
        }))
      std::abort();
  }
  // Whatever the answer says, the host sends only to the candidates it named.
  const Instant end = now + std::chrono::seconds(20);
  for (int step = 0; step < 1000; ++step) {
    auto out = stack->poll_output(now);
    if (!out) break;
    if (auto* t = std::get_if<Transmit>(&*out)) {
      if (!candidate_at(*answer, t->destination)) std::abort();
      if (auto reply = far_end_reply(*t, *answer)) {
        RtcInput in{now, RtcInput::Protocol::Udp, t->destination, t->source, *reply};
        if (stack->accepts(in)) (void)stack->handle_input(in);
      }
    } else if (auto* timeout = std::get_if<Timeout>(&*out)) {
      if (timeout->at > end) break;
      now = std::max(now, timeout->at);
      if (!stack->handle_timeout(now)) break;
    }
  }
  stack->close(now);
  for (int step = 0; step < 64; ++step) {
    auto out = stack->poll_output(now);
    if (!out || std::holds_alternative<Timeout>(*out)) break;
  }
  return 0;
}
