#include "terminal/ssh_session.hpp"

#include <gtest/gtest.h>

#include "state/known_hosts.hpp"
#include "ws_echo_server.hpp"

namespace qfh::app {
namespace {

ssh::HostKeyInfo key(std::uint8_t fill) {
  return {"ssh-ed25519", "SHA256:x", base::Bytes(51, fill)};
}

TEST(SshHostKeyVerifier, PinsOnFirstContactAcceptsTheSameKeyAndRefusesAnother) {
  qfh::testing::TempDir dir;
  const auto path = dir.path() / "known-hosts";
  auto verifier = ssh_host_key_verifier("ssh:srv:22", path);
  auto first = verifier->verify(key(1));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(*first);
  auto store = KnownHosts::load_from(path);
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE(store->lookup("ssh:srv:22").has_value());
  auto again = verifier->verify(key(1));
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  auto changed = verifier->verify(key(2));
  ASSERT_FALSE(changed.has_value());
  EXPECT_NE(changed.error().find("CHANGED"), std::string::npos) << changed.error();
  // The refused key did not replace the pin; another server is pinned on its own.
  EXPECT_TRUE(verifier->verify(key(1)).has_value());
  auto other = ssh_host_key_verifier("ssh:srv:2222", path)->verify(key(2));
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(*other);
}

}  // namespace
}  // namespace qfh::app
