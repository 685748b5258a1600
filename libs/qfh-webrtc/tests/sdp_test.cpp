#include "qfh/webrtc/sdp.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace qfh::webrtc {
namespace {

constexpr std::string_view kFp =
    "D2:FA:0E:C3:22:59:5E:14:95:69:92:3D:13:B4:84:24:2C:C2:A2:C0:3E:FD:34:8E:5E:EA:6F:AF:52:CE:E6:"
    "0F";

// Shaped like a Chromium answer to our offer (LF line ends, trickled candidates absent).
std::string chromium_answer() {
  return std::string(
             "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
             "a=group:BUNDLE qfh-screen\r\na=extmap-allow-mixed\r\na=msid-semantic: WMS\r\n"
             "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\nc=IN IP4 0.0.0.0\r\n"
             "a=rtcp:9 IN IP4 0.0.0.0\r\na=ice-ufrag:EsAw\r\n"
             "a=ice-pwd:P2uYro0UCOQ4zxjKXaWCBui1\r\na=ice-options:trickle\r\n"
             "a=fingerprint:sha-256 ") +
         std::string(kFp) +
         "\r\na=setup:active\r\na=mid:qfh-screen\r\n"
         "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
         "a=recvonly\r\na=rtcp-mux\r\na=rtpmap:96 H264/90000\r\na=rtcp-fb:96 nack\r\n"
         "a=rtcp-fb:96 nack pli\r\na=rtcp-fb:96 ccm fir\r\na=rtcp-fb:96 transport-cc\r\n"
         "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
         "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"
         "a=candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host generation 0\r\n";
}

// Shaped like a GStreamer webrtcbin answer: passive role, other extension id, LF only.
std::string gstreamer_answer() {
  return std::string(
             "v=0\no=- 8523 0 IN IP4 0.0.0.0\ns=-\nt=0 0\na=ice-options:trickle\n"
             "a=group:BUNDLE qfh-screen\nm=video 9 UDP/TLS/RTP/SAVPF 96 97\nc=IN IP4 0.0.0.0\n"
             "a=setup:passive\na=ice-ufrag:Gk2bX9\na=ice-pwd:kq0ZqR3mW8vXn1bYc4dL2sT7\n"
             "a=rtcp-mux\na=rtcp-rsize\na=recvonly\na=rtpmap:96 H264/90000\n"
             "a=rtcp-fb:96 nack\na=rtcp-fb:96 nack pli\na=rtcp-fb:96 ccm fir\n"
             "a=rtcp-fb:96 transport-cc\n"
             "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f;level-asymmetry-allowed=1\n"
             "a=rtpmap:97 rtx/90000\na=fmtp:97 apt=96\n"
             "a=extmap:5 "
             "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\n"
             "a=fingerprint:sha-256 ") +
         std::string(kFp) + "\na=mid:qfh-screen\n";
}

// As GStreamer 1.22's webrtcbin answered our offer: no RTX, no extension, no profile.
std::string webrtcbin_answer() {
  return std::string(
             "v=0\r\no=- 3501208234744364231 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
             "a=group:BUNDLE qfh-screen\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\n"
             "a=ice-ufrag:ULriJe8mjJjXRvKotuGh3e9Is2Cl/"
             "Gn5\r\na=ice-pwd:3upT7Aba4nwTQhKlmyVqKSJrGxz9HShh\r\n"
             "a=mid:qfh-screen\r\na=rtcp-mux\r\na=setup:active\r\na=rtpmap:96 H264/90000\r\n"
             "a=rtcp-fb:96 nack pli\r\na=rtcp-fb:96 ccm fir\r\na=rtcp-fb:96 transport-cc\r\n"
             "a=fmtp:96 packetization-mode=1;level-asymmetry-allowed=1\r\na=recvonly\r\n"
             "a=fingerprint:sha-256 ") +
         std::string(kFp) + "\r\n";
}

OfferDescription sample_offer() {
  OfferDescription o;
  o.session_id = 42;
  o.ice_ufrag = "abcd";
  o.ice_pwd = "0123456789abcdefghijkl";
  o.fingerprint = std::string(kFp);
  o.mid = "qfh-screen";
  o.stream_id = "qfh";
  o.track_id = "screen";
  o.cname = "cn";
  o.ssrc = 1111;
  o.rtx_ssrc = 2222;
  o.codecs.push_back({"H264", 96, 97, 90000,
                      "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"});
  o.transport_cc_id = 3;
  IceCandidate c;
  c.foundation = "1";
  c.priority = 2130706431;
  c.address = Endpoint(boost::asio::ip::make_address("10.0.0.5"), 40000);
  o.candidates.push_back(c);
  return o;
}

TEST(Sdp, OfferHoldsEachRequiredLineOnce) {
  auto text = build_offer(sample_offer());
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "every line ends in CRLF";
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  const char* required[] = {
      "v=0",
      "a=group:BUNDLE qfh-screen",
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97",
      "a=sendonly",
      "a=mid:qfh-screen",
      "a=msid:qfh screen",
      "a=rtcp-mux",
      "a=ice-ufrag:abcd",
      "a=ice-pwd:0123456789abcdefghijkl",
      "a=ice-options:trickle",
      "a=setup:actpass",
      "a=rtpmap:96 H264/90000",
      "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
      "a=rtcp-fb:96 nack",
      "a=rtcp-fb:96 nack pli",
      "a=rtcp-fb:96 ccm fir",
      "a=rtcp-fb:96 transport-cc",
      "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
      "a=rtpmap:97 rtx/90000",
      "a=fmtp:97 apt=96",
      "a=ssrc-group:FID 1111 2222",
      "a=ssrc:1111 msid:qfh screen",
      "a=candidate:1 1 udp 2130706431 10.0.0.5 40000 typ host",
  };
  for (const char* r : required) {
    EXPECT_EQ(std::ranges::count(lines, std::string(r)), 1) << r;
  }
  EXPECT_EQ(std::ranges::count(lines, "a=fingerprint:sha-256 " + std::string(kFp)), 1);
  EXPECT_EQ(std::ranges::count_if(lines, [](auto& l) { return l.starts_with("m="); }), 1);
}

TEST(Sdp, BrowserAndGStreamerAnswersNegotiateH264) {
  struct Case {
    std::string text;
    std::optional<std::uint8_t> ext;
    std::optional<std::uint8_t> rtx;
    SetupRole setup;
    std::string ufrag;
    std::size_t candidates;
  } cases[] = {{chromium_answer(), 3, 97, SetupRole::Active, "EsAw", 1},
               {gstreamer_answer(), 5, 97, SetupRole::Passive, "Gk2bX9", 0},
               {webrtcbin_answer(), std::nullopt, std::nullopt, SetupRole::Active,
                "ULriJe8mjJjXRvKotuGh3e9Is2Cl/Gn5", 0}};
  auto offered = sample_offer().codecs[0];
  for (const auto& c : cases) {
    auto a = parse_answer(c.text);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->ice_ufrag, c.ufrag);
    EXPECT_EQ(a->setup, c.setup);
    EXPECT_EQ(a->transport_cc_id, c.ext);
    EXPECT_EQ(a->mid, "qfh-screen");
    EXPECT_EQ(a->fingerprint_algorithm, "sha-256");
    EXPECT_EQ(a->fingerprint.size(), 32u);
    EXPECT_EQ(a->fingerprint[0], 0xD2);
    ASSERT_EQ(a->codecs.size(), 1u);
    EXPECT_EQ(a->codecs[0].payload_type, 96);
    EXPECT_EQ(a->codecs[0].rtx_payload_type, c.rtx);
    EXPECT_TRUE(codec_matches(offered, a->codecs[0]));
    EXPECT_EQ(a->candidates.size(), c.candidates);
  }
}

