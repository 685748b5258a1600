// The TLS client configuration of relay tunnels: which roots are trusted, TLS 1.2 and 1.3.
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "qfh/transport/error.hpp"

namespace qfh::transport {

// Immutable once built; shared by every tunnel opened with it (OpenSSL contexts may be used
// by many connections at once as long as nobody changes them).
class TlsClientConfig {
 public:
  // Takes ownership of `ctx`; `extra_ca_file` is the file whose certificates were added.
  TlsClientConfig(SSL_CTX* ctx, std::size_t root_count,
                  std::optional<std::filesystem::path> extra_ca_file = std::nullopt);
  ~TlsClientConfig();
  TlsClientConfig(const TlsClientConfig&) = delete;
  TlsClientConfig& operator=(const TlsClientConfig&) = delete;

  SSL_CTX* native() const { return ctx_; }
  // Number of trusted root certificates (system roots plus the extra CA file).
  std::size_t root_count() const { return root_count_; }
  // Named in the text of a certificate none of the roots vouches for.
  const std::optional<std::filesystem::path>& extra_ca_file() const { return extra_ca_file_; }

 private:
  SSL_CTX* ctx_;
  std::size_t root_count_;
  std::optional<std::filesystem::path> extra_ca_file_;
};
using TlsConfigPtr = std::shared_ptr<const TlsClientConfig>;

// The system roots (or those of SSL_CERT_FILE / SSL_CERT_DIR when set) plus every certificate
// of the first extra CA file. Blocks while it reads files.
std::expected<TlsConfigPtr, TransportError> build_tls_client_config(
    const std::vector<std::filesystem::path>& ca_files);

// The reason of the most recent OpenSSL error ("unknown error" when there is none); the
// error queue is cleared.
std::string openssl_reason();

// Whether `name` is a DNS name usable as a TLS server name: labels of 1 to 63 letters, digits
// and inner hyphens, 253 characters at most, a final dot allowed. `underscores` also lets
// labels hold '_', which the names of some internal servers carry.
bool valid_dns_name(std::string_view name, bool underscores = false);

}  // namespace qfh::transport
