#include "qfh/webrtc/stack.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "far_end.hpp"

namespace qfh::webrtc {
namespace {

using namespace std::chrono_literals;
using testing::ep;
using testing::events_of;
using testing::FarEnd;
using testing::run;

const Endpoint kStackAddress = ep("127.0.0.1", 5000);

RtcConfig short_config() {
  RtcConfig c;
  c.bwe_enabled = true;
  c.bwe_start_bitrate = 1'000'000;
  c.timings.ice.check_interval = 5ms;
  c.timings.ice.retransmit = 20ms;
  c.timings.ice.max_retransmit = 40ms;
  c.timings.ice.consent_interval = 50ms;
  c.timings.ice.consent_timeout = 200ms;
  c.timings.ice.failed_after = 500ms;
  c.timings.report_interval = 100ms;
  c.timings.history_length = 10s;
  c.timings.history_packets = 64;
  c.unix_offset = std::chrono::seconds(1'700'000'000);
  return c;
}

struct Setup {
  std::unique_ptr<RtcStack> stack;
  std::unique_ptr<FarEnd> far;
  Instant now = Instant{} + 1h;
};

Setup offer_and_answer(bool far_is_dtls_client, std::string bad_fingerprint = {}) {
  Setup s;
  auto stack = RtcStack::create(short_config());
  EXPECT_TRUE(stack);
  s.stack = std::move(*stack);
  EXPECT_TRUE(s.stack->add_local_candidate(CandidateType::Host, kStackAddress));
  EXPECT_FALSE(s.stack->create_offer()) << "no offer without a media line";
  s.stack->add_video_send("qfh-screen", "screen");
  auto offer = s.stack->create_offer();
  EXPECT_TRUE(offer);
  EXPECT_NE(offer->first.find("a=candidate:1 1 udp "), std::string::npos);
  s.far = std::make_unique<FarEnd>(offer->first, far_is_dtls_client);
  auto answer = RtcStack::parse_answer(s.far->answer(bad_fingerprint));
  EXPECT_TRUE(answer);
  auto accepted = s.stack->accept_answer(*answer, offer->second, s.now);
  EXPECT_TRUE(accepted) << accepted.error().text;
  return s;
}

// Reassembles the NAL units of the received packets of one RTP timestamp.
std::vector<Bytes> depacketize(const std::vector<ParsedRtp>& packets) {
  std::vector<Bytes> nals;
  for (const auto& p : packets) {
    auto pl = p.payload;
    if ((pl[0] & 0x1F) == 28) {
      if (pl[1] & 0x80) nals.push_back({std::uint8_t((pl[0] & 0xE0) | (pl[1] & 0x1F))});
      nals.back().insert(nals.back().end(), pl.begin() + 2, pl.end());
    } else {
      nals.emplace_back(pl.begin(), pl.end());
    }
  }
  return nals;
}

Bytes access_unit(std::size_t idr_size) {
  Bytes au = {0, 0, 0,    1,    0x67, 0x42, 0xE0, 0x1F, 0xAA, 0,   0,
              0, 1, 0x68, 0xCE, 0x3C, 0x80, 0,    0,    1,    0x65};
  au.reserve(au.size() + idr_size);
  for (std::size_t i = 0; i < idr_size; ++i) au.push_back(std::uint8_t(i * 7 + 1));
  return au;
}

TEST(Stack, EndToEndInBothDtlsRoles) {
  for (bool far_client : {true, false}) {
    SCOPED_TRACE(far_client ? "far end is the DTLS client" : "far end is the DTLS server");
    auto s = offer_and_answer(far_client);
    auto& stack = *s.stack;
    auto& far = *s.far;
    EXPECT_EQ(stack.negotiated_codecs().size(), 1u);
    // The far end checks too, as a browser does; it is answered once its integrity holds.
    Bytes check = far.check();
    ASSERT_TRUE(
        stack.handle_input({s.now, RtcInput::Protocol::Udp, far.address, kStackAddress, check}));
    auto events = run(stack, far, s.now, 300ms, kStackAddress);
    auto states = events_of<IceStateChanged>(events);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front().state, IceState::Checking);
    EXPECT_TRUE(
        std::ranges::any_of(states, [](auto& e) { return e.state == IceState::Connected; }));
    ASSERT_FALSE(far.checks.empty());
    for (const auto& c : far.checks) {
      EXPECT_EQ(c.username, "farU:" + far.stack_ufrag);
      EXPECT_TRUE(c.priority && c.controlling && c.integrity_ok && c.fingerprint_ok);
    }
    EXPECT_TRUE(std::ranges::any_of(far.checks, [](auto& c) { return c.use_candidate; }));
    ASSERT_FALSE(far.responses.empty());
    auto resp = far.responses.front();
    EXPECT_EQ(resp.message.cls, StunClass::Success);
    EXPECT_EQ(resp.message.xor_address(), far.address);
    ASSERT_TRUE(far.dtls->done());
    EXPECT_TRUE(far.dtls->verified());
    ASSERT_TRUE(far.keyed());

    // Media: one access unit with a NAL unit larger than a packet.
    Bytes au = access_unit(3000);
    ASSERT_TRUE(stack.write_video(96, s.now, 90000, au));
    run(stack, far, s.now, 50ms, kStackAddress);
    EXPECT_EQ(far.refused, 0);
    std::vector<ParsedRtp> got;
    for (auto& p : far.rtp) got.push_back(*parse_rtp(p, 3));
    ASSERT_EQ(got.size(), 5u);  // SPS, PPS, three FU-A fragments
    auto nals = split_annex_b(au);
    auto back = depacketize(got);
    ASSERT_EQ(back.size(), nals.size());
    for (std::size_t i = 0; i < nals.size(); ++i)
      EXPECT_TRUE(std::ranges::equal(back[i], nals[i])) << "NAL " << i;
    std::uint32_t ts = got[0].header.timestamp;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].header.ssrc, stack.video_ssrc());
      EXPECT_EQ(got[i].header.timestamp, ts);
      EXPECT_EQ(got[i].header.marker, i + 1 == got.size());
      EXPECT_EQ(got[i].header.sequence, std::uint16_t(got[0].header.sequence + i));
      ASSERT_TRUE(got[i].header.transport_seq);
      if (i) {
        EXPECT_EQ(*got[i].header.transport_seq,
                  std::uint16_t(*got[i - 1].header.transport_seq + 1));
      }
    }
    // The RTP time follows the given 90 kHz time with a fixed offset.
    ASSERT_TRUE(stack.write_video(96, s.now, 90000 + 3000, access_unit(10)));
    run(stack, far, s.now, 20ms, kStackAddress);
    EXPECT_EQ(parse_rtp(far.rtp.back(), 3)->header.timestamp, ts + 3000);

