// The network lab of the whole-system P2P test as a program: host namespace "a" and controller
// namespace "b", each behind its own NAT router, and "pub" between them, where the test runs the
// relay and a STUN server.
//   qfh-system-lab
// Prints one JSON line with the namespaces' names and the public address, then reads commands:
// "drop" drops UDP between the two routers (the peer-to-peer path) and answers "done" or
// "failed". The lab is removed when its standard input closes.
//   qfh-system-lab link RTT_MS RATE_KBIT QUEUE_MS [LOSS_PERCENT [JITTER_MS]]
// The link lab instead: host namespace "a" and controller namespace "b" joined by a link of that
// round trip, rate (each way), bottleneck queue, loss and jitter; prints the namespaces' names
// and addresses as one JSON line, and runs until its standard input closes.
// Exit code 3: no lab can be made here (the reason on standard error).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "link_lab.hpp"
#include "netns_lab.hpp"

namespace {

int link_main(int argc, char** argv) {
  using qfh::testing::LinkLab;
  if (argc < 5 || argc > 7) {
    std::fprintf(
        stderr,
        "usage: qfh-system-lab link RTT_MS RATE_KBIT QUEUE_MS [LOSS_PERCENT [JITTER_MS]]\n");
    return 2;
  }
  if (auto why = LinkLab::unavailable_reason()) {
    std::fprintf(stderr, "qfh-system-lab: no link lab here: %s\n", why->c_str());
    return 3;
  }
  qfh::testing::LinkSpec spec{.round_trip_ms = std::atoi(argv[2]),
                              .rate_kbit = std::atoi(argv[3]),
                              .queue_ms = std::atoi(argv[4])};
  if (argc > 5) spec.loss_percent = std::atof(argv[5]);
  if (argc > 6) spec.jitter_ms = std::atoi(argv[6]);
  LinkLab lab(spec);
  if (!lab.ok()) {
    std::fprintf(stderr, "qfh-system-lab: %s\n", lab.error().c_str());
    return 1;
  }
  std::cout << "{\"a\":\"" << lab.ns("a") << "\",\"b\":\"" << lab.ns("b") << "\",\"host\":\""
            << LinkLab::kHost << "\",\"controller\":\"" << LinkLab::kController << "\",\"link\":\""
            << describe(spec) << "\"}" << std::endl;
  for (std::string line; std::getline(std::cin, line);) std::cout << "unknown" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using qfh::testing::NetnsLab;
  if (argc > 1 && std::strcmp(argv[1], "link") == 0) return link_main(argc, argv);
  if (auto why = NetnsLab::unavailable_reason()) {
    std::fprintf(stderr, "qfh-system-lab: no lab here: %s\n", why->c_str());
    return 3;
  }
  NetnsLab lab;
  if (!lab.ok()) {
    std::fprintf(stderr, "qfh-system-lab: %s\n", lab.error().c_str());
    return 1;
  }
  std::cout << "{\"pub\":\"" << lab.ns("pub") << "\",\"a\":\"" << lab.ns("a") << "\",\"b\":\""
            << lab.ns("b") << "\",\"public\":\"" << NetnsLab::kPublic << "\"}" << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "drop")
      std::cout << (lab.drop_udp_between_routers() ? "done" : "failed") << std::endl;
    else
      std::cout << "unknown" << std::endl;
  }
  return 0;
}
