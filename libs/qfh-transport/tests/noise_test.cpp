#include "qfh/transport/noise.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "qfh/base/json.hpp"
#include "test_paths.hpp"

namespace qfh::transport::noise {
namespace {

using base::from_hex;
using base::to_hex;

Bytes hex(const base::Json& v) {
  auto b = from_hex(v.get<std::string>());
  EXPECT_TRUE(b.has_value());
  return b.value_or(Bytes{});
}

base::Json load_vectors() {
  std::ifstream in(qfh::testing::testdata_dir() / "noise-xx-25519-chachapoly-blake2s-vectors.json");
  std::stringstream text;
  text << in.rdbuf();
  auto doc = base::parse_json_strict(text.str());
  EXPECT_TRUE(doc.has_value()) << doc.error();
  return doc.value_or(base::Json{});
}

// Runs both sides of every published vector: each handshake message and each transport message
// must come out byte for byte, and each receiver must recover the payload.
TEST(NoiseKnownAnswer, XxVectorEndToEnd) {
  auto doc = load_vectors();
  ASSERT_TRUE(doc.contains("vectors"));
  ASSERT_FALSE(doc["vectors"].empty());
  for (const auto& v : doc["vectors"]) {
    ASSERT_EQ(v["protocol_name"].get<std::string>(), kProtocolName);
    auto init = HandshakeState::create(HandshakeRole::Initiator, hex(v["init_static"]),
                                       hex(v["init_prologue"]), hex(v["init_ephemeral"]));
    auto resp = HandshakeState::create(HandshakeRole::Responder, hex(v["resp_static"]),
                                       hex(v["resp_prologue"]), hex(v["resp_ephemeral"]));
    ASSERT_TRUE(init && resp);
    const auto& messages = v["messages"];
    ASSERT_GE(messages.size(), 4u);  // three handshake messages and at least one transport one

    for (std::size_t i = 0; i < 3; ++i) {
      auto& writer = i % 2 == 0 ? *init : *resp;
      auto& reader = i % 2 == 0 ? *resp : *init;
      ASSERT_TRUE(writer.is_my_turn());
      auto written = writer.write_message(hex(messages[i]["payload"]));
      ASSERT_TRUE(written) << written.error().display();
      EXPECT_EQ(to_hex(*written), messages[i]["ciphertext"].get<std::string>()) << "message " << i;
      auto payload = reader.read_message(*written);
      ASSERT_TRUE(payload) << payload.error().display();
      EXPECT_EQ(to_hex(*payload), messages[i]["payload"].get<std::string>()) << "message " << i;
    }
    ASSERT_TRUE(init->is_finished());
    ASSERT_TRUE(resp->is_finished());
    EXPECT_EQ(to_hex(init->handshake_hash()), v["handshake_hash"].get<std::string>());
    EXPECT_EQ(to_hex(resp->handshake_hash()), v["handshake_hash"].get<std::string>());
    auto init_static_pub = public_key_of(hex(v["init_static"]));
    auto resp_static_pub = public_key_of(hex(v["resp_static"]));
    EXPECT_EQ(resp->remote_static(), *init_static_pub);
    EXPECT_EQ(init->remote_static(), *resp_static_pub);

    auto ik = init->into_transport();
    auto rk = resp->into_transport();
    ASSERT_TRUE(ik && rk);
    std::uint64_t nonce[2] = {0, 0};  // per direction: initiator's, responder's
    for (std::size_t i = 3; i < messages.size(); ++i) {
      const bool from_initiator = i % 2 == 0;
      auto& sender = from_initiator ? ik->sending() : rk->sending();
      auto& receiver = from_initiator ? rk->receiving() : ik->receiving();
      std::uint64_t& n = nonce[from_initiator ? 0 : 1];
      Bytes payload = hex(messages[i]["payload"]);
      Bytes sealed(payload.size() + kTagLen);
      ASSERT_TRUE(sender.encrypt_with_ad(n, {}, payload, sealed.data()));
      EXPECT_EQ(to_hex(sealed), messages[i]["ciphertext"].get<std::string>()) << "message " << i;
      Bytes opened(payload.size());
      ASSERT_TRUE(receiver.decrypt_with_ad(n, {}, sealed, opened.data()));
      EXPECT_EQ(opened, payload);
      ++n;
    }
  }
}

struct Pair {
  HandshakeState init;
  HandshakeState resp;
};

Pair fresh_pair() {
  auto a = generate_keypair();
  auto b = generate_keypair();
  return Pair{*HandshakeState::create(HandshakeRole::Initiator, a.private_key.view()),
              *HandshakeState::create(HandshakeRole::Responder, b.private_key.view())};
}

TEST(NoiseHandshake, EmptyPayloadMessageSizesAndSplitKeysAgree) {
  auto p = fresh_pair();
  auto m1 = p.init.write_message({});
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->size(), 32u);
  ASSERT_TRUE(p.resp.read_message(*m1));
  auto m2 = p.resp.write_message({});
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->size(), 96u);
  ASSERT_TRUE(p.init.read_message(*m2));
  auto m3 = p.init.write_message({});
  ASSERT_TRUE(m3);
  EXPECT_EQ(m3->size(), 64u);
  ASSERT_TRUE(p.resp.read_message(*m3));
  EXPECT_EQ(p.init.handshake_hash(), p.resp.handshake_hash());

