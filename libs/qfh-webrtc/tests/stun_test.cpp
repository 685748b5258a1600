#include "qfh/webrtc/stun.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "qfh/base/bytes.hpp"
#include "test_paths.hpp"

namespace qfh::webrtc {
namespace {

nlohmann::json vectors() {
  std::ifstream in(qfh::testing::testdata_dir() / "stun-rfc5769-vectors.json");
  return nlohmann::json::parse(in);
}

Bytes hex(const std::string& s) { return *base::from_hex(s); }

TEST(Stun, Rfc5769VectorsVerifyAndReencode) {
  auto doc = vectors();
  std::string password = doc["password"];
  ASSERT_EQ(doc["vectors"].size(), 3u);
  for (const auto& v : doc["vectors"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    Bytes msg = hex(v["message"]);
    ASSERT_TRUE(looks_like_stun(msg));
    auto dec = decode_stun(msg);
    ASSERT_TRUE(dec) << dec.error();
    EXPECT_TRUE(verify_integrity(msg, *dec, password));
    EXPECT_TRUE(verify_fingerprint(msg, *dec));
    EXPECT_EQ(base::to_hex(dec->message.transaction), v["transaction_id"].get<std::string>());
    EXPECT_EQ(dec->message.text(stun_attr::Software), v["software"].get<std::string>());
    if (v.contains("username")) {
      EXPECT_EQ(dec->message.cls, StunClass::Request);
      EXPECT_EQ(dec->message.text(stun_attr::Username), v["username"].get<std::string>());
      EXPECT_EQ(dec->message.u32(stun_attr::Priority), v["priority"].get<std::uint32_t>());
      EXPECT_EQ(base::to_hex(dec->message.find(stun_attr::IceControlled)->value),
                v["ice_controlled_tie_breaker"].get<std::string>());
    } else {
      EXPECT_EQ(dec->message.cls, StunClass::Success);
      auto addr = dec->message.xor_address();
      ASSERT_TRUE(addr);
      EXPECT_EQ(to_string(*addr), v["xor_mapped_address"].get<std::string>());
    }
    EXPECT_EQ(base::to_hex(encode_stun(dec->message, password, true)), v["message"]);
  }
}

TEST(Stun, WrongPasswordOrFlippedByteIsRefused) {
  auto doc = vectors();
  std::string password = doc["password"];
  for (const auto& v : doc["vectors"]) {
    Bytes msg = hex(v["message"]);
    auto dec = decode_stun(msg);
    ASSERT_TRUE(dec);
    EXPECT_FALSE(verify_integrity(msg, *dec, password + "x"));
    // Flip one bit in every byte covered by both checks, one at a time.
    for (std::size_t i = 0; i < dec->integrity_offset; ++i) {
      if (i == 2 || i == 3) continue;  // the length: decoding refuses it already
      Bytes bad = msg;
      bad[i] ^= 0x01;
      auto d2 = decode_stun(bad);
      if (!d2) continue;
      EXPECT_FALSE(verify_integrity(bad, *d2, password)) << "byte " << i;
      EXPECT_FALSE(verify_fingerprint(bad, *d2)) << "byte " << i;
    }
    Bytes bad = msg;
    bad.back() ^= 0x80;
    EXPECT_FALSE(verify_fingerprint(bad, *decode_stun(bad)));
  }
}

TEST(Stun, EncodedRequestRoundTripsWithBothAddressFamilies) {
  for (const char* a : {"10.1.2.3", "2001:db8::7"}) {
    StunMessage m;
    m.transaction = random_transaction_id();
    m.cls = StunClass::Success;
    Endpoint ep(boost::asio::ip::make_address(a), 40000);
    m.add_xor_address(ep);
    m.add_u64(stun_attr::IceControlling, 0x0102030405060708ull);
    m.add_error(487, "Role Conflict");
    auto wire = encode_stun(m, "pw", true);
    auto dec = decode_stun(wire);
    ASSERT_TRUE(dec);
    EXPECT_TRUE(verify_integrity(wire, *dec, "pw"));
    EXPECT_TRUE(verify_fingerprint(wire, *dec));
    EXPECT_EQ(dec->message.xor_address(), ep);
    EXPECT_EQ(dec->message.u64(stun_attr::IceControlling), 0x0102030405060708ull);
    EXPECT_EQ(dec->message.error_code(), 487);
  }
}

TEST(Stun, MalformedInputIsRefused) {
  Bytes good = hex(vectors()["vectors"][1]["message"]);
  Bytes truncated(good.begin(), good.end() - 4);
  EXPECT_FALSE(decode_stun(truncated));
  Bytes wrong_cookie = good;
  wrong_cookie[4] ^= 1;
  EXPECT_FALSE(decode_stun(wrong_cookie));
  Bytes overlong = good;
  overlong[23] = 0xFF;  // first attribute claims more bytes than there are
  EXPECT_FALSE(decode_stun(overlong));
  EXPECT_FALSE(decode_stun(Bytes{0x80, 0, 0, 0}));
}

}  // namespace
}  // namespace qfh::webrtc
