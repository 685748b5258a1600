#include "qfh/webrtc/dtls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>

#include "qfh/base/bytes.hpp"

namespace qfh::webrtc {
namespace {

constexpr long kMtu = 1200;
constexpr std::uint32_t kMaxRetransmitUs = 60'000'000;

std::string openssl_error(const char* what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return what;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// A write-only BIO that keeps every write as one datagram.
int dgram_write(BIO* b, const char* data, int len) {
  auto* self = static_cast<DtlsEndpoint*>(BIO_get_data(b));
  if (len <= 0) return 0;
  self->outgoing().emplace_back(reinterpret_cast<const std::uint8_t*>(data),
                                reinterpret_cast<const std::uint8_t*>(data) + len);
  // Bounded: an endpoint nobody drains keeps only its newest flight.
  while (self->outgoing().size() > 64) self->outgoing().pop_front();
  return len;
}
long dgram_ctrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
      return kMtu;
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
      return kMtu;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
      return 0;
    default:
      return 0;
  }
}
int dgram_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* dgram_method() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* x = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qfh datagrams");
    BIO_meth_set_write(x, dgram_write);
    BIO_meth_set_ctrl(x, dgram_ctrl);
    BIO_meth_set_create(x, dgram_create);
    return x;
  }();
  return m;
}

int verify_peer(int, X509_STORE_CTX* store) {
  // Self-signed certificates are the rule here; the fingerprint decides, at the leaf only.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = static_cast<DtlsEndpoint*>(SSL_get_app_data(ssl));
  return self->fingerprint_matches(X509_STORE_CTX_get_current_cert(store)) ? 1 : 0;
}

unsigned int timer_cb(SSL* ssl, unsigned int previous_us) {
  auto* self = static_cast<DtlsEndpoint*>(SSL_get_app_data(ssl));
  if (previous_us == 0) return self->initial_retransmit_us;
  return std::min<std::uint32_t>(previous_us * 2, kMaxRetransmitUs);
}

Bytes sha256(X509* x) {
  Bytes fp(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  X509_digest(x, EVP_sha256(), fp.data(), &len);
  fp.resize(len);
  return fp;
}

}  // namespace

std::expected<std::shared_ptr<DtlsCertificate>, std::string> DtlsCertificate::generate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return std::unexpected(openssl_error("ECDSA key generation failed"));
  X509* x = X509_new();
  std::uint8_t serial[8];
  base::random_bytes(serial);
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  X509_set_version(x, 2);
  X509_gmtime_adj(X509_getm_notBefore(x), -86400);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("qfh-webrtc"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  if (X509_sign(x, key, EVP_sha256()) == 0) {
    X509_free(x);
    EVP_PKEY_free(key);
    return std::unexpected(openssl_error("certificate signing failed"));
  }
  auto fp = sha256(x);
  return std::shared_ptr<DtlsCertificate>(new DtlsCertificate(x, key, std::move(fp)));
}

