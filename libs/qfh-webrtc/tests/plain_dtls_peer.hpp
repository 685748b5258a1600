// The far end of DTLS tests: a plain OpenSSL DTLS endpoint on memory BIOs, written
// independently of the stack's own DTLS module.
#pragma once
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "qfh/webrtc/common.hpp"

namespace qfh::webrtc::testing {

class PlainDtlsPeer {
 public:
  PlainDtlsPeer(bool client, Bytes expected_fingerprint,
                std::string profiles = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80")
      : expected_(std::move(expected_fingerprint)) {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert_), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("far end"), -1, -1, 0);
    X509_set_issuer_name(cert_, X509_get_subject_name(cert_));
    X509_set_pubkey(cert_, key_);
    X509_sign(cert_, key_, EVP_sha256());
    ctx_ = SSL_CTX_new(DTLS_method());
    SSL_CTX_use_certificate(ctx_, cert_);
    SSL_CTX_use_PrivateKey(ctx_, key_);
    SSL_CTX_set_tlsext_use_srtp(ctx_, profiles.c_str());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       [](int, X509_STORE_CTX*) { return 1; });
    ssl_ = SSL_new(ctx_);
    BIO* r = BIO_new(BIO_s_mem());
    BIO* w = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(r, -1);
    BIO_set_mem_eof_return(w, -1);
    SSL_set_bio(ssl_, r, w);
    rbio_ = r;
    wbio_ = w;
    if (client)
      SSL_set_connect_state(ssl_);
    else
      SSL_set_accept_state(ssl_);
    client_ = client;
  }
  ~PlainDtlsPeer() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }

  Bytes fingerprint() const {
    Bytes fp(32);
    unsigned n = 0;
    X509_digest(cert_, EVP_sha256(), fp.data(), &n);
    return fp;
  }
  std::string fingerprint_text() const {
    std::string s;
    char buf[4];
    for (auto b : fingerprint()) {
      std::snprintf(buf, sizeof buf, "%02X", b);
      if (!s.empty()) s += ':';
      s += buf;
    }
    return s;
  }

  // Runs the handshake (or reads alerts once done) with whatever arrived.
  void feed(ByteView d) {
    if (!d.empty()) BIO_write(rbio_, d.data(), int(d.size()));
    step();
  }
  void step() {
    if (!done_) {
      int r = SSL_do_handshake(ssl_);
      if (r == 1) {
        done_ = true;
        verified_ = peer_matches();
      } else {
        int e = SSL_get_error(ssl_, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) failed_ = true;
      }
    } else {
      std::uint8_t buf[2048];
      int r = SSL_read(ssl_, buf, sizeof buf);
      if (r <= 0 && SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN) peer_closed_ = true;
    }
  }
  // Everything written since the last call, as one datagram.
  std::vector<Bytes> drain() {
    std::vector<Bytes> out;
    char* data = nullptr;
    long n = BIO_get_mem_data(wbio_, &data);
    if (n > 0) out.emplace_back(data, data + n);
    (void)BIO_reset(wbio_);
    return out;
  }
  bool done() const { return done_; }
  bool failed() const { return failed_; }
  bool verified() const { return verified_; }
  bool peer_closed() const { return peer_closed_; }
  bool client() const { return client_; }
  void shutdown() { SSL_shutdown(ssl_); }
  int profile() const {
    auto* p = SSL_get_selected_srtp_profile(ssl_);
    return p ? int(p->id) : 0;
  }
  // (client write key+salt, server write key+salt) from the exporter.
  std::pair<Bytes, Bytes> keys() const {
    std::size_t kl = 16, sl = profile() == SRTP_AEAD_AES_128_GCM ? 12 : 14;
    Bytes m(2 * (kl + sl));
    SSL_export_keying_material(ssl_, m.data(), m.size(), "EXTRACTOR-dtls_srtp", 19, nullptr, 0, 0);
    auto part = [&](std::size_t k, std::size_t s) {
      Bytes o(m.begin() + long(k), m.begin() + long(k + kl));
      o.insert(o.end(), m.begin() + long(s), m.begin() + long(s + sl));
      return o;
    };
    return {part(0, 2 * kl), part(kl, 2 * kl + sl)};
  }

 private:
  bool peer_matches() {
    X509* x = SSL_get1_peer_certificate(ssl_);
    if (!x) return false;
    Bytes fp(32);
    unsigned n = 0;
    X509_digest(x, EVP_sha256(), fp.data(), &n);
    X509_free(x);
    return fp == expected_;
  }
  Bytes expected_;
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  bool client_ = false, done_ = false, failed_ = false, verified_ = false, peer_closed_ = false;
};

}  // namespace qfh::webrtc::testing
