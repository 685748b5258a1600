#include "qfh/transport/tls_config.hpp"

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "qfh/base/file_read.hpp"
#include "qfh/base/fs.hpp"

namespace qfh::transport {

TlsClientConfig::TlsClientConfig(SSL_CTX* ctx, std::size_t root_count,
                                 std::optional<std::filesystem::path> extra_ca_file)
    : ctx_(ctx), root_count_(root_count), extra_ca_file_(std::move(extra_ca_file)) {}

TlsClientConfig::~TlsClientConfig() { SSL_CTX_free(ctx_); }

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct OpenSslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

TransportError fail(std::string text) { return TransportError::tunnel(std::move(text)); }

const char* env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

// Only certificates usable for server authentication become roots.
bool valid_for_server_auth(X509* cert) {
  X509_check_purpose(cert, -1, 0);  // fills in the extension flags
  if ((X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) == 0) return true;
  return (X509_get_extended_key_usage(cert) & XKU_SSL_SERVER) != 0;
}

// Adds every readable certificate of a PEM file; anything unreadable is skipped silently,
// since a damaged system store must not stop the relay from working.
void add_system_file(X509_STORE* store, const std::filesystem::path& path, std::size_t& count) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) {
    ERR_clear_error();
    return;
  }
  for (;;) {
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
      unsigned long e = ERR_peek_last_error();
      ERR_clear_error();
      if (e == 0 || ERR_GET_REASON(e) == PEM_R_NO_START_LINE) break;
      continue;  // a damaged section: the reader has moved past it
    }
    if (!valid_for_server_auth(cert.get())) continue;
    if (X509_STORE_add_cert(store, cert.get()) == 1)
      ++count;
    else
      ERR_clear_error();
  }
}

void add_system_dir(X509_STORE* store, const std::filesystem::path& dir, std::size_t& count) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (int guard = 0; !ec && it != end && guard < 100000; ++guard) {
    std::error_code fec;
    if (it->is_regular_file(fec)) add_system_file(store, it->path(), count);
    it.increment(ec);
  }
}

void load_system_roots(X509_STORE* store, std::size_t& count) {
  const char* file = env_nonempty(X509_get_default_cert_file_env());
  const char* dir = env_nonempty(X509_get_default_cert_dir_env());
  if (file || dir) {
    if (file) add_system_file(store, file, count);
    if (dir) add_system_dir(store, dir, count);
    return;
  }
  std::error_code ec;
  std::filesystem::path bundle = X509_get_default_cert_file();
  if (std::filesystem::exists(bundle, ec))
    add_system_file(store, bundle, count);
  else
    add_system_dir(store, X509_get_default_cert_dir(), count);
}

std::expected<void, TransportError> add_ca_file(X509_STORE* store,
                                                const std::filesystem::path& path,
                                                std::size_t& count) {
  auto content = base::read_regular_file(path, {.limit = base::kCaFileLimit});
  if (!content)
    return std::unexpected(fail("cannot read the extra CA file " + path.string() + ": " +
                                base::error_text(content.error())));
  if (content->empty()) return {};  // a file without certificates adds nothing
  std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(content->data(), static_cast<int>(content->size())));
  if (!bio) return std::unexpected(fail("parsing CA certificate: " + openssl_reason()));
  ERR_clear_error();
  // Each pass consumes one PEM section, so the loop ends with the file.
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      unsigned long e = ERR_peek_last_error();
      if (e == 0 || ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;
      }
      return std::unexpected(fail("parsing CA certificate: " + openssl_reason()));
    }
    std::unique_ptr<char, OpenSslFree> name_owner(name), header_owner(header);
    std::unique_ptr<unsigned char, OpenSslFree> data_owner(data);
    if (std::string_view(name) != "CERTIFICATE") continue;  // keys and the like are not roots
    const unsigned char* p = data;
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, len));
    if (!cert || p != data + len)
      return std::unexpected(
          fail("adding CA certificate: " +
               (cert ? std::string("trailing data after the certificate") : openssl_reason())));
    if (X509_STORE_add_cert(store, cert.get()) != 1)
      return std::unexpected(fail("adding CA certificate: " + openssl_reason()));
    ++count;
  }
  return {};
}

}  // namespace

std::expected<TlsConfigPtr, TransportError> build_tls_client_config(
    const std::vector<std::filesystem::path>& ca_files) {
  ERR_clear_error();
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store) return std::unexpected(fail("TLS setup: " + openssl_reason()));
  std::size_t count = 0;
  load_system_roots(store.get(), count);
  if (!ca_files.empty()) {
    if (auto r = add_ca_file(store.get(), ca_files.front(), count); !r)
      return std::unexpected(r.error());
  }
  if (count == 0) return std::unexpected(fail("no trusted root certificates available"));

  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return std::unexpected(fail("TLS setup: " + openssl_reason()));
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1)
    return std::unexpected(fail("TLS setup: " + openssl_reason()));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_store(ctx.get(), store.release());  // the context owns the store now
  std::optional<std::filesystem::path> extra;
  if (!ca_files.empty()) extra = ca_files.front();
  return std::make_shared<const TlsClientConfig>(ctx.release(), count, std::move(extra));
}

std::string openssl_reason() {
  unsigned long code = ERR_peek_last_error();
  std::string text;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text = reason ? reason : "error code " + std::to_string(ERR_GET_REASON(code));
  } else {
    text = "unknown error";
  }
  ERR_clear_error();
  return text;
}

bool valid_dns_name(std::string_view name, bool underscores) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && !(underscores && c == '_'))
        return false;
    start = end + 1;
  }
  return true;
}

}  // namespace qfh::transport