TEST(Sdp, AnswersThatNegotiateNoH264OrAreBroken) {
  auto vp8 = chromium_answer();
  auto replace = [](std::string s, std::string_view from, std::string_view to) {
    auto p = s.find(from);
    EXPECT_NE(p, std::string::npos) << from;
    return s.replace(p, from.size(), to);
  };
  vp8 = replace(vp8, "a=rtpmap:96 H264/90000", "a=rtpmap:96 VP8/90000");
  auto a = parse_answer(vp8);
  ASSERT_TRUE(a);
  auto offered = sample_offer().codecs[0];
  EXPECT_TRUE(std::ranges::none_of(a->codecs, [&](auto& c) { return codec_matches(offered, c); }));

  auto mode0 = replace(chromium_answer(), "packetization-mode=1", "packetization-mode=0");
  ASSERT_TRUE(parse_answer(mode0));
  EXPECT_FALSE(codec_matches(offered, parse_answer(mode0)->codecs[0]));

  auto high = replace(chromium_answer(), "profile-level-id=42e01f", "profile-level-id=640c1f");
  EXPECT_FALSE(codec_matches(offered, parse_answer(high)->codecs[0]));

  auto rejected = replace(chromium_answer(), "m=video 9", "m=video 0");
  ASSERT_TRUE(parse_answer(rejected));
  EXPECT_TRUE(parse_answer(rejected)->rejected);

  for (auto broken :
       {replace(chromium_answer(), "a=ice-ufrag:EsAw\r\n", ""),
        replace(chromium_answer(), "a=fingerprint:", "a=x-fingerprint:"),
        replace(chromium_answer(), "a=setup:active", "a=setup:actpass"),
        replace(chromium_answer(), "m=video", "m=audio"), std::string("hello"), std::string()}) {
    EXPECT_FALSE(parse_answer(broken)) << broken.substr(0, 40);
  }
}

