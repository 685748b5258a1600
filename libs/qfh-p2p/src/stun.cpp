#include "qfh/p2p/stun.hpp"

#include <netinet/in.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "udp_io.hpp"
#include "qfh/base/endian.hpp"

namespace qfh::p2p {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::uint16_t kMappedAddress = 0x0001;

}  // namespace

std::array<std::uint8_t, 16> stun_xor_key(const StunTransactionId& id) {
  std::array<std::uint8_t, 16> key{0x21, 0x12, 0xA4, 0x42};
  std::copy(id.begin(), id.end(), key.begin() + 4);
  return key;
}

std::array<std::uint8_t, kStunHeaderSize> stun_header(std::uint16_t type, std::uint16_t length,
                                                      const StunTransactionId& id) {
  std::array<std::uint8_t, kStunHeaderSize> h{
      static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
      static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  const auto cookie_and_id = stun_xor_key(id);
  std::copy(cookie_and_id.begin(), cookie_and_id.end(), h.begin() + 4);
  return h;
}

std::optional<StunAttributeView> StunAttributeReader::next() {
  const std::size_t end = message_.size();
  if (pos_ > end || end - pos_ < 4) return std::nullopt;
  StunAttributeView a;
  a.type = base::load_be16(&message_[pos_]);
  a.offset = pos_;
  const std::size_t length = base::load_be16(&message_[pos_ + 2]);
  if (4 + length > end - pos_) {
    overran_ = true;
    pos_ = end;
    return std::nullopt;
  }
  const std::size_t padded = (length + 3) & ~std::size_t{3};
  a.value = message_.subspan(pos_ + 4, length);
  a.padding = message_.subspan(pos_ + 4 + length, std::min(padded, end - pos_ - 4) - length);
  pos_ += 4 + padded;  // past the end when the last attribute's padding is missing: the walk ends
  return a;
}

std::optional<udp::endpoint> decode_stun_address(base::ByteView value,
                                                 const StunTransactionId* xor_id) {
  if (value.size() < 4) return std::nullopt;
  std::array<std::uint8_t, 16> key{};  // zeros: MAPPED-ADDRESS stands as it is
  if (xor_id) key = stun_xor_key(*xor_id);
  std::uint8_t family = value[1];
  std::uint16_t port = base::load_be16(&value[2]);
  if (xor_id) port ^= static_cast<std::uint16_t>(kStunMagicCookie >> 16);
  if (family == 0x01) {
    if (value.size() < 8) return std::nullopt;
    asio::ip::address_v4::bytes_type b;
    for (std::size_t i = 0; i < 4; ++i) b[i] = value[4 + i] ^ key[i];
    return udp::endpoint(asio::ip::address_v4(b), port);
  }
  if (family == 0x02) {
    if (value.size() < 20) return std::nullopt;
    asio::ip::address_v6::bytes_type b;
    for (std::size_t i = 0; i < 16; ++i) b[i] = value[4 + i] ^ key[i];
    return udp::endpoint(asio::ip::address_v6(b), port);
  }
  return std::nullopt;
}

bool same_endpoint(const udp::endpoint& a, const udp::endpoint& b) {
  if (a.protocol() != b.protocol() || a.address() != b.address() || a.port() != b.port())
    return false;
  if (a.address().is_v6()) {
    auto* x = reinterpret_cast<const sockaddr_in6*>(a.data());
    auto* y = reinterpret_cast<const sockaddr_in6*>(b.data());
    return x->sin6_flowinfo == y->sin6_flowinfo && x->sin6_scope_id == y->sin6_scope_id;
  }
  return true;
}

std::array<std::uint8_t, 20> stun_binding_request(const StunTransactionId& id) {
  return stun_header(kBindingRequest, 0, id);
}

std::optional<udp::endpoint> parse_stun_response(base::ByteView bytes,
                                                 const StunTransactionId& id) {
  if (bytes.size() < 20) return std::nullopt;
  if (base::load_be16(&bytes[0]) != kBindingSuccess ||
      base::load_be32(&bytes[4]) != kStunMagicCookie)
    return std::nullopt;
  if (!std::equal(id.begin(), id.end(), bytes.begin() + 8)) return std::nullopt;
  const std::size_t length = base::load_be16(&bytes[2]);
  if (20 + length > bytes.size()) return std::nullopt;
  std::optional<udp::endpoint> result;
  StunAttributeReader attributes(bytes.first(kStunHeaderSize + length));
  while (auto a = attributes.next()) {
    if (a->type == kXorMappedAddress) return decode_stun_address(a->value, &id);
    if (a->type == kMappedAddress) result = decode_stun_address(a->value, nullptr);
  }
  if (attributes.overran()) return std::nullopt;  // even when an address was read before
  return result;
}

base::Task<std::optional<udp::endpoint>> stun_binding(udp::socket& socket,
                                                      std::vector<udp::endpoint> servers,
                                                      base::Clock::duration limit) {
  boost::system::error_code ec;
  const auto local = socket.local_endpoint(ec);
  if (ec) co_return std::nullopt;
  asio::steady_timer timer(socket.get_executor());
  std::array<std::uint8_t, kStunReceiveBuffer> buffer{};
  for (const auto& server : servers) {
    if (server.protocol() != local.protocol()) continue;
    StunTransactionId id;
    detail::fill_random(id);
    const auto request = stun_binding_request(id);
    auto [send_ec, sent] = co_await socket.async_send_to(asio::buffer(request), server,
                                                         asio::as_tuple(asio::use_awaitable));
    if (send_ec) continue;
    const auto deadline = base::Clock::now() + limit;
    timer.expires_at(deadline);
    for (;;) {
      if (base::Clock::now() >= deadline) break;
      auto got = detail::receive_now(socket, buffer);
      if (!got) {
        if (got.error() != std::errc::operation_would_block) break;  // receive failure
        auto ready = co_await (
            socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (ready.index() == 1) break;               // the deadline passed
        if (std::get<0>(std::get<0>(ready))) break;  // the wait itself failed
        continue;
      }
      if (got->truncated) break;  // larger than the buffer: a receive failure
      if (!same_endpoint(got->source, server)) continue;
      if (auto mapped = parse_stun_response(base::ByteView(buffer.data(), got->size), id))
        co_return mapped;
    }
  }
  co_return std::nullopt;
}

}  // namespace qfh::p2p
