// The STUN Binding exchange (RFC 5389, request without attributes): the address and port under
// which the NATs in front of a UDP socket map it.
//
//   auto mapped = co_await stun_binding(socket, servers, 800ms);   // nullopt: none learned
//   parse_stun_response(datagram, transaction_id)                 // pure
//
// Every problem (no local address, send or receive failure, silence, error response, malformed
// response) gives nullopt. Each server of the socket's family gets the whole limit, counted
// from its own request; the exchange consumes every datagram that arrives meanwhile.
//
// Also the STUN message codec that the WebRTC peer's connectivity checks build on: the header,
// the attribute walk and the (XOR-)MAPPED-ADDRESS value.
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
inline constexpr std::size_t kStunHeaderSize = 20;
inline constexpr std::size_t kStunReceiveBuffer = 256;

// The message header: type, the length of the attributes, the magic cookie, the transaction id.
std::array<std::uint8_t, kStunHeaderSize> stun_header(std::uint16_t type, std::uint16_t length,
                                                      const StunTransactionId& id);

// What XOR-MAPPED-ADDRESS masks its address with: the magic cookie, then the transaction id.
std::array<std::uint8_t, 16> stun_xor_key(const StunTransactionId& id);

// One attribute where it stands: `offset` is that of its type field, `padding` the bytes after
// the value up to the next multiple of 4, as far as the message has them.
struct StunAttributeView {
  std::uint16_t type = 0;
  std::size_t offset = 0;
  base::ByteView value;
  base::ByteView padding;
};

// Walks the attributes of `message`: its header and exactly the attributes its length counts.
class StunAttributeReader {
 public:
  explicit StunAttributeReader(base::ByteView message) : message_(message) {}
  // The next attribute; nothing once fewer than 4 bytes remain, after an attribute whose padding
  // the message lacks, or when an attribute runs past the end (overran() then says so).
  std::optional<StunAttributeView> next();
  bool overran() const { return overran_; }

 private:
  base::ByteView message_;
  std::size_t pos_ = kStunHeaderSize;
  bool overran_ = false;
};

// A MAPPED-ADDRESS value, or with `xor_id` the XOR-MAPPED-ADDRESS value of that transaction:
// family 1 needs at least 8 bytes, family 2 at least 20; anything else decodes to nothing.
std::optional<udp::endpoint> decode_stun_address(base::ByteView value,
                                                 const StunTransactionId* xor_id);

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
