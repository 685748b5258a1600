// The peer's socket and public address with the real stack, in namespaces the test makes:
// which address it binds, and which candidates its offer carries.
#include <gtest/gtest.h>

#include <future>

#include "browser_peer.hpp"
#include "coturn_fixture.hpp"
#include "netns_lab.hpp"
#include "qfh/webrtc/video.hpp"

namespace qfh::webrtc {
namespace {

using namespace std::chrono_literals;
using base::Clock;
using qfh::testing::CoturnFixture;
using qfh::testing::LoopbackNamespace;
using qfh::testing::NetnsLab;
using qfh::testing::NetnsThread;
namespace ip = boost::asio::ip;

// Starts a peer on a thread inside `netns`, returns the SDP of its offer, then stops it.
std::string offer_in(const std::string& netns, std::vector<Endpoint> stun) {
  NetnsThread side(netns);
  auto outbound = std::make_shared<OutboundQueue>(side.executor(), 4);
  transport::Watched<bool>::Publisher stop(side.executor(), false);
  WebRtcConfig config;
  config.stun_servers = std::move(stun);
  auto peer = spawn_webrtc_peer(side.executor(), config, outbound, stop.subscribe());
  std::string sdp;
  for (auto end = Clock::now() + 30s; sdp.empty() && Clock::now() < end;) {
    if (auto m = outbound->try_receive())
      if (auto* o = std::get_if<transport::ChannelMessage::WebRtcOffer>(&m->value)) sdp = o->sdp;
    std::this_thread::sleep_for(10ms);
  }
  stop.set(true);
  std::promise<void> done;
  auto fut = done.get_future();
  auto body = [](WebRtcPeerHandle h, std::promise<void>& d) -> base::Task<void> {
    co_await h.stop();
    d.set_value();
  };
  boost::asio::co_spawn(side.executor(), body(std::move(peer), done), boost::asio::detached);
  EXPECT_EQ(fut.wait_for(30s), std::future_status::ready);
  return sdp;
}

std::vector<std::string> candidate_lines(const std::string& sdp) {
  std::vector<std::string> out;
  for (std::size_t at = sdp.find("a=candidate:"); at != std::string::npos;
       at = sdp.find("a=candidate:", at + 1))
    out.push_back(sdp.substr(at, sdp.find("\r\n", at) - at));
  return out;
}

TEST(PeerSocket, WithoutARouteItOffersLoopbackAndAStunAnswerEqualToItAddsNothing) {
  if (auto why = NetnsLab::unavailable_reason()) GTEST_SKIP() << *why;
  LoopbackNamespace ns;
  ASSERT_TRUE(ns.ok());
  CoturnFixture coturn("127.0.0.1", ns.name());
  ASSERT_TRUE(coturn.ok()) << coturn.error();
  // An IPv6 server first: skipped for the IPv4 socket, the IPv4 one is still asked.
  auto lines = candidate_lines(
      offer_in(ns.name(), {Endpoint(ip::make_address("::1"), coturn.port()),
                           Endpoint(ip::make_address("127.0.0.1"), coturn.port())}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" 127.0.0.1 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("typ host"), std::string::npos) << lines[0];
}

TEST(PeerSocket, BehindTheLabsNatTheOfferHoldsTheMappedAddress) {
  if (auto why = NetnsLab::unavailable_reason()) GTEST_SKIP() << *why;
  NetnsLab lab;
  ASSERT_TRUE(lab.ok()) << lab.error();
  CoturnFixture coturn(NetnsLab::kPublic, lab.ns("pub"));
  ASSERT_TRUE(coturn.ok()) << coturn.error();
  auto lines = candidate_lines(
      offer_in(lab.ns("a"), {Endpoint(ip::make_address(NetnsLab::kPublic), coturn.port())}));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(std::string(" ") + NetnsLab::kHostA + " "), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("typ host"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(std::string(" ") + NetnsLab::kRouterAWan + " "), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[1].find(std::string("typ srflx raddr ") + NetnsLab::kHostA), std::string::npos)
      << lines[1];
}

}  // namespace
}  // namespace qfh::webrtc
