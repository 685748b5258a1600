// Peer-to-peer paths through real NATs: two LANs behind nftables routers in network
// namespaces, coturn alone in the public namespace.
#include <gtest/gtest.h>

#include "coturn_fixture.hpp"
#include "netns_lab.hpp"
#include "qfh/p2p/attempt.hpp"

namespace qfh::p2p {
namespace {

using qfh::testing::LabOptions;
using qfh::testing::NatMode;
using qfh::testing::NetnsLab;
using qfh::testing::NetnsThread;
using StreamResult = std::expected<std::unique_ptr<QuicStream>, P2pError>;
namespace ip = boost::asio::ip;

P2pTimings lab_timings() {
  P2pTimings t;
  t.check_deadline = 3s;
  t.host_hold = 500ms;
  t.quic_phase = 6s;
  return t;
}

struct Lab {
  NetnsLab lab;
  std::unique_ptr<qfh::testing::CoturnFixture> coturn;
  std::vector<udp::endpoint> stun;
  explicit Lab(LabOptions o) : lab(o) {
    if (!lab.ok()) return;
    coturn = std::make_unique<qfh::testing::CoturnFixture>(NetnsLab::kPublic, lab.ns("pub"));
    if (coturn->ok()) stun.emplace_back(ip::make_address(NetnsLab::kPublic), coturn->port());
  }
  std::string problem() const {
    if (!lab.ok()) return lab.error();
    if (!coturn->ok()) return coturn->error();
    return {};
  }
};

#define SKIP_WITHOUT_LAB() \
  if (auto why = NetnsLab::unavailable_reason()) GTEST_SKIP() << *why;

std::vector<std::string> texts(const std::vector<transport::wire::SocketAddress>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.display());
  return out;
}

TEST(P2pLab, GatheringListsTheRoutersMappingsFirstThenTheLan) {
  SKIP_WITHOUT_LAB();
  Lab l({});
  ASSERT_EQ(l.problem(), "");
  NetnsThread side(l.lab.ns("a"));
  ASSERT_TRUE(side.in_namespace());
  auto gathered = side.run(gather_candidates(l.stun, lab_timings()));
  ASSERT_TRUE(gathered) << gathered.error().display();
  ASSERT_EQ(gathered->sockets.size(), kSocketsPerAttempt);
  std::vector<std::string> want;
  for (auto& s : gathered->sockets)  // masquerade keeps each socket's port
    want.push_back(std::string(NetnsLab::kRouterAWan) + ":" +
                   std::to_string(s.local_endpoint().port()));
  want.push_back(std::string(NetnsLab::kHostA) + ":" +
                 std::to_string(gathered->sockets[0].local_endpoint().port()));
  EXPECT_EQ(texts(gathered->candidates), want);
  EXPECT_EQ(gathered->certificate.digest.size(), 32u);
}

TEST(P2pLab, WithoutStunServersOnlyLanAddresses) {
  SKIP_WITHOUT_LAB();
  Lab l({});
  ASSERT_EQ(l.problem(), "");
  NetnsThread side(l.lab.ns("b"));
  auto gathered = side.run(gather_candidates({}, lab_timings()));
  ASSERT_TRUE(gathered);
  EXPECT_EQ(texts(gathered->candidates),
            std::vector<std::string>{std::string(NetnsLab::kHostB) + ":" +
                                     std::to_string(gathered->sockets[0].local_endpoint().port())});
}

struct Connected {
  StreamResult host;
  StreamResult controller;
  std::vector<transport::wire::SocketAddress> host_candidates;
};

// Host on `host_ns`, controller on `controller_ns`: gather, swap the messages, connect.
Connected connect(Lab& l, const std::string& host_ns, const std::string& controller_ns,
                  std::unique_ptr<NetnsThread>& host_side,
                  std::unique_ptr<NetnsThread>& controller_side) {
  host_side = std::make_unique<NetnsThread>(l.lab.ns(host_ns));
  controller_side = std::make_unique<NetnsThread>(l.lab.ns(controller_ns));
  const auto t = lab_timings();
  auto gh = host_side->run(gather_candidates(l.stun, t));
  auto gc = controller_side->run(gather_candidates(l.stun, t));
  if (!gh || !gc)
    return {std::unexpected(gh ? P2pError::no_pair_answered() : gh.error()),
            std::unexpected(gc ? P2pError::no_pair_answered() : gc.error()),
            {}};
  PeerMessage offer{gh->candidates, gh->check_id, gh->certificate.digest};
  PeerMessage answer{gc->candidates, gc->check_id, gc->certificate.digest};
  auto host_candidates = gh->candidates;
  auto fh = host_side->start(connect_over_sockets(std::move(*gh), answer, Role::Host, t));
  auto fc =
      controller_side->start(connect_over_sockets(std::move(*gc), offer, Role::Controller, t));
  return {fh.get(), fc.get(), host_candidates};
}

// The two streams carry bytes both ways.
void expect_traffic(Connected& c, NetnsThread& host_side, NetnsThread& controller_side) {
  ASSERT_TRUE(c.host) << c.host.error().display();
  ASSERT_TRUE(c.controller) << c.controller.error().display();
  auto& hs = **c.host;
  auto& cs = **c.controller;
  base::Bytes hello{'h', 'e', 'l', 'l', 'o'};
  auto write = [](QuicStream& s, base::Bytes b) -> base::Task<bool> {
    auto n = co_await s.write_some(b);
    co_return n&&* n == b.size();
  };
  auto read = [](QuicStream& s, std::size_t count) -> base::Task<base::Bytes> {
    base::Bytes out(count);
    std::size_t have = 0;
    while (have < count) {
      auto n = co_await s.read_some(std::span<std::uint8_t>(out).subspan(have));
      if (!n || *n == 0) break;
      have += *n;
    }
    out.resize(have);
    co_return out;
  };
  ASSERT_TRUE(controller_side.run(write(cs, hello)));
  EXPECT_EQ(host_side.run(read(hs, hello.size())), hello);
  ASSERT_TRUE(host_side.run(write(hs, hello)));
  EXPECT_EQ(controller_side.run(read(cs, hello.size())), hello);
}

TEST(P2pLab, ConnectsThroughTwoPortKeepingNats) {
  SKIP_WITHOUT_LAB();
  Lab l({});
  ASSERT_EQ(l.problem(), "");
  std::unique_ptr<NetnsThread> h, c;
  auto r = connect(l, "a", "b", h, c);
  expect_traffic(r, *h, *c);
  if (r.controller) {
    EXPECT_EQ((*r.controller)->remote_endpoint().address().to_string(), NetnsLab::kRouterAWan);
  }
}

TEST(P2pLab, ConnectsOnOneSharedLan) {
  SKIP_WITHOUT_LAB();
  LabOptions o;
  o.second_host_on_lan_a = true;
  Lab l(o);
  ASSERT_EQ(l.problem(), "");
  std::unique_ptr<NetnsThread> h, c;
  auto r = connect(l, "a", "a2", h, c);
  expect_traffic(r, *h, *c);
  if (r.controller) {
    EXPECT_EQ((*r.controller)->remote_endpoint().address().to_string(), NetnsLab::kHostA);
  }
}

TEST(P2pLab, SymmetricNatReachedThroughTheAddressLearnedFromProbes) {
  SKIP_WITHOUT_LAB();
  LabOptions o;
  o.nat_a = NatMode::Symmetric;
  o.forward_inbound_b = true;
  Lab l(o);
  ASSERT_EQ(l.problem(), "");
  std::unique_ptr<NetnsThread> h, c;
  auto r = connect(l, "a", "b", h, c);
  expect_traffic(r, *h, *c);
  if (r.controller) {
    // The host's symmetric NAT gave the path a port none of its offered candidates has.
    auto remote = (*r.controller)->remote_endpoint();
    EXPECT_EQ(remote.address().to_string(), NetnsLab::kRouterAWan);
    for (const auto& cand : r.host_candidates) EXPECT_NE(to_endpoint(cand), remote);
  }
}

TEST(P2pLab, ImpossiblePairsFailWithNoPairAnswered) {
  SKIP_WITHOUT_LAB();
  struct Case {
    const char* name;
    LabOptions options;
    bool drop_between_routers;
  } cases[] = {
      {"symmetric against masquerade",
       {NatMode::Symmetric, NatMode::Masquerade, false, false},
       false},
      {"symmetric on both sides", {NatMode::Symmetric, NatMode::Symmetric, false, false}, false},
      {"UDP dropped between the routers", {}, true},
  };
  for (const auto& k : cases) {
    Lab l(k.options);
    ASSERT_EQ(l.problem(), "") << k.name;
    if (k.drop_between_routers) {
      ASSERT_TRUE(l.lab.drop_udp_between_routers()) << l.lab.error();
    }
    std::unique_ptr<NetnsThread> h, c;
    auto r = connect(l, "a", "b", h, c);
    ASSERT_FALSE(r.host) << k.name;
    ASSERT_FALSE(r.controller) << k.name;
    EXPECT_EQ(r.host.error(), P2pError::no_pair_answered())
        << k.name << ": " << r.host.error().display();
    EXPECT_EQ(r.controller.error(), P2pError::no_pair_answered())
        << k.name << ": " << r.controller.error().display();
  }
}

TEST(P2pLab, TwentyPercentLossStillConnects) {
  SKIP_WITHOUT_LAB();
  Lab l({});
  ASSERT_EQ(l.problem(), "");
  ASSERT_TRUE(l.lab.set_loss_percent(20)) << l.lab.error();
  std::unique_ptr<NetnsThread> h, c;
  auto r = connect(l, "a", "b", h, c);
  expect_traffic(r, *h, *c);
}

TEST(P2pLab, ASideIsRefusedWhileItsThreadIsOutsideTheLab) {
  SKIP_WITHOUT_LAB();
  NetnsThread nowhere("qfhlab-no-such-namespace");
  EXPECT_FALSE(nowhere.in_namespace());
  EXPECT_THROW(nowhere.run(gather_candidates({})), std::logic_error);
}

}  // namespace
}  // namespace qfh::p2p
