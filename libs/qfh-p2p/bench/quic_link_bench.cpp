// The QUIC path's congestion controls across the link lab (root): for each link and each kind,
// a host streaming QFH_QUIC_LINK_BENCH_MIB MiB (default 4) as fast as it may to a controller.
// Prints what was in flight, the round trips the sender saw (their excess over the link's own
// is the router's queue) and the throughput as a share of the link; "+bound" adds the
// in-flight bound of the session's paths on top of the congestion control.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "link_lab.hpp"
#include "../tests/quic_link.hpp"

int main() {
  using namespace qfh;
  using namespace std::chrono_literals;
  if (auto why = testing::LinkLab::unavailable_reason()) {
    std::printf("no link lab here: %s\n", why->c_str());
    return 0;
  }
  std::size_t mib = 4;
  if (const char* v = std::getenv("QFH_QUIC_LINK_BENCH_MIB"); v && std::atoi(v) > 0)
    mib = static_cast<std::size_t>(std::atoi(v));
  const std::vector<testing::LinkSpec> links = {
      {.round_trip_ms = 40, .rate_kbit = 5000, .queue_ms = 400},
      {.round_trip_ms = 100, .rate_kbit = 5000, .queue_ms = 400, .loss_percent = 1},
      {.round_trip_ms = 40, .rate_kbit = 20000, .queue_ms = 400, .loss_percent = 0.5},
  };
  struct Kind {
    p2p::CongestionControl cc;
    bool bound;
  };
  const Kind kinds[] = {{p2p::CongestionControl::Cubic, false},
                        {p2p::CongestionControl::Cubic, true},
                        {p2p::CongestionControl::Bbr, false},
                        {p2p::CongestionControl::Bbr, true},
                        {p2p::CongestionControl::Bbr2, true}};
  std::printf("%-42s %-12s %7s %6s %9s %9s %8s %8s %8s\n", "link", "path", "Mbit/s", "share",
              "in fl p50", "in fl max", "rtt p50", "rtt p95", "queue");
  for (const auto& spec : links) {
    for (const auto& kind : kinds) {
      testing::LinkLab lab(spec);
      if (!lab.ok()) {
        std::printf("%s: no lab: %s\n", testing::describe(spec).c_str(), lab.error().c_str());
        continue;
      }
      p2p::TransportConfig transport;
      transport.congestion_control = kind.cc;
      transport.bound_in_flight = kind.bound;
      // About the same time on every link: the amount scales with the rate.
      const std::size_t bytes = (mib << 20) * static_cast<std::size_t>(spec.rate_kbit) / 5000;
      const auto run = p2p::stream_over_link(lab, transport, bytes, 1500ms);
      const double link_mbit = spec.rate_kbit / 1000.0;
      const std::string path =
          std::string(p2p::congestion_control_name(kind.cc)) + (kind.bound ? "+bound" : "");
      std::printf("%-42s %-12s %7.2f %6.2f %9llu %9llu %8.1f %8.1f %8.1f%s%s\n",
                  testing::describe(spec).c_str(), path.c_str(), run.mbit, run.mbit / link_mbit,
                  static_cast<unsigned long long>(run.median_in_flight),
                  static_cast<unsigned long long>(run.most_in_flight), run.rtt_median_ms,
                  run.rtt_p95_ms, run.rtt_median_ms - spec.round_trip_ms,
                  run.error.empty() ? "" : "  error: ", run.error.c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