    // Sender report: NTP from the wall clock, RTP time at that instant, counts.
    far.rtcp.clear();
    run(stack, far, s.now, 150ms, kStackAddress);
    ASSERT_FALSE(far.rtcp.empty());
    auto parsed = parse_rtcp(far.rtcp.back());
    ASSERT_TRUE(parsed);
    auto* sr = std::get_if<SenderReport>(&parsed->front());
    ASSERT_TRUE(sr);
    EXPECT_EQ(sr->ssrc, stack.video_ssrc());
    EXPECT_EQ(sr->packet_count, far.rtp.size());
    std::uint32_t octets = 0;
    for (auto& p : far.rtp) octets += std::uint32_t(parse_rtp(p, 3)->payload.size());
    EXPECT_EQ(sr->octet_count, octets);
    EXPECT_EQ(sr->ntp >> 32, 1'700'000'000ull + 2208988800ull + 3600);
    EXPECT_GT(std::int32_t(sr->rtp_time - (ts + 3000)), 0);

    // PLI and FIR each give one key-frame request; a repeated FIR gives none.
    std::uint32_t far_ssrc = 0x51;
    Bytes fb = build_pli({far_ssrc, stack.video_ssrc()});
    auto fir = build_fir({far_ssrc, {{stack.video_ssrc(), 1}}});
    std::vector<RtcEvent> ev;
    for (const auto& pkt : {fb, fir, fir}) {
      auto protected_ = far.protect_rtcp(pkt);
      ASSERT_TRUE(stack.handle_input(
          {s.now, RtcInput::Protocol::Udp, far.address, kStackAddress, protected_}));
      auto e = run(stack, far, s.now, 1ms, kStackAddress);
      ev.insert(ev.end(), e.begin(), e.end());
    }
    auto kf = events_of<KeyframeRequest>(ev);
    ASSERT_EQ(kf.size(), 2u);
    EXPECT_EQ(kf[0].kind, KeyframeKind::Pli);
    EXPECT_EQ(kf[1].kind, KeyframeKind::Fir);
    // A burst of requests before the caller polls again is one request.
    for (int i = 0; i < 50; ++i) {
      auto again = far.protect_rtcp(fb);
      ASSERT_TRUE(
          stack.handle_input({s.now, RtcInput::Protocol::Udp, far.address, kStackAddress, again}));
    }
    EXPECT_EQ(events_of<KeyframeRequest>(run(stack, far, s.now, 1ms, kStackAddress)).size(), 1u);

    // NACK: a kept packet comes back once as RTX with its sequence number; an unknown one not.
    Bytes kept_payload(got[2].payload.begin(), got[2].payload.end());
    std::uint16_t kept = got[2].header.sequence;
    far.rtp.clear();
    auto nack = far.protect_rtcp(
        build_nack({far_ssrc, stack.video_ssrc(), {kept, std::uint16_t(kept + 5000)}}));
    ASSERT_TRUE(
        stack.handle_input({s.now, RtcInput::Protocol::Udp, far.address, kStackAddress, nack}));
    run(stack, far, s.now, 20ms, kStackAddress);
    ASSERT_EQ(far.rtp.size(), 1u);
    auto rtx = parse_rtp(far.rtp[0], 3);
    ASSERT_TRUE(rtx);
    EXPECT_EQ(rtx->header.payload_type, 97);
    EXPECT_EQ(rtx->header.ssrc, stack.rtx_ssrc());
    EXPECT_EQ(std::uint16_t(rtx->payload[0] << 8 | rtx->payload[1]), kept);
    EXPECT_TRUE(std::ranges::equal(rtx->payload.subspan(2), kept_payload));

    // Transport-wide feedback turns into an egress estimate.
    TransportFeedback tf;
    tf.sender_ssrc = far_ssrc;
    tf.media_ssrc = stack.video_ssrc();
    tf.base_sequence = *got[0].header.transport_seq;
    for (std::size_t i = 0; i < got.size(); ++i)
      tf.packets.push_back({std::uint16_t(tf.base_sequence + i), true, std::int64_t(1000 * i)});
    auto twcc = far.protect_rtcp(build_transport_feedback(tf));
    ASSERT_TRUE(
        stack.handle_input({s.now, RtcInput::Protocol::Udp, far.address, kStackAddress, twcc}));
    s.now += 100ms;
    auto twcc2 = tf;
    for (auto& p : twcc2.packets) p.arrival_us += 100000;
    auto second = far.protect_rtcp(build_transport_feedback(twcc2));
    ASSERT_TRUE(
        stack.handle_input({s.now, RtcInput::Protocol::Udp, far.address, kStackAddress, second}));
    auto est = events_of<EgressBitrateEstimate>(run(stack, far, s.now, 1ms, kStackAddress));
    for (auto& e : est) {
      EXPECT_EQ(e.kind, BweKind::TransportWide);
      EXPECT_GT(e.bits_per_second, 0);
    }

    // A tampered SRTCP packet is refused without harm.
    Bytes bad = far.protect_rtcp(fb);
    bad[bad.size() - 3] ^= 1;
    EXPECT_FALSE(
        stack.handle_input({s.now, RtcInput::Protocol::Udp, far.address, kStackAddress, bad}));

    // Closing sends close_notify and reports the end.
    stack.close(s.now);
    EXPECT_FALSE(stack.is_alive());
    auto end = run(stack, far, s.now, 10ms, kStackAddress);
    EXPECT_EQ(events_of<ConnectionClosed>(end).size(), 1u);
    EXPECT_TRUE(far.dtls->peer_closed());
  }
}

