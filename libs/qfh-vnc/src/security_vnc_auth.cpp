// VNC authentication: DES of the server's challenge under the password.
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "qfh/base/bytes.hpp"
#include "security.hpp"

namespace qfh::vnc {

using base::Task;

namespace {

// DES-ECB from OpenSSL's legacy provider, loaded into a library context of our own so that
// the rest of the process keeps the default provider set.
struct DesCipher {
  OSSL_LIB_CTX* ctx = nullptr;
  EVP_CIPHER* cipher = nullptr;
  DesCipher() {
    ctx = OSSL_LIB_CTX_new();
    if (!ctx) return;
    if (!OSSL_PROVIDER_load(ctx, "legacy") || !OSSL_PROVIDER_load(ctx, "default")) return;
    cipher = EVP_CIPHER_fetch(ctx, "DES-ECB", nullptr);
  }
};

DesCipher& des() {
  static DesCipher d;
  return d;
}

}  // namespace

Result<std::array<std::uint8_t, 16>> vnc_auth_response(
    std::string_view password, std::span<const std::uint8_t, 16> challenge) {
  std::array<std::uint8_t, 8> key{};
  for (std::size_t i = 0; i < 8 && i < password.size(); ++i) {
    auto b = static_cast<std::uint8_t>(password[i]);
    std::uint8_t r = 0;
    for (int bit = 0; bit < 8; ++bit)
      if (b & (1u << bit)) r |= static_cast<std::uint8_t>(0x80u >> bit);
    key[i] = r;
  }
  auto& d = des();
  std::array<std::uint8_t, 16> out{};
  EVP_CIPHER_CTX* ctx = d.cipher ? EVP_CIPHER_CTX_new() : nullptr;
  bool ok = ctx && EVP_EncryptInit_ex(ctx, d.cipher, nullptr, key.data(), nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
  int n = 0, m = 0;
  ok = ok && EVP_EncryptUpdate(ctx, out.data(), &n, challenge.data(), 16) == 1 &&
       EVP_EncryptFinal_ex(ctx, out.data() + n, &m) == 1 && n + m == 16;
  EVP_CIPHER_CTX_free(ctx);
  base::secure_wipe(key.data(), key.size());
  if (!ok) return std::unexpected(VncError::unsupported("DES is not available in this OpenSSL"));
  return out;
}

Task<Status> vnc_password_auth(ByteStream& s, const VncOptions& options) {
  if (!options.password) co_return std::unexpected(VncError::password_required());
  std::array<std::uint8_t, 16> challenge{};
  auto r = co_await read_exact(s, challenge);
  if (!r) co_return std::unexpected(r.error());
  auto response = vnc_auth_response(*options.password, challenge);
  if (!response) co_return std::unexpected(response.error());
  auto w = co_await write_all(s, *response);
  base::secure_wipe(response->data(), response->size());
  co_return w;
}

}  // namespace qfh::vnc
