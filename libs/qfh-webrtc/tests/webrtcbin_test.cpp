// GStreamer's webrtcbin receives the stack's video over real UDP on this machine: ICE, DTLS-SRTP
// and RTP must interoperate with an implementation other than our own, and every frame of the
// x264 stream must decode.
#include <poll.h>

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <mutex>
#include <optional>
#include <thread>

#include "qfh/media/h264.hpp"
#include "browser_peer.hpp"
#include "netns_lab.hpp"
#include "qfh/media/webrtc_feed.hpp"
#include "qfh/webrtc/stack.hpp"
#include "qfh/webrtc/video.hpp"

namespace qfh::webrtc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr int kFrames = 60;
constexpr auto kDeadline = 30s;

media::Frame picture(int i) {
  const std::uint32_t w = 320, h = 240;
  std::vector<std::uint8_t> px(w * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &px[(y * w + x) * 4];
      p[0] = std::uint8_t(x + std::uint32_t(i) * 4);
      p[1] = std::uint8_t(y);
      p[2] = std::uint8_t((x / 32 + y / 32 + std::uint32_t(i)) & 1 ? 200 : 40);
      p[3] = 255;
    }
  return *media::Frame::create(w, h, std::move(px));
}

// webrtcbin answering our offer, decoding into a counting sink, on its own main loop.
struct Receiver {
  GstElement* pipe = nullptr;
  GstElement* webrtc = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  std::mutex m;
  std::vector<std::string> candidates;
  std::atomic<int> frames{0};
  bool loopback_only = false;  // it gathers only `address`

  explicit Receiver(const char* address = "127.0.0.1") {
    pipe = gst_pipeline_new("receiver");
    webrtc = gst_element_factory_make("webrtcbin", "recv");
    gst_util_set_object_arg(G_OBJECT(webrtc), "bundle-policy", "max-bundle");
    gst_bin_add(GST_BIN(pipe), GST_ELEMENT(gst_object_ref(webrtc)));
    // Traffic stays on loopback (or in the test's namespace): the receiver gathers only
    // `address`.
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    gboolean added = FALSE;
    if (ice && g_signal_lookup("add-local-ip-address", G_OBJECT_TYPE(ice)))
      g_signal_emit_by_name(ice, "add-local-ip-address", address, &added);
    loopback_only = added;
    if (ice) g_object_unref(ice);
    g_signal_connect(webrtc, "on-ice-candidate",
                     G_CALLBACK(+[](GstElement*, guint, gchar* c, gpointer self) {
                       auto* r = static_cast<Receiver*>(self);
                       std::lock_guard lock(r->m);
                       r->candidates.emplace_back(c);
                     }),
                     this);
    g_signal_connect(
        webrtc, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer self) {
          auto* r = static_cast<Receiver*>(self);
          if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
          GstElement* bin = gst_parse_bin_from_description(
              "rtph264depay ! avdec_h264 ! fakesink name=sink sync=false signal-handoffs=true",
              TRUE, nullptr);
          GstElement* sink = gst_bin_get_by_name(GST_BIN(bin), "sink");
          g_signal_connect(sink, "handoff",
                           G_CALLBACK(+[](GstElement*, GstBuffer*, GstPad*, gpointer s) {
                             ++static_cast<Receiver*>(s)->frames;
                           }),
                           r);
          gst_object_unref(sink);
          gst_bin_add(GST_BIN(r->pipe), bin);
          gst_element_sync_state_with_parent(bin);
          GstPad* in = gst_element_get_static_pad(bin, "sink");
          gst_pad_link(pad, in);
          gst_object_unref(in);
        }),
        this);
    loop = g_main_loop_new(nullptr, FALSE);
    thread = std::thread([this] { g_main_loop_run(loop); });
    gst_element_set_state(pipe, GST_STATE_PLAYING);
  }
  ~Receiver() {
    gst_element_set_state(pipe, GST_STATE_NULL);
    g_main_loop_quit(loop);
    thread.join();
    g_main_loop_unref(loop);
    gst_object_unref(webrtc);
    gst_object_unref(pipe);
  }

  std::string answer(const std::string& offer) {
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new_from_text(offer.c_str(), &sdp);
    auto* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc, "set-remote-description", desc, p);
    gst_promise_wait(p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(desc);
    p = gst_promise_new();
    g_signal_emit_by_name(webrtc, "create-answer", nullptr, p);
    gst_promise_wait(p);
    GstWebRTCSessionDescription* ans = nullptr;
    const GstStructure* reply = gst_promise_get_reply(p);
    if (reply)
      gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &ans, nullptr);
    gst_promise_unref(p);
    if (!ans) return {};
    p = gst_promise_new();
    g_signal_emit_by_name(webrtc, "set-local-description", ans, p);
    gst_promise_wait(p);
    gst_promise_unref(p);
    gchar* text = gst_sdp_message_as_text(ans->sdp);
    std::string out(text);
    g_free(text);
    gst_webrtc_session_description_free(ans);
    return out;
  }

  std::vector<std::string> take_candidates() {
    std::lock_guard lock(m);
    return std::exchange(candidates, {});
  }
};

