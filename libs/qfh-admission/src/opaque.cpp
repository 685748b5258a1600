#include "qfh/admission/opaque.hpp"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "qfh/base/endian.hpp"

namespace qfh::admission::opaque {

namespace {

using Parts = std::initializer_list<ByteView>;

// Fixed-size secret on the stack, wiped when it goes out of scope.
template <std::size_t N>
struct Secret {
  std::array<std::uint8_t, N> b{};
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { qfh::base::secure_wipe(b.data(), N); }
  std::uint8_t* data() { return b.data(); }
  const std::uint8_t* data() const { return b.data(); }
  ByteView view() const { return b; }
  std::span<std::uint8_t> span() { return b; }
};

ByteView text(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void ensure_sodium() {
  // sodium_init is idempotent and thread-safe; without it the randomness is unusable.
  static const int ready = sodium_init();
  if (ready < 0) std::abort();
}

std::array<std::uint8_t, 2> be16(std::size_t n) {
  std::array<std::uint8_t, 2> out;
  base::store_be16(out.data(), static_cast<std::uint16_t>(n));
  return out;
}

Bytes concat(Parts parts) {
  std::size_t total = 0;
  for (auto p : parts) total += p.size();
  Bytes out;
  out.reserve(total);
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

bool sha512(Parts parts, std::uint8_t out[64]) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  bool ok = EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) == 1;
  for (auto p : parts) {
    if (ok && !p.empty()) ok = EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  }
  unsigned int len = 0;
  if (ok) ok = EVP_DigestFinal_ex(ctx, out, &len) == 1 && len == 64;
  EVP_MD_CTX_free(ctx);
  return ok;
}

bool hmac512(ByteView key, ByteView msg, std::uint8_t out[64]) {
  unsigned int len = 0;
  static const std::uint8_t empty = 0;
  return HMAC(EVP_sha512(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()),
              msg.empty() ? &empty : msg.data(), msg.size(), out, &len) != nullptr &&
         len == 64;
}

EVP_KDF* hkdf_algorithm() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

bool hkdf(int mode, ByteView key, ByteView info, std::span<std::uint8_t> out) {
  EVP_KDF* kdf = hkdf_algorithm();
  if (!kdf) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (!ctx) return false;
  char digest[] = "SHA512";
  OSSL_PARAM params[5];
  int i = 0;
  params[i++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[i++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size());
  if (!info.empty()) {
    params[i++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
  }
  params[i] = OSSL_PARAM_construct_end();
  bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

// HKDF-Extract with an empty salt.
bool extract(ByteView ikm, std::uint8_t out[64]) {
  return hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, {}, std::span<std::uint8_t>(out, 64));
}
bool expand(ByteView prk, ByteView info, std::span<std::uint8_t> out) {
  return hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, info, out);
}

// ---- OPRF ristretto255-SHA512 (mode 0) ----

const std::string& context_string() {
  static const std::string s =
      std::string("OPRFV1-") + std::string(1, '\0') + std::string("-ristretto255-SHA512");
  return s;
}

// expand_message_xmd with SHA-512 for a 64-byte output (one block).
bool expand_xmd64(Parts msg, std::string_view dst, std::uint8_t out[64]) {
  if (dst.size() > 255) return false;
  const std::uint8_t dst_len = static_cast<std::uint8_t>(dst.size());
  const std::array<std::uint8_t, 128> z_pad{};
  const std::array<std::uint8_t, 3> lib_and_zero{0x00, 0x40, 0x00};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  Secret<64> b0;
  unsigned int len = 0;
  bool ok = EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, z_pad.data(), z_pad.size()) == 1;
  for (auto p : msg) {
    if (ok && !p.empty()) ok = EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  }
  ok = ok && EVP_DigestUpdate(ctx, lib_and_zero.data(), lib_and_zero.size()) == 1 &&
       EVP_DigestUpdate(ctx, dst.data(), dst.size()) == 1 &&
       EVP_DigestUpdate(ctx, &dst_len, 1) == 1 && EVP_DigestFinal_ex(ctx, b0.data(), &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return false;
  const std::uint8_t one = 1;
  return sha512({b0.view(), ByteView(&one, 1), text(dst), ByteView(&dst_len, 1)}, out);
}

bool hash_to_group(ByteView input, std::uint8_t out[32]) {
  Secret<64> uniform;
  if (!expand_xmd64({input}, "HashToGroup-" + context_string(), uniform.data())) return false;
  return crypto_core_ristretto255_from_hash(out, uniform.data()) == 0;
}

bool hash_to_scalar(Parts input, std::string_view dst, std::uint8_t out[32]) {
  Secret<64> uniform;
  if (!expand_xmd64(input, dst, uniform.data())) return false;
  crypto_core_ristretto255_scalar_reduce(out, uniform.data());
  return true;
}

bool is_zero(ByteView b) {
  std::uint8_t acc = 0;
  for (auto x : b) acc |= x;
  return acc == 0;
}

// DH / scalar multiplication; fails on an invalid point or an identity result.
bool mult(ByteView scalar, ByteView point, std::uint8_t out[32]) {
  if (scalar.size() != 32 || point.size() != 32 || !is_valid_element(point)) return false;
  return crypto_scalarmult_ristretto255(out, scalar.data(), point.data()) == 0;
}

std::expected<Bytes, Error> blind_input(ByteView input, ByteView blind) {
  if (blind.size() != kScalarSize || !is_valid_private_key(blind))
    return std::unexpected(Error::InvalidScalar);
  std::array<std::uint8_t, 32> p{};
  if (!hash_to_group(input, p.data())) return std::unexpected(Error::Crypto);
  if (!is_valid_element(p)) return std::unexpected(Error::InvalidElement);
  Bytes blinded(32);
  if (!mult(blind, p, blinded.data())) return std::unexpected(Error::InvalidElement);
  return blinded;
}

bool oprf_finalize(ByteView input, ByteView blind, ByteView evaluated, std::uint8_t out[64]) {
  Secret<32> inverse;
  if (crypto_core_ristretto255_scalar_invert(inverse.data(), blind.data()) != 0) return false;
  Secret<32> unblinded;
  if (!mult(inverse.view(), evaluated, unblinded.data())) return false;
  const auto in_len = be16(input.size());
  const auto el_len = be16(32);
  return sha512({in_len, input, el_len, unblinded.view(), text("Finalize")}, out);
}

std::expected<KeyPair, Error> oprf_key_for(ByteView oprf_seed, ByteView credential_identifier) {
  Secret<kSeedSize> seed;
  const Bytes info = concat({credential_identifier, text("OprfKey")});
  if (!expand(oprf_seed, info, seed.span())) return std::unexpected(Error::Crypto);
  return derive_key_pair(seed.view(), "OPAQUE-DeriveKeyPair");
}

std::expected<KeyPair, Error> derive_dh_key_pair(ByteView seed) {
  return derive_key_pair(seed, "OPAQUE-DeriveDiffieHellmanKeyPair");
}

// ---- OPAQUE helpers ----

Bytes cleartext_credentials(ByteView server_public_key, ByteView client_public_key,
                            const Identities& ids, Bytes& server_identity_out,
                            Bytes& client_identity_out) {
  server_identity_out =
      ids.server ? *ids.server : Bytes(server_public_key.begin(), server_public_key.end());
  client_identity_out =
      ids.client ? *ids.client : Bytes(client_public_key.begin(), client_public_key.end());
  return concat({server_public_key, be16(server_identity_out.size()), server_identity_out,
                 be16(client_identity_out.size()), client_identity_out});
}

Bytes preamble(ByteView context, ByteView client_identity, ByteView ke1, ByteView server_identity,
               ByteView credential_response, ByteView server_nonce, ByteView server_keyshare) {
  return concat({text("OPAQUEv1-"), be16(context.size()), context, be16(client_identity.size()),
                 client_identity, ke1, be16(server_identity.size()), server_identity,
                 credential_response, server_nonce, server_keyshare});
}

bool expand_label(ByteView secret, std::string_view label, ByteView context,
                  std::span<std::uint8_t> out) {
  const std::string full = "OPAQUE-" + std::string(label);
  if (full.size() > 255 || context.size() > 255) return false;
  const std::uint8_t label_len = static_cast<std::uint8_t>(full.size());
  const std::uint8_t context_len = static_cast<std::uint8_t>(context.size());
  const Bytes info = concat(
      {be16(out.size()), ByteView(&label_len, 1), text(full), ByteView(&context_len, 1), context});
  return expand(secret, info, out);
}

struct DerivedKeys {
  Secret<64> km2;
  Secret<64> km3;
  Secret<64> session_key;
};

bool derive_keys(ByteView ikm, ByteView preamble_bytes, DerivedKeys& keys) {
  Secret<64> prk;
  Secret<64> handshake_secret;
  std::array<std::uint8_t, 64> transcript{};
  return extract(ikm, prk.data()) && sha512({preamble_bytes}, transcript.data()) &&
         expand_label(prk.view(), "HandshakeSecret", transcript, handshake_secret.span()) &&
         expand_label(prk.view(), "SessionKey", transcript, keys.session_key.span()) &&
         expand_label(handshake_secret.view(), "ServerMAC", {}, keys.km2.span()) &&
         expand_label(handshake_secret.view(), "ClientMAC", {}, keys.km3.span());
}

// server MAC = MAC(Km2, H(preamble)); client MAC = MAC(Km3, H(preamble || server MAC)).
bool transcript_macs(const DerivedKeys& keys, ByteView preamble_bytes, std::uint8_t server_mac[64],
                     std::uint8_t client_mac[64]) {
  std::array<std::uint8_t, 64> h{};
  if (!sha512({preamble_bytes}, h.data()) || !hmac512(keys.km2.view(), h, server_mac)) return false;
  if (!sha512({preamble_bytes, ByteView(server_mac, 64)}, h.data())) return false;
  return hmac512(keys.km3.view(), h, client_mac);
}

// Keys of the envelope from the randomized password and the envelope nonce.
struct EnvelopeKeys {
  Secret<64> auth_key;
  SecretBytes export_key{64};
  KeyPair client;
};

std::expected<void, Error> envelope_keys(ByteView randomized_password, ByteView nonce,
                                         EnvelopeKeys& out) {
  Secret<kSeedSize> seed;
  if (!expand(randomized_password, concat({nonce, text("AuthKey")}), out.auth_key.span()) ||
      !expand(randomized_password, concat({nonce, text("ExportKey")}), out.export_key.span()) ||
      !expand(randomized_password, concat({nonce, text("PrivateKey")}), seed.span()))
    return std::unexpected(Error::Crypto);
  auto pair = derive_dh_key_pair(seed.view());
  if (!pair) return std::unexpected(pair.error());
  out.client = std::move(*pair);
  return {};
}

// randomized_password = Extract("", oprf_output || Stretch(oprf_output))
std::expected<void, Error> randomized_password(ByteView password, ByteView blind,
                                               ByteView evaluated, const KeyStretch& stretch,
                                               std::uint8_t out[64]) {
  Secret<64> oprf_output;
  if (!oprf_finalize(password, blind, evaluated, oprf_output.data()))
    return std::unexpected(Error::InvalidElement);
  if (!stretch) return std::unexpected(Error::KeyStretching);
  auto stretched = stretch(oprf_output.view());
  if (!stretched) return std::unexpected(stretched.error());
  SecretBytes ikm(oprf_output.view().size() + stretched->size());
  std::copy(oprf_output.b.begin(), oprf_output.b.end(), ikm.data());
  std::copy(stretched->data(), stretched->data() + stretched->size(), ikm.data() + 64);
  if (!extract(ikm.view(), out)) return std::unexpected(Error::Crypto);
  return {};
}

}  // namespace

std::string_view display(Error e) {
  switch (e) {
    case Error::MalformedMessage:
      return "malformed message";
    case Error::InvalidElement:
      return "invalid group element";
    case Error::InvalidScalar:
      return "invalid scalar";
    case Error::KeyDerivation:
      return "key derivation failed";
    case Error::EnvelopeRecovery:
      return "envelope recovery failed";
    case Error::ServerAuthentication:
      return "server authentication failed";
    case Error::ClientAuthentication:
      return "client authentication failed";
    case Error::KeyStretching:
      return "key stretching failed";
    case Error::Crypto:
      return "cryptographic primitive failed";
  }
  return "unknown error";
}

KeyStretch identity_key_stretch() {
  return [](ByteView input) -> std::expected<SecretBytes, Error> { return SecretBytes(input); };
}

KeyStretch argon2id_key_stretch(Argon2idParams params) {
  return [params](ByteView input) -> std::expected<SecretBytes, Error> {
    static const std::array<std::uint8_t, 16> salt{};
    SecretBytes out(input.size());
    const int rc =
        argon2id_hash_raw(params.passes, params.memory_kib, params.lanes, input.data(),
                          input.size(), salt.data(), salt.size(), out.data(), out.size());
    if (rc != ARGON2_OK) return std::unexpected(Error::KeyStretching);
    return out;
  };
}

bool is_valid_element(ByteView bytes) {
  ensure_sodium();
  return bytes.size() == kElementSize && !is_zero(bytes) &&
         crypto_core_ristretto255_is_valid_point(bytes.data()) == 1;
}

bool is_valid_private_key(ByteView bytes) {
  // The group order, little-endian.
  static constexpr std::array<std::uint8_t, 32> order{
      0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
      0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  if (bytes.size() != kScalarSize || is_zero(bytes)) return false;
  for (std::size_t i = 32; i-- > 0;) {
    if (bytes[i] < order[i]) return true;
    if (bytes[i] > order[i]) return false;
  }
  return false;  // equal to the order
}

std::expected<Element, Error> public_key_of(ByteView private_key) {
  ensure_sodium();
  if (!is_valid_private_key(private_key)) return std::unexpected(Error::InvalidScalar);
  Element pk{};
  if (crypto_scalarmult_ristretto255_base(pk.data(), private_key.data()) != 0)
    return std::unexpected(Error::InvalidScalar);
  return pk;
}

KeyPair generate_key_pair() {
  ensure_sodium();
  KeyPair pair;
  pair.private_key = SecretBytes(kScalarSize);
  Secret<64> wide;
  do {
    qfh::base::random_bytes(wide.span());
    crypto_core_ristretto255_scalar_reduce(pair.private_key.data(), wide.data());
  } while (is_zero(pair.private_key.view()));
  crypto_scalarmult_ristretto255_base(pair.public_key.data(), pair.private_key.data());
  return pair;
}

std::expected<KeyPair, Error> derive_key_pair(ByteView seed, std::string_view info) {
  ensure_sodium();
  const std::string dst = "DeriveKeyPair" + context_string();
  const auto info_len = be16(info.size());
  KeyPair pair;
  pair.private_key = SecretBytes(kScalarSize);
  for (unsigned counter = 0; counter <= 255; ++counter) {
    const std::uint8_t c = static_cast<std::uint8_t>(counter);
    if (!hash_to_scalar({seed, info_len, text(info), ByteView(&c, 1)}, dst,
                        pair.private_key.data()))
      return std::unexpected(Error::Crypto);
    if (!is_zero(pair.private_key.view())) {
      crypto_scalarmult_ristretto255_base(pair.public_key.data(), pair.private_key.data());
      return pair;
    }
  }
  return std::unexpected(Error::KeyDerivation);
}

SecretBytes random_scalar() {
  ensure_sodium();
  SecretBytes s(kScalarSize);
  do {
    crypto_core_ristretto255_scalar_random(s.data());
  } while (is_zero(s.view()));
  return s;
}

// ---- Registration ----

std::expected<RegistrationStart, Error> create_registration_request(ByteView password,
                                                                    ByteView blind) {
  ensure_sodium();
  auto blinded = blind_input(password, blind);
  if (!blinded) return std::unexpected(blinded.error());
  return RegistrationStart{std::move(*blinded),
                           ClientRegistrationState{SecretBytes(password), SecretBytes(blind)}};
}

std::expected<Bytes, Error> create_registration_response(ByteView request,
                                                         ByteView server_public_key,
                                                         ByteView credential_identifier,
                                                         ByteView oprf_seed) {
  ensure_sodium();
  if (request.size() != kRegistrationRequestSize || server_public_key.size() != kElementSize)
    return std::unexpected(Error::MalformedMessage);
  if (!is_valid_element(request) || !is_valid_element(server_public_key))
    return std::unexpected(Error::InvalidElement);
  auto oprf_key = oprf_key_for(oprf_seed, credential_identifier);
  if (!oprf_key) return std::unexpected(oprf_key.error());
  Bytes response(kRegistrationResponseSize);
  if (!mult(oprf_key->private_key.view(), request, response.data()))
    return std::unexpected(Error::InvalidElement);
  std::copy(server_public_key.begin(), server_public_key.end(), response.begin() + 32);
  return response;
}

std::expected<RegistrationFinish, Error> finalize_registration_request(
    const ClientRegistrationState& state, ByteView response, const Identities& ids,
    const KeyStretch& stretch, ByteView envelope_nonce) {
  ensure_sodium();
  if (response.size() != kRegistrationResponseSize || envelope_nonce.size() != kNonceSize)
    return std::unexpected(Error::MalformedMessage);
  const ByteView evaluated = response.subspan(0, 32);
  const ByteView server_public_key = response.subspan(32, 32);
  if (!is_valid_element(evaluated) || !is_valid_element(server_public_key))
    return std::unexpected(Error::InvalidElement);

  Secret<64> rwd;
  if (auto r = randomized_password(state.password.view(), state.blind.view(), evaluated, stretch,
                                   rwd.data());
      !r)
    return std::unexpected(r.error());

  Secret<64> masking_key;
  if (!expand(rwd.view(), text("MaskingKey"), masking_key.span()))
    return std::unexpected(Error::Crypto);
  EnvelopeKeys keys;
  if (auto r = envelope_keys(rwd.view(), envelope_nonce, keys); !r)
    return std::unexpected(r.error());

  Bytes sid, cid;
  const Bytes creds =
      cleartext_credentials(server_public_key, keys.client.public_key, ids, sid, cid);
  std::array<std::uint8_t, 64> tag{};
  if (!hmac512(keys.auth_key.view(), concat({envelope_nonce, creds}), tag.data()))
    return std::unexpected(Error::Crypto);

  RegistrationFinish out;
  out.record = concat({keys.client.public_key, masking_key.view(), envelope_nonce, tag});
  out.export_key = std::move(keys.export_key);
  return out;
}

Bytes fake_record(ByteView dummy_public_key, ByteView masking_key) {
  Bytes record(kRecordSize, 0);
  std::copy_n(dummy_public_key.begin(), std::min(dummy_public_key.size(), kElementSize),
              record.begin());
  std::copy_n(masking_key.begin(), std::min(masking_key.size(), kHashSize), record.begin() + 32);
  return record;
}

// ---- Login ----

std::expected<ClientLoginStart, Error> client_login_start(ByteView password, ByteView blind,
                                                          ByteView client_nonce,
                                                          ByteView client_keyshare_seed) {
  ensure_sodium();
  if (client_nonce.size() != kNonceSize || client_keyshare_seed.size() != kSeedSize)
    return std::unexpected(Error::MalformedMessage);
  auto blinded = blind_input(password, blind);
  if (!blinded) return std::unexpected(blinded.error());
  auto share = derive_dh_key_pair(client_keyshare_seed);
  if (!share) return std::unexpected(share.error());
  ClientLoginStart out;
  out.ke1 = concat({*blinded, client_nonce, share->public_key});
  out.state.blind = SecretBytes(blind);
  out.state.client_secret = std::move(share->private_key);
  out.state.ke1 = out.ke1;
  return out;
}

std::expected<ServerLoginStart, Error> server_login_start(const ServerCredentials& creds,
                                                          ByteView credential_identifier,
                                                          ByteView ke1, const Identities& ids,
                                                          ByteView context,
                                                          const ServerLoginRandom& random) {
  ensure_sodium();
  if (ke1.size() != kKe1Size || creds.record.size() != kRecordSize ||
      creds.oprf_seed.size() != kOprfSeedSize || random.masking_nonce.size() != kNonceSize ||
      random.server_nonce.size() != kNonceSize || random.server_keyshare_seed.size() != kSeedSize)
    return std::unexpected(Error::MalformedMessage);
  const ByteView blinded = ke1.subspan(0, 32);
  const ByteView client_keyshare = ke1.subspan(64, 32);
  if (!is_valid_element(blinded) || !is_valid_element(client_keyshare))
    return std::unexpected(Error::InvalidElement);
  if (!is_valid_private_key(creds.server_private_key)) return std::unexpected(Error::InvalidScalar);
  if (!is_valid_element(creds.server_public_key)) return std::unexpected(Error::InvalidElement);
  const ByteView client_public_key = creds.record.subspan(0, 32);
  const ByteView masking_key = creds.record.subspan(32, 64);
  const ByteView envelope = creds.record.subspan(96, kEnvelopeSize);
  if (!is_valid_element(client_public_key)) return std::unexpected(Error::InvalidElement);

  // Credential response: evaluated element, masking nonce, masked (server key || envelope).
  auto oprf_key = oprf_key_for(creds.oprf_seed, credential_identifier);
  if (!oprf_key) return std::unexpected(oprf_key.error());
  std::array<std::uint8_t, 32> evaluated{};
  if (!mult(oprf_key->private_key.view(), blinded, evaluated.data()))
    return std::unexpected(Error::InvalidElement);
  std::array<std::uint8_t, kMaskedResponseSize> masked{};
  if (!expand(masking_key, concat({random.masking_nonce, text("CredentialResponsePad")}), masked))
    return std::unexpected(Error::Crypto);
  for (std::size_t i = 0; i < 32; ++i) masked[i] ^= creds.server_public_key[i];
  for (std::size_t i = 0; i < kEnvelopeSize; ++i) masked[32 + i] ^= envelope[i];
  const Bytes credential_response = concat({evaluated, random.masking_nonce, masked});

  auto share = derive_dh_key_pair(random.server_keyshare_seed);
  if (!share) return std::unexpected(share.error());

  Bytes sid, cid;
  cleartext_credentials(creds.server_public_key, client_public_key, ids, sid, cid);
  const Bytes pre =
      preamble(context, cid, ke1, sid, credential_response, random.server_nonce, share->public_key);

  Secret<96> ikm;
  if (!mult(share->private_key.view(), client_keyshare, ikm.data()) ||
      !mult(creds.server_private_key, client_keyshare, ikm.data() + 32) ||
      !mult(share->private_key.view(), client_public_key, ikm.data() + 64))
    return std::unexpected(Error::InvalidElement);
  DerivedKeys keys;
  if (!derive_keys(ikm.view(), pre, keys)) return std::unexpected(Error::Crypto);
  std::array<std::uint8_t, 64> server_mac{};
  ServerLoginStart out;
  out.state.expected_client_mac = SecretBytes(kMacSize);
  if (!transcript_macs(keys, pre, server_mac.data(), out.state.expected_client_mac.data()))
    return std::unexpected(Error::Crypto);
  out.state.session_key = SecretBytes(keys.session_key.view());
  out.ke2 = concat({credential_response, random.server_nonce, share->public_key, server_mac});
  return out;
}

std::expected<ClientLoginFinish, Error> client_login_finish(const ClientLoginState& state,
                                                            ByteView password, ByteView ke2,
                                                            const Identities& ids, ByteView context,
                                                            const KeyStretch& stretch) {
  ensure_sodium();
  if (ke2.size() != kKe2Size || state.ke1.size() != kKe1Size)
    return std::unexpected(Error::MalformedMessage);
  const ByteView credential_response = ke2.subspan(0, kCredentialResponseSize);
  const ByteView evaluated = ke2.subspan(0, 32);
  const ByteView masking_nonce = ke2.subspan(32, 32);
  const ByteView masked = ke2.subspan(64, kMaskedResponseSize);
  const ByteView server_nonce = ke2.subspan(kCredentialResponseSize, 32);
  const ByteView server_keyshare = ke2.subspan(kCredentialResponseSize + 32, 32);
  const ByteView server_mac = ke2.subspan(kCredentialResponseSize + 64, kMacSize);
  if (!is_valid_element(evaluated) || !is_valid_element(server_keyshare))
    return std::unexpected(Error::InvalidElement);

  Secret<64> rwd;
  if (auto r = randomized_password(password, state.blind.view(), evaluated, stretch, rwd.data());
      !r)
    return std::unexpected(r.error());

  // Unmask the server public key and the envelope.
  Secret<64> masking_key;
  Secret<kMaskedResponseSize> plain;
  if (!expand(rwd.view(), text("MaskingKey"), masking_key.span()) ||
      !expand(masking_key.view(), concat({masking_nonce, text("CredentialResponsePad")}),
              plain.span()))
    return std::unexpected(Error::Crypto);
  for (std::size_t i = 0; i < kMaskedResponseSize; ++i) plain.b[i] ^= masked[i];
  const ByteView server_public_key = plain.view().subspan(0, 32);
  const ByteView envelope_nonce = plain.view().subspan(32, kNonceSize);
  const ByteView auth_tag = plain.view().subspan(32 + kNonceSize, kMacSize);

  // Open the envelope.
  EnvelopeKeys keys;
  if (auto r = envelope_keys(rwd.view(), envelope_nonce, keys); !r)
    return std::unexpected(r.error());
  Bytes sid, cid;
  const Bytes creds =
      cleartext_credentials(server_public_key, keys.client.public_key, ids, sid, cid);
  std::array<std::uint8_t, 64> expected_tag{};
  if (!hmac512(keys.auth_key.view(), concat({envelope_nonce, creds}), expected_tag.data()))
    return std::unexpected(Error::Crypto);
  if (!qfh::base::constant_time_equal(expected_tag, auth_tag))
    return std::unexpected(Error::EnvelopeRecovery);
  if (!is_valid_element(server_public_key)) return std::unexpected(Error::InvalidElement);

  // 3DH from the client's side.
  Secret<96> ikm;
  if (!mult(state.client_secret.view(), server_keyshare, ikm.data()) ||
      !mult(state.client_secret.view(), server_public_key, ikm.data() + 32) ||
      !mult(keys.client.private_key.view(), server_keyshare, ikm.data() + 64))
    return std::unexpected(Error::InvalidElement);
  const Bytes pre =
      preamble(context, cid, state.ke1, sid, credential_response, server_nonce, server_keyshare);
  DerivedKeys derived;
  if (!derive_keys(ikm.view(), pre, derived)) return std::unexpected(Error::Crypto);
  std::array<std::uint8_t, 64> expected_server_mac{};
  ClientLoginFinish out;
  out.ke3 = Bytes(kKe3Size);
  if (!transcript_macs(derived, pre, expected_server_mac.data(), out.ke3.data()))
    return std::unexpected(Error::Crypto);
  if (!qfh::base::constant_time_equal(expected_server_mac, server_mac))
    return std::unexpected(Error::ServerAuthentication);
  out.session_key = SecretBytes(derived.session_key.view());
  out.export_key = std::move(keys.export_key);
  return out;
}

std::expected<SecretBytes, Error> server_login_finish(const ServerLoginState& state, ByteView ke3) {
  if (ke3.size() != kKe3Size || state.expected_client_mac.size() != kMacSize)
    return std::unexpected(Error::MalformedMessage);
  if (!qfh::base::constant_time_equal(state.expected_client_mac.view(), ke3))
    return std::unexpected(Error::ClientAuthentication);
  return state.session_key;
}

}  // namespace qfh::admission::opaque
