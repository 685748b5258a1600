#include "qfh/base/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace qfh::base {

namespace {

// Without a working digest context nothing here can be trusted; the process cannot go on hashing.
void check(int openssl_result) {
  if (openssl_result != 1) std::abort();
}

}  // namespace

struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
  Ctx() : md(EVP_MD_CTX_new()) {
    if (md == nullptr) std::abort();
    check(EVP_DigestInit_ex(md, EVP_sha256(), nullptr));
  }
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::Sha256(const Sha256& other) : ctx_(std::make_unique<Ctx>()) {
  check(EVP_MD_CTX_copy_ex(ctx_->md, other.ctx_->md));
}
Sha256& Sha256::operator=(const Sha256& other) {
  if (this != &other) {
    if (!ctx_) ctx_ = std::make_unique<Ctx>();
    check(EVP_MD_CTX_copy_ex(ctx_->md, other.ctx_->md));
  }
  return *this;
}

void Sha256::update(ByteView data) {
  if (!data.empty()) check(EVP_DigestUpdate(ctx_->md, data.data(), data.size()));
}
void Sha256::update(std::string_view text) {
  if (!text.empty()) check(EVP_DigestUpdate(ctx_->md, text.data(), text.size()));
}

Sha256Digest Sha256::digest() const {
  Ctx copy;
  check(EVP_MD_CTX_copy_ex(copy.md, ctx_->md));
  Sha256Digest out{};
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(copy.md, out.data(), &len));
  return out;
}

}  // namespace qfh::base
