#include "ws_echo_server.hpp"

#include <array>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace qfh::testing {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool ca,
               const std::string& san) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  X509_set_version(cert.get(), 2);
  std::array<unsigned char, 8> serial{};
  RAND_bytes(serial.data(), serial.size());
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial.data(), serial.size(), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* issuer_cert = issuer ? issuer : cert.get();
  if (ca) {
    add_ext(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), issuer_cert, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), issuer_cert, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), issuer_cert, NID_ext_key_usage, "serverAuth");
    if (!san.empty()) add_ext(cert.get(), issuer_cert, NID_subject_alt_name, san);
  }
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  return bio_text(bio);
}

std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio);
}

}  // namespace

SSL_CTX* tls_server_context(const std::string& cert_pem, const std::string& key_pem) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

TestPki TestPki::generate(const std::vector<std::string>& dns_names,
                          const std::vector<std::string>& ip_addresses) {
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  check(ca_key && server_key, "key generation");
  Cert ca = make_cert(ca_key.get(), "QuillFernHarbor test CA", nullptr, nullptr, true, {});
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  Cert server = make_cert(server_key.get(), "test relay", ca.get(), ca_key.get(), false, san);
  return TestPki{cert_pem(ca.get()), key_pem(ca_key.get()), cert_pem(server.get()),
                 key_pem(server_key.get())};
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qfh-test-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) throw std::runtime_error("cannot create a temporary folder");
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& content) const {
  auto p = path_ / name;
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

// ---------------------------------------------------------------- the server

struct WsEchoServer::State {
  explicit State(Options o) : options(std::move(o)) {}

  Options options;
  ssl::context ctx{ssl::context::tls_server};
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> requests;
  std::vector<WsFrame> frames;
  // Declared last so that pending connections are dropped while the rest still exists.
  asio::io_context io;
  tcp::acceptor acceptor{io};

  void record(WsFrame f) {
    {
      std::lock_guard lock(mutex);
      frames.push_back(std::move(f));
    }
    changed.notify_all();
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    WsServerConnection c(std::move(socket), ctx);
    auto request = co_await c.accept_request();
    if (!request) co_return;
    {
      std::lock_guard lock(mutex);
      requests.push_back(*request);
    }
    changed.notify_all();
    if (!co_await c.send_upgrade_response(*request, options.greeting)) co_return;

    // Each pass handles one frame; the client's close or a read error ends it.
    while (auto f = co_await c.read_frame()) {
      record(*f);
      std::optional<WsFrame> reply;
      if (f->opcode == 9)
        reply = WsFrame{10, f->payload};
      else if ((f->opcode == 1 || f->opcode == 2 || f->opcode == 0) && options.echo)
        reply = WsFrame{f->opcode, f->payload, f->fin};
      else if (f->opcode == 8)
        reply = WsFrame{8, f->payload};
      if (reply && !co_await c.write_frame(*reply)) co_return;
      if (f->opcode == 8) {
        c.close();
        co_return;
      }
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

WsEchoServer::WsEchoServer(const TestPki& pki, Options options)
    : state_(std::make_shared<State>(std::move(options))) {
  auto& st = *state_;
  st.ctx.use_certificate_chain(asio::buffer(pki.server_cert_pem));
  st.ctx.use_private_key(asio::buffer(pki.server_key_pem), ssl::context::pem);
  tcp::endpoint ep(asio::ip::make_address(st.options.address), 0);
  st.acceptor.open(ep.protocol());
  st.acceptor.set_option(tcp::acceptor::reuse_address(true));
  st.acceptor.bind(ep);
  st.acceptor.listen();
  port_ = st.acceptor.local_endpoint().port();
  asio::co_spawn(st.io, st.accept_loop(), asio::detached);
  thread_ = std::thread([s = state_.get()] { s->io.run(); });
}

WsEchoServer::~WsEchoServer() {
  state_->io.stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> WsEchoServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<WsFrame> WsEchoServer::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->frames;
}

bool WsEchoServer::wait_for_frames(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->frames.size() >= count; });
}

}  // namespace qfh::testing
