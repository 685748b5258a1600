// STUN messages (RFC 5389) for ICE: decoding, encoding with MESSAGE-INTEGRITY (HMAC-SHA1,
// short-term credentials) and FINGERPRINT, and the attributes connectivity checks use. The
// header, the attribute walk and the address value are the codec of qfh/p2p/stun.hpp.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qfh/p2p/stun.hpp"
#include "qfh/webrtc/common.hpp"

namespace qfh::webrtc {

using p2p::kStunMagicCookie;
inline constexpr std::uint16_t kStunBinding = 0x0001;

enum class StunClass : std::uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

namespace stun_attr {
inline constexpr std::uint16_t MappedAddress = 0x0001;
inline constexpr std::uint16_t Username = 0x0006;
inline constexpr std::uint16_t MessageIntegrity = 0x0008;
inline constexpr std::uint16_t ErrorCode = 0x0009;
inline constexpr std::uint16_t XorMappedAddress = 0x0020;
inline constexpr std::uint16_t Priority = 0x0024;
inline constexpr std::uint16_t UseCandidate = 0x0025;
inline constexpr std::uint16_t Software = 0x8022;
inline constexpr std::uint16_t Fingerprint = 0x8028;
inline constexpr std::uint16_t IceControlled = 0x8029;
inline constexpr std::uint16_t IceControlling = 0x802A;
}  // namespace stun_attr

using TransactionId = p2p::StunTransactionId;

struct StunAttribute {
  std::uint16_t type = 0;
  Bytes value;
  // The padding bytes as they were on the wire (empty: zeros when encoding).
  Bytes padding;
};

// A message without its MESSAGE-INTEGRITY and FINGERPRINT, which encoding adds and decoding
// records separately.
struct StunMessage {
  std::uint16_t method = kStunBinding;
  StunClass cls = StunClass::Request;
  TransactionId transaction{};
  std::vector<StunAttribute> attributes;

  const StunAttribute* find(std::uint16_t type) const;
  void add(std::uint16_t type, ByteView value);
  void add_u32(std::uint16_t type, std::uint32_t v);
  void add_u64(std::uint16_t type, std::uint64_t v);
  void add_text(std::uint16_t type, std::string_view text);
  void add_xor_address(const Endpoint& ep);
  void add_error(int code, std::string_view reason);

  std::optional<std::string> text(std::uint16_t type) const;
  std::optional<std::uint32_t> u32(std::uint16_t type) const;
  std::optional<std::uint64_t> u64(std::uint16_t type) const;
  std::optional<Endpoint> xor_address() const;
  std::optional<int> error_code() const;
};

// A decoded message and where its checks sit in the datagram.
struct DecodedStun {
  StunMessage message;
  bool has_integrity = false;
  bool has_fingerprint = false;
  std::size_t integrity_offset = 0;    // offset of the MESSAGE-INTEGRITY attribute header
  std::size_t fingerprint_offset = 0;  // offset of the FINGERPRINT attribute header
};

// Cheap shape test: two leading zero bits, the magic cookie, a length that fits.
bool looks_like_stun(ByteView datagram);
std::expected<DecodedStun, std::string> decode_stun(ByteView datagram);
// Both recompute the check over the datagram exactly as received.
bool verify_integrity(ByteView datagram, const DecodedStun& decoded, std::string_view password);
bool verify_fingerprint(ByteView datagram, const DecodedStun& decoded);
// Adds MESSAGE-INTEGRITY when `password` is given and FINGERPRINT when asked.
Bytes encode_stun(const StunMessage& message, std::optional<std::string_view> password,
                  bool fingerprint);

TransactionId random_transaction_id();

}  // namespace qfh::webrtc
