#include "qfh/p2p/checks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qfh/p2p/stun.hpp"
#include "test_util.hpp"

namespace qfh::p2p {
namespace {

using namespace testing;
using namespace boost::asio::experimental::awaitable_operators;
namespace ip = boost::asio::ip;
using transport::wire::SocketAddress;

CheckId id_of(std::uint8_t seed) {
  CheckId id;
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(seed * 16 + i);
  return id;
}

const CheckId kControllerId = id_of(1);
const CheckId kHostId = id_of(2);

TEST(CheckDatagrams, ParseTable) {
  CheckDatagram probe{CheckType::Probe, kHostId, {1, 2, 3, 4, 5, 6, 7, 8}};
  const auto good = probe.encode();
  EXPECT_EQ(std::string(good.begin(), good.begin() + 6), "QFHP2P");
  auto with = [&](std::size_t at, std::uint8_t v) {
    auto b = good;
    b[at] = v;
    return base::Bytes(b.begin(), b.end());
  };
  base::Bytes exact(good.begin(), good.end());
  base::Bytes shorter(good.begin(), good.end() - 1);
  base::Bytes longer = exact;
  longer.push_back(0);
  struct Case {
    const char* name;
    base::Bytes bytes;
    std::optional<CheckType> want;
  } cases[] = {
      {"probe", exact, CheckType::Probe},
      {"reply", with(7, 2), CheckType::Reply},
      {"31 bytes", shorter, std::nullopt},
      {"33 bytes", longer, std::nullopt},
      {"version 2", with(6, 2), std::nullopt},
      {"type 0", with(7, 0), std::nullopt},
      {"type 3", with(7, 3), std::nullopt},
      {"another tag", with(0, 'X'), std::nullopt},
      {"another check id", with(8, static_cast<std::uint8_t>(kHostId[0] ^ 1)), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_check_datagram(c.bytes, kHostId);
    if (!c.want) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->first, *c.want) << c.name;
    EXPECT_EQ(got->second, probe.nonce) << c.name;
  }
  // The sender's own check id in a datagram it receives back is not accepted.
  EXPECT_FALSE(parse_check_datagram(exact, kControllerId));
}

udp::endpoint ep(const char* a, std::uint16_t port) {
  return udp::endpoint(ip::make_address(a), port);
}

TEST(CheckCandidates, UsableRemoteCandidatesTable) {
  struct Case {
    const char* name;
    std::vector<udp::endpoint> peer;
    const char* local;
    std::vector<udp::endpoint> want;
  };
  std::vector<udp::endpoint> fifteen;
  for (int i = 0; i < 12; ++i)
    fifteen.push_back(ep("224.0.0.1", static_cast<std::uint16_t>(1000 + i)));
  for (int i = 0; i < 3; ++i)
    fifteen.push_back(ep("10.0.0.1", static_cast<std::uint16_t>(2000 + i)));
  std::vector<udp::endpoint> thirteen;
  for (int i = 0; i < 13; ++i)
    thirteen.push_back(ep("10.0.0.1", static_cast<std::uint16_t>(3000 + i)));
  const Case cases[] = {
      {"loopback on 0.0.0.0",
       {ep("127.0.0.1", 5), ep("10.0.0.1", 5)},
       "0.0.0.0",
       {ep("10.0.0.1", 5)}},
      {"loopback on a LAN address", {ep("127.0.0.1", 5)}, "192.168.1.20", {}},
      {"loopback on loopback", {ep("127.0.0.1", 5)}, "127.0.0.1", {ep("127.0.0.1", 5)}},
      {"::1 on ::1", {ep("::1", 5)}, "::1", {ep("::1", 5)}},
      {"::1 on another IPv6", {ep("::1", 5), ep("fd00::2", 5)}, "fd00::1", {ep("fd00::2", 5)}},
      {"IPv6 on an IPv4 socket",
       {ep("fd00::2", 5), ep("10.0.0.1", 6)},
       "0.0.0.0",
       {ep("10.0.0.1", 6)}},
      {"IPv4 on an IPv6 socket",
       {ep("10.0.0.1", 6), ep("2001:db8::1", 7)},
       "::",
       {ep("2001:db8::1", 7)}},
      {"port 0", {ep("10.0.0.1", 0)}, "0.0.0.0", {}},
      {"multicast, broadcast, unspecified",
       {ep("224.0.0.1", 5), ep("239.1.2.3", 5), ep("255.255.255.255", 5), ep("0.0.0.0", 5)},
       "0.0.0.0",
       {}},
      {"IPv6 multicast and unspecified", {ep("ff02::1", 5), ep("::", 5)}, "::", {}},
      {"duplicates once",
       {ep("10.0.0.1", 5), ep("10.0.0.2", 5), ep("10.0.0.1", 5)},
       "0.0.0.0",
       {ep("10.0.0.1", 5), ep("10.0.0.2", 5)}},
      {"only the first 12 looked at", fifteen, "0.0.0.0", {}},
      {"at most 12", thirteen, "0.0.0.0",
       std::vector<udp::endpoint>(thirteen.begin(), thirteen.begin() + 12)},
  };
  for (const auto& c : cases) {
    auto got = usable_remote_candidates(c.peer, ip::make_address(c.local));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// ---- a scripted raw-UDP peer on loopback ----

struct Received {
  base::Bytes bytes;
  udp::endpoint from;
};

// The next datagram within `limit`, or nullopt.
base::Task<std::optional<Received>> receive_within(udp::socket& s, base::Clock::duration limit) {
  boost::asio::steady_timer timer(s.get_executor(), limit);
  std::array<std::uint8_t, 2048> buf{};
  udp::endpoint from;
  auto r = co_await (s.async_receive_from(boost::asio::buffer(buf), from,
                                          boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                     timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (r.index() != 0) co_return std::nullopt;
  auto [ec, n] = std::get<0>(r);
  if (ec) co_return std::nullopt;
  co_return Received{base::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), from};
}

base::Task<void> send_bytes(udp::socket& s, base::ByteView b, udp::endpoint to) {
  co_await s.async_send_to(boost::asio::buffer(b.data(), b.size()), to, boost::asio::use_awaitable);
}

base::Task<void> send_check(udp::socket& s, CheckType type, const CheckId& to_id,
                            const CheckNonce& nonce, udp::endpoint to) {
  const auto b = CheckDatagram{type, to_id, nonce}.encode();
  co_await s.async_send_to(boost::asio::buffer(b), to, boost::asio::use_awaitable);
}

class Checks : public ::testing::Test {
 protected:
  base::Runtime rt{2};
  P2pTimings timings = [] {
    P2pTimings t;
    t.check_deadline = 1500ms;
    t.host_hold = 400ms;
    return t;
  }();
  const PeerMessage no_candidates = [] {
    PeerMessage m;
    m.check_id = kHostId;
    return m;
  }();
  PeerMessage message_with(std::vector<udp::endpoint> candidates, const CheckId& id) {
    PeerMessage m;
    for (auto& c : candidates) m.candidates.push_back(to_socket_address(c));
    m.check_id = id;
    return m;
  }
};

using Outcome = std::expected<CheckOutcome, P2pError>;

TEST_F(Checks, TheRoundTripComesFromTheProbeTheReplyNames) {
  auto me = loopback_socket(rt.executor());
  auto peer = loopback_socket(rt.executor());
  auto stranger = loopback_socket(rt.executor());
  auto message = message_with({peer.local_endpoint()}, kHostId);
  auto task = [&]() -> base::Task<Outcome> {
    auto script = [&]() -> base::Task<void> {
      auto first = co_await receive_within(peer, 1s);
      if (!first) co_return;
      auto parsed = parse_check_datagram(first->bytes, kHostId);
      co_await base::sleep_for(150ms);  // newer probes arrive meanwhile
      // The stranger's copy of the reply comes from the wrong address: ignored.
      co_await send_check(stranger, CheckType::Reply, kControllerId, parsed->second, first->from);
      co_await base::sleep_for(100ms);
      co_await send_check(peer, CheckType::Reply, kControllerId, parsed->second, first->from);
    };
    auto checks = run_checks(me, message, kControllerId, Role::Controller, timings);
    auto o = co_await (std::move(checks) && script());
    co_return o;
  };
  auto o = run(rt, task());
  ASSERT_TRUE(o) << o.error().display();
  EXPECT_TRUE(same_endpoint(o->peer, peer.local_endpoint()));
  ASSERT_TRUE(o->rtt);
  EXPECT_GE(*o->rtt, 250ms);
  EXPECT_LT(*o->rtt, 1s);
}

TEST_F(Checks, NoPairAnsweredAtTheDeadline) {
  auto me = loopback_socket(rt.executor());
  auto silent = loopback_socket(rt.executor());
  const auto start = base::Clock::now();
  auto o = run(rt, run_checks(me, message_with({silent.local_endpoint()}, kHostId), kControllerId,
                              Role::Controller, timings));
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error(), P2pError::no_pair_answered());
  EXPECT_GE(elapsed_since(start), timings.check_deadline);
  // The silent candidate was probed about once per tick.
  std::size_t probes = 0;
  while (silent.available() > 0) {
    std::array<std::uint8_t, 64> buf{};
    if (silent.receive(boost::asio::buffer(buf)) == kCheckDatagramLen) ++probes;
  }
  EXPECT_GE(probes, 20u);
  EXPECT_LE(probes, 80u);
}

TEST_F(Checks, TheHostKeepsTheFirstSourceThatProvedItself) {
  auto host = loopback_socket(rt.executor());
  auto a = loopback_socket(rt.executor());
  auto b = loopback_socket(rt.executor());
  const auto host_ep = host.local_endpoint();
  const auto message = message_with({b.local_endpoint()}, kControllerId);
  auto task = [&]() -> base::Task<Outcome> {
    auto script = [&]() -> base::Task<void> {
      co_await send_check(a, CheckType::Probe, kHostId, CheckNonce{9},
                          host_ep);  // A proves itself first
      auto reply = co_await receive_within(a, 1s);
      // B (the offered candidate) answers one of the host's probes afterwards.
      for (int i = 0; i < 10; ++i) {
        auto probe = co_await receive_within(b, 200ms);
        if (!probe) break;
        if (auto p = parse_check_datagram(probe->bytes, kControllerId)) {
          co_await send_check(b, CheckType::Reply, kHostId, p->second, host_ep);
          break;
        }
      }
      (void)reply;
    };
    auto checks = run_checks(host, message, kHostId, Role::Host, timings);
    auto o = co_await (std::move(checks) && script());
    co_return o;
  };
  auto o = run(rt, task());
  ASSERT_TRUE(o) << o.error().display();
  EXPECT_TRUE(same_endpoint(o->peer, a.local_endpoint()));
  EXPECT_FALSE(o->rtt);
}

TEST_F(Checks, ALateSelectionEndsAtTheDeadline) {
  timings.check_deadline = 1600ms;
  timings.host_hold = 800ms;
  auto host = loopback_socket(rt.executor());
  auto a = loopback_socket(rt.executor());
  const auto host_ep = host.local_endpoint();
  const auto start = base::Clock::now();
  auto task = [&]() -> base::Task<Outcome> {
    auto script = [&]() -> base::Task<void> {
      co_await base::sleep_for(1200ms);
      co_await send_check(a, CheckType::Probe, kHostId, CheckNonce{1}, host_ep);
    };
    auto checks = run_checks(host, no_candidates, kHostId, Role::Host, timings);
    auto o = co_await (std::move(checks) && script());
    co_return o;
  };
  auto o = run(rt, task());
  const auto took = elapsed_since(start);
  ASSERT_TRUE(o) << o.error().display();
  EXPECT_TRUE(same_endpoint(o->peer, a.local_endpoint()));
  EXPECT_GE(took, 1550ms);
  EXPECT_LT(took, 1950ms);  // the deadline, not selection + hold (2000 ms)
}

TEST_F(Checks, OtherTrafficFromTheSelectedPeerEndsTheChecksAtOnce) {
  timings.host_hold = 5s;
  timings.check_deadline = 8s;
  auto host = loopback_socket(rt.executor());
  auto a = loopback_socket(rt.executor());
  auto stranger = loopback_socket(rt.executor());
  const auto host_ep = host.local_endpoint();
  const base::Bytes quic_like(1200, 0xc3);
  const auto start = base::Clock::now();
  auto task = [&]() -> base::Task<Outcome> {
    auto script = [&]() -> base::Task<void> {
      co_await send_check(a, CheckType::Probe, kHostId, CheckNonce{1}, host_ep);
      co_await base::sleep_for(100ms);
      co_await send_bytes(stranger, quic_like, host_ep);  // ignored
      co_await base::sleep_for(200ms);
      co_await send_bytes(a, quic_like, host_ep);  // ends the checks
    };
    auto checks = run_checks(host, no_candidates, kHostId, Role::Host, timings);
    auto o = co_await (std::move(checks) && script());
    co_return o;
  };
  auto o = run(rt, task());
  const auto took = elapsed_since(start);
  ASSERT_TRUE(o) << o.error().display();
  EXPECT_TRUE(same_endpoint(o->peer, a.local_endpoint()));
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
}

TEST_F(Checks, LearnedAddressesStopAt24ButEveryProbeIsAnswered) {
  constexpr int kSources = 30;
  auto me = loopback_socket(rt.executor());
  const auto me_ep = me.local_endpoint();
  std::vector<udp::socket> sources;
  for (int i = 0; i < kSources; ++i) sources.push_back(loopback_socket(rt.executor()));
  std::vector<int> replies(kSources, 0), probes(kSources, 0);
  auto task = [&]() -> base::Task<Outcome> {
    auto script = [&]() -> base::Task<void> {
      for (int i = 0; i < kSources; ++i) {
        co_await send_check(sources[i], CheckType::Probe, kControllerId,
                            CheckNonce{static_cast<std::uint8_t>(i)}, me_ep);
        co_await base::sleep_for(5ms);
      }
      co_await base::sleep_for(600ms);  // the learned ones get probed round robin meanwhile
      for (int i = 0; i < kSources; ++i) {
        while (sources[i].available() > 0) {
          std::array<std::uint8_t, 64> buf{};
          auto n = sources[i].receive(boost::asio::buffer(buf));
          auto p = parse_check_datagram(base::ByteView(buf.data(), n), kHostId);
          if (!p) continue;
          ++(p->first == CheckType::Reply ? replies : probes)[i];
        }
      }
    };
    auto checks = run_checks(me, no_candidates, kControllerId, Role::Controller, timings);
    auto o = co_await (std::move(checks) && script());
    co_return o;
  };
  auto o = run(rt, task());
  EXPECT_FALSE(o);  // nobody replies to the controller's probes
  for (int i = 0; i < kSources; ++i) {
    EXPECT_EQ(replies[i], 1) << "source " << i;
    if (i < 24)
      EXPECT_GE(probes[i], 1) << "source " << i;
    else
      EXPECT_EQ(probes[i], 0) << "source " << i;
  }
}

TEST_F(Checks, AProbeRecordedBeforeTheTableWasEmptiedIsForgotten) {
  auto me = loopback_socket(rt.executor());
  auto peer = loopback_socket(rt.executor());
  SentProbes sent;
  run(rt, send_check_probe(me, peer.local_endpoint(), kHostId, sent));
  ASSERT_EQ(sent.size(), 1u);
  const auto first = sent.begin()->first;
  for (std::size_t i = 1; i < kSentProbesLimit; ++i)
    run(rt, send_check_probe(me, peer.local_endpoint(), kHostId, sent));
  EXPECT_EQ(sent.size(), kSentProbesLimit);
  EXPECT_TRUE(sent.count(first));
  run(rt, send_check_probe(me, peer.local_endpoint(), kHostId, sent));
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent.count(first));
  // A failed send leaves no entry.
  SentProbes none;
  auto closed = loopback_socket(rt.executor());
  closed.close();
  run(rt, send_check_probe(closed, peer.local_endpoint(), kHostId, none));
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace qfh::p2p
