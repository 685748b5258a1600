// A device's long-term X25519 key pair. Stored form: 64 bytes, the private key then the
// public key. The private key is the Noise static key of every channel the device opens.
#pragma once
#include <cstddef>
#include <expected>

#include "qfh/base/bytes.hpp"
#include "qfh/transport/error.hpp"
#include "qfh/transport/ids.hpp"
#include "qfh/transport/noise.hpp"

namespace qfh::transport {

inline constexpr std::size_t kIdentityLen = 64;

class Identity {
 public:
  // A fresh key pair, the private key from the system random source.
  static Identity generate();
  // The stored form. A wrong length, or a public half that is not the key of the private half,
  // is InvalidIdentityEncoding (expected 64, actual the length); the rejected copy is wiped.
  static std::expected<Identity, SecureChannelError> from_bytes(base::ByteView bytes);

  base::SecretBytes to_bytes() const;  // the 64-byte stored form
  base::ByteView private_key() const { return private_key_.view(); }
  const noise::PublicKey& public_key() const { return public_key_; }
  // This device's id: fingerprint16 of the public key.
  DeviceId device_id() const { return DeviceId::of_public_key(public_key_); }

 private:
  Identity(base::SecretBytes private_key, noise::PublicKey public_key)
      : private_key_(std::move(private_key)), public_key_(public_key) {}
  base::SecretBytes private_key_;  // wiped when the identity is dropped
  noise::PublicKey public_key_;
};

}  // namespace qfh::transport
