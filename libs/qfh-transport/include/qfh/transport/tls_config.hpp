// The TLS client configuration of relay tunnels: which roots are trusted, TLS 1.2 and 1.3.
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <vector>

#include <openssl/types.h>

#include "qfh/transport/error.hpp"

namespace qfh::transport {

// Immutable once built; shared by every tunnel opened with it (OpenSSL contexts may be used
// by many connections at once as long as nobody changes them).
class TlsClientConfig {
 public:
  TlsClientConfig(SSL_CTX* ctx, std::size_t root_count);  // takes ownership of `ctx`
  ~TlsClientConfig();
  TlsClientConfig(const TlsClientConfig&) = delete;
  TlsClientConfig& operator=(const TlsClientConfig&) = delete;

  SSL_CTX* native() const { return ctx_; }
  // Number of trusted root certificates (system roots plus the extra CA file).
  std::size_t root_count() const { return root_count_; }

 private:
  SSL_CTX* ctx_;
  std::size_t root_count_;
};
using TlsConfigPtr = std::shared_ptr<const TlsClientConfig>;

// The system roots (or those of SSL_CERT_FILE / SSL_CERT_DIR when set) plus every certificate
// of the first extra CA file. Blocks while it reads files.
std::expected<TlsConfigPtr, TransportError> build_tls_client_config(
    const std::vector<std::filesystem::path>& ca_files);

}  // namespace qfh::transport