DtlsCertificate::~DtlsCertificate() {
  X509_free(static_cast<X509*>(x509_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

std::string DtlsCertificate::fingerprint_text() const {
  std::string s;
  char buf[4];
  for (std::size_t i = 0; i < fingerprint_.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02X", fingerprint_[i]);
    if (i) s += ':';
    s += buf;
  }
  return s;
}

std::expected<std::unique_ptr<DtlsEndpoint>, std::string> DtlsEndpoint::create(
    std::shared_ptr<DtlsCertificate> cert, DtlsRole role, Bytes peer_fingerprint,
    Duration initial_retransmit) {
  std::unique_ptr<DtlsEndpoint> self(new DtlsEndpoint());
  self->cert_ = std::move(cert);
  self->role_ = role;
  self->peer_fingerprint_ = std::move(peer_fingerprint);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(initial_retransmit).count();
  self->initial_retransmit_us = std::uint32_t(std::clamp<long long>(us, 1000, kMaxRetransmitUs));
  SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
  if (!ctx) return std::unexpected(openssl_error("DTLS context not created"));
  self->ctx_ = ctx;
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  if (SSL_CTX_use_certificate(ctx, static_cast<X509*>(self->cert_->x509())) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, static_cast<EVP_PKEY*>(self->cert_->key())) != 1)
    return std::unexpected(openssl_error("DTLS certificate not usable"));
  // Returns 0 on success, unlike most of OpenSSL.
  if (SSL_CTX_set_tlsext_use_srtp(ctx, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80") != 0)
    return std::unexpected(openssl_error("DTLS-SRTP profiles not set"));
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_peer);
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL* ssl = SSL_new(ctx);
  if (!ssl) return std::unexpected(openssl_error("DTLS session not created"));
  self->ssl_ = ssl;
  SSL_set_app_data(ssl, self.get());
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(rbio, -1);
  BIO* wbio = BIO_new(dgram_method());
  BIO_set_data(wbio, self.get());
  SSL_set_bio(ssl, rbio, wbio);
  self->rbio_ = rbio;
  SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu(ssl, kMtu);
  DTLS_set_link_mtu(ssl, kMtu);
  DTLS_set_timer_cb(ssl, timer_cb);
  if (role == DtlsRole::Client)
    SSL_set_connect_state(ssl);
  else
    SSL_set_accept_state(ssl);
  return self;
}

DtlsEndpoint::~DtlsEndpoint() {
  if (ssl_) SSL_free(static_cast<SSL*>(ssl_));
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

bool DtlsEndpoint::fingerprint_matches(void* x509) const {
  auto fp = sha256(static_cast<X509*>(x509));
  bool ok = base::constant_time_equal(fp, peer_fingerprint_);
  if (!ok) const_cast<DtlsEndpoint*>(this)->fingerprint_failed_ = true;
  return ok;
}

void DtlsEndpoint::fail(std::string why) {
  if (state_ == DtlsState::Failed) return;
  state_ = DtlsState::Failed;
  error_ = std::move(why);
  deadline_.reset();
}

void DtlsEndpoint::start(Instant now) {
  if (role_ == DtlsRole::Client && state_ == DtlsState::Handshaking) drive(now);
}

void DtlsEndpoint::drive(Instant now) {
  auto* ssl = static_cast<SSL*>(ssl_);
  if (state_ == DtlsState::Handshaking) {
    int r = SSL_do_handshake(ssl);
    if (r == 1) {
      const SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl);
      if (!p) return fail("the peer agreed no SRTP profile");
      SrtpKeys k;
      k.profile = p->id == SRTP_AEAD_AES_128_GCM ? SrtpProfile::AeadAes128Gcm
                                                 : SrtpProfile::Aes128CmSha1_80;
      if (p->id != SRTP_AEAD_AES_128_GCM && p->id != SRTP_AES128_CM_SHA1_80)
        return fail("the peer chose an unsupported SRTP profile");
      std::size_t kl = srtp_key_length(k.profile), sl = srtp_salt_length(k.profile);
      base::SecretBytes m(2 * (kl + sl));
      static constexpr char label[] = "EXTRACTOR-dtls_srtp";
      if (SSL_export_keying_material(ssl, m.data(), m.size(), label, sizeof label - 1, nullptr, 0,
                                     0) != 1)
        return fail(openssl_error("SRTP key export failed"));
      auto part = [&](std::size_t key_at, std::size_t salt_at) {
        Bytes out(m.data() + key_at, m.data() + key_at + kl);
        out.insert(out.end(), m.data() + salt_at, m.data() + salt_at + sl);
        return out;
      };
      Bytes client = part(0, 2 * kl), server = part(kl, 2 * kl + sl);
      bool is_client = role_ == DtlsRole::Client;
      k.local = is_client ? client : server;
      k.remote = is_client ? server : client;
      keys_ = std::move(k);
      state_ = DtlsState::Connected;
    } else {
      int e = SSL_get_error(ssl, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        if (fingerprint_failed_)
          return fail("the peer's certificate does not match its fingerprint");
        return fail(openssl_error("DTLS handshake failed"));
      }
    }
  }
  if (state_ == DtlsState::Connected) {
    // Alerts and close_notify; this end carries no application data.
    std::uint8_t buf[2048];
    while (true) {
      int r = SSL_read(ssl, buf, sizeof buf);
      if (r > 0) continue;
      int e = SSL_get_error(ssl, r);
      if (e == SSL_ERROR_ZERO_RETURN) {
        state_ = DtlsState::Closed;
      } else if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        fail(openssl_error("DTLS connection failed"));
      }
      break;
    }
  }
  rearm(now);
}

void DtlsEndpoint::rearm(Instant now) {
  timeval tv{};
  if (state_ == DtlsState::Failed || state_ == DtlsState::Closed ||
      DTLSv1_get_timeout(static_cast<SSL*>(ssl_), &tv) != 1) {
    deadline_.reset();
    return;
  }
  deadline_ = now + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

void DtlsEndpoint::handle_datagram(ByteView d, Instant now) {
  if (state_ == DtlsState::Failed || state_ == DtlsState::Closed) return;
  BIO_write(static_cast<BIO*>(rbio_), d.data(), int(d.size()));
  drive(now);
  // Whatever OpenSSL did not consume is stale by the next datagram.
  (void)BIO_reset(static_cast<BIO*>(rbio_));
}

std::optional<Bytes> DtlsEndpoint::poll_datagram() {
  if (out_.empty()) return std::nullopt;
  Bytes b = std::move(out_.front());
  out_.pop_front();
  return b;
}

void DtlsEndpoint::handle_timeout(Instant now) {
  if (!deadline_ || now < *deadline_) return;
  if (DTLSv1_handle_timeout(static_cast<SSL*>(ssl_)) < 0) {
    fail(openssl_error("DTLS handshake timed out"));
    return;
  }
  if (state_ == DtlsState::Handshaking)
    drive(now);
  else
    rearm(now);
}

void DtlsEndpoint::close(Instant now) {
  if (state_ == DtlsState::Connected) {
    SSL_shutdown(static_cast<SSL*>(ssl_));
    state_ = DtlsState::Closed;
  }
  deadline_.reset();
  (void)now;
}

}  // namespace qfh::webrtc
