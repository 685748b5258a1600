#include "qfh/tls/tls.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "qfh/base/bytes.hpp"
#include "qfh/base/log.hpp"
#include "qfh/transport/tls_config.hpp"

namespace qfh::tls {

namespace {

using transport::ByteStream;
using transport::IoError;
using transport::openssl_reason;

// Fixed for the program: every certificate an authority vouched for gets the pin of this text.
constexpr std::string_view kVouchedMarker =
    "QuillFernHarbor: a trusted certificate authority vouched for this server's certificate";

constexpr std::size_t kNetChunk = 16384;
constexpr std::size_t kSendChunk = 262144;  // bytes handed to one write of the inner stream

bool is_ip_address(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

std::vector<std::uint8_t> der_of(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

// What the certificate callback decided, read back by tls_connect.
struct Verifier {
  CertPinPolicyPtr policy;
  X509_STORE* roots = nullptr;
  std::string server_name;
  std::mutex mutex;
  std::optional<std::string> refusal;
  std::optional<CertTrust> verdict;
};

// OpenSSL's whole-chain check replaced by ours; the handshake signature is still checked by
// OpenSSL against the leaf's key, so a pinned certificate must prove its private key.
int verify_callback(X509_STORE_CTX* ctx, void* arg) {
  auto& v = *static_cast<Verifier*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  if (leaf == nullptr) {
    std::lock_guard lock(v.mutex);
    v.refusal = "the server sent no certificate";
    return 0;
  }
  auto decided = check_server_certificate(leaf, X509_STORE_CTX_get0_untrusted(ctx), v.server_name,
                                          *v.policy, v.roots);
  std::lock_guard lock(v.mutex);
  if (!decided) {
    v.refusal = decided.error();
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  v.verdict = *decided;
  return 1;
}

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// TLS over a byte stream through memory BIOs. One SSL object shared by a reader and a writer:
// every OpenSSL call runs under `ssl_mutex` (never across a wait); outgoing records are queued
// in call order and written by whoever holds `out_mutex`, so their order is kept.
class TlsStream final : public ByteStream {
 public:
  TlsStream(std::unique_ptr<ByteStream> inner, std::unique_ptr<SSL_CTX, CtxFree> ctx, SSL* ssl,
            std::shared_ptr<Verifier> verifier, base::Executor ex)
      : inner_(std::move(inner)),
        ctx_(std::move(ctx)),
        ssl_(ssl),
        verifier_(std::move(verifier)),
        out_mutex_(ex) {}
  ~TlsStream() override { SSL_free(ssl_); }

  SSL* ssl() { return ssl_; }

  // Handshake: the library's error text on failure ("" when the certificate was refused).
  base::Task<std::expected<void, std::string>> handshake() {
    for (int guard = 0; guard < 100000; ++guard) {
      int rc, err;
      {
        std::lock_guard lock(ssl_mutex_);
        rc = SSL_do_handshake(ssl_);
        err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
        take_output_locked();
      }
      std::string reason = err == SSL_ERROR_SSL ? openssl_reason() : std::string();
      auto sent = co_await send_output();
      if (err == SSL_ERROR_NONE) {
        if (!sent) co_return std::unexpected(sent.error().display());
        co_return std::expected<void, std::string>{};
      }
      if (err == SSL_ERROR_WANT_READ) {
        if (!sent) co_return std::unexpected(sent.error().display());
        auto fed = co_await feed_input();
        if (!fed) co_return std::unexpected(fed.error().display());
        if (*fed == 0)
          co_return std::unexpected(
              std::string("the server closed the connection during the handshake"));
        continue;
      }
      if (err == SSL_ERROR_SSL) co_return std::unexpected(reason);
      co_return std::unexpected("TLS error " + std::to_string(err));
    }
    co_return std::unexpected(std::string("the TLS handshake did not finish"));
  }

  base::Task<std::expected<std::size_t, IoError>> read_some(
      std::span<std::uint8_t> buffer) override {
    for (;;) {
      // What the library answered while reading (a key update's own, say) goes out before the
      // next read, never after bytes were taken: a read cancelled in that send would lose them.
      if (has_output()) {
        auto sent = co_await send_output();
        if (!sent) co_return std::unexpected(sent.error());
      }
      std::size_t n = 0;
      int err;
      {
        std::lock_guard lock(ssl_mutex_);
        int rc = SSL_read_ex(ssl_, buffer.data(), buffer.size(), &n);
        err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
        take_output_locked();
      }
      if (err == SSL_ERROR_NONE) co_return n;
      std::string reason = err == SSL_ERROR_SSL ? openssl_reason() : std::string();
      if (has_output()) {
        auto sent = co_await send_output();
        if (!sent) co_return std::unexpected(sent.error());
      }
      if (err == SSL_ERROR_ZERO_RETURN) co_return std::size_t{0};
      if (err == SSL_ERROR_WANT_READ) {
        auto fed = co_await feed_input();
        if (!fed) co_return std::unexpected(fed.error());
        if (*fed == 0) co_return std::size_t{0};
        continue;
      }
      co_return std::unexpected(
          IoError::other(err == SSL_ERROR_SSL ? reason : "TLS error " + std::to_string(err)));
    }
  }

  base::Task<std::expected<std::size_t, IoError>> write_some(base::ByteView data) override {
    std::size_t n = 0;
    int err;
    {
      std::lock_guard lock(ssl_mutex_);
      int rc = SSL_write_ex(ssl_, data.data(), data.size(), &n);
      err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      take_output_locked();
    }
    std::string reason = err == SSL_ERROR_SSL ? openssl_reason() : std::string();
    auto sent = co_await send_output();
    if (!sent) co_return std::unexpected(sent.error());
    if (err != SSL_ERROR_NONE)
      co_return std::unexpected(
          IoError::other(err == SSL_ERROR_SSL ? reason : "TLS error " + std::to_string(err)));
    co_return n;
  }

  base::Task<std::expected<void, IoError>> flush() override {
    auto sent = co_await send_output();
    if (!sent) co_return std::unexpected(sent.error());
    co_return co_await inner_->flush();
  }

  base::Task<std::expected<void, IoError>> shutdown() override {
    {
      std::lock_guard lock(ssl_mutex_);
      SSL_shutdown(ssl_);
      take_output_locked();
      ERR_clear_error();
    }
    auto sent = co_await send_output();
    if (!sent) co_return std::unexpected(sent.error());
    co_return co_await inner_->shutdown();
  }

 private:
  void take_output_locked() {
    BIO* wbio = SSL_get_wbio(ssl_);
    char chunk[kNetChunk];
    for (;;) {
      int n = BIO_read(wbio, chunk, sizeof chunk);
      if (n <= 0) break;
      pending_out_.insert(pending_out_.end(), chunk, chunk + n);
    }
  }
  bool has_output() {
    std::lock_guard lock(ssl_mutex_);
    return !pending_out_.empty();
  }
  // Records leave the queue only once written, so a send cancelled or failed half-way leaves
  // the rest for the next one and the peer never sees a record cut short.
  base::Task<std::expected<void, IoError>> send_output() {
    auto guard = co_await out_mutex_.lock();
    std::vector<std::uint8_t> out;
    for (;;) {
      {
        std::lock_guard lock(ssl_mutex_);
        const auto take = std::min<std::size_t>(pending_out_.size(), kSendChunk);
        out.assign(pending_out_.begin(), pending_out_.begin() + static_cast<std::ptrdiff_t>(take));
      }
      if (out.empty()) co_return std::expected<void, IoError>{};
      auto n = co_await inner_->write_some(base::ByteView(out));
      if (!n) co_return std::unexpected(n.error());
      std::lock_guard lock(ssl_mutex_);
      pending_out_.erase(pending_out_.begin(),
                         pending_out_.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }
  // Reads once from the network into the read BIO; 0 at the end of the stream.
  base::Task<std::expected<std::size_t, IoError>> feed_input() {
    auto n = co_await inner_->read_some(std::span<std::uint8_t>(in_buf_, sizeof in_buf_));
    if (!n) co_return std::unexpected(n.error());
    if (*n > 0) {
      std::lock_guard lock(ssl_mutex_);
      BIO_write(SSL_get_rbio(ssl_), in_buf_, static_cast<int>(*n));
    }
    co_return *n;
  }

  std::unique_ptr<ByteStream> inner_;
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  SSL* ssl_;
  std::shared_ptr<Verifier> verifier_;  // the context's callback argument lives as long as it
  std::mutex ssl_mutex_;
  base::AsyncMutex out_mutex_;
  std::vector<std::uint8_t> pending_out_;
  std::uint8_t in_buf_[kNetChunk];
};

}  // namespace

std::expected<CertTrust, std::string> check_server_certificate(X509* leaf,
                                                               STACK_OF(X509) * untrusted,
                                                               const std::string& server_name,
                                                               CertPinPolicy& policy,
                                                               X509_STORE* roots) {
  bool vouched = false;
  if (roots != nullptr) {
    if (X509_STORE_CTX* ctx = X509_STORE_CTX_new()) {
      if (X509_STORE_CTX_init(ctx, roots, leaf, untrusted) == 1) {
        X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
        const bool named = is_ip_address(server_name)
                               ? X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str()) == 1
                               : X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), 0) == 1;
        vouched = named && X509_verify_cert(ctx) == 1;
      }
      X509_STORE_CTX_free(ctx);
    }
    ERR_clear_error();
  }
  auto decided = policy.check(der_of(leaf), vouched);
  if (!decided) return std::unexpected(decided.error());
  return vouched ? CertTrust::VouchedByAuthority : *decided;
}

std::string_view cert_trust_words(CertTrust trust) {
  switch (trust) {
    case CertTrust::MatchesPin:
      return "matches the pin";
    case CertTrust::PinnedNow:
      return "pinned now (first contact)";
    case CertTrust::VouchedByAuthority:
      return "verified by a trusted authority";
  }
  return "";
}

CertPin certificate_pin(std::span<const std::uint8_t> der, bool vouched) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (vouched)
    SHA256(reinterpret_cast<const unsigned char*>(kVouchedMarker.data()), kVouchedMarker.size(),
           digest);
  else
    SHA256(der.data(), der.size(), digest);
  CertPin pin{};
  std::copy_n(digest, pin.size(), pin.begin());
  return pin;
}

std::string pin_hex(const CertPin& pin) {
  return base::to_hex(base::ByteView(pin.data(), pin.size()));
}

std::string cert_pin_key(std::string_view protocol, std::string_view host, std::uint16_t port) {
  return std::string(protocol) + ":" + std::string(host) + ":" + std::to_string(port);
}

namespace {
std::string pin_changed_text(const CertPin& stored, const CertPin& presented) {
  return "HOST KEY CHANGED: expected device " + pin_hex(stored) + ", but the host presented " +
         pin_hex(presented) +
         ". Nothing was sent. If the host was reinstalled, verify its device id and forget the "
         "pin.";
}
}  // namespace

std::expected<CertTrust, std::string> StorePinPolicy::check(std::span<const std::uint8_t> der,
                                                            bool vouched) {
  CertPin pin = certificate_pin(der, vouched);
  auto stored = store_->lookup(key_);
  if (!stored) return std::unexpected(stored.error());
  {
    std::lock_guard lock(mutex_);
    seen_ = *stored;
  }
  if (!stored->has_value()) return CertTrust::PinnedNow;
  if (**stored == pin) return CertTrust::MatchesPin;
  if (vouched) return CertTrust::PinnedNow;
  return std::unexpected(pin_changed_text(**stored, pin));
}

std::expected<void, TlsConnectError> StorePinPolicy::commit(std::span<const std::uint8_t> der,
                                                            bool vouched) {
  CertPin pin = certificate_pin(der, vouched);
  std::optional<std::optional<CertPin>> seen;
  {
    std::lock_guard lock(mutex_);
    seen = std::exchange(seen_, std::nullopt);
  }
  if (!seen) {
    // No check before: what is stored now stands for it.
    auto stored = store_->lookup(key_);
    if (!stored) return std::unexpected(TlsConnectError{false, stored.error()});
    seen = *stored;
  }
  if (*seen == pin) return {};
  auto written = store_->pin(key_, pin, *seen);
  if (!written) return std::unexpected(TlsConnectError{false, written.error()});
  if (*written && **written != pin)
    return std::unexpected(TlsConnectError{true, pin_changed_text(**written, pin)});
  return {};
}

std::string tls_version_text(std::string_view name) {
  std::string out;
  constexpr std::string_view from = "TLSv1_";
  std::size_t i = 0;
  while (i < name.size()) {
    if (name.substr(i, from.size()) == from) {
      out += "TLS 1.";
      i += from.size();
    } else {
      out += name[i++];
    }
  }
  return out;
}

X509_STORE* shared_root_store() {
  static X509_STORE* store = []() -> X509_STORE* {
    auto config = transport::build_tls_client_config({});
    if (!config || (*config)->root_count() == 0) return nullptr;
    X509_STORE* s = SSL_CTX_get_cert_store((*config)->native());
    X509_STORE_up_ref(s);  // kept for the process; the context goes
    return s;
  }();
  return store;
}

base::Task<std::expected<TlsConnection, TlsConnectError>> tls_connect(
    std::unique_ptr<ByteStream> stream, std::string server_name, CertPinPolicyPtr pin_policy) {
  auto fail = [](std::string text, bool refused = false) {
    return std::unexpected(TlsConnectError{refused, std::move(text)});
  };
  bool ip = is_ip_address(server_name);
  if (!ip && !transport::valid_dns_name(server_name, /*underscores=*/true))
    co_return fail("server name " + server_name + ": invalid dns name");

  auto verifier = std::make_shared<Verifier>();
  verifier->policy = pin_policy;
  verifier->roots = shared_root_store();
  verifier->server_name = server_name;

  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1)
    co_return fail(openssl_reason());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_cert_verify_callback(ctx.get(), verify_callback, verifier.get());
  SSL* ssl = SSL_new(ctx.get());
  if (ssl == nullptr) co_return fail(openssl_reason());
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  if (rbio == nullptr || wbio == nullptr) {
    BIO_free(rbio);
    BIO_free(wbio);
    SSL_free(ssl);
    co_return fail(openssl_reason());
  }
  BIO_set_mem_eof_return(rbio, -1);
  SSL_set_bio(ssl, rbio, wbio);
  SSL_set_connect_state(ssl);
  if (!ip) SSL_set_tlsext_host_name(ssl, server_name.c_str());

