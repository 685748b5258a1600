// The self-signed certificate each side presents, and the pin each side checks the other's
// against.
#include <gnutls/x509.h>
#include <openssl/sha.h>

#include <cstring>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "quic_core.hpp"

namespace qfh::p2p {

std::string gnutls_text(int rv) { return gnutls_strerror(rv); }

namespace {

Digest32 sha256(ByteView bytes) {
  Digest32 d{};
  SHA256(bytes.data(), bytes.size(), d.data());
  return d;
}

Bytes take_datum(gnutls_datum_t& d) {
  Bytes out(d.data, d.data + d.size);
  gnutls_free(d.data);
  d.data = nullptr;
  return out;
}

}  // namespace

std::expected<P2pCertificate, P2pError> make_p2p_certificate() {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  auto cleanup = [&] {
    if (crt) gnutls_x509_crt_deinit(crt);
    if (key) gnutls_x509_privkey_deinit(key);
  };
  auto fail = [&](int rv) {
    cleanup();
    return std::unexpected(P2pError::tls(gnutls_text(rv)));
  };
  int rv = gnutls_x509_privkey_init(&key);
  if (rv < 0) return fail(rv);
  rv = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                    GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rv < 0) return fail(rv);
  if ((rv = gnutls_x509_crt_init(&crt)) < 0) return fail(rv);
  std::uint8_t serial[16];
  detail::fill_random(serial);
  serial[0] &= 0x7f;  // a positive serial number
  const std::time_t now = std::time(nullptr);
  const char* name = kP2pServerName;
  if ((rv = gnutls_x509_crt_set_version(crt, 3)) < 0 ||
      (rv = gnutls_x509_crt_set_serial(crt, serial, sizeof serial)) < 0 ||
      (rv = gnutls_x509_crt_set_activation_time(crt, now - 60)) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt, now + 365 * 24 * 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, name,
                                          std::strlen(name))) < 0 ||
      (rv = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name, std::strlen(name),
                                                 GNUTLS_FSAN_SET)) < 0 ||
      (rv = gnutls_x509_crt_set_key(crt, key)) < 0 ||
      (rv = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0)) < 0)
    return fail(rv);
  gnutls_datum_t der{}, pkcs8{};
  if ((rv = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der)) < 0) return fail(rv);
  P2pCertificate out;
  out.certificate = take_datum(der);
  if ((rv = gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN,
                                              &pkcs8)) < 0)
    return fail(rv);
  out.private_key = take_datum(pkcs8);
  out.digest = sha256(out.certificate);
  cleanup();
  return out;
}

bool Pinned::accepts(std::span<const ByteView> peer_chain) const {
  if (peer_chain.size() != 1) return false;
  const Digest32 d = sha256(peer_chain[0]);
  return base::constant_time_equal(d, pin);
}

std::string Pinned::debug() const {
  return fmt::format("Pinned {{ pin: {}, provider: \"{}\" }}", base::to_hex(pin), provider);
}

int verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<QuicCore::SessionRef*>(gnutls_session_get_ptr(session));
  if (!ref || !ref->core) return GNUTLS_E_CERTIFICATE_ERROR;
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  std::vector<ByteView> chain;
  for (unsigned i = 0; certs && i < count; ++i) chain.emplace_back(certs[i].data, certs[i].size);
  return ref->core->config().pinned.accepts(chain) ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}

}  // namespace qfh::p2p