  auto ik = p.init.into_transport();
  auto rk = p.resp.into_transport();
  ASSERT_TRUE(ik && rk);
  const Bytes text = {1, 2, 3};
  Bytes sealed(text.size() + kTagLen), opened(text.size());
  ASSERT_TRUE(rk->sending().encrypt_with_ad(0, {}, text, sealed.data()));
  ASSERT_TRUE(ik->receiving().decrypt_with_ad(0, {}, sealed, opened.data()));
  EXPECT_EQ(opened, text);
  // The same frame under the wrong nonce, or in the wrong direction, does not open.
  EXPECT_EQ(ik->receiving().decrypt_with_ad(1, {}, sealed, opened.data()).error().kind,
            NoiseError::Kind::Decrypt);
  EXPECT_FALSE(ik->sending().decrypt_with_ad(0, {}, sealed, opened.data()));
  EXPECT_FALSE(p.init.into_transport());  // split only once
}

TEST(NoiseHandshake, FaultsAreReportedAndLeaveTheStateUnusable) {
  {
    auto p = fresh_pair();
    EXPECT_EQ(p.resp.write_message({}).error().kind, NoiseError::Kind::State);  // not its turn
    EXPECT_FALSE(p.init.into_transport());                                      // not finished
  }
  {
    auto p = fresh_pair();
    auto m1 = p.init.write_message({});
    ASSERT_TRUE(p.resp.read_message(*m1));
    auto m2 = p.resp.write_message({});
    (*m2)[40] ^= 0x01;  // inside the encrypted static key
    EXPECT_EQ(p.init.read_message(*m2).error(), NoiseError::decrypt());
    EXPECT_EQ(p.init.write_message({}).error().kind, NoiseError::Kind::State);
  }
  {
    auto p = fresh_pair();
    auto m1 = p.init.write_message({});
    m1->resize(31);  // too short for an ephemeral key
    EXPECT_EQ(p.resp.read_message(*m1).error().kind, NoiseError::Kind::Input);
  }
  EXPECT_EQ(HandshakeState::create(HandshakeRole::Initiator, Bytes(31)).error().kind,
            NoiseError::Kind::Init);
}

TEST(NoiseCipher, NonceAndKeyPrerequisites) {
  CipherState empty;
  Bytes out(kTagLen);
  EXPECT_EQ(empty.encrypt_with_ad(0, {}, {}, out.data()).error().kind,
            NoiseError::Kind::Prerequisite);
  CipherState c;
  c.initialize_key(Bytes(kKeyLen, 7));
  EXPECT_EQ(c.encrypt_with_ad(kReservedNonce, {}, {}, out.data()).error().kind,
            NoiseError::Kind::State);
  ASSERT_TRUE(c.encrypt_with_ad(kReservedNonce - 1, {}, {}, out.data()));
  Bytes none;
  EXPECT_EQ(c.decrypt_with_ad(0, {}, Bytes(15), none.data()).error().kind,
            NoiseError::Kind::Decrypt);
}

}  // namespace
}  // namespace qfh::transport::noise
