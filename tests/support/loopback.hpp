// Plain-socket helpers for test servers on 127.0.0.1.
#pragma once
#include <netinet/in.h>

#include <cstdint>

namespace qfh::testing {

// 127.0.0.1:port.
sockaddr_in loopback(std::uint16_t port);
// A TCP port free on every address, kept from every other test process that asks here for as
// long as this process lives (0 when none could be had).
std::uint16_t free_port();
// Whether something accepts TCP connections on loopback at `port`.
bool listening(std::uint16_t port);
// The same at the IPv4 address `ipv4` (dotted).
bool listening_at(const char* ipv4, std::uint16_t port);

}  // namespace qfh::testing
