// The kernel's figures of a TCP socket's path. Apart from in_flight.cpp: <linux/tcp.h> (the
// full tcp_info) cannot sit beside <netinet/tcp.h>, which Boost.Asio includes.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

#include "in_flight.hpp"

namespace qfh::transport::detail {

std::optional<PathSample> sample_tcp_path(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  // An older kernel fills a shorter record, without the rate.
  if (len < offsetof(tcp_info, tcpi_delivery_rate) + sizeof info.tcpi_delivery_rate)
    return std::nullopt;
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  PathSample s;
  s.queued = static_cast<std::uint64_t>(queued);
  s.delivery_rate = info.tcpi_delivery_rate;
  s.min_rtt_us = info.tcpi_min_rtt == ~0U ? 0 : info.tcpi_min_rtt;
  return s;
}

}  // namespace qfh::transport::detail
