#include "qfh/transport/wire.hpp"

#include "qfh/base/utf8.hpp"
#include "qfh/transport/hostport.hpp"

namespace qfh::transport::wire {

std::string counted_trailing_text(std::size_t count) {
  return std::to_string(count) + " trailing byte(s) after message";
}

bool is_valid_utf8(qfh::base::ByteView s) {
  return qfh::base::is_utf8({reinterpret_cast<const char*>(s.data()), s.size()});
}

std::string SocketAddress::display() const { return format_host_port(ip.to_string(), port); }

// ---- Writer

void Writer::leb128(std::uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<std::uint8_t>(v));
}

void Writer::i32(std::int32_t v) {
  auto zigzag = (static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31);
  leb128(zigzag);
}

void Writer::byte_string(qfh::base::ByteView bytes) {
  leb128(bytes.size());
  raw(bytes);
}

void Writer::text(std::string_view text) {
  leb128(text.size());
  out_.insert(out_.end(), text.begin(), text.end());
}

void Writer::socket_address(const SocketAddress& address) {
  if (address.ip.is_v4()) {
    variant(0);
    raw(address.ip.to_v4().to_bytes());
  } else {
    variant(1);
    raw(address.ip.to_v6().to_bytes());
  }
  u16(address.port);
}

// ---- Reader

void Reader::fail(std::string_view text) {
  if (fault_.empty()) fault_ = text;
}

const std::uint8_t* Reader::take(std::size_t n) {
  if (!ok()) return nullptr;
  if (n > remaining()) {
    fail(kEndOfBuffer);
    return nullptr;
  }
  const std::uint8_t* p = in_.data() + pos_;
  pos_ += n;
  return p;
}

std::uint64_t Reader::leb128(int max_bytes, std::uint8_t last_max) {
  std::uint64_t value = 0;
  for (int i = 0; i < max_bytes; ++i) {
    const std::uint8_t* p = take(1);
    if (!p) return 0;
    std::uint8_t b = *p;
    if (i == max_bytes - 1 && b > last_max) {
      fail(kVarintOverlong);
      return 0;
    }
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  fail(kVarintOverlong);  // not reached: the last byte is at most 0x0F
  return 0;
}

std::uint8_t Reader::u8() {
  const std::uint8_t* p = take(1);
  return p ? *p : 0;
}

bool Reader::boolean() {
  const std::uint8_t* p = take(1);
  if (!p) return false;
  if (*p > 1) fail(kBadBool);
  return *p == 1;
}

bool Reader::option() {
  const std::uint8_t* p = take(1);
  if (!p) return false;
  if (*p > 1) fail(kBadOption);
  return *p == 1;
}

std::int32_t Reader::i32() {
  std::uint32_t z = u32();
  return static_cast<std::int32_t>((z >> 1) ^ (0u - (z & 1u)));
}

std::uint32_t Reader::variant(std::uint32_t variants) {
  std::uint32_t index = u32();
  if (ok() && index >= variants) {
    fail(kDecodeFailed);
    return 0;
  }
  return index;
}

std::size_t Reader::count() {
  std::uint64_t n = u64();
  if (ok() && n > remaining()) {
    fail(kEndOfBuffer);
    return 0;
  }
  return ok() ? static_cast<std::size_t>(n) : 0;
}

void Reader::raw(std::span<std::uint8_t> out) {
  const std::uint8_t* p = take(out.size());
  if (p) std::copy_n(p, out.size(), out.begin());
}

qfh::base::Bytes Reader::byte_string() {
  std::uint64_t n = u64();
  if (!ok()) return {};
  if (n > remaining()) {
    fail(kEndOfBuffer);
    return {};
  }
  const std::uint8_t* p = take(static_cast<std::size_t>(n));
  return p ? qfh::base::Bytes(p, p + n) : qfh::base::Bytes{};
}

std::string Reader::text() {
  std::uint64_t n = u64();
  if (!ok()) return {};
  if (n > remaining()) {
    fail(kEndOfBuffer);
    return {};
  }
  const std::uint8_t* p = take(static_cast<std::size_t>(n));
  if (!p) return {};
  if (!is_valid_utf8({p, static_cast<std::size_t>(n)})) {
    fail(kBadUtf8);
    return {};
  }
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

SocketAddress Reader::socket_address() {
  SocketAddress out;
  std::uint32_t kind = variant(2);
  if (!ok()) return out;
  if (kind == 0) {
    out.ip = boost::asio::ip::address_v4(array<4>());
  } else {
    out.ip = boost::asio::ip::address_v6(array<16>());
  }
  out.port = u16();
  return ok() ? out : SocketAddress{};
}

}  // namespace qfh::transport::wire
