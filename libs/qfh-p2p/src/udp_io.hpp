// Small helpers shared by the STUN exchange, the checks and the QUIC endpoint: randomness,
// endpoint comparison and a non-blocking datagram receive that reports truncation.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>

#include <boost/asio/ip/udp.hpp>

namespace qfh::p2p::detail {

// OpenSSL's RAND_bytes (seeded from the system); the system source if it ever fails.
void fill_random(std::span<std::uint8_t> out);

struct Datagram {
  std::size_t size = 0;
  boost::asio::ip::udp::endpoint source;
  bool truncated = false;  // larger than the buffer: the kernel cut it
};

// One datagram without waiting; std::errc::operation_would_block when none is queued.
std::expected<Datagram, std::error_code> receive_now(boost::asio::ip::udp::socket& socket,
                                                     std::span<std::uint8_t> buffer);

}  // namespace qfh::p2p::detail
