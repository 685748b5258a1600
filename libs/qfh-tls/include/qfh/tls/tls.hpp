// Server-certificate trust for RDP and VNC servers: a TLS client handshake over any byte
// stream whose certificate check is trust on first use with a pin, where a certificate that
// the system's trusted roots accept for the server name is vouched for instead.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>
#include <openssl/x509.h>

#include "qfh/base/runtime.hpp"
#include "qfh/transport/framed.hpp"

namespace qfh::tls {

using CertPin = std::array<std::uint8_t, 16>;

// The verdict on the server certificate.
enum class CertTrust : std::uint8_t { MatchesPin = 0, PinnedNow = 1, VouchedByAuthority = 2 };
// "matches the pin", "pinned now (first contact)", "verified by a trusted authority".
std::string_view cert_trust_words(CertTrust trust);

// The first 16 bytes of SHA-256 of the certificate's DER bytes, or of the fixed vouched-for
// marker when an authority vouched for it (so a renewed certificate keeps its pin).
CertPin certificate_pin(std::span<const std::uint8_t> certificate_der, bool vouched);
std::string pin_hex(const CertPin& pin);

struct TlsConnectError {
  bool refused = false;  // the certificate check refused the certificate
  std::string text;
};

// Decides on a server certificate during the handshake and records it after it.
class CertPinPolicy {
 public:
  virtual ~CertPinPolicy() = default;
  // MatchesPin or PinnedNow, or the refusal text.
  virtual std::expected<CertTrust, std::string> check(std::span<const std::uint8_t> certificate_der,
                                                      bool vouched) = 0;
  // A refusal (`refused`) when the pin changed since the check, else the store's error text.
  virtual std::expected<void, TlsConnectError> commit(std::span<const std::uint8_t> certificate_der,
                                                      bool vouched) = 0;
};
using CertPinPolicyPtr = std::shared_ptr<CertPinPolicy>;

// Where pins are kept (the program's known-hosts store). Every call reads the store afresh.
class PinStore {
 public:
  virtual ~PinStore() = default;
  // The stored pin, none, or the load error's text.
  virtual std::expected<std::optional<CertPin>, std::string> lookup(std::string_view key) = 0;
  // Stores or replaces the pin and saves the store, in one step with reading the pin stored
  // now: only when that is still `seen` (what the check found) or none. Otherwise nothing is
  // written and the answer is the pin stored now. The error's text.
  virtual std::expected<std::optional<CertPin>, std::string> pin(
      std::string_view key, const CertPin& value, const std::optional<CertPin>& seen) = 0;
};

// The pin decision over a PinStore, for one key ("vnc:host:port", "rdp:host:port"):
// unknown → pinned now; equal → matches; different → refused unless an authority vouches,
// in which case the vouched pin replaces the old one at commit. The commit replaces only the
// pin its check saw: one that another connection wrote meanwhile is kept and the commit is
// refused. One connection at a time uses a policy.
class StorePinPolicy final : public CertPinPolicy {
 public:
  StorePinPolicy(std::shared_ptr<PinStore> store, std::string key)
      : store_(std::move(store)), key_(std::move(key)) {}
  std::expected<CertTrust, std::string> check(std::span<const std::uint8_t> certificate_der,
                                              bool vouched) override;
  std::expected<void, TlsConnectError> commit(std::span<const std::uint8_t> certificate_der,
                                              bool vouched) override;
  const std::string& key() const { return key_; }

 private:
  std::shared_ptr<PinStore> store_;
  std::string key_;
  std::mutex mutex_;
  std::optional<std::optional<CertPin>> seen_;  // what the last check found, until its commit
};

// "rdp:{}:{}" / "vnc:{}:{}".
std::string cert_pin_key(std::string_view protocol, std::string_view host, std::uint16_t port);

struct TlsConnection {
  std::unique_ptr<transport::ByteStream> stream;  // the TLS stream over the caller's stream
  std::vector<std::uint8_t> certificate;          // end-entity certificate, DER
  std::string version;                            // "TLS 1.3"
  CertTrust trust = CertTrust::PinnedNow;
};

// "TLSv1_3" → "TLS 1.3".
std::string tls_version_text(std::string_view debug_name);

// The system's trusted roots (SSL_CERT_FILE / SSL_CERT_DIR when set), loaded once per
// process; null when there is no usable root. The store is owned by the process.
X509_STORE* shared_root_store();

// The verdict on a server's certificate `leaf` (with the `untrusted` chain it sent) for the
// typed `server_name`: vouched for when `roots` accept the chain for that name, else the pin
// policy's check; or the refusal text. Nothing is committed here.
std::expected<CertTrust, std::string> check_server_certificate(X509* leaf,
                                                               STACK_OF(X509) * untrusted,
                                                               const std::string& server_name,
                                                               CertPinPolicy& policy,
                                                               X509_STORE* roots);

// Runs the client handshake over `stream`; the pin is committed only after it completed.
// A read or write of the returned stream may run beside one of the other kind.
base::Task<std::expected<TlsConnection, TlsConnectError>> tls_connect(
    std::unique_ptr<transport::ByteStream> stream, std::string server_name,
    CertPinPolicyPtr pin_policy);

}  // namespace qfh::tls
