// This machine's addresses that a peer on the same network could reach directly.
//
//   default_route_address()   the IPv4 source address toward the internet (a UDP socket is
//                             connected to 192.0.2.1:9; nothing is sent); none without a route
//   local_addresses()         the LAN addresses, the default-route one first; never fails
//   is_lan_address(ip)        private, unique-local or link-local (IPv4-mapped judged as IPv4)
//
// Both system calls ask afresh every time (no cache), so they follow network changes; they
// block the calling thread briefly.
#pragma once
#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace qfh::rendezvous {

std::optional<boost::asio::ip::address_v4> default_route_address();

std::vector<boost::asio::ip::address> local_addresses();

bool is_lan_address(const boost::asio::ip::address& address);

// The operational status of an adapter (the values of RFC 2863's ifOperStatus).
enum class OperStatus { Unknown, NotPresent, Down, LowerLayerDown, Testing, Dormant, Up };

// One address of the system's enumeration: already limited to addresses whose duplicate
// detection has finished, without link-local ones.
struct EnumeratedAddress {
  boost::asio::ip::address address;
  OperStatus status = OperStatus::Unknown;
};

// The selection behind local_addresses: the default-route address first when it counts as a
// LAN address of this machine, then every enumerated address of an adapter that is not down,
// not absent and whose lower layer is not down, that counts as one, and that is not listed yet.
std::vector<boost::asio::ip::address> select_local_addresses(
    const std::optional<boost::asio::ip::address_v4>& default_route,
    const std::vector<EnumeratedAddress>& enumerated);

}  // namespace qfh::rendezvous
