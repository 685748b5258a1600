// Headless Chromium receives the host peer's video: the real stack, the real x264 encoder
// behind the screen loop's feed, and the page's own reports (answer, candidates, display
// state, getStats) carried into the peer as the session engine would carry them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "browser_peer.hpp"
#include "coturn_fixture.hpp"
#include "eventually.hpp"
#include "netns_lab.hpp"
#include "qfh/base/log.hpp"
#include "qfh/webrtc/video.hpp"
#include "log_capture.hpp"

namespace qfh::webrtc {
namespace {

using namespace std::chrono_literals;
using base::Clock;
using qfh::testing::BrowserPeer;
using qfh::testing::CoturnFixture;
using qfh::testing::LoopbackNamespace;
using qfh::testing::NetnsLab;
using qfh::testing::NetnsThread;

constexpr std::uint32_t kWidth = 321, kHeight = 241;  // odd: the video is 320 x 240
constexpr const char* kBrowserAddress = "10.99.0.1";
constexpr auto kLimit = 60s;  // generous: CI may have two busy cores

struct Rgb {
  int r, g, b;
};
constexpr Rgb kPalette[] = {{220, 30, 30}, {30, 200, 40}, {40, 60, 220}};

// Solid colours changing every second, with a white square moving along the bottom.
media::Frame picture(std::size_t colour, int step) {
  std::vector<std::uint8_t> px(std::size_t{kWidth} * kHeight * 4);
  const Rgb c = kPalette[colour];
  const int sx = (step * 4) % int(kWidth - 40);
  for (std::uint32_t y = 0; y < kHeight; ++y)
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      auto* p = &px[(std::size_t{y} * kWidth + x) * 4];
      bool square = y >= 180 && y < 220 && int(x) >= sx && int(x) < sx + 40;
      p[0] = std::uint8_t(square ? 255 : c.b);
      p[1] = std::uint8_t(square ? 255 : c.g);
      p[2] = std::uint8_t(square ? 255 : c.r);
      p[3] = 255;
    }
  return *media::Frame::create(kWidth, kHeight, std::move(px));
}

// The screen loop's part: pictures at 30 per second through the feed, on a thread of its own.
// Dropping it drops the feed, which closes the frame queue.
class Source {
 public:
  // `noisy`: every picture is fresh noise, so the encoder spends all of the target bit rate.
  explicit Source(media::WebRtcPeerHandle handle, bool noisy = false)
      : noisy_(noisy), thread_([this, h = std::move(handle)]() mutable { run(std::move(h)); }) {}
  ~Source() {
    stop_ = true;
    thread_.join();
  }
  bool shown() const { return shown_; }

 private:
  void run(media::WebRtcPeerHandle h) {
    media::WebRtcVideoFeed feed(std::move(h));
    auto start = Clock::now();
    std::mt19937 noise(7);
    for (int step = 0; !stop_; ++step) {
      auto now = Clock::now();
      std::size_t colour = std::size_t((now - start) / 1s) % 3;
      media::Frame frame = picture(colour, step);
      if (noisy_) {
        std::vector<std::uint8_t> px(std::size_t{kWidth} * kHeight * 4, 255);
        for (std::size_t i = 0; i < px.size(); i += 4) {
          const std::uint32_t r = noise();
          px[i] = std::uint8_t(r);
          px[i + 1] = std::uint8_t(r >> 8);
          px[i + 2] = std::uint8_t(r >> 16);
        }
        frame = *media::Frame::create(kWidth, kHeight, std::move(px));
      }
      shown_ = feed.push(std::move(frame), true, now);
      std::this_thread::sleep_until(start +
                                    step * 33ms);  // the frame rate, not a wait for an outcome
    }
  }
  const bool noisy_;
  std::atomic<bool> stop_{false}, shown_{false};
  std::thread thread_;
};

// The WebRTC peer's lines down to debug.
struct LogCapture : ::qfh::testing::LogCapture {
  LogCapture() : ::qfh::testing::LogCapture("qfh_webrtc=debug") {}
};

// One peer on a thread inside the namespace, the browser, and the bridge between them.
struct Session {
  LogCapture log;
  NetnsThread side;
  std::optional<transport::Watched<bool>::Publisher> stop;
  std::shared_ptr<OutboundQueue> outbound;
  std::optional<WebRtcPeerHandle> peer;
  std::unique_ptr<BrowserPeer> browser;
  std::optional<Source> source;
  nlohmann::json stats = nlohmann::json::object();
  std::vector<nlohmann::json> history;
  std::vector<std::string> page_log;
  std::vector<std::string> candidates;  // as the page posted them

