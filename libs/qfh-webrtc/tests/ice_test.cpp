#include "qfh/webrtc/ice.hpp"

#include <gtest/gtest.h>

namespace qfh::webrtc {
namespace {

using namespace std::chrono_literals;

Endpoint ep(const char* a, std::uint16_t p) {
  return Endpoint(boost::asio::ip::make_address(a), p);
}

const Endpoint kLocal = ep("10.0.0.1", 5000);
const Endpoint kRemote = ep("10.0.0.2", 6000);
constexpr std::uint64_t kOurTiebreaker = 1000;

IceTimings timings() {
  IceTimings t;
  t.check_interval = 5ms;
  t.retransmit = 10ms;
  t.max_retransmit = 20ms;
  t.max_transmissions = 3;
  t.consent_interval = 50ms;
  t.consent_timeout = 200ms;
  t.failed_after = 100ms;
  return t;
}

struct Fixture {
  IceAgent agent{timings(), IceLimits{}, "locU", "localPassword0123456789", kOurTiebreaker};
  Instant now = Instant{} + 1h;
  Fixture() {
    IceCandidate host;
    host.foundation = "1";
    host.address = kLocal;
    agent.add_local(host, kLocal);
  }
  void answer(bool with_candidate = true) {
    agent.set_remote_credentials("remU", "remotePassword012345678", now);
    if (with_candidate) {
      IceCandidate c;
      c.foundation = "r1";
      c.address = kRemote;
      c.priority = 2122260223;
      ASSERT_TRUE(agent.add_remote(c, now));
    }
  }
  Bytes request(std::string user, std::string_view pwd, std::optional<std::uint64_t> controlling,
                std::uint64_t tiebreaker, bool use_candidate = false) {
    StunMessage m;
    m.transaction = random_transaction_id();
    m.add_text(stun_attr::Username, user);
    m.add_u32(stun_attr::Priority, 1845501695);
    if (controlling)
      m.add_u64(stun_attr::IceControlling, tiebreaker);
    else
      m.add_u64(stun_attr::IceControlled, tiebreaker);
    if (use_candidate) m.add(stun_attr::UseCandidate, {});
    return encode_stun(m, pwd, true);
  }
  std::vector<Transmit> drain() {
    std::vector<Transmit> out;
    while (auto t = agent.poll_transmit()) out.push_back(std::move(*t));
    return out;
  }
  // Advances to the next timeout and returns what went out.
  std::vector<Transmit> tick() {
    if (auto t = agent.timeout()) now = std::max(now, *t);
    agent.handle_timeout(now);
    return drain();
  }
  void respond(const Transmit& t, bool error487 = false) {
    auto dec = decode_stun(t.bytes);
    ASSERT_TRUE(dec);
    StunMessage r;
    r.cls = error487 ? StunClass::Error : StunClass::Success;
    r.transaction = dec->message.transaction;
    if (error487)
      r.add_error(487, "Role Conflict");
    else
      r.add_xor_address(t.source);
    agent.handle_stun(t.source, t.destination, encode_stun(r, "remotePassword012345678", true),
                      now);
  }
};

TEST(Ice, ChecksCarryTheirAttributesAndNominationConnects) {
  Fixture f;
  f.answer();
  auto first = f.tick();
  ASSERT_EQ(first.size(), 1u);
  auto dec = decode_stun(first[0].bytes);
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->message.text(stun_attr::Username), "remU:locU");
  EXPECT_TRUE(dec->message.u32(stun_attr::Priority));
  EXPECT_EQ(dec->message.u64(stun_attr::IceControlling), kOurTiebreaker);
  EXPECT_EQ(dec->message.find(stun_attr::UseCandidate), nullptr);
  EXPECT_TRUE(verify_integrity(first[0].bytes, *dec, "remotePassword012345678"));
  EXPECT_TRUE(verify_fingerprint(first[0].bytes, *dec));
  EXPECT_EQ(first[0].source, kLocal);
  EXPECT_EQ(first[0].destination, kRemote);
  f.respond(first[0]);
  EXPECT_NE(f.agent.state(), IceState::Connected) << "not before nomination";
  auto nominate = f.tick();
  ASSERT_EQ(nominate.size(), 1u);
  auto n = decode_stun(nominate[0].bytes);
  EXPECT_NE(n->message.find(stun_attr::UseCandidate), nullptr);
  f.respond(nominate[0]);
  EXPECT_EQ(f.agent.state(), IceState::Connected);
  EXPECT_EQ(f.agent.selected(), std::make_pair(kLocal, kRemote));
}

TEST(Ice, RetransmitsThenFails) {
  Fixture f;
  f.answer();
  int sent = 0;
  for (int i = 0; i < 50 && f.agent.state() != IceState::Failed; ++i) sent += int(f.tick().size());
  EXPECT_EQ(sent, timings().max_transmissions);
  EXPECT_EQ(f.agent.state(), IceState::Failed);
}

TEST(Ice, PeerChecksAreAnsweredOnlyWithIntegrity) {
  Fixture f;
  f.answer(false);
  Endpoint unknown = ep("192.0.2.9", 7000);
  struct Case {
    std::string user, pwd;
    bool answered;
  } cases[] = {
      {"locU:remU", "wrong-password", false},
      {"other:remU", "localPassword0123456789", false},
      {"locU:remU", "localPassword0123456789", true},
  };
  for (const auto& c : cases) {
    auto req = f.request(c.user, c.pwd, std::nullopt, 5);
    EXPECT_EQ(f.agent.accepts_stun(req), c.user.starts_with("locU:"));
    f.agent.handle_stun(kLocal, unknown, req, f.now);
    auto out = f.drain();
    ASSERT_EQ(out.size(), c.answered ? 1u : 0u) << c.user << " " << c.pwd;
    if (!c.answered) continue;
    auto dec = decode_stun(out[0].bytes);
    EXPECT_EQ(dec->message.cls, StunClass::Success);
    EXPECT_EQ(dec->message.xor_address(), unknown);
    EXPECT_TRUE(verify_integrity(out[0].bytes, *dec, "localPassword0123456789"));
    EXPECT_TRUE(verify_fingerprint(out[0].bytes, *dec));
  }
  // The checking peer became a peer-reflexive candidate and gets a triggered check.
  EXPECT_TRUE(f.agent.knows_remote(unknown));
  auto triggered = f.tick();
  ASSERT_EQ(triggered.size(), 1u);
  EXPECT_EQ(triggered[0].destination, unknown);
}

TEST(Ice, RoleConflictsResolve) {
  {
    // Both controlling, ours is the larger tie-breaker: the peer hears 487.
    Fixture f;
    f.answer();
    f.agent.handle_stun(kLocal, kRemote,
                        f.request("locU:remU", "localPassword0123456789", true, 10), f.now);
    auto out = f.drain();
    ASSERT_EQ(out.size(), 1u);
    auto dec = decode_stun(out[0].bytes);
    EXPECT_EQ(dec->message.cls, StunClass::Error);
    EXPECT_EQ(dec->message.error_code(), 487);
    EXPECT_TRUE(f.agent.controlling());
  }
  {
    // The peer's tie-breaker is larger: we turn controlled and answer.
    Fixture f;
    f.answer();
    f.agent.handle_stun(kLocal, kRemote,
                        f.request("locU:remU", "localPassword0123456789", true, 5000), f.now);
    auto out = f.drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(decode_stun(out[0].bytes)->message.cls, StunClass::Success);
    EXPECT_FALSE(f.agent.controlling());
    auto check = f.tick();
    ASSERT_FALSE(check.empty());
    auto d = decode_stun(check[0].bytes);
    EXPECT_TRUE(d->message.u64(stun_attr::IceControlled));
    f.respond(check[0]);
    EXPECT_NE(f.agent.state(), IceState::Connected) << "the controlled side waits for nomination";
    f.agent.handle_stun(kLocal, kRemote,
                        f.request("locU:remU", "localPassword0123456789", true, 5000, true), f.now);
    EXPECT_EQ(f.agent.state(), IceState::Connected);
  }
  {
    // Our check is answered with 487: we change role and check again.
    Fixture f;
    f.answer();
    auto check = f.tick();
    ASSERT_EQ(check.size(), 1u);
    f.respond(check[0], true);
    EXPECT_FALSE(f.agent.controlling());
    auto retry = f.tick();
    ASSERT_EQ(retry.size(), 1u);
    EXPECT_TRUE(decode_stun(retry[0].bytes)->message.u64(stun_attr::IceControlled));
  }
}

TEST(Ice, CandidatesAndPairsAreCapped) {
  IceLimits limits;
  limits.max_remote_candidates = 8;
  limits.max_pairs = 12;
  IceAgent agent(timings(), limits, "locU", "localPassword0123456789", 1);
  for (std::uint16_t b = 0; b < 2; ++b) {
    IceCandidate h;
    h.address = Endpoint(kLocal.address(), std::uint16_t(5000 + b));
    agent.add_local(h, h.address);
  }
  Instant now{};
  agent.set_remote_credentials("remU", "remotePassword012345678", now);
  int refused = 0;
  for (std::uint16_t i = 0; i < 20; ++i) {
    IceCandidate c;
    c.address = Endpoint(kRemote.address(), std::uint16_t(6000 + i));
    c.priority = 100;
    if (!agent.add_remote(c, now)) ++refused;
  }
  EXPECT_EQ(agent.remote_count(), 8u);
  EXPECT_EQ(refused, 12);
  EXPECT_EQ(agent.pair_count(), 12u);
  // Checks from yet more sources are answered but learn no candidate beyond the cap.
  for (std::uint16_t i = 0; i < 5; ++i) {
    StunMessage m;
    m.transaction = random_transaction_id();
    m.add_text(stun_attr::Username, "locU:remU");
    m.add_u64(stun_attr::IceControlled, 1);
    agent.handle_stun(Endpoint(kLocal.address(), 5000), ep("192.0.2.1", std::uint16_t(9000 + i)),
                      encode_stun(m, "localPassword0123456789", true), now);
  }
  EXPECT_EQ(agent.remote_count(), 8u);
  EXPECT_EQ(agent.pair_count(), 12u);
}

}  // namespace
}  // namespace qfh::webrtc
