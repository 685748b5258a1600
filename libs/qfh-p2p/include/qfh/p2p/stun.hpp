// The STUN Binding exchange (RFC 5389, request without attributes): the address and port under
// which the NATs in front of a UDP socket map it.
//
//   auto mapped = co_await stun_binding(socket, servers, 800ms);   // nullopt: none learned
//   parse_stun_response(datagram, transaction_id)                 // pure
//
// Every problem (no local address, send or receive failure, silence, error response, malformed
// response) gives nullopt. Each server of the socket's family gets the whole limit, counted
// from its own request; the exchange consumes every datagram that arrives meanwhile.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "qfh/base/bytes.hpp"
#include "qfh/base/runtime.hpp"

namespace qfh::p2p {

using udp = boost::asio::ip::udp;
using StunTransactionId = std::array<std::uint8_t, 12>;

inline constexpr std::uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr std::size_t kStunReceiveBuffer = 256;

// Equal as this library compares addresses: family, address and port, and for IPv6 also the
// flow information and the scope id.
bool same_endpoint(const udp::endpoint& a, const udp::endpoint& b);

// The 20-byte Binding request for one transaction id.
std::array<std::uint8_t, 20> stun_binding_request(const StunTransactionId& id);

std::optional<udp::endpoint> parse_stun_response(base::ByteView bytes, const StunTransactionId& id);

base::Task<std::optional<udp::endpoint>> stun_binding(udp::socket& socket,
                                                      std::vector<udp::endpoint> servers,
                                                      base::Clock::duration limit);

}  // namespace qfh::p2p
