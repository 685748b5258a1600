#include "qfh/p2p/attempt.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "coturn_fixture.hpp"
#include "qfh/base/log.hpp"
#include "test_util.hpp"
#include "log_capture.hpp"

namespace qfh::p2p {
namespace {

using namespace testing;
using namespace boost::asio::experimental::awaitable_operators;
namespace ip = boost::asio::ip;
using StreamResult = std::expected<std::unique_ptr<QuicStream>, P2pError>;

using ::qfh::testing::LogCapture;

TEST(Gathering, FourSocketsAndTheirMappingsFirst) {
  base::Runtime rt{2};
  qfh::testing::CoturnFixture coturn("127.0.0.1");
  ASSERT_TRUE(coturn.ok()) << coturn.error();
  LogCapture log;
  std::vector<udp::endpoint> servers{udp::endpoint(ip::make_address("127.0.0.1"), coturn.port())};
  auto g = run(rt, gather_candidates(servers));
  ASSERT_TRUE(g) << g.error().display();
  ASSERT_EQ(g->sockets.size(), 4u);
  ASSERT_GE(g->candidates.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(g->sockets[i].local_endpoint().address().to_string(), "0.0.0.0");
    EXPECT_EQ(g->candidates[i].display(),
              "127.0.0.1:" + std::to_string(g->sockets[i].local_endpoint().port()));
  }
  for (std::size_t i = 4; i < g->candidates.size();
       ++i) {  // host candidates: the first socket's port
    EXPECT_EQ(g->candidates[i].port, g->sockets[0].local_endpoint().port());
    EXPECT_TRUE(g->candidates[i].ip.is_v4());
  }
  EXPECT_LE(g->candidates.size(), kCandidateLimit);
  EXPECT_EQ(log.count("peer-to-peer candidates gathered"), 1u);
  EXPECT_NE(g->check_id, CheckId{});
  auto again = run(rt, gather_candidates({}));
  ASSERT_TRUE(again);
  EXPECT_NE(again->check_id, g->check_id);
  EXPECT_NE(again->certificate.digest, g->certificate.digest);
  for (const auto& c : again->candidates)
    EXPECT_EQ(c.port, again->sockets[0].local_endpoint().port());
}

// A child started at any moment gets none of them: they are made close-on-exec.
TEST(Gathering, TheSocketsAreCloseOnExec) {
  base::Runtime rt{2};
  auto g = run(rt, gather_candidates({}));
  ASSERT_TRUE(g) << g.error().display();
  ASSERT_EQ(g->sockets.size(), 4u);
  for (auto& s : g->sockets) EXPECT_NE(::fcntl(s.native_handle(), F_GETFD) & FD_CLOEXEC, 0);
}

// An attempt on loopback sockets: what gathering would give on a machine whose only address
// is 127.0.0.1.
GatheredCandidates loopback_attempt(base::Runtime& rt, std::size_t sockets) {
  GatheredCandidates g;
  for (std::size_t i = 0; i < sockets; ++i) {
    g.sockets.push_back(loopback_socket(rt.executor()));
    g.candidates.push_back(to_socket_address(g.sockets.back().local_endpoint()));
  }
  for (std::size_t i = 0; i < g.check_id.size(); ++i)
    g.check_id[i] = static_cast<std::uint8_t>(rand());
  g.certificate = *make_p2p_certificate();
  return g;
}

PeerMessage message_of(const GatheredCandidates& g) {
  return {g.candidates, g.check_id, g.certificate.digest};
}

std::pair<StreamResult, StreamResult> connect_both(base::Runtime& rt, GatheredCandidates host,
                                                   PeerMessage to_host,
                                                   GatheredCandidates controller,
                                                   PeerMessage to_controller, P2pTimings t) {
  auto task = [&]() -> base::Task<std::pair<StreamResult, StreamResult>> {
    auto h = connect_over_sockets(std::move(host), std::move(to_host), Role::Host, t);
    auto c =
        connect_over_sockets(std::move(controller), std::move(to_controller), Role::Controller, t);
    auto [rh, rc] = co_await (std::move(h) && std::move(c));
    co_return std::pair{std::move(rh), std::move(rc)};
  };
  return run(rt, task());
}

P2pTimings short_timings() {
  P2pTimings t;
  t.check_deadline = 1500ms;
  t.host_hold = 300ms;
  t.quic_phase = 3s;
  return t;
}

TEST(ConnectOverSockets, TheFirstStreamWinsAndCarriesBytes) {
  base::Runtime rt{4};
  LogCapture log;
  auto host = loopback_attempt(rt, 2), controller = loopback_attempt(rt, 3);
  auto to_host = message_of(controller), to_controller = message_of(host);
  auto [h, c] = connect_both(rt, std::move(host), to_host, std::move(controller), to_controller,
                             short_timings());
  ASSERT_TRUE(h) << h.error().display();
  ASSERT_TRUE(c) << c.error().display();
  base::Bytes hello{1, 2, 3, 4, 5};
  auto task = [&]() -> base::Task<base::Bytes> {
    co_await (*c)->write_some(hello);
    base::Bytes got(5);
    std::size_t have = 0;
    while (have < got.size()) {
      auto n = co_await (*h)->read_some(std::span<std::uint8_t>(got).subspan(have));
      if (!n || !*n) break;
      have += *n;
    }
    co_return got;
  };
  EXPECT_EQ(run(rt, task()), hello);
  // Every socket whose checks succeeded says so; the host's lines carry no round-trip time.
  EXPECT_GE(log.count("UDP path punched"), 2u) << log.all();
  EXPECT_GE(log.count("role=\"Host\""), 1u) << log.all();
  EXPECT_EQ(log.count("role=\"Host\""), log.count("rtt=none")) << log.all();
}

TEST(ConnectOverSockets, ALaterQuicFailureIsTheErrorNotTheSilentOnes) {
  base::Runtime rt{4};
  LogCapture log;
  auto host = loopback_attempt(rt, 1), controller = loopback_attempt(rt, 1);
  auto to_host = message_of(controller), to_controller = message_of(host);
  to_controller.cert_digest[0] ^= 1;  // the controller pins a certificate the host does not have
  auto [h, c] = connect_both(rt, std::move(host), to_host, std::move(controller), to_controller,
                             short_timings());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, P2pError::Kind::Quic) << c.error().display();
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind, P2pError::Kind::Quic) << h.error().display();
  EXPECT_GE(log.count("a punched path did not carry QUIC"), 2u) << log.all();
}

TEST(ConnectOverSockets, NothingReachableIsNoPairAnsweredWithoutALogLine) {
  base::Runtime rt{2};
  LogCapture log;
  auto host = loopback_attempt(rt, 2);
  PeerMessage nobody;  // no usable candidates
  nobody.candidates.push_back(to_socket_address(udp::endpoint(ip::make_address("0.0.0.0"), 9)));
  auto t = short_timings();
  t.check_deadline = 300ms;
  auto r = run(rt, connect_over_sockets(std::move(host), nobody, Role::Controller, t));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), P2pError::no_pair_answered());
  EXPECT_EQ(log.count("a punched path did not carry QUIC"), 0u);
  auto empty = run(rt, connect_over_sockets(GatheredCandidates{}, nobody, Role::Host, t));
  EXPECT_EQ(empty.error(), P2pError::no_pair_answered());
}

}  // namespace
}  // namespace qfh::p2p
