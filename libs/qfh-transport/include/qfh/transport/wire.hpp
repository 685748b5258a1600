// The compact binary form shared by every message of the system (channel and relay messages).
//
//   Writer w(buffer);  w.u16(..) w.u32(..) w.u64(..) w.i32(..) w.u8(..) w.boolean(..)
//                      w.variant(index) w.count(n) w.option(present) w.raw(bytes)
//                      w.byte_string(bytes) w.text(text) w.socket_address(addr)
//     appends to a growable buffer, shortest LEB128 always; no failure.
//   Reader r(bytes);   the same reads in the same order. The first fault is kept ("sticky"):
//                      later reads return zero values and read nothing, so decoders can read a
//                      whole record and check r.ok() / r.fault() once at the end.
//     r.count() refuses a count larger than the bytes left (every element takes at least one
//     byte), and reserve_for() reserves no more than the bytes left could hold, capped near
//     1 MiB, so a peer's count never decides an allocation.
//   SocketAddress{ip, port}  IPv4 (index 0, 4 bytes) or IPv6 (index 1, 16 bytes), then the port.
//
// Fault texts (the decoders wrap them in FramingError::Serialization):
//   kEndOfBuffer, kVarintOverlong, kBadBool, kBadOption, kBadUtf8, kDecodeFailed,
//   counted_trailing_text(n) "{n} trailing byte(s) after message", kTrailingBytes (no count).
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "qfh/base/bytes.hpp"

namespace qfh::transport::wire {

inline constexpr std::string_view kEndOfBuffer = "Hit the end of buffer, expected more data";
inline constexpr std::string_view kVarintOverlong =
    "Variable-length integer did not terminate within its allowed width";
inline constexpr std::string_view kBadBool = "Found a bool that wasn't 0 or 1";
inline constexpr std::string_view kBadOption = "Found an Option discriminant that wasn't 0 or 1";
inline constexpr std::string_view kBadUtf8 = "Tried to parse invalid utf-8";
inline constexpr std::string_view kDecodeFailed =
    "Failed to decode a value outside its allowed range";
inline constexpr std::string_view kTrailingBytes = "trailing bytes after message";
std::string counted_trailing_text(std::size_t count);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(qfh::base::ByteView bytes);

struct SocketAddress {
  boost::asio::ip::address ip;
  std::uint16_t port = 0;

  std::string display() const;  // "192.168.1.5:9000", "[::1]:9000"
  bool operator==(const SocketAddress&) const = default;
};

class Writer {
 public:
  explicit Writer(qfh::base::Bytes& out) : out_(out) {}

  void u8(std::uint8_t v) { out_.push_back(v); }
  void boolean(bool v) { out_.push_back(v ? 1 : 0); }
  void u16(std::uint16_t v) { leb128(v); }
  void u32(std::uint32_t v) { leb128(v); }
  void u64(std::uint64_t v) { leb128(v); }
  void i32(std::int32_t v);
  void variant(std::uint32_t index) { leb128(index); }
  void count(std::size_t n) { leb128(n); }
  void option(bool present) { out_.push_back(present ? 1 : 0); }
  void raw(qfh::base::ByteView bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  void byte_string(qfh::base::ByteView bytes);
  void text(std::string_view text);
  void socket_address(const SocketAddress& address);

 private:
  void leb128(std::uint64_t v);
  qfh::base::Bytes& out_;
};

class Reader {
 public:
  explicit Reader(qfh::base::ByteView input) : in_(input) {}

  std::uint8_t u8();
  bool boolean();
  std::uint16_t u16() { return static_cast<std::uint16_t>(leb128(3, 0x03)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(leb128(5, 0x0F)); }
  std::uint64_t u64() { return leb128(10, 0x01); }
  std::int32_t i32();
  // A variant index (read as a u32); `variants` or more is the generic decoding fault.
  std::uint32_t variant(std::uint32_t variants);
  // A sequence count, at most the bytes left.
  std::size_t count();
  // An optional value's leading 0 or 1.
  bool option();
  void raw(std::span<std::uint8_t> out);
  template <std::size_t N>
  std::array<std::uint8_t, N> array() {
    std::array<std::uint8_t, N> a{};
    raw(a);
    return a;
  }
  qfh::base::Bytes byte_string();
  std::string text();
  SocketAddress socket_address();

  // Records a fault; the first one wins and stops all further reading.
  void fail(std::string_view text);
  bool ok() const { return fault_.empty(); }
  const std::string& fault() const { return fault_; }
  std::size_t remaining() const { return in_.size() - pos_; }

 private:
  std::uint64_t leb128(int max_bytes, std::uint8_t last_max);
  // Checks that `n` bytes are left and returns where they start.
  const std::uint8_t* take(std::size_t n);

  qfh::base::ByteView in_;
  std::size_t pos_ = 0;
  std::string fault_;
};

// Reserves room for `count` elements, but only as many as the bytes left could hold (at least
// one byte each) and never more than about 1 MiB of elements; the vector grows as they arrive.
template <typename T>
void reserve_for(std::vector<T>& v, std::size_t count, const Reader& r) {
  constexpr std::size_t kCap = (std::size_t{1} << 20) / sizeof(T);
  v.reserve(std::min({count, r.remaining(), std::max<std::size_t>(kCap, 1)}));
}

}  // namespace qfh::transport::wire
