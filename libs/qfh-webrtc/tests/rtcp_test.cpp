#include "qfh/webrtc/rtcp.hpp"

#include <gtest/gtest.h>

#include "qfh/base/bytes.hpp"

namespace qfh::webrtc {
namespace {

Bytes hex(const char* s) {
  std::string t;
  for (const char* p = s; *p; ++p)
    if (*p != ' ') t += *p;
  return *base::from_hex(t);
}

struct Expect {
  std::uint16_t seq;
  bool received;
  std::int64_t arrival_us;
};

TEST(Rtcp, TransportFeedbackVectors) {
  struct Case {
    const char* name;
    const char* bytes;
    std::int32_t reference;
    std::uint8_t count;
    std::vector<Expect> packets;
  } cases[] = {
      {"run length, small deltas",
       "8FCD0006 00000001 00000002 00640005 00000100 2005 040800FF01 00",
       1,
       0,
       {{100, true, 65000},
        {101, true, 67000},
        {102, true, 67000},
        {103, true, 130750},
        {104, true, 131000}}},
      {"two-bit vector, large and negative deltas, wrapped sequence",
       "8FCD0006 00000001 00000002 FFFE0004 FFFFFF07 E180 03E810FFFC 00",
       -1,
       7,
       {{65534, true, 186000}, {65535, false, 0}, {0, true, 190000}, {1, true, 189000}}},
      {"one-bit vector",
       "8FCD0006 00000001 00000002 000A000E 00000200 AC01 01020304 0000",
       2,
       0,
       {{10, true, 128250},
        {11, false, 0},
        {12, true, 128750},
        {13, true, 129500},
        {14, false, 0},
        {15, false, 0},
        {16, false, 0},
        {17, false, 0},
        {18, false, 0},
        {19, false, 0},
        {20, false, 0},
        {21, false, 0},
        {22, false, 0},
        {23, true, 130500}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_rtcp(hex(c.bytes));
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->size(), 1u);
    auto* fb = std::get_if<TransportFeedback>(&(*parsed)[0]);
    ASSERT_TRUE(fb);
    EXPECT_EQ(fb->sender_ssrc, 1u);
    EXPECT_EQ(fb->media_ssrc, 2u);
    EXPECT_EQ(fb->reference_time, c.reference);
    EXPECT_EQ(fb->feedback_count, c.count);
    ASSERT_EQ(fb->packets.size(), c.packets.size());
    for (std::size_t i = 0; i < c.packets.size(); ++i) {
      EXPECT_EQ(fb->packets[i].sequence, c.packets[i].seq) << i;
      EXPECT_EQ(fb->packets[i].received, c.packets[i].received) << i;
      if (c.packets[i].received) {
        EXPECT_EQ(fb->packets[i].arrival_us, c.packets[i].arrival_us) << i;
      }
    }
    // Our own writer gives the same reading back.
    auto again = parse_transport_feedback(build_transport_feedback(*fb));
    ASSERT_TRUE(again);
    ASSERT_EQ(again->packets.size(), fb->packets.size());
    for (std::size_t i = 0; i < fb->packets.size(); ++i) {
      EXPECT_EQ(again->packets[i].received, fb->packets[i].received);
      EXPECT_EQ(again->packets[i].arrival_us, fb->packets[i].arrival_us);
    }
  }
  // Deltas missing, chunks missing, a reserved symbol.
  for (const char* bad : {"8FCD0005 00000001 00000002 00640005 00000100 2005 0408",
                          "8FCD0004 00000001 00000002 00640005 00000100",
                          "8FCD0005 00000001 00000002 00640001 00000100 6001 0000"}) {
    EXPECT_FALSE(parse_rtcp(hex(bad))) << bad;
  }
}

TEST(Rtcp, CompoundOfReportsAndFeedbackRoundTrips) {
  SenderReport sr{0x11, 0x0123456789ABCDEFull, 90000, 10, 12000, {}};
  ReceiverReport rr{0x22, {{0x11, 25, -3, 70000, 12, 0x4567, 99}}};
  Bytes c = build_sender_report(sr);
  for (const auto& part :
       {build_sdes_cname(0x11, "cname"), build_receiver_report(rr), build_pli({0x22, 0x11}),
        build_fir({0x22, {{0x11, 9}}}), build_nack({0x22, 0x11, {100, 101, 116, 117, 300}}),
        build_remb({0x22, 1'234'567, {0x11}}), build_bye({{0x22}})}) {
    c.insert(c.end(), part.begin(), part.end());
  }
  auto p = parse_rtcp(c);
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->size(), 7u);  // SDES is skipped
  auto s = std::get<SenderReport>((*p)[0]);
  EXPECT_EQ(s.ntp, sr.ntp);
  EXPECT_EQ(s.rtp_time, 90000u);
  EXPECT_EQ(s.packet_count, 10u);
  EXPECT_EQ(s.octet_count, 12000u);
  auto r = std::get<ReceiverReport>((*p)[1]);
  ASSERT_EQ(r.reports.size(), 1u);
  EXPECT_EQ(r.reports[0].cumulative_lost, -3);
  EXPECT_EQ(r.reports[0].fraction_lost, 25);
  EXPECT_EQ(r.reports[0].last_sr, 0x4567u);
  EXPECT_EQ(std::get<PictureLossIndication>((*p)[2]).media_ssrc, 0x11u);
  EXPECT_EQ(std::get<FullIntraRequest>((*p)[3]).entries.at(0).sequence, 9);
  EXPECT_EQ(std::get<GenericNack>((*p)[4]).lost,
            (std::vector<std::uint16_t>{100, 101, 116, 117, 300}));
  auto remb = std::get<ReceiverEstimate>((*p)[5]);
  EXPECT_NEAR(double(remb.bitrate), 1'234'567.0, 1'234'567.0 / 100000);
  EXPECT_EQ(std::get<Goodbye>((*p)[6]).ssrcs.at(0), 0x22u);

  Bytes truncated(c.begin(), c.end() - 3);
  EXPECT_FALSE(parse_rtcp(truncated));
  Bytes bad_version = c;
  bad_version[0] = 0x40;
  EXPECT_FALSE(parse_rtcp(bad_version));
}

TEST(Rtcp, NtpTimeOfUnixTime) {
  EXPECT_EQ(ntp_from_unix(std::chrono::seconds(0)), 2208988800ull << 32);
  EXPECT_EQ(ntp_from_unix(std::chrono::milliseconds(1500)), (2208988801ull << 32) | 0x80000000u);
}

}  // namespace
}  // namespace qfh::webrtc