  Session(const std::string& peer_ns, BrowserPeer::Options browser_options,
          WebRtcConfig config = {}, PeerOptions options = {})
      : side(peer_ns) {
    outbound = std::make_shared<OutboundQueue>(side.executor(), 16);
    stop.emplace(side.executor(), false);
    config.encoder_factory = media::make_h264_encoder;
    peer.emplace(spawn_webrtc_peer(side.executor(), config, outbound, stop->subscribe(),
                                   std::move(options)));
    browser = std::make_unique<BrowserPeer>(std::move(browser_options));
  }
  ~Session() {
    source.reset();
    if (peer) {
      EXPECT_TRUE(end_peer());
    }
    browser.reset();
  }
  media::WebRtcShared& state() { return *peer->state; }
  std::string offer() {
    std::string sdp;
    for (auto end = Clock::now() + kLimit; sdp.empty() && Clock::now() < end;) {
      if (auto m = outbound->try_receive())
        if (auto* o = std::get_if<transport::ChannelMessage::WebRtcOffer>(&m->value)) sdp = o->sdp;
      std::this_thread::sleep_for(10ms);
    }
    return sdp;
  }
  // Hands what the page posted to the peer, as the session engine turns messages into signals.
  void bridge() {
    for (auto& p : browser->take_posts()) {
      if (p.kind == "answer")
        peer->signals->try_send(WebRtcSignal::Answer{p.body});
      else if (p.kind == "candidate") {
        candidates.push_back(p.body);
        peer->signals->try_send(WebRtcSignal::Candidate{p.body});
      } else if (p.kind == "state")
        peer->signals->try_send(WebRtcSignal::State{p.body == "true"});
      else if (p.kind == "stats") {
        auto j = nlohmann::json::parse(p.body, nullptr, false);
        if (!j.is_discarded()) {
          stats = j;
          history.push_back(j);
        }
      } else if (p.kind == "log")
        page_log.push_back(p.body);
    }
  }
  template <class Pred>
  bool until(Pred pred, std::chrono::milliseconds limit = kLimit) {
    return qfh::testing::eventually(
        [&] {
          bridge();
          return pred();
        },
        limit);
  }
  int stat(const char* k) const {
    return stats.contains(k) && stats[k].is_number() ? stats[k].get<int>() : 0;
  }
  std::string text(const char* k) const {
    return stats.contains(k) && stats[k].is_string() ? stats[k].get<std::string>() : "";
  }
  std::string why() {
    std::string s = "peer log:\n" + log.all() + "stats: " + stats.dump() + "\npage:";
    for (auto& l : page_log) s += " " + l;
    s += "\ncandidates:";
    for (auto& c : candidates) s += " [" + c + "]";
    return s + "\nbrowser:\n" + browser->output();
  }
  // Sets the stop flag and awaits stop(), bounded.
  bool end_peer() {
    stop->set(true);
    auto handle = std::move(*peer);
    peer.reset();
    std::promise<void> done;
    auto fut = done.get_future();
    auto body = [](WebRtcPeerHandle h, std::promise<void>& d) -> base::Task<void> {
      co_await h.stop();
      d.set_value();
    };
    boost::asio::co_spawn(side.executor(), body(std::move(handle), done), boost::asio::detached);
    return fut.wait_for(kLimit) == std::future_status::ready;
  }
};

std::optional<std::string> skip_reason() {
  if (auto why = BrowserPeer::unavailable_reason()) return why;
  return std::nullopt;
}

// The palette colour a sample is close to, if any.
std::optional<std::size_t> palette_index(const nlohmann::json& color) {
  if (!color.is_array() || color.size() != 3) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i) {
    const Rgb c = kPalette[i];
    if (std::abs(color[0].get<int>() - c.r) <= 40 && std::abs(color[1].get<int>() - c.g) <= 40 &&
        std::abs(color[2].get<int>() - c.b) <= 40)
      return i;
  }
  return std::nullopt;
}

class BrowserVideo : public ::testing::TestWithParam<bool> {};

