#include "qfh/webrtc/rtp.hpp"

#include <gtest/gtest.h>

namespace qfh::webrtc {
namespace {

using namespace std::chrono_literals;

Bytes nal(std::uint8_t header, std::size_t size) {
  Bytes n{header};
  for (std::size_t i = 1; i < size; ++i) n.push_back(std::uint8_t(i % 251 + 1));
  return n;
}

Bytes annex_b(const std::vector<Bytes>& nals, bool long_codes = true) {
  Bytes au;
  for (const auto& n : nals) {
    if (long_codes) au.push_back(0);
    au.insert(au.end(), {0, 0, 1});
    au.insert(au.end(), n.begin(), n.end());
  }
  return au;
}

TEST(Rtp, SplitsAnnexBWithBothStartCodes) {
  std::vector<Bytes> nals = {nal(0x67, 10), nal(0x68, 4), nal(0x65, 300)};
  for (bool long_codes : {true, false}) {
    auto au = annex_b(nals, long_codes);
    auto units = split_annex_b(au);
    ASSERT_EQ(units.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(std::ranges::equal(units[i], nals[i]));
  }
}

TEST(Rtp, SingleNalAndFuABoundaries) {
  struct Case {
    std::size_t size;
    std::size_t packets;
  } cases[] = {{1200, 1}, {1201, 2}, {1199 * 2 - 1 + 1, 2}, {1199 * 2 - 1 + 2, 3}, {5000, 5}};
  // FU-A carries 1198 bytes of the unit after its one-byte header.
  for (auto c : cases) {
    SCOPED_TRACE(c.size);
    Bytes unit = nal(0x45, c.size);  // NRI 2, type 5
    auto payloads = packetize_h264(annex_b({unit}));
    std::size_t expected = c.size <= 1200 ? 1 : (c.size - 1 + 1197) / 1198;
    ASSERT_EQ(payloads.size(), expected);
    if (expected == 1) {
      EXPECT_TRUE(std::ranges::equal(payloads[0], unit));
      continue;
    }
    Bytes joined{unit[0]};
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      const auto& p = payloads[i];
      EXPECT_LE(p.size(), 1200u);
      EXPECT_EQ(p[0], 0x40 | 28) << "F and NRI kept, type FU-A";
      EXPECT_EQ(bool(p[1] & 0x80), i == 0) << "S bit";
      EXPECT_EQ(bool(p[1] & 0x40), i + 1 == payloads.size()) << "E bit";
      EXPECT_EQ(p[1] & 0x1F, 5);
      joined.insert(joined.end(), p.begin() + 2, p.end());
    }
    EXPECT_EQ(joined, unit);
  }
}

TEST(Rtp, HeaderWithTransportSequenceRoundTrips) {
  RtpHeader h{96, true, 65535, 0xDEADBEEF, 0x01020304, 3, 4321};
  Bytes payload = {1, 2, 3};
  auto pkt = build_rtp(h, payload);
  auto p = parse_rtp(pkt, 3);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->header.payload_type, 96);
  EXPECT_TRUE(p->header.marker);
  EXPECT_EQ(p->header.sequence, 65535);
  EXPECT_EQ(p->header.timestamp, 0xDEADBEEF);
  EXPECT_EQ(p->header.ssrc, 0x01020304u);
  EXPECT_EQ(p->header.transport_seq, 4321);
  EXPECT_TRUE(std::ranges::equal(p->payload, payload));
  EXPECT_FALSE(parse_rtp(pkt, 4)->header.transport_seq) << "other id: not read";
  EXPECT_FALSE(parse_rtp(ByteView(pkt).first(11), 3));
}

TEST(Rtp, HistoryKeepsByCountAndAgeAndRtxCarriesTheOriginalSequence) {
  SendHistory h(4, 100ms);
  Instant t0{};
  for (std::uint16_t s = 0; s < 6; ++s) {
    RtpHeader hd{96, false, std::uint16_t(65533 + s), 1000, 7};
    h.store(hd.sequence, build_rtp(hd, Bytes{std::uint8_t(s)}), t0 + std::chrono::milliseconds(s));
  }
  EXPECT_EQ(h.size(), 4u);
  EXPECT_EQ(h.find(65533, t0 + 10ms), nullptr) << "pushed out by count";
  const Bytes* kept = h.find(1, t0 + 10ms);  // 65533 + 4 wraps to 1
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(h.find(1, t0 + 200ms), nullptr) << "too old";
  auto rtx = build_rtx(*kept, 97, 99, 500, 3, 77);
  ASSERT_TRUE(rtx);
  auto p = parse_rtp(*rtx, 3);
  EXPECT_EQ(p->header.payload_type, 97);
  EXPECT_EQ(p->header.ssrc, 99u);
  EXPECT_EQ(p->header.sequence, 500);
  EXPECT_EQ(p->header.timestamp, 1000u);
  EXPECT_EQ(p->header.transport_seq, 77);
  ASSERT_EQ(p->payload.size(), 3u);
  EXPECT_EQ(p->payload[0] << 8 | p->payload[1], 1);
  EXPECT_EQ(p->payload[2], 4);
}

}  // namespace
}  // namespace qfh::webrtc
