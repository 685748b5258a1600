// The QUIC path through a real slow link: what it keeps in flight stays near the link's rate
// times its round trip plus a small allowance, so the router's deep buffer ahead of the link
// stays nearly empty, and the link is still used.
#include <gtest/gtest.h>

#include <cstdio>

#include "quic_link.hpp"

namespace qfh::p2p {
namespace {

// 40 ms, 5 Mbit/s, a 400 ms router buffer (250 KB): a sender that never pauses. Loss-based
// congestion control fills that buffer; the path's own keeps about rate x (round trip + 40 ms)
// = 50 KB in flight, with room for the short probes above it.
TEST(QuicLink, KeepsTheRouterBufferOfASlowLinkNearlyEmpty) {
  if (auto why = testing::LinkLab::unavailable_reason()) GTEST_SKIP() << *why;
  testing::LinkLab lab({.round_trip_ms = 40, .rate_kbit = 5000, .queue_ms = 400});
  ASSERT_TRUE(lab.ok()) << lab.error();
  constexpr std::size_t kTotal = 3 << 20;  // about 5 s at 5 Mbit/s
  const auto run = stream_over_link(lab, TransportConfig{}, kTotal, 1500ms);
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(run.received, kTotal);
  ASSERT_GT(run.samples, 20u);
  EXPECT_LE(run.median_in_flight, 75000u) << "the router's buffer holds a standing queue";
  EXPECT_LE(run.most_in_flight, 110000u) << "the router's buffer filled behind the path";
  // The round trips the sender sees hold the peer's acknowledgement delay too (at most 25 ms).
  EXPECT_LE(run.rtt_median_ms, 40 + 40 + 25) << "packets wait in the router's buffer";
  EXPECT_GE(run.mbit, 3.8) << "the path's congestion control starved the link";
  std::printf(
      "in flight median %llu, at most %llu bytes; round trip median %.1f ms, p95 %.1f ms; "
      "%.2f Mbit/s; quickest round trip %.1f ms\n",
      static_cast<unsigned long long>(run.median_in_flight),
      static_cast<unsigned long long>(run.most_in_flight), run.rtt_median_ms, run.rtt_p95_ms,
      run.mbit, run.min_rtt_ms);
}

}  // namespace
}  // namespace qfh::p2p
