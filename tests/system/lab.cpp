// The network lab of the whole-system P2P test as a program: host namespace "a" and controller
// namespace "b", each behind its own NAT router, and "pub" between them, where the test runs the
// relay and a STUN server.
//   qfh-system-lab
// Prints one JSON line with the namespaces' names and the public address, then reads commands:
// "drop" drops UDP between the two routers (the peer-to-peer path) and answers "done" or
// "failed". The lab is removed when its standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "netns_lab.hpp"

int main() {
  using qfh::testing::NetnsLab;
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
