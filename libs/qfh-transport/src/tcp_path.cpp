// The kernel's figures of a TCP socket's path. Apart from in_flight.cpp: <linux/tcp.h> (the
// full tcp_info) cannot sit beside <netinet/tcp.h>, which Boost.Asio includes.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "in_flight.hpp"

namespace qfh::transport::detail {

namespace {
// The kernel's TCP states (include/net/tcp_states.h), which no user header beside
// <linux/tcp.h> names.
constexpr std::uint8_t kEstablished = 1, kCloseWait = 8;
}  // namespace

std::optional<PathSample> sample_tcp_path(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  // An older kernel fills a shorter record, without the rate.
  if (len < offsetof(tcp_info, tcpi_delivery_rate) + sizeof info.tcpi_delivery_rate)
    return std::nullopt;
  PathSample s;
  // Half-closed by the peer, a connection still carries ours; any other state no longer does.
  s.open = info.tcpi_state == kEstablished || info.tcpi_state == kCloseWait;
  if (!s.open) return s;
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  s.queued = static_cast<std::uint64_t>(queued);
  s.unsent = info.tcpi_notsent_bytes;
  s.delivery_rate = info.tcpi_delivery_rate;
  s.min_rtt_us = info.tcpi_min_rtt == ~0U ? 0 : info.tcpi_min_rtt;
  s.mss = info.tcpi_snd_mss;
  return s;
}

int take_socket_error(int fd) {
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return 0;
  return error;
}

}  // namespace qfh::transport::detail
