// Byte strings, hex, system randomness, constant-time compare and wiping.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qfh::base {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Lower-case hex of every byte.
std::string to_hex(ByteView bytes);
// Parses hex of either case; nullopt on an odd length or a non-hex digit.
std::optional<Bytes> from_hex(std::string_view text);

// Fills `out` from the system random source; aborts the process when that source fails,
// since no caller can go on safely without randomness.
void random_bytes(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t n);

// Compares in time that depends only on the lengths.
bool constant_time_equal(ByteView a, ByteView b);

// Overwrites memory so the compiler cannot drop the stores.
void secure_wipe(void* data, std::size_t size);
inline void secure_wipe(std::span<std::uint8_t> bytes) { secure_wipe(bytes.data(), bytes.size()); }
void secure_wipe(std::string& text);

// Bytes that hold a secret (key, password, derived key): wiped when dropped or replaced.
// Deliberately has no formatting or logging support.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : bytes_(n) {}
  explicit SecretBytes(ByteView v) : bytes_(v.begin(), v.end()) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) {
      wipe();
      bytes_ = o.bytes_;
    }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      wipe();
      bytes_ = std::move(o.bytes_);
      o.bytes_.clear();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<std::uint8_t> span() { return bytes_; }
  ByteView view() const { return bytes_; }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return bytes_[i]; }
  void wipe() {
    secure_wipe(bytes_.data(), bytes_.size());
    bytes_.clear();
  }

 private:
  Bytes bytes_;
};

}  // namespace qfh::base
