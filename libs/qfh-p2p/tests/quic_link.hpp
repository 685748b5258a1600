// A QUIC pair across the link lab: the host (server, namespace "a") streams a given amount as
// fast as its stream lets it, the controller (client, namespace "b") reads it all. What the
// sender's connection reported on the way, and what the receiver saw. Shared by the lab test
// and the QUIC link bench.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "link_lab.hpp"
#include "qfh/p2p/quic.hpp"

namespace qfh::p2p {

struct QuicLinkRun {
  std::string error;  // empty: the run went through
  std::size_t received = 0;
  double seconds = 0;  // the receiver's first byte to its last
  double mbit = 0;     // received over that time
  // From the sender's connection, sampled while it wrote, after the first `warm_up`.
  std::size_t samples = 0;
  std::uint64_t median_in_flight = 0, most_in_flight = 0;
  double rtt_median_ms = 0, rtt_p95_ms = 0, min_rtt_ms = 0;
};

// With `transport` as the settings of both sides (the congestion control, the bound).
QuicLinkRun stream_over_link(const qfh::testing::LinkLab& lab, const TransportConfig& transport,
                             std::size_t total, Clock::duration warm_up);

const char* congestion_control_name(CongestionControl c);

}  // namespace qfh::p2p
