#include "qfh/files/transfer.hpp"

#include "qfh/base/utf8.hpp"

#include <openssl/evp.h>

#include <cstdlib>

#include "qfh/base/fs.hpp"

namespace qfh::files {

TransferError TransferError::io(const std::error_code& ec) {
  return io_text(qfh::base::error_text(ec));
}
TransferError TransferError::io_text(std::string text) {
  TransferError e;
  e.kind = Kind::Io;
  e.text = std::move(text);
  return e;
}
TransferError TransferError::from_transport(qfh::transport::TransportError t) {
  TransferError e;
  e.kind = Kind::Transport;
  e.transport = std::move(t);
  return e;
}
TransferError TransferError::too_large(std::uint64_t size, std::uint64_t max) {
  TransferError e;
  e.kind = Kind::TooLarge;
  e.size = size;
  e.max = max;
  return e;
}
TransferError TransferError::of(Kind kind) {
  TransferError e;
  e.kind = kind;
  return e;
}
TransferError TransferError::rejected(std::string reason) {
  TransferError e;
  e.kind = Kind::Rejected;
  e.text = std::move(reason);
  return e;
}
TransferError TransferError::peer_failed(std::string reason) {
  TransferError e;
  e.kind = Kind::PeerFailed;
  e.text = std::move(reason);
  return e;
}

std::string TransferError::display() const {
  switch (kind) {
    case Kind::Io: return "io error: " + text;
    case Kind::Transport: return transport.display();
    case Kind::TooLarge:
      return "file exceeds maximum size: " + std::to_string(size) + " > " + std::to_string(max);
    case Kind::UnsafeName: return "unusable or unsafe file name";
    case Kind::NotAFile: return "not a regular file";
    case Kind::ChangedWhileSending: return "the file changed while it was being sent";
    case Kind::Rejected: return "peer rejected the transfer: " + text;
    case Kind::PeerFailed: return "peer reported the transfer failed: " + text;
    case Kind::Protocol: return "protocol violation during transfer";
    case Kind::SizeMismatch: return "received size did not match the offer";
    case Kind::HashMismatch: return "content hash did not match";
    case Kind::Timeout: return "timed out waiting for the peer";
  }
  return "protocol violation during transfer";
}

std::string format_transfer_error(const TransferError& error) { return error.display(); }

std::string sha256_hex(const Digest32& digest) { return qfh::base::to_hex(digest); }

bool is_valid_utf8(std::string_view text) { return base::is_utf8(text); }

struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
  Ctx() : md(EVP_MD_CTX_new()) {
    // Without a digest context nothing here can be trusted; the process cannot go on hashing.
    if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) std::abort();
  }
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::Sha256(const Sha256& other) : ctx_(std::make_unique<Ctx>()) {
  if (EVP_MD_CTX_copy_ex(ctx_->md, other.ctx_->md) != 1) std::abort();
}
Sha256& Sha256::operator=(const Sha256& other) {
  if (this != &other) {
    if (!ctx_) ctx_ = std::make_unique<Ctx>();
    if (EVP_MD_CTX_copy_ex(ctx_->md, other.ctx_->md) != 1) std::abort();
  }
  return *this;
}

void Sha256::update(qfh::base::ByteView data) {
  if (!data.empty()) EVP_DigestUpdate(ctx_->md, data.data(), data.size());
}
void Sha256::update(std::string_view text) {
  if (!text.empty()) EVP_DigestUpdate(ctx_->md, text.data(), text.size());
}

Digest32 Sha256::digest() const {
  Ctx copy;
  if (EVP_MD_CTX_copy_ex(copy.md, ctx_->md) != 1) std::abort();
  Digest32 out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(copy.md, out.data(), &len);
  return out;
}

}  // namespace qfh::files