TEST_P(BrowserVideo, ChromiumConnectsDecodesAndFollowsTheDisplayState) {
  if (auto why = skip_reason()) GTEST_SKIP() << *why;
  const bool mdns = GetParam();
  // The peer and the browser share one namespace and its address. Chromium's default hides
  // that address behind an mDNS name, unusable here: the path is then found through the
  // browser's checks (peer-reflexive).
  LoopbackNamespace ns(kBrowserAddress, true);
  ASSERT_TRUE(ns.ok());
  Session s(ns.name(), {.netns = ns.name(), .mdns = mdns});
  ASSERT_TRUE(s.browser->ok()) << s.browser->error();
  std::string offer = s.offer();
  ASSERT_FALSE(offer.empty()) << s.why();
  EXPECT_NE(offer.find(std::string(" ") + kBrowserAddress + " "), std::string::npos) << offer;
  // The peer logs the offer once the queue took it, which may be just after the test took it out.
  EXPECT_TRUE(s.until([&] {
    return s.log.count(std::string("webrtc offer sent local=") + kBrowserAddress + ":") == 1;
  })) << s.why();
  s.source.emplace(s.peer->video);
  s.browser->set_offer(offer);

  ASSERT_TRUE(s.until([&] { return s.state().peer_up.load() == 1; })) << s.why();
  // Logged just after the state is stored.
  EXPECT_TRUE(s.until([&] { return s.log.count("webrtc ice state=\"connected\"") == 1; }))
      << s.why();
  auto shows_address = [&] {
    return std::ranges::any_of(
        s.candidates, [](auto& c) { return c.find(kBrowserAddress) != std::string::npos; });
  };
  if (mdns) {
    EXPECT_TRUE(s.until([&] { return s.log.count(".local") >= 1; })) << s.why();
    EXPECT_FALSE(shows_address());
  } else {
    EXPECT_TRUE(s.until(shows_address)) << s.why();
    EXPECT_EQ(s.log.count("unusable remote candidate"), 0u) << s.why();
  }
  ASSERT_TRUE(s.until([&] { return s.stat("framesDecoded") >= 30 && s.stat("frames") >= 10; }))
      << s.why();
  EXPECT_EQ(s.text("mimeType"), "video/H264");
  EXPECT_EQ(s.stat("frameWidth"), 320);
  EXPECT_EQ(s.stat("frameHeight"), 240);
  EXPECT_GE(s.stat("keyFramesDecoded"), 1);

  // Every sample is one of the colours, and they follow each change in order.
  std::size_t from = s.history.size();
  ASSERT_TRUE(s.until([&] {
    std::vector<std::size_t> seen;
    for (std::size_t i = from; i < s.history.size(); ++i)
      if (auto c = palette_index(s.history[i]["color"]); c && (seen.empty() || seen.back() != *c))
        seen.push_back(*c);
    return seen.size() >= 4;
  })) << s.why();
  std::vector<std::size_t> seen;
  for (std::size_t i = from; i < s.history.size(); ++i) {
    if (!s.history[i]["color"].is_array()) continue;
    auto c = palette_index(s.history[i]["color"]);
    ASSERT_TRUE(c) << s.history[i].dump();
    if (!seen.empty() && seen.back() != *c) {
      EXPECT_EQ(*c, (seen.back() + 1) % 3) << s.history[i].dump();
    }
    if (seen.empty() || seen.back() != *c) seen.push_back(*c);
  }

  // The page reported playing: the peer stores it and the feed reports the video shown.
  ASSERT_TRUE(s.until([&] { return s.state().video_shown.load() == 1 && s.source->shown(); }))
      << s.why();
  EXPECT_TRUE(s.until([&] {
    return s.log.count("controller shows webrtc video active=true") == 1;
  })) << s.why();
  // Hiding asks for a key frame, which the browser decodes.
  int keys = s.stat("keyFramesDecoded");
  s.browser->command("hide");
  ASSERT_TRUE(s.until([&] { return s.state().video_shown.load() == 0 && !s.source->shown(); }))
      << s.why();
  ASSERT_TRUE(s.until([&] { return s.stat("keyFramesDecoded") > keys; })) << s.why();

  // The session stops the peer: it ends, and the browser's connection leaves "connected".
  ASSERT_TRUE(s.end_peer());
  EXPECT_EQ(s.log.count("webrtc peer finished"), 1u) << s.why();
  ASSERT_TRUE(s.until([&] { return s.text("ice") != "connected"; })) << s.why();
}

INSTANTIATE_TEST_SUITE_P(Mdns, BrowserVideo, ::testing::Bool(), [](const auto& info) {
  return info.param ? "MdnsHostCandidates" : "PlainHostCandidates";
});