TEST(Stack, FingerprintMismatchFailsAndCloses) {
  for (bool far_client : {true, false}) {
    std::string wrong(32 * 3 - 1, '0');
    for (std::size_t i = 2; i < wrong.size(); i += 3) wrong[i] = ':';
    auto s = offer_and_answer(far_client, wrong);
    auto events = run(*s.stack, *s.far, s.now, 500ms, kStackAddress);
    auto states = events_of<IceStateChanged>(events);
    EXPECT_TRUE(std::ranges::any_of(states, [](auto& e) { return e.state == IceState::Failed; }));
    EXPECT_EQ(events_of<ConnectionClosed>(events).size(), 1u);
    EXPECT_FALSE(s.stack->is_alive());
    EXPECT_FALSE(s.far->keyed() && s.far->dtls->verified() &&
                 s.stack->write_video(96, s.now, 0, access_unit(5)));
  }
}

TEST(Stack, ConsentLossDisconnectsAndReturns) {
  auto s = offer_and_answer(true);
  run(*s.stack, *s.far, s.now, 200ms, kStackAddress);
  ASSERT_TRUE(s.far->keyed());
  s.far->silent = true;
  Instant silent_from = s.now;
  auto events = run(*s.stack, *s.far, s.now, 400ms, kStackAddress);
  auto states = events_of<IceStateChanged>(events);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].state, IceState::Disconnected);
  EXPECT_TRUE(s.stack->is_alive());
  EXPECT_GE(s.now - silent_from, short_config().timings.ice.consent_timeout);
  s.far->silent = false;
  states = events_of<IceStateChanged>(run(*s.stack, *s.far, s.now, 200ms, kStackAddress));
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].state, IceState::Connected);
}

