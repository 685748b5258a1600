// Incremental SHA-256 on OpenSSL, whose headers stay out of this one.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "qfh/base/bytes.hpp"

namespace qfh::base {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Copyable, so a digest can be taken without ending the stream. An OpenSSL failure aborts the
// process: a digest context fails only when memory has run out.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256& other);
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(ByteView data);
  void update(std::string_view text);
  // The digest of everything fed so far; the stream may go on afterwards.
  Sha256Digest digest() const;

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace qfh::base