TEST(Sdp, CandidateLines) {
  struct Case {
    const char* line;
    const char* address;
    CandidateType type;
    const char* related;
  } good[] = {
      {"candidate:842163049 1 udp 1677729535 203.0.113.7 61000 typ srflx raddr 192.168.1.20 "
       "rport 50000 generation 0 ufrag EsAw network-cost 999",
       "203.0.113.7:61000", CandidateType::ServerReflexive, "192.168.1.20:50000"},
      {"candidate:1 1 UDP 2122260223 192.168.1.20 50000 typ host", "192.168.1.20:50000",
       CandidateType::Host, nullptr},
      {"candidate:3 1 udp 1845501695 198.51.100.2 4000 typ prflx raddr 0.0.0.0 rport 0",
       "198.51.100.2:4000", CandidateType::PeerReflexive, "0.0.0.0:0"},
      {"candidate:4 1 udp 2122262783 2001:db8::20 50001 typ host generation 0",
       "[2001:db8::20]:50001", CandidateType::Host, nullptr},
  };
  for (const auto& c : good) {
    auto p = parse_candidate(c.line);
    ASSERT_TRUE(p) << c.line << ": " << p.error();
    EXPECT_EQ(to_string(p->address), c.address);
    EXPECT_EQ(p->type, c.type);
    EXPECT_EQ(p->related.has_value(), c.related != nullptr);
    if (c.related) {
      EXPECT_EQ(to_string(*p->related), c.related);
    }
    auto again = parse_candidate(format_candidate(*p));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->address, p->address);
    EXPECT_EQ(again->priority, p->priority);
  }
  const char* bad[] = {
      "1 1 udp 2122260223 192.168.1.20 50000 typ host",
      "a=candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host",
      "candidate:1 1 udp 2122260223 3c1e0f2a-1d2b-4c3d-9e8f-aabbccddeeff.local 50000 typ host",
      "candidate:1 1 tcp 1518280447 192.168.1.20 9 typ host tcptype active",
      "candidate:1 1 udp 2122260223 192.168.1.20 70000 typ host",
      "candidate:1 1 udp 2122260223 192.168.1.20 50000 typ magic",
      "candidate:1 1 udp",
  };
  for (const char* b : bad) EXPECT_FALSE(parse_candidate(b)) << b;
  EXPECT_EQ(parse_candidate(bad[2]).error(), "mDNS host names are not resolved");
}

}  // namespace
}  // namespace qfh::webrtc
