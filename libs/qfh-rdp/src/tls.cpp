#include "qfh/rdp/tls.hpp"

#include <memory>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "qfh/transport/tls_config.hpp"

namespace qfh::rdp {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct ChainFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

RdpError tls_error(std::string text) { return RdpError{RdpError::Kind::Tls, std::move(text)}; }

}  // namespace

std::expected<std::vector<std::uint8_t>, RdpError> server_public_key(
    std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != der.data() + der.size()) {
    std::string reason = transport::openssl_reason();
    if (reason.empty())
      reason = cert ? "trailing bytes after the certificate" : "not a DER certificate";
    return std::unexpected(tls_error("the server certificate is malformed: " + reason));
  }
  ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert.get());
  if (bits == nullptr || ((bits->flags & ASN1_STRING_FLAG_BITS_LEFT) && (bits->flags & 0x07) != 0))
    return std::unexpected(tls_error("the server certificate has no usable public key"));
  const auto* data = ASN1_STRING_get0_data(bits);
  return std::vector<std::uint8_t>(data, data + ASN1_STRING_length(bits));
}

std::expected<VerifiedCertificate, RdpError> verify_server_chain(std::string_view pem,
                                                                 const std::string& server_name,
                                                                 tls::CertPinPolicy& policy,
                                                                 X509_STORE* roots) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return std::unexpected(tls_error(transport::openssl_reason()));
  X509Ptr leaf(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!leaf) {
    ERR_clear_error();
    return std::unexpected(tls_error("the server sent no certificate"));
  }
  std::unique_ptr<STACK_OF(X509), ChainFree> chain(sk_X509_new_null());
  while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
    sk_X509_push(chain.get(), next);
  ERR_clear_error();

  auto decided = tls::check_server_certificate(leaf.get(), chain.get(), server_name, policy, roots);
  if (!decided)
    return std::unexpected(RdpError{RdpError::Kind::CertificateRefused, decided.error()});

  VerifiedCertificate out;
  const int n = i2d_X509(leaf.get(), nullptr);
  if (n <= 0)
    return std::unexpected(
        tls_error("the server certificate is malformed: " + transport::openssl_reason()));
  out.der.resize(static_cast<std::size_t>(n));
  unsigned char* w = out.der.data();
  i2d_X509(leaf.get(), &w);
  out.trust = *decided;
  // The handshake is complete when the library asks: the pin is recorded now.
  auto committed = policy.commit(out.der, out.trust == tls::CertTrust::VouchedByAuthority);
  if (!committed) {
    if (committed.error().refused)
      return std::unexpected(RdpError{RdpError::Kind::CertificateRefused, committed.error().text});
    return std::unexpected(
        tls_error("recording the server certificate: " + committed.error().text));
  }
  auto key = server_public_key(out.der);
  if (!key) return std::unexpected(key.error());
  out.public_key = std::move(*key);
  return out;
}

}  // namespace qfh::rdp