TEST(BrowserVideoFailures, AnAnswerWithoutH264EndsThePeerAndTheSessionQueueGoesOn) {
  if (auto why = skip_reason()) GTEST_SKIP() << *why;
  LoopbackNamespace ns(kBrowserAddress, true);
  ASSERT_TRUE(ns.ok());
  Session s(ns.name(), {.netns = ns.name(), .vp8_only = true});
  ASSERT_TRUE(s.browser->ok()) << s.browser->error();
  std::string offer = s.offer();
  ASSERT_FALSE(offer.empty()) << s.why();
  s.browser->set_offer(offer);
  ASSERT_TRUE(s.until([&] { return s.peer->task.finished(); })) << s.why();
  EXPECT_EQ(
      s.log.count("INFO qfh_webrtc: webrtc video unavailable; the session keeps its QFHP video "
                  "e=\"sdp: the controller did not accept H.264\""),
      1u)
      << s.why();
  EXPECT_EQ(s.state().peer_up.load(), 0);
  ASSERT_TRUE(s.outbound->try_send(transport::ChannelMessage::Keepalive{}));
  auto m = s.outbound->try_receive();
  ASSERT_TRUE(m);
  EXPECT_TRUE(std::holds_alternative<transport::ChannelMessage::Keepalive>(m->value));
}

// Chromium frozen past the shortened consent time-out: the peer stops sending and the screen
// loop's video is shown again; thawed, the path comes back and wants a key frame, while the
// video counts as shown only after the controller says so again.
TEST(BrowserVideoFailures, AFrozenBrowserLosesConsentAndComesBack) {
  if (auto why = skip_reason()) GTEST_SKIP() << *why;
  LoopbackNamespace ns(kBrowserAddress, true);
  ASSERT_TRUE(ns.ok());
  PeerOptions options;
  options.stack_timings.ice.consent_interval = 300ms;
  options.stack_timings.ice.consent_timeout = 1500ms;
  options.stack_timings.ice.failed_after = 600s;
  Session s(ns.name(), {.netns = ns.name()}, {}, options);
  ASSERT_TRUE(s.browser->ok()) << s.browser->error();
  std::string offer = s.offer();
  ASSERT_FALSE(offer.empty()) << s.why();
  s.source.emplace(s.peer->video);
  s.browser->set_offer(offer);
  ASSERT_TRUE(s.until([&] {
    return s.state().peer_up.load() == 1 && s.state().video_shown.load() == 1;
  })) << s.why();
  ASSERT_TRUE(s.until([&] { return s.stat("framesDecoded") >= 10; })) << s.why();

  // ICE may have dropped and come back already on a loaded machine: count from here.
  const auto connected_before = s.log.count("webrtc ice state=\"connected\"");
  s.browser->freeze(true);
  bool lost = s.until([&] { return s.state().peer_up.load() == 0; });
  EXPECT_EQ(s.state().video_shown.load(), 0);
  EXPECT_TRUE(s.until([&] { return !s.source->shown(); }, 5s));
  s.browser->freeze(false);
  ASSERT_TRUE(lost) << s.why();
  ASSERT_TRUE(s.until([&] { return s.state().peer_up.load() == 1; })) << s.why();
  EXPECT_EQ(s.state().video_shown.load(), 0);
  // The state line is logged just after the path is marked up.
  EXPECT_TRUE(s.until([&] {
    return s.log.count("webrtc ice state=\"connected\"") > connected_before;
  })) << s.why();
  int decoded = s.stat("framesDecoded"), keys = s.stat("keyFramesDecoded");
  ASSERT_TRUE(s.until([&] {
    return s.stat("keyFramesDecoded") > keys && s.stat("framesDecoded") > decoded;
  })) << s.why();
  s.browser->command("show");
  ASSERT_TRUE(s.until([&] { return s.state().video_shown.load() == 1; })) << s.why();
}

