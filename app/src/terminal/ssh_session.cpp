#include "terminal/ssh_session.hpp"

#include <openssl/sha.h>

#include <algorithm>

#include "state/app_state.hpp"
#include "state/known_hosts.hpp"

namespace qfh::app {

namespace {

class PinningVerifier final : public ssh::HostKeyVerifier {
 public:
  PinningVerifier(std::string key, std::optional<std::filesystem::path> store)
      : key_(std::move(key)), store_(std::move(store)) {}

  std::expected<bool, std::string> verify(const ssh::HostKeyInfo& info) const override {
    // The host's identifier is the first 16 bytes of the key blob's SHA-256.
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(info.key.data(), info.key.size(), digest);
    HostPin pin{};
    std::copy_n(digest, pin.size(), pin.begin());
    auto store = store_ ? KnownHosts::load_from(*store_) : KnownHosts::load();
    if (!store) return std::unexpected(store.error());
    auto known = verify_or_pin_host(*store, key_, pin);
    if (!known) return std::unexpected(known.error().display());
    return !*known;  // first contact when the key was not known before
  }

 private:
  std::string key_;
  std::optional<std::filesystem::path> store_;
};

}  // namespace

std::shared_ptr<const ssh::HostKeyVerifier> ssh_host_key_verifier(
    std::string pin_key, std::optional<std::filesystem::path> store) {
  return std::make_shared<PinningVerifier>(std::move(pin_key), std::move(store));
}

ssh::SshCredentials ssh_credentials(AppState& state, std::optional<std::string> password) {
  std::optional<ssh::SecretText> secret;
  if (password) {
    if (!password->empty()) secret = ssh::SecretText(*password);
    password->resize(password->capacity());
    base::secure_wipe(*password);
  }
  if (auto key = state.ssh_key_path.get())
    return ssh::SshCredentials{ssh::SshCredentials::KeyFile{std::move(*key), std::move(secret)}};
  return ssh::SshCredentials{ssh::SshCredentials::Password{secret ? std::move(*secret) : ssh::SecretText{}}};
}

}  // namespace qfh::app
