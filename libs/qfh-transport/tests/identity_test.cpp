#include "qfh/transport/identity.hpp"

#include <gtest/gtest.h>

#include <openssl/sha.h>

namespace qfh::transport {
namespace {

using base::Bytes;

// The private and public key of RFC 7748 section 6.1 (Alice).
const char* kAlicePrivate = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
const char* kAlicePublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";

Bytes concat_one(Bytes b) {
  b.push_back(0);
  return b;
}

TEST(Identity, FromBytesChecksLengthAndPair) {
  Bytes good = *base::from_hex(std::string(kAlicePrivate) + kAlicePublic);
  Bytes mismatched = good;
  mismatched[63] ^= 0x01;
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"rfc 7748 pair", good, nullptr},
      {"63 bytes", Bytes(good.begin(), good.end() - 1),
       "invalid identity encoding: expected 64 bytes, got 63"},
      {"65 bytes", concat_one(good), "invalid identity encoding: expected 64 bytes, got 65"},
      {"empty", {}, "invalid identity encoding: expected 64 bytes, got 0"},
      {"public half of another key", mismatched,
       "invalid identity encoding: expected 64 bytes, got 64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = Identity::from_bytes(c.bytes);
    if (!c.error) {
      ASSERT_TRUE(id) << id.error().display();
      EXPECT_EQ(base::to_hex(id->public_key()), kAlicePublic);
      EXPECT_EQ(base::to_hex(id->to_bytes().view()), base::to_hex(c.bytes));
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().kind, SecureChannelError::Kind::InvalidIdentityEncoding);
      EXPECT_EQ(id.error().display(), c.error);
    }
  }
}

TEST(Identity, GeneratedIdentityRoundTripsAndNamesItsDevice) {
  auto a = Identity::generate();
  auto b = Identity::generate();
  EXPECT_NE(base::to_hex(a.private_key()), base::to_hex(b.private_key()));
  auto stored = a.to_bytes();
  ASSERT_EQ(stored.size(), kIdentityLen);
  auto again = Identity::from_bytes(stored.view());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key(), a.public_key());
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(a.public_key().data(), a.public_key().size(), digest);
  EXPECT_EQ(a.device_id().to_hex(), base::to_hex(base::ByteView(digest, 16)));
}

}  // namespace
}  // namespace qfh::transport