TEST(Stack, LocalCandidateValidation) {
  auto stack = RtcStack::create(short_config());
  ASSERT_TRUE(stack);
  struct Case {
    CandidateType type;
    const char* address;
    const char* base;
    bool ok;
  } cases[] = {
      {CandidateType::Host, "192.168.1.5", nullptr, true},
      {CandidateType::Host, "127.0.0.1", nullptr, true},
      {CandidateType::Host, "2001:db8::5", nullptr, true},
      {CandidateType::ServerReflexive, "203.0.113.9", "192.168.1.5", true},
      {CandidateType::Host, "169.254.3.4", nullptr, false},
      {CandidateType::Host, "fe80::1", nullptr, false},
      {CandidateType::Host, "224.0.0.1", nullptr, false},
      {CandidateType::Host, "ff02::1", nullptr, false},
      {CandidateType::Host, "0.0.0.0", nullptr, false},
      {CandidateType::Host, "::", nullptr, false},
      {CandidateType::Host, "255.255.255.255", nullptr, false},
      {CandidateType::ServerReflexive, "203.0.113.9", nullptr, false},
      {CandidateType::ServerReflexive, "203.0.113.9", "2001:db8::5", false},
      {CandidateType::ServerReflexive, "203.0.113.9", "169.254.1.1", false},
      {CandidateType::Relay, "203.0.113.9", nullptr, false},
  };
  for (const auto& c : cases) {
    std::optional<Endpoint> base;
    if (c.base) base = ep(c.base, 5000);
    auto r = (*stack)->add_local_candidate(c.type, ep(c.address, 5000), base);
    EXPECT_EQ(r.has_value(), c.ok) << c.address;
    if (!r) {
      EXPECT_FALSE(r.error().text.empty());
    }
  }
  EXPECT_EQ((*stack)->add_local_candidate(CandidateType::Host, ep("169.254.3.4", 1)).error().text,
            "local candidate 169.254.3.4:1 is link-local");
}

TEST(Stack, DemultiplexesByFirstByte) {
  struct Case {
    std::uint8_t first;
    DatagramKind kind;
  } cases[] = {{0, DatagramKind::Stun},  {3, DatagramKind::Stun},   {4, DatagramKind::None},
               {19, DatagramKind::None}, {20, DatagramKind::Dtls},  {63, DatagramKind::Dtls},
               {64, DatagramKind::None}, {127, DatagramKind::None}, {128, DatagramKind::Rtp},
               {191, DatagramKind::Rtp}, {192, DatagramKind::None}, {255, DatagramKind::None}};
  for (auto c : cases) EXPECT_EQ(classify(Bytes{c.first, 0}), c.kind) << int(c.first);
  EXPECT_EQ(classify(Bytes{}), DatagramKind::None);
}

// A browser that cannot take our codec refuses the media line (port 0, no fingerprint):
// accepted, nothing negotiated, and a second answer finds no pending offer.
TEST(Stack, ARefusedMediaLineNegotiatesNothing) {
  auto stack = RtcStack::create(short_config());
  ASSERT_TRUE(stack);
  auto& s = **stack;
  ASSERT_TRUE(s.add_local_candidate(CandidateType::Host, kStackAddress));
  s.add_video_send("qfh-screen", "screen");
  auto offer = s.create_offer();
  ASSERT_TRUE(offer);
  auto answer = RtcStack::parse_answer(
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE\r\n"
      "m=video 0 UDP/TLS/RTP/SAVPF 0\r\nc=IN IP4 0.0.0.0\r\na=inactive\r\na=mid:qfh-screen\r\n");
  ASSERT_TRUE(answer) << answer.error().text;
  ASSERT_TRUE(answer->rejected);
  auto accepted = s.accept_answer(*answer, offer->second, Instant{});
  ASSERT_TRUE(accepted) << accepted.error().text;
  EXPECT_TRUE(s.negotiated_codecs().empty());
  EXPECT_FALSE(s.accept_answer(*answer, offer->second, Instant{}));
}

}  // namespace
}  // namespace qfh::webrtc
