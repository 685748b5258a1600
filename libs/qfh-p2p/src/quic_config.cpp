// What both sides build a connection from: the transport settings, and the GnuTLS credentials
// and priorities that every connection of a config shares.
#include <gnutls/x509.h>

#include <algorithm>
#include <vector>

#include "quic_core.hpp"

namespace qfh::p2p {

namespace {

gnutls_datum_t datum(ByteView bytes) {
  return gnutls_datum_t{const_cast<unsigned char*>(bytes.data()),
                        static_cast<unsigned>(bytes.size())};
}

// TLS 1.3 only (QUIC), without the middlebox compatibility mode.
constexpr const char* kPriorities = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

}  // namespace

TransportConfig p2p_transport_config(Role role, std::optional<Clock::duration> measured_rtt,
                                     const P2pTimings& timings) {
  TransportConfig c;
  c.idle_timeout = timings.idle_timeout;
  c.keep_alive = timings.keep_alive;
  if (role == Role::Controller && measured_rtt)
    c.initial_rtt = std::max<Clock::duration>(*measured_rtt, kMinimumInitialRtt);
  else
    c.initial_rtt = kDefaultInitialRtt;
  return c;
}

std::expected<QuicConfigPtr, P2pError> build_quic_config(
    Role role, const TlsIdentity& identity, const Digest32& peer_digest,
    std::optional<Clock::duration> measured_rtt, const P2pTimings& timings) {
  auto tls = std::make_shared<QuicTls>();
  int rv = gnutls_certificate_allocate_credentials(&tls->credentials);
  if (rv < 0) return std::unexpected(P2pError::tls(gnutls_text(rv)));
  if (!identity.chain.empty()) {
    std::vector<gnutls_x509_crt_t> crts;
    gnutls_x509_privkey_t key = nullptr;
    auto release = [&] {
      for (auto c : crts) gnutls_x509_crt_deinit(c);
      if (key) gnutls_x509_privkey_deinit(key);
    };
    for (const auto& der : identity.chain) {
      gnutls_x509_crt_t c = nullptr;
      if ((rv = gnutls_x509_crt_init(&c)) < 0) break;
      crts.push_back(c);
      auto d = datum(der);
      if ((rv = gnutls_x509_crt_import(c, &d, GNUTLS_X509_FMT_DER)) < 0) break;
    }
    if (rv >= 0 && (rv = gnutls_x509_privkey_init(&key)) >= 0) {
      auto d = datum(identity.private_key);
      rv = gnutls_x509_privkey_import_pkcs8(key, &d, GNUTLS_X509_FMT_DER, nullptr,
                                            GNUTLS_PKCS_PLAIN);
    }
    if (rv >= 0)
      rv = gnutls_certificate_set_x509_key(tls->credentials, crts.data(),
                                           static_cast<unsigned>(crts.size()), key);
    release();
    if (rv < 0) return std::unexpected(P2pError::tls(gnutls_text(rv)));
  }
  gnutls_certificate_set_verify_function(tls->credentials, verify_peer);
  const char* err_pos = nullptr;
  if ((rv = gnutls_priority_init(&tls->priority, kPriorities, &err_pos)) < 0)
    return std::unexpected(P2pError::tls(gnutls_text(rv)));
  // QUIC's initial packets need TLS_AES_128_GCM_SHA256.
  const unsigned* ciphers = nullptr;
  int n = gnutls_priority_cipher_list(tls->priority, &ciphers);
  if (n <= 0 || std::find(ciphers, ciphers + n, GNUTLS_CIPHER_AES_128_GCM) == ciphers + n)
    return std::unexpected(
        P2pError::tls("the TLS 1.3 suite TLS_AES_128_GCM_SHA256 is not available"));

  auto config = std::make_shared<QuicConfig>();
  config->role = role;
  config->transport = p2p_transport_config(role, measured_rtt, timings);
  config->pinned.pin = peer_digest;
  config->close_grace = timings.close_grace;
  config->tls = std::move(tls);
  return QuicConfigPtr(std::move(config));
}

std::expected<QuicConfigPtr, P2pError> quic_client_config(
    const P2pCertificate& own, const Digest32& peer_digest,
    std::optional<Clock::duration> measured_rtt, const P2pTimings& timings) {
  TlsIdentity id{{own.certificate}, own.private_key};
  return build_quic_config(Role::Controller, id, peer_digest, measured_rtt, timings);
}

std::expected<QuicConfigPtr, P2pError> quic_server_config(const P2pCertificate& own,
                                                          const Digest32& peer_digest,
                                                          const P2pTimings& timings) {
  TlsIdentity id{{own.certificate}, own.private_key};
  return build_quic_config(Role::Host, id, peer_digest, std::nullopt, timings);
}

}  // namespace qfh::p2p
