// Plain-socket helpers for test servers on 127.0.0.1.
#pragma once
#include <netinet/in.h>

#include <chrono>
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

// A listener on 127.0.0.1 that takes connections into its backlog and never says a word.
class SilentListener {
 public:
  explicit SilentListener(int backlog = 8);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t port() const { return port_; }
  // Takes the next connection from the backlog; false when none came within `limit`.
  bool accept_one(std::chrono::milliseconds limit);
  // Whether the accepted connection's peer closed it within `limit`.
  bool peer_closed_within(std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
  int accepted_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace qfh::testing