  auto ex = co_await base::asio::this_coro::executor;
  auto tls = std::make_unique<TlsStream>(std::move(stream), std::move(ctx), ssl, verifier, ex);
  auto shaken = co_await tls->handshake();
  if (!shaken) {
    std::optional<std::string> refusal;
    {
      std::lock_guard lock(verifier->mutex);
      refusal = std::move(verifier->refusal);
    }
    if (refusal) co_return fail(*refusal, true);
    co_return fail(shaken.error());
  }
  X509* peer = SSL_get0_peer_certificate(tls->ssl());
  if (peer == nullptr) co_return fail("the server sent no certificate");
  auto der = der_of(peer);
  std::string version = "TLS";
  switch (SSL_version(tls->ssl())) {
    case TLS1_2_VERSION:
      version = tls_version_text("TLSv1_2");
      break;
    case TLS1_3_VERSION:
      version = tls_version_text("TLSv1_3");
      break;
    default:
      break;
  }
  std::optional<CertTrust> verdict;
  {
    std::lock_guard lock(verifier->mutex);
    verdict = std::exchange(verifier->verdict, std::nullopt);
  }
  if (!verdict) co_return fail("the server certificate was not checked");
  auto committed = pin_policy->commit(der, *verdict == CertTrust::VouchedByAuthority);
  if (!committed) {
    if (committed.error().refused) co_return fail(committed.error().text, true);
    co_return fail("recording the server certificate: " + committed.error().text);
  }
  TlsConnection out;
  out.stream = std::move(tls);
  out.certificate = std::move(der);
  out.version = std::move(version);
  out.trust = *verdict;
  co_return out;
}

}  // namespace qfh::tls
