#include "terminal/ssh_session.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>

#include "state/known_hosts.hpp"
#include "ws_echo_server.hpp"

namespace qfh::app {
namespace {

ssh::HostKeyInfo key(std::uint8_t fill) {
  return {"ssh-ed25519", "SHA256:x", base::Bytes(51, fill)};
}

HostPin pin_of(std::uint8_t fill) {
  HostPin pin{};
  const auto blob = key(fill).key;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(blob.data(), blob.size(), digest);
  std::copy_n(digest, pin.size(), pin.begin());
  return pin;
}

TEST(SshHostKeyVerifier, AsksAtFirstContactAcceptsTheTrustedKeyAndRefusesAnother) {
  qfh::testing::TempDir dir;
  const auto path = dir.path() / "known-hosts";
  auto verifier = ssh_host_key_verifier("ssh:srv:22", path);
  // Never met: refused with the key shown, and nothing pinned, however often it is asked.
  for (int i = 0; i < 2; ++i) {
    auto first = verifier->verify(key(1));
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error(),
              new_server_text(pin_of(1)) + "\nThe server presented the ED25519 key SHA256:x");
    EXPECT_TRUE(KnownHosts::load_from(path)->pins().empty());
  }
  // The user trusted the key shown: it is accepted as known, another is refused.
  ASSERT_TRUE(KnownHosts::load_from(path)->pin("ssh:srv:22", pin_of(1)));
  auto again = verifier->verify(key(1));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_FALSE(*again);
  auto changed = verifier->verify(key(2));
  ASSERT_FALSE(changed.has_value());
  EXPECT_TRUE(changed.error().starts_with("HOST KEY CHANGED")) << changed.error();
  EXPECT_EQ(KnownHosts::load_from(path)->lookup("ssh:srv:22"), pin_of(1));
  // Another server is a first contact of its own.
  auto other = ssh_host_key_verifier("ssh:srv:2222", path)->verify(key(1));
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(other.error().starts_with("NEW SERVER: ")) << other.error();
}

}  // namespace
}  // namespace qfh::app
