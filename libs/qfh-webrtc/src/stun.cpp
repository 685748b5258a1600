#include "qfh/webrtc/stun.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <cstring>

#include "qfh/base/bytes.hpp"
#include "qfh/base/endian.hpp"

namespace qfh::webrtc {
namespace {

constexpr std::uint32_t kFingerprintXor = 0x5354554E;

std::uint16_t message_type(std::uint16_t method, StunClass cls) {
  auto c = static_cast<std::uint16_t>(cls);
  return std::uint16_t((method & 0x000F) | ((method & 0x0070) << 1) | ((method & 0x0F80) << 2) |
                       ((c & 1) << 4) | ((c & 2) << 7));
}

std::array<std::uint8_t, 20> hmac_sha1(std::string_view key, const std::uint8_t* data,
                                       std::size_t n) {
  std::array<std::uint8_t, 20> out{};
  unsigned len = 0;
  HMAC(EVP_sha1(), key.data(), int(key.size()), data, n, out.data(), &len);
  return out;
}

std::uint32_t crc(const std::uint8_t* data, std::size_t n) {
  return std::uint32_t(crc32(crc32(0L, Z_NULL, 0), data, uInt(n))) ^ kFingerprintXor;
}

}  // namespace

const StunAttribute* StunMessage::find(std::uint16_t type) const {
  for (const auto& a : attributes)
    if (a.type == type) return &a;
  return nullptr;
}

void StunMessage::add(std::uint16_t type, ByteView value) {
  attributes.push_back({type, Bytes(value.begin(), value.end()), {}});
}
void StunMessage::add_u32(std::uint16_t type, std::uint32_t v) {
  Bytes b;
  base::append_be32(b, v);
  add(type, b);
}
void StunMessage::add_u64(std::uint16_t type, std::uint64_t v) {
  Bytes b;
  base::append_be32(b, std::uint32_t(v >> 32));
  base::append_be32(b, std::uint32_t(v));
  add(type, b);
}
void StunMessage::add_text(std::uint16_t type, std::string_view text) {
  add(type, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
void StunMessage::add_xor_address(const Endpoint& ep) {
  const auto key = p2p::stun_xor_key(transaction);
  const auto addr = ep.address();
  Bytes b{0, std::uint8_t(addr.is_v4() ? 1 : 2)};
  base::append_be16(b, ep.port() ^ std::uint16_t(kStunMagicCookie >> 16));
  if (addr.is_v4()) {
    const auto raw = addr.to_v4().to_bytes();
    for (std::size_t i = 0; i < raw.size(); ++i) b.push_back(raw[i] ^ key[i]);
  } else {
    const auto raw = addr.to_v6().to_bytes();
    for (std::size_t i = 0; i < raw.size(); ++i) b.push_back(raw[i] ^ key[i]);
  }
  add(stun_attr::XorMappedAddress, b);
}
void StunMessage::add_error(int code, std::string_view reason) {
  Bytes b{0, 0, std::uint8_t(code / 100), std::uint8_t(code % 100)};
  b.insert(b.end(), reason.begin(), reason.end());
  add(stun_attr::ErrorCode, b);
}

std::optional<std::string> StunMessage::text(std::uint16_t type) const {
  auto* a = find(type);
  if (!a) return std::nullopt;
  return std::string(a->value.begin(), a->value.end());
}
std::optional<std::uint32_t> StunMessage::u32(std::uint16_t type) const {
  auto* a = find(type);
  if (!a || a->value.size() != 4) return std::nullopt;
  return base::load_be32(a->value.data());
}
std::optional<std::uint64_t> StunMessage::u64(std::uint16_t type) const {
  auto* a = find(type);
  if (!a || a->value.size() != 8) return std::nullopt;
  return std::uint64_t(base::load_be32(a->value.data())) << 32 |
         base::load_be32(a->value.data() + 4);
}
std::optional<Endpoint> StunMessage::xor_address() const {
  auto* a = find(stun_attr::XorMappedAddress);
  if (!a || a->value.size() < 8) return std::nullopt;
  // Exactly the length of its family here; the Binding exchange also takes longer values.
  const std::size_t want = a->value[1] == 1 ? 8 : a->value[1] == 2 ? 20 : 0;
  if (a->value.size() != want) return std::nullopt;
  return p2p::decode_stun_address(a->value, &transaction);
}
std::optional<int> StunMessage::error_code() const {
  auto* a = find(stun_attr::ErrorCode);
  if (!a || a->value.size() < 4) return std::nullopt;
  return (a->value[2] & 7) * 100 + a->value[3];
}

bool looks_like_stun(ByteView d) {
  return d.size() >= 20 && (d[0] & 0xC0) == 0 &&
         base::load_be32(d.data() + 4) == kStunMagicCookie &&
         base::load_be16(d.data() + 2) % 4 == 0 &&
         std::size_t(base::load_be16(d.data() + 2)) + 20 == d.size();
}

std::expected<DecodedStun, std::string> decode_stun(ByteView d) {
  if (!looks_like_stun(d)) return std::unexpected("not a STUN message");
  DecodedStun out;
  std::uint16_t type = base::load_be16(d.data());
  out.message.method =
      std::uint16_t((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
  out.message.cls = static_cast<StunClass>(((type >> 4) & 1) | ((type >> 7) & 2));
  std::memcpy(out.message.transaction.data(), d.data() + 8, 12);
  // The length is a multiple of 4 and counts every byte, so each attribute has its padding.
  p2p::StunAttributeReader attributes(d);
  while (auto a = attributes.next()) {
    if (out.has_fingerprint) return std::unexpected("STUN attribute after FINGERPRINT");
    if (a->type == stun_attr::Fingerprint) {
      if (a->value.size() != 4) return std::unexpected("bad STUN FINGERPRINT length");
      out.has_fingerprint = true;
      out.fingerprint_offset = a->offset;
    } else if (out.has_integrity) {
      // Anything but FINGERPRINT after MESSAGE-INTEGRITY is ignored, as RFC 5389 asks.
    } else if (a->type == stun_attr::MessageIntegrity) {
      if (a->value.size() != 20) return std::unexpected("bad STUN MESSAGE-INTEGRITY length");
      out.has_integrity = true;
      out.integrity_offset = a->offset;
    } else {
      out.message.attributes.push_back({a->type, Bytes(a->value.begin(), a->value.end()),
                                        Bytes(a->padding.begin(), a->padding.end())});
    }
  }
  if (attributes.overran()) return std::unexpected("truncated STUN attribute");
  return out;
}

bool verify_integrity(ByteView d, const DecodedStun& dec, std::string_view password) {
  if (!dec.has_integrity || dec.integrity_offset + 24 > d.size()) return false;
  // The length field counts up to the end of MESSAGE-INTEGRITY for the HMAC.
  Bytes head(d.begin(), d.begin() + std::ptrdiff_t(dec.integrity_offset));
  base::store_be16(head.data() + 2, std::uint16_t(dec.integrity_offset + 24 - 20));
  auto mac = hmac_sha1(password, head.data(), head.size());
  return base::constant_time_equal(mac, d.subspan(dec.integrity_offset + 4, 20));
}

bool verify_fingerprint(ByteView d, const DecodedStun& dec) {
  if (!dec.has_fingerprint || dec.fingerprint_offset + 8 != d.size()) return false;
  return crc(d.data(), dec.fingerprint_offset) ==
         base::load_be32(d.data() + dec.fingerprint_offset + 4);
}

Bytes encode_stun(const StunMessage& m, std::optional<std::string_view> password,
                  bool fingerprint) {
  const auto header = p2p::stun_header(message_type(m.method, m.cls), 0, m.transaction);
  Bytes b(header.begin(), header.end());
  for (const auto& a : m.attributes) {
    base::append_be16(b, a.type);
    base::append_be16(b, std::uint16_t(a.value.size()));
    b.insert(b.end(), a.value.begin(), a.value.end());
    std::size_t pad = (4 - a.value.size() % 4) % 4;
    if (a.padding.size() == pad) {
      b.insert(b.end(), a.padding.begin(), a.padding.end());
    } else {
      b.insert(b.end(), pad, 0);
    }
  }
  if (password) {
    base::store_be16(b.data() + 2, std::uint16_t(b.size() + 24 - 20));
    auto mac = hmac_sha1(*password, b.data(), b.size());
    base::append_be16(b, stun_attr::MessageIntegrity);
    base::append_be16(b, 20);
    b.insert(b.end(), mac.begin(), mac.end());
  }
  if (fingerprint) {
    base::store_be16(b.data() + 2, std::uint16_t(b.size() + 8 - 20));
    std::uint32_t c = crc(b.data(), b.size());
    base::append_be16(b, stun_attr::Fingerprint);
    base::append_be16(b, 4);
    base::append_be32(b, c);
  }
  base::store_be16(b.data() + 2, std::uint16_t(b.size() - 20));
  return b;
}

TransactionId random_transaction_id() {
  TransactionId id;
  base::random_bytes(id);
  return id;
}

}  // namespace qfh::webrtc
