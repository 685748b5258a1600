#include "qfh/transport/identity.hpp"

namespace qfh::transport {

Identity Identity::generate() {
  auto pair = noise::generate_keypair();
  return Identity(std::move(pair.private_key), pair.public_key);
}

std::expected<Identity, SecureChannelError> Identity::from_bytes(base::ByteView bytes) {
  if (bytes.size() != kIdentityLen)
    return std::unexpected(
        SecureChannelError::invalid_identity_encoding(kIdentityLen, bytes.size()));
  base::SecretBytes private_key(bytes.first(noise::kDhLen));
  auto computed = noise::public_key_of(private_key.view());
  if (!computed || !base::constant_time_equal(*computed, bytes.subspan(noise::kDhLen))) {
    // A pair whose halves do not belong together reports the same variant as a wrong
    // length, both numbers 64.
    private_key.wipe();
    return std::unexpected(
        SecureChannelError::invalid_identity_encoding(kIdentityLen, kIdentityLen));
  }
  return Identity(std::move(private_key), *computed);
}

base::SecretBytes Identity::to_bytes() const {
  base::SecretBytes out(kIdentityLen);
  std::copy(private_key_.view().begin(), private_key_.view().end(), out.data());
  std::copy(public_key_.begin(), public_key_.end(), out.data() + noise::kDhLen);
  return out;
}

}  // namespace qfh::transport