// Why GStreamer cannot receive here; nullopt when it can.
std::optional<std::string> missing_elements() {
  gst_init(nullptr, nullptr);
  for (const char* e : {"webrtcbin", "rtph264depay", "avdec_h264", "nicesrc", "dtlssrtpdec"}) {
    GstElementFactory* f = gst_element_factory_find(e);
    if (!f) return std::string("GStreamer element ") + e + " is not installed";
    gst_object_unref(f);
  }
  return std::nullopt;
}

TEST(Webrtcbin, ReceivesAndDecodesEveryFrame) {
  if (auto why = missing_elements()) GTEST_SKIP() << *why;
  auto enc = media::make_h264_encoder({320, 240, 30, 800'000});
  ASSERT_TRUE(enc);
  std::vector<media::EncodedUnit> units;
  for (int i = 0; i < kFrames; ++i) {
    auto u = (*enc)->encode(picture(i), std::chrono::milliseconds(i * 1000 / 30), i == 0);
    ASSERT_TRUE(u && *u);
    units.push_back(std::move(**u));
  }

  boost::asio::io_context io;
  boost::asio::ip::udp::socket sock(io, {boost::asio::ip::address_v4::loopback(), 0});
  sock.non_blocking(true);
  Endpoint local = sock.local_endpoint();
  RtcConfig config;
  config.bwe_enabled = true;
  config.bwe_start_bitrate = 2'000'000;
  auto made = RtcStack::create(config);
  ASSERT_TRUE(made);
  auto& stack = **made;
  ASSERT_TRUE(stack.add_local_candidate(CandidateType::Host, local));
  stack.add_video_send("qfh-screen", "screen");
  auto offer = stack.create_offer();
  ASSERT_TRUE(offer);

  Receiver receiver;
  if (!receiver.loopback_only) GTEST_SKIP() << "webrtcbin cannot be kept to loopback addresses";
  std::string answer_text = receiver.answer(offer->first);
  ASSERT_FALSE(answer_text.empty()) << "webrtcbin made no answer";
  auto answer = RtcStack::parse_answer(answer_text);
  ASSERT_TRUE(answer) << answer.error().text << "\n" << answer_text;
  Instant now = Clock::now();
  ASSERT_TRUE(stack.accept_answer(*answer, offer->second, now));
  ASSERT_FALSE(stack.negotiated_codecs().empty()) << answer_text;
  std::uint8_t pt = stack.negotiated_codecs()[0].codec.payload_type;

  bool connected = false;
  int written = 0;
  Instant next_frame = now;
  Instant end = now + kDeadline;
  std::uint8_t buf[2048];
  while ((now = Clock::now()) < end && receiver.frames < kFrames) {
    for (const auto& line : receiver.take_candidates()) {
      if (auto c = RtcStack::parse_candidate(line)) {
        (void)stack.add_remote_candidate(*c, now);
      }
    }
    Instant wake = now + 20ms;
    while (true) {
      auto out = stack.poll_output(now);
      ASSERT_TRUE(out) << out.error().text;
      if (auto* t = std::get_if<Transmit>(&*out)) {
        boost::system::error_code ec;
        sock.send_to(boost::asio::buffer(t->bytes), t->destination, 0, ec);
      } else if (auto* e = std::get_if<RtcEvent>(&*out)) {
        if (auto* s = std::get_if<IceStateChanged>(e))
          connected = s->state == IceState::Connected || s->state == IceState::Completed;
        ASSERT_FALSE(std::holds_alternative<ConnectionClosed>(*e)) << "the connection closed";
      } else {
        wake = std::min(wake, std::get<Timeout>(*out).at);
        break;
      }
    }
    if (connected && written < kFrames && now >= next_frame) {
      const auto& u = units[std::size_t(written)];
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(u.timestamp).count();
      // Refused until DTLS is done; then one frame every 33 ms.
      if (stack.write_video(pt, now, std::uint64_t(us) * 9 / 100, u.data)) {
        ++written;
        next_frame = now + 33ms;
        continue;
      }
      next_frame = now + 5ms;
    }
    if (connected && written < kFrames) wake = std::min(wake, next_frame);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
    pollfd pfd{sock.native_handle(), POLLIN, 0};
    ::poll(&pfd, 1, int(std::clamp<long long>(wait, 0, 20)));
    now = Clock::now();
    for (int i = 0; i < 64; ++i) {
      boost::system::error_code ec;
      Endpoint from;
      std::size_t n = sock.receive_from(boost::asio::buffer(buf), from, 0, ec);
      if (ec) break;
      RtcInput in{now, RtcInput::Protocol::Udp, from, local, ByteView(buf, n)};
      if (classify(in.bytes) == DatagramKind::None || !stack.accepts(in)) continue;
      (void)stack.handle_input(in);
    }
    if (now >= wake) {
      ASSERT_TRUE(stack.handle_timeout(now));
    }
  }
  EXPECT_TRUE(connected);
  EXPECT_EQ(written, kFrames);
  EXPECT_EQ(receiver.frames.load(), kFrames);
  stack.close(Clock::now());
}

// The second receiver of the host's peer: the peer on a thread inside a namespace of the
// test's own, webrtcbin made on that thread (so its sockets live there too), the screen
// loop's feed with the real x264 encoder, and webrtcbin's answer and candidates carried into
// the peer as the session engine would carry them.
TEST(Webrtcbin, DecodesThePeersVideo) {
  if (auto why = missing_elements()) GTEST_SKIP() << *why;
  if (auto why = qfh::testing::BrowserPeer::unavailable_reason()) GTEST_SKIP() << *why;
  constexpr const char* kAddress = "10.99.0.1";
  qfh::testing::LoopbackNamespace ns(kAddress, true);
  ASSERT_TRUE(ns.ok());
  qfh::testing::NetnsThread side(ns.name());
  ASSERT_TRUE(side.in_namespace());
  auto outbound = std::make_shared<OutboundQueue>(side.executor(), 16);
  transport::Watched<bool>::Publisher stop(side.executor(), false);
  WebRtcConfig config;
  config.encoder_factory = media::make_h264_encoder;
  std::optional<WebRtcPeerHandle> peer;
  std::unique_ptr<Receiver> receiver;
  auto make = [&]() -> base::Task<int> {
    peer.emplace(spawn_webrtc_peer(co_await boost::asio::this_coro::executor, config, outbound,
                                   stop.subscribe()));
    receiver = std::make_unique<Receiver>(kAddress);
    co_return 0;
  };
  side.run(make());
  if (!receiver->loopback_only) GTEST_SKIP() << "webrtcbin cannot be kept to one address";

  std::string offer;
  for (auto end = Clock::now() + kDeadline; offer.empty() && Clock::now() < end;) {
    if (auto m = outbound->try_receive())
      if (auto* o = std::get_if<transport::ChannelMessage::WebRtcOffer>(&m->value)) offer = o->sdp;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(offer.empty());
  std::string answer = receiver->answer(offer);
  ASSERT_FALSE(answer.empty()) << "webrtcbin made no answer";
  ASSERT_TRUE(peer->signals->try_send(WebRtcSignal::Answer{answer}));

  // The screen loop's part: changing pictures at 30 per second through the feed.
  std::atomic<bool> stop_source{false};
  std::thread source([&, video = peer->video]() mutable {
    media::WebRtcVideoFeed feed(std::move(video));
    const auto start = Clock::now();
    for (int i = 0; !stop_source; ++i) {
      feed.push(picture(i), true, Clock::now());
      std::this_thread::sleep_until(start + i * 33ms);  // the frame rate, not a wait for an outcome
    }
  });
  for (auto end = Clock::now() + 2 * kDeadline; Clock::now() < end && receiver->frames < kFrames;) {
    for (auto& line : receiver->take_candidates())
      (void)peer->signals->try_send(WebRtcSignal::Candidate{line});
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(peer->state->peer_up.load(), 1);
  EXPECT_GE(receiver->frames.load(), kFrames);

  stop_source = true;
  source.join();
  stop.set(true);
  auto end_peer = [&]() -> base::Task<int> {
    co_await peer->stop();
    co_return 0;
  };
  side.run(end_peer());
  EXPECT_EQ(peer->state, nullptr);
  receiver.reset();
}

}  // namespace
}  // namespace qfh::webrtc
