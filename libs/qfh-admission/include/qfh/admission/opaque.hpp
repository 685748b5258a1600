// OPAQUE-3DH (RFC 9807) over ristretto255 with SHA-512, HMAC-SHA-512 and HKDF-SHA-512, and
// the OPRF ristretto255-SHA512 (RFC 9497) beneath it. Both roles are here.
//
// The functions are deterministic: every random value (blinds, nonces, key-share seeds) is an
// argument, so known-answer vectors can drive them; callers draw those values with
// `qfh::base::random_bytes` or the helpers below. The key-stretching function is pluggable.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "qfh/base/bytes.hpp"

namespace qfh::admission::opaque {

using qfh::base::Bytes;
using qfh::base::ByteView;
using qfh::base::SecretBytes;

inline constexpr std::size_t kElementSize = 32;   // Npk, Noe: a compressed ristretto255 element
inline constexpr std::size_t kScalarSize = 32;    // Nsk
inline constexpr std::size_t kNonceSize = 32;     // Nn
inline constexpr std::size_t kSeedSize = 32;      // Nseed, Nok
inline constexpr std::size_t kHashSize = 64;      // Nh, Nx
inline constexpr std::size_t kMacSize = 64;       // Nm
inline constexpr std::size_t kOprfSeedSize = 64;  // the server's OPRF seed
inline constexpr std::size_t kEnvelopeSize = kNonceSize + kMacSize;                   // 96
inline constexpr std::size_t kRegistrationRequestSize = kElementSize;                 // 32
inline constexpr std::size_t kRegistrationResponseSize = 2 * kElementSize;            // 64
inline constexpr std::size_t kRecordSize = kElementSize + kHashSize + kEnvelopeSize;  // 192
inline constexpr std::size_t kKe1Size = kElementSize + kNonceSize + kElementSize;     // 96
inline constexpr std::size_t kMaskedResponseSize = kElementSize + kEnvelopeSize;      // 128
inline constexpr std::size_t kCredentialResponseSize =
    kElementSize + kNonceSize + kMaskedResponseSize;  // 192
inline constexpr std::size_t kKe2Size =
    kCredentialResponseSize + kNonceSize + kElementSize + kMacSize;  // 320
inline constexpr std::size_t kKe3Size = kMacSize;                    // 64

using Element = std::array<std::uint8_t, kElementSize>;

enum class Error {
  MalformedMessage,      // a message or input of the wrong size
  InvalidElement,        // not a valid ristretto255 encoding, or the identity element
  InvalidScalar,         // not a canonical scalar, or zero
  KeyDerivation,         // DeriveKeyPair found no non-zero scalar
  EnvelopeRecovery,      // the envelope does not open with this password
  ServerAuthentication,  // the server MAC is wrong
  ClientAuthentication,  // the client MAC is wrong
  KeyStretching,         // the key-stretching function failed
  Crypto,                // a primitive of the crypto libraries failed
};
std::string_view display(Error e);

// Key-stretching function: maps the 64-byte OPRF output to 64 stretched bytes.
using KeyStretch = std::function<std::expected<SecretBytes, Error>(ByteView input)>;
// Stretch(x) = x, as the published test vectors use.
KeyStretch identity_key_stretch();
// Argon2id v0x13 with 16 zero bytes of salt and an output as long as the input.
struct Argon2idParams {
  std::uint32_t memory_kib = 65536;
  std::uint32_t passes = 3;
  std::uint32_t lanes = 4;
};
KeyStretch argon2id_key_stretch(Argon2idParams params = {});

// Optional identities; an absent one defaults to the matching public key.
struct Identities {
  std::optional<Bytes> server;
  std::optional<Bytes> client;
};

struct KeyPair {
  SecretBytes private_key;  // 32-byte canonical little-endian scalar, never zero
  Element public_key{};
};

// True for a valid compressed ristretto255 element that is not the identity.
bool is_valid_element(ByteView bytes);
// True for a canonical (below the group order), non-zero 32-byte scalar.
bool is_valid_private_key(ByteView bytes);
// private key × base point; fails on a non-canonical or zero scalar.
std::expected<Element, Error> public_key_of(ByteView private_key);
// 64 random bytes reduced modulo the group order, drawn again while the result is zero.
KeyPair generate_key_pair();
// The OPRF's DeriveKeyPair(seed, info) of RFC 9497 for ristretto255-SHA512.
std::expected<KeyPair, Error> derive_key_pair(ByteView seed, std::string_view info);
// A uniformly random non-zero scalar (OPRF blinds).
SecretBytes random_scalar();

// ---- Registration ----

struct ClientRegistrationState {
  SecretBytes password;
  SecretBytes blind;
};
struct RegistrationStart {
  Bytes request;  // 32 bytes: the blinded element
  ClientRegistrationState state;
};
std::expected<RegistrationStart, Error> create_registration_request(ByteView password,
                                                                    ByteView blind);

// response = evaluated element || server public key (64 bytes).
std::expected<Bytes, Error> create_registration_response(ByteView request,
                                                         ByteView server_public_key,
                                                         ByteView credential_identifier,
                                                         ByteView oprf_seed);

struct RegistrationFinish {
  Bytes record;  // 192 bytes: client public key || masking key || envelope
  SecretBytes export_key;
};
std::expected<RegistrationFinish, Error> finalize_registration_request(
    const ClientRegistrationState& state, ByteView response, const Identities& ids,
    const KeyStretch& stretch, ByteView envelope_nonce);

// The record a server answers with for an unknown client: the dummy public key, a random
// masking key and an all-zero envelope, so the challenge looks real and no finish succeeds.
Bytes fake_record(ByteView dummy_public_key, ByteView masking_key);

// ---- Login ----

// What the client keeps between KE1 and KE3; the password itself is given again at the finish.
struct ClientLoginState {
  SecretBytes blind;
  SecretBytes client_secret;  // the client's ephemeral private key share
  Bytes ke1;
};
struct ClientLoginStart {
  Bytes ke1;  // 96 bytes: blinded element || client nonce || client key share
  ClientLoginState state;
};
std::expected<ClientLoginStart, Error> client_login_start(ByteView password, ByteView blind,
                                                          ByteView client_nonce,
                                                          ByteView client_keyshare_seed);

// What the server holds for one client.
struct ServerCredentials {
  ByteView oprf_seed;           // 64 bytes
  ByteView server_private_key;  // 32 bytes
  ByteView server_public_key;   // 32 bytes
  ByteView record;              // 192 bytes (a real or a fake record)
};
struct ServerLoginRandom {
  ByteView masking_nonce;         // 32 bytes
  ByteView server_nonce;          // 32 bytes
  ByteView server_keyshare_seed;  // 32 bytes
};
struct ServerLoginState {
  SecretBytes expected_client_mac;
  SecretBytes session_key;
};
struct ServerLoginStart {
  Bytes ke2;  // 320 bytes
  ServerLoginState state;
};
std::expected<ServerLoginStart, Error> server_login_start(const ServerCredentials& creds,
                                                          ByteView credential_identifier,
                                                          ByteView ke1, const Identities& ids,
                                                          ByteView context,
                                                          const ServerLoginRandom& random);

struct ClientLoginFinish {
  Bytes ke3;  // 64 bytes: the client MAC
  SecretBytes session_key;
  SecretBytes export_key;
};
std::expected<ClientLoginFinish, Error> client_login_finish(const ClientLoginState& state,
                                                            ByteView password, ByteView ke2,
                                                            const Identities& ids, ByteView context,
                                                            const KeyStretch& stretch);

// Checks the client MAC in constant time; returns the session key.
std::expected<SecretBytes, Error> server_login_finish(const ServerLoginState& state, ByteView ke3);

}  // namespace qfh::admission::opaque