// The peer in host a's namespace and Chromium in host b's, both behind the lab's NATs and
// meeting through their server-reflexive candidates (coturn in the public namespace). A
// 1 Mbit/s bottleneck brings the target under 1.5 Mbit/s, never under the minimum, and lifting
// it lets the target rise again; then 10 % loss: the browser asks for retransmissions, goes on
// decoding, and its picture-loss requests bring new key frames.
TEST(BrowserVideoLab, ShapedAndLossyLink) {
  if (auto why = skip_reason()) GTEST_SKIP() << *why;
  if (auto why = NetnsLab::unavailable_reason()) GTEST_SKIP() << *why;
  if (::access("/usr/sbin/tc", X_OK) != 0)
    GTEST_SKIP() << "/usr/sbin/tc is missing (package iproute2)";
  NetnsLab lab;
  ASSERT_TRUE(lab.ok()) << lab.error();
  CoturnFixture coturn(NetnsLab::kPublic, lab.ns("pub"));
  ASSERT_TRUE(coturn.ok()) << coturn.error();
  WebRtcConfig config;
  config.stun_servers = {Endpoint(boost::asio::ip::make_address(NetnsLab::kPublic), coturn.port())};
  const std::string stun =
      std::string("stun:") + NetnsLab::kPublic + ":" + std::to_string(coturn.port());
  Session s(lab.ns("a"), {.netns = lab.ns("b"), .mdns = false, .ice_servers = {stun}}, config);
  ASSERT_TRUE(s.browser->ok()) << s.browser->error();
  std::string offer = s.offer();
  ASSERT_FALSE(offer.empty()) << s.why();
  EXPECT_NE(offer.find(std::string(" ") + NetnsLab::kRouterAWan + " "), std::string::npos) << offer;
  s.source.emplace(s.peer->video, true);
  s.browser->set_offer(offer);
  ASSERT_TRUE(s.until([&] { return s.state().peer_up.load() == 1; })) << s.why();
  ASSERT_TRUE(s.until([&] { return s.stat("framesDecoded") >= 30; })) << s.why();
  EXPECT_EQ(s.text("mimeType"), "video/H264");

  // The bottleneck: the estimate falls under 1.5 Mbit/s, and the target never leaves its range.
  const WebRtcConfig limits;
  std::uint32_t lowest = limits.max_bitrate, highest = 0;
  auto watch = [&] {
    const std::uint32_t now = s.state().target_bitrate.load();
    lowest = std::min(lowest, now);
    highest = std::max(highest, now);
    return now;
  };
  ASSERT_TRUE(lab.set_rate_towards_b(1000));
  ASSERT_TRUE(s.until([&] { return watch() < 1'500'000; }, 90s))
      << "target " << s.state().target_bitrate.load() << "\n"
      << s.why();
  // Some more time under the bottleneck: the target stays above the minimum meanwhile.
  const auto shaped_until = Clock::now() + 5s;
  s.until(
      [&] {
        watch();
        return Clock::now() >= shaped_until;
      },
      10s);
  EXPECT_GE(lowest, limits.min_bitrate);
  const std::uint32_t shaped = s.state().target_bitrate.load();

  // Lifted: the target climbs again.
  ASSERT_TRUE(lab.set_rate_towards_b(std::nullopt));
  ASSERT_TRUE(s.until(
      [&] { return watch() > std::max<std::uint32_t>(1'500'000, shaped + shaped / 2); }, 90s))
      << "shaped " << shaped << ", target " << s.state().target_bitrate.load() << "\n"
      << s.why();
  EXPECT_GE(lowest, limits.min_bitrate);
  EXPECT_LE(highest, limits.max_bitrate);

  // Loss on the link: retransmission requests, decoding goes on, picture-loss requests get key
  // frames.
  const int decoded = s.stat("framesDecoded"), keys_before = s.stat("keyFramesDecoded");
  ASSERT_TRUE(lab.set_loss_percent(10));
  ASSERT_TRUE(s.until([&] { return s.stat("nackCount") > 0; })) << s.why();
  ASSERT_TRUE(s.until([&] { return s.stat("framesDecoded") > decoded + 60; })) << s.why();
  // On noise the encoder starts key frames of its own, and retransmission mends most losses,
  // so a run may pass without the browser asking; key frames must still arrive under the loss.
  if (s.until([&] { return s.stat("pliCount") > 0; }, 20s)) {
    const int keys = s.stat("keyFramesDecoded");
    ASSERT_TRUE(s.until([&] { return s.stat("keyFramesDecoded") > keys; })) << s.why();
  } else {
    EXPECT_GT(s.stat("keyFramesDecoded"), keys_before) << s.why();
  }
  // Lost consent checks may mark the path down for a moment under this loss; the next answered
  // one brings it back.
  EXPECT_TRUE(s.until([&] { return s.state().peer_up.load() == 1; })) << s.why();
}

}  // namespace
}  // namespace qfh::webrtc
