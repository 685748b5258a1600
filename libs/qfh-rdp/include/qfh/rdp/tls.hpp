// The server certificate of an RDP connection, as the library hands it over after its TLS
// handshake: the verdict for the typed host, the pin committed, and the checks of the key
// that CredSSP binds to the channel.
#pragma once
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qfh/rdp/client.hpp"
#include "qfh/tls/tls.hpp"

namespace qfh::rdp {

struct VerifiedCertificate {
  std::vector<std::uint8_t> der;  // the end-entity certificate
  tls::CertTrust trust = tls::CertTrust::PinnedNow;
  std::vector<std::uint8_t> public_key;  // the subject public key bit string's content
};

// `pem` holds the end-entity certificate first, then the chain the server sent. A refusal of
// the pin policy is CertificateRefused; every other failure Tls.
std::expected<VerifiedCertificate, RdpError> verify_server_chain(std::string_view pem,
                                                                 const std::string& server_name,
                                                                 tls::CertPinPolicy& policy,
                                                                 X509_STORE* roots);

// The content of the certificate's subject public key bit string; Tls errors for a DER text
// that is no certificate, or a key with unused bits.
std::expected<std::vector<std::uint8_t>, RdpError> server_public_key(
    std::span<const std::uint8_t> der);

}  // namespace qfh::rdp
