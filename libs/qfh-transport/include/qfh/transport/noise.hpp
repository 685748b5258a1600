// The Noise protocol "Noise_XX_25519_ChaChaPoly_BLAKE2s": cipher state, handshake state and
// the split into transport keys, on OpenSSL 3 (X25519, ChaCha20-Poly1305, BLAKE2s-256).
//
// Only the XX pattern with this one set of primitives is supported; a prologue and handshake
// payloads are, so that the published known-answer vectors can drive it.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qfh/base/bytes.hpp"
#include "qfh/transport/error.hpp"

namespace qfh::transport::noise {

using base::Bytes;
using base::ByteView;
using base::SecretBytes;

inline constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::size_t kDhLen = 32;
inline constexpr std::size_t kHashLen = 32;
inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kMaxMessageLen = 65535;
// The nonce 2^64 - 1 is reserved; a cipher state refuses to use it.
inline constexpr std::uint64_t kReservedNonce = UINT64_MAX;

using PublicKey = std::array<std::uint8_t, kDhLen>;
using HandshakeHash = std::array<std::uint8_t, kHashLen>;

// The framework's own failures are the transport's NoiseError ("decrypt error", "state error: …").
using transport::NoiseError;

template <class T>
using Result = std::expected<T, NoiseError>;

// X25519 (RFC 7748; the scalar is clamped). The public key of a 32-byte private key.
Result<PublicKey> public_key_of(ByteView private_key);
struct KeyPair {
  SecretBytes private_key;  // 32 bytes
  PublicKey public_key{};
};
// A fresh key pair, the private key from the system random source.
KeyPair generate_keypair();

// ChaCha20-Poly1305 under one key, with the framework's nonce form (four zero bytes, then the
// 64-bit nonce little-endian). The transport code gives every nonce explicitly.
class CipherState {
 public:
  CipherState();
  ~CipherState();
  CipherState(CipherState&&) noexcept;
  CipherState& operator=(CipherState&&) noexcept;

  void initialize_key(ByteView key);  // exactly kKeyLen bytes
  bool has_key() const;

  // `out` receives plaintext.size() + kTagLen bytes; it may be the plaintext's own storage.
  // Fails without a key (prerequisite error) or on the reserved nonce (state error).
  Result<void> encrypt_with_ad(std::uint64_t nonce, ByteView ad, ByteView plaintext,
                               std::uint8_t* out);
  // `out` receives ciphertext.size() - kTagLen bytes. A short input is an input error and a
  // tag that does not verify a decrypt error.
  Result<void> decrypt_with_ad(std::uint64_t nonce, ByteView ad, ByteView ciphertext,
                               std::uint8_t* out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

enum class HandshakeRole : std::uint8_t { Initiator, Responder };

// The two cipher states a finished handshake splits into, nonces starting at 0.
struct TransportKeys {
  HandshakeRole role = HandshakeRole::Initiator;
  CipherState initiator_to_responder;  // the first of the split
  CipherState responder_to_initiator;  // the second

  CipherState& sending() {
    return role == HandshakeRole::Initiator ? initiator_to_responder : responder_to_initiator;
  }
  CipherState& receiving() {
    return role == HandshakeRole::Initiator ? responder_to_initiator : initiator_to_responder;
  }
};

// One side of an XX handshake: -> e; <- e, ee, s, es; -> s, se.
class HandshakeState {
 public:
  // `fixed_ephemeral` (32 bytes) replaces the randomly drawn ephemeral key; only known-answer
  // tests give one.
  static Result<HandshakeState> create(HandshakeRole role, ByteView static_private,
                                       ByteView prologue = {}, ByteView fixed_ephemeral = {});
  ~HandshakeState();
  HandshakeState(HandshakeState&&) noexcept;
  HandshakeState& operator=(HandshakeState&&) noexcept;

  // The next handshake message carrying `payload`.
  Result<Bytes> write_message(ByteView payload);
  // Processes the peer's next message and returns its payload.
  Result<Bytes> read_message(ByteView message);

  HandshakeRole role() const;
  bool is_my_turn() const;
  bool is_finished() const;
  std::optional<PublicKey> remote_static() const;
  HandshakeHash handshake_hash() const;
  // Splits a finished handshake; a state error before that.
  Result<TransportKeys> into_transport();

 private:
  struct Impl;
  explicit HandshakeState(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qfh::transport::noise
