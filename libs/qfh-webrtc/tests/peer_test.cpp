// The host's WebRTC peer around a scripted stack: what each signal, frame, stack event and
// ending does to the shared state, the stack and the log; the pure helpers by tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <boost/asio/strand.hpp>

#include "qfh/base/log.hpp"
#include "qfh/webrtc/video.hpp"
#include "eventually.hpp"
#include "log_capture.hpp"

namespace qfh::webrtc {
namespace {

using namespace std::chrono_literals;
using base::Clock;
namespace ip = boost::asio::ip;

Endpoint ep(const char* addr, std::uint16_t port) { return Endpoint(ip::make_address(addr), port); }

// The shared poll with this file's bound and a 5 ms step.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  return qfh::testing::eventually(std::move(pred), limit, 5ms);
}

// Every line of the WebRTC peer.
struct LogCapture : ::qfh::testing::LogCapture {
  LogCapture() : ::qfh::testing::LogCapture("qfh_webrtc=trace") {}
};

TEST(PeerHelpers, RtpTimeIsWholeMicrosecondsTimesNineOverAHundred) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::chrono::nanoseconds pts;
    std::uint64_t want;
  };
  for (auto [pts, want] :
       {Case{1s, 90000}, Case{1ms, 90}, Case{11us, 0}, Case{11999ns, 0}, Case{12us, 1},
        Case{0ns, 0}, Case{-5ms, 0}, Case{90s + 500ms, 8'145'000}})
    EXPECT_EQ(rtp_time_90k(pts), want) << pts.count();
  // Seconds beyond what microseconds can hold saturate before the division.
  EXPECT_EQ(rtp_time_90k(kMax, 999'999'999), kMax / 100);
  EXPECT_EQ(rtp_time_90k(kMax / 1'000'000, 0), kMax / 100);
  EXPECT_EQ(rtp_time_90k(2'000'000'000'000ull, 0), 2'000'000'000'000ull * 1'000'000 * 9 / 100);
}

TEST(PeerHelpers, TargetRoundsUpAndStaysWithinTheLimits) {
  struct Case {
    double estimate;
    std::uint32_t want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  for (auto [estimate, want] :
       {Case{100000.2, 300000}, Case{20'000'000, 12'000'000}, Case{1234567.01, 1234568},
        Case{1234567.0, 1234567}, Case{-1, 300000}, Case{std::nan(""), 300000},
        Case{inf, 12'000'000}, Case{-inf, 300000}, Case{1e30, 12'000'000}, Case{300000, 300000}})
    EXPECT_EQ(bitrate_target(estimate, 300'000, 12'000'000), want) << estimate;
}

TEST(PeerHelpers, RemoteCandidateSafety) {
  struct Case {
    const char* addr;
    std::uint16_t port;
    bool safe;
  };
  for (auto [addr, port, safe] :
       {Case{"127.0.0.1", 5000, false}, Case{"0.0.0.0", 5000, false},
        Case{"239.1.2.3", 5000, false}, Case{"::1", 5000, false},
        Case{"::ffff:127.0.0.1", 5000, false}, Case{"ff02::1", 5000, false},
        Case{"192.168.1.5", 0, false}, Case{"::", 5000, false}, Case{"169.254.10.20", 5000, true},
        Case{"fe80::1", 5000, true}, Case{"192.168.1.5", 5000, true},
        Case{"::ffff:192.168.1.5", 5000, true}})
    EXPECT_EQ(is_safe_remote_candidate(ep(addr, port)), safe) << addr << ":" << port;
}

TEST(PeerHelpers, ErrorTexts) {
  struct Case {
    WebRtcError e;
    const char* text;
  };
  for (const auto& [e, text] :
       {Case{WebRtcError::socket("Address in use"), "socket: Address in use"},
        Case{WebRtcError::rtc("boom"), "webrtc: boom"},
        Case{WebRtcError::ice("bad base"), "ice: bad base"},
        Case{WebRtcError::sdp("nothing to offer"), "sdp: nothing to offer"},
        Case{WebRtcError::session_ended(), "the session ended"}})
    EXPECT_EQ(format_webrtc_error(e), text);
}

TEST(PeerHelpers, StackConfigOffersOnlyH264WithTheEstimatorOn) {
  WebRtcConfig config;
  config.start_bitrate = 1'500'000;
  auto c = peer_stack_config(config);
  ASSERT_EQ(c.codecs.size(), 1u);
  EXPECT_EQ(c.codecs[0].name, "H264");
  EXPECT_EQ(c.codecs[0].payload_type, 96);
  EXPECT_EQ(c.codecs[0].rtx_payload_type, 97);
  EXPECT_EQ(c.codecs[0].clock_rate, 90000u);
  EXPECT_EQ(c.codecs[0].format_parameters,
            "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1");
  EXPECT_TRUE(c.bwe_enabled);
  EXPECT_EQ(c.bwe_start_bitrate, 1'500'000);
}

// What the scripted stack does and what was done to it; shared with the test thread.
struct Script {
  std::mutex m;
  std::deque<std::expected<RtcOutput, RtcError>> outputs;  // handed out before any timeout
  std::optional<RtcError> local_error, accept_error, write_error, timeout_error;
  bool no_offer = false;
  bool alive = true;
  std::vector<NegotiatedCodec> on_accept{{CodecSpec{"H264", 102, 103, 90000, ""}}};
  Endpoint flush_to;  // close() queues two datagrams here
  // Records.
  std::vector<std::pair<CandidateType, Endpoint>> locals;
  std::vector<Endpoint> remotes;
  std::vector<IceCandidate> answer_candidates;  // what the next parsed answer holds
  std::vector<Endpoint> accepted_candidates;    // what reached the stack with the answer
  int accepted = 0, closed = 0, flushed = 0;
  double desired = 0;
  std::vector<std::pair<std::uint8_t, std::uint64_t>> writes;

  void push(RtcOutput o) {
    std::lock_guard lock(m);
    outputs.emplace_back(std::move(o));
  }
  template <class F>
  auto read(F f) {
    std::lock_guard lock(m);
    return f(*this);
  }
};

class ScriptedStack final : public PeerStack {
 public:
  explicit ScriptedStack(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  std::expected<void, RtcError> add_local_candidate(CandidateType type, const Endpoint& address,
                                                    std::optional<Endpoint>) override {
    std::lock_guard lock(s_->m);
    if (s_->local_error) return std::unexpected(*s_->local_error);
    s_->locals.emplace_back(type, address);
    return {};
  }
  void add_video_send(std::string, std::string) override { video_ = true; }
  bool has_video() const override { return video_; }
  std::optional<std::pair<std::string, PendingOffer>> create_offer() override {
    std::lock_guard lock(s_->m);
    if (s_->no_offer) return std::nullopt;
    return std::pair{std::string("v=0 scripted"), PendingOffer{7}};
  }
  std::expected<SdpAnswer, RtcError> parse_answer(std::string_view text) override {
    if (text == "bad") return std::unexpected(RtcError{"scripted parse failure"});
    std::lock_guard lock(s_->m);
    SdpAnswer a;
    a.candidates = s_->answer_candidates;
    return a;
  }
  std::expected<void, RtcError> accept_answer(const SdpAnswer& a, PendingOffer p,
                                              Instant) override {
    std::lock_guard lock(s_->m);
    ++s_->accepted;
    for (const auto& c : a.candidates) s_->accepted_candidates.push_back(c.address);
    if (p.id != 7) return std::unexpected(RtcError{"not our offer"});
    if (s_->accept_error) return std::unexpected(*s_->accept_error);
    negotiated_ = s_->on_accept;
    return {};
  }
  std::vector<NegotiatedCodec> negotiated_codecs() const override { return negotiated_; }
  std::expected<IceCandidate, RtcError> parse_candidate(std::string_view line) override {
    auto c = webrtc::parse_candidate(line);
    if (!c) return std::unexpected(RtcError{c.error()});
    return *c;
  }
  std::expected<void, RtcError> add_remote_candidate(const IceCandidate& c, Instant) override {
    std::lock_guard lock(s_->m);
    s_->remotes.push_back(c.address);
    return {};
  }
  void set_desired_bitrate(double bps) override {
    std::lock_guard lock(s_->m);
    s_->desired = bps;
  }
  std::expected<RtcOutput, RtcError> poll_output(Instant now) override {
    std::lock_guard lock(s_->m);
    if (!s_->outputs.empty()) {
      auto o = std::move(s_->outputs.front());
      s_->outputs.pop_front();
      if (closed_ && o && std::holds_alternative<Transmit>(*o)) ++s_->flushed;
      return o;
    }
    // A near timeout keeps the peer turning, so scripted outputs are taken soon.
    return RtcOutput{Timeout{now + 2ms}};
  }
  bool accepts(const RtcInput&) const override { return true; }
  std::expected<void, RtcError> handle_input(const RtcInput&) override { return {}; }
  std::expected<void, RtcError> handle_timeout(Instant) override {
    std::lock_guard lock(s_->m);
    if (s_->timeout_error) return std::unexpected(*s_->timeout_error);
    return {};
  }
  std::expected<void, RtcError> write_video(std::uint8_t pt, Instant, std::uint64_t rtp,
                                            ByteView) override {
    std::lock_guard lock(s_->m);
    if (s_->write_error) return std::unexpected(*s_->write_error);
    s_->writes.emplace_back(pt, rtp);
    return {};
  }
  void close(Instant) override {
    std::lock_guard lock(s_->m);
    ++s_->closed;
    closed_ = true;
    for (int i = 0; i < 2; ++i)
      s_->outputs.emplace_back(RtcOutput{Transmit{{}, s_->flush_to, {0x16, 0xfe, 0xfd}}});
    s_->outputs.emplace_back(RtcOutput{RtcEvent{ConnectionClosed{}}});
  }
  bool is_alive() const override {
    std::lock_guard lock(s_->m);
    return s_->alive;
  }

 private:
  std::shared_ptr<Script> s_;
  bool video_ = false, closed_ = false;
  std::vector<NegotiatedCodec> negotiated_;
};

// One peer on a scripted stack, its session-side queues and its stop flag.
struct Rig {
  LogCapture log;
  base::Runtime rt{2};
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::optional<transport::Watched<bool>::Publisher> stop;
  std::shared_ptr<OutboundQueue> outbound;
  WebRtcConfig config;
  std::optional<WebRtcPeerHandle> peer;
  boost::asio::io_context sink_io;
  ip::udp::socket sink{sink_io};  // where the scripted flush sends

  explicit Rig(std::size_t outbound_len = 16) {
    outbound = std::make_shared<OutboundQueue>(rt.executor(), outbound_len);
    stop.emplace(rt.executor(), false);
    sink.open(ip::udp::v4());
    sink.bind(ep("127.0.0.1", 0));
    script->flush_to = sink.local_endpoint();
  }
  ~Rig() {
    if (peer) {
      EXPECT_TRUE(stop_peer()) << log.all();
    }
  }
  void start() {
    PeerOptions options;
    options.make_stack =
        [s = script](RtcConfig) -> std::expected<std::unique_ptr<PeerStack>, RtcError> {
      return std::unique_ptr<PeerStack>(new ScriptedStack(s));
    };
    peer.emplace(spawn_webrtc_peer(rt.executor(), config, outbound, stop->subscribe(), options));
  }
  media::WebRtcShared& state() { return *peer->state; }
  // The offer the peer queued, or an empty text when none came in time.
  std::string offer() {
    std::string sdp;
    eventually([&] {
      auto m = outbound->try_receive();
      if (!m) return false;
      if (auto* o = std::get_if<transport::ChannelMessage::WebRtcOffer>(&m->value)) sdp = o->sdp;
      return true;
    });
    return sdp;
  }
  bool signal(WebRtcSignal s) { return peer->signals->try_send(std::move(s)); }
  bool ended(std::chrono::milliseconds limit = 10s) {
    return eventually([&] { return peer->task.finished(); }, limit);
  }
  // stop() as the session does it, bounded so that a hang fails instead of blocking.
  bool stop_peer() {
    if (!peer) return true;
    auto handle = std::move(*peer);
    peer.reset();
    std::promise<void> done;
    auto fut = done.get_future();
    auto body = [](WebRtcPeerHandle h, std::promise<void>& d) -> base::Task<void> {
      co_await h.stop();
      d.set_value();
    };
    boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), body(std::move(handle), done),
                          boost::asio::detached);
    return fut.wait_for(20s) == std::future_status::ready;
  }
  void connect() {
    script->push(RtcEvent{IceStateChanged{IceState::Connected}});
    ASSERT_TRUE(eventually([&] { return state().peer_up.load() == 1; }));
  }
};

TEST(Peer, SpawnReturnsAtOnceWithTheStartValuesAndASignalQueueOf32) {
  Rig rig;
  rig.config.start_bitrate = 1'000'000;
  rig.script->local_error = RtcError{"scripted"};  // the peer ends early; its queues remain
  rig.start();
  EXPECT_EQ(rig.state().target_bitrate.load(), 1'000'000u);
  EXPECT_EQ(rig.state().keyframe_wanted.load(), 1);
  EXPECT_EQ(rig.peer->video.frames->capacity(), 2u);
  EXPECT_EQ(rig.peer->video.shared, rig.peer->state);
  EXPECT_EQ(rig.peer->video.frame_rate, 30u);
  EXPECT_LE(rig.peer->video.origin, Clock::now());
  ASSERT_TRUE(rig.ended());
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(rig.signal(WebRtcSignal::State{true})) << i;
  auto before = Clock::now();
  EXPECT_FALSE(rig.signal(WebRtcSignal::State{true}));
  EXPECT_LT(Clock::now() - before, 1s);
  EXPECT_EQ(rig.log.count(
                "webrtc video unavailable; the session keeps its QFHP video e=\"ice: scripted\""),
            1u)
      << rig.log.all();
}

TEST(Peer, OfferCarriesTheHostCandidateAndIsLogged) {
  Rig rig;
  rig.start();
  EXPECT_EQ(rig.offer(), "v=0 scripted");
  ASSERT_TRUE(eventually([&] { return rig.log.count("webrtc offer sent") == 1; })) << rig.log.all();
  auto locals = rig.script->read([](Script& s) { return s.locals; });
  ASSERT_EQ(locals.size(), 1u);  // no STUN server: no server-reflexive candidate
  EXPECT_EQ(locals[0].first, CandidateType::Host);
  EXPECT_NE(locals[0].second.port(), 0);
  EXPECT_EQ(rig.log.count("local=" + to_string(locals[0].second) + " public=none"), 1u)
      << rig.log.all();
}

TEST(Peer, StackEventsTable) {
  Rig rig;
  rig.config.max_bitrate = 8'000'000;
  rig.start();
  ASSERT_FALSE(rig.offer().empty());
  auto& st = rig.state();
  st.keyframe_wanted.store(0);

  // Checking is not up: nothing changes, nothing is logged.
  rig.script->push(RtcEvent{IceStateChanged{IceState::Checking}});
  rig.script->push(RtcEvent{IceStateChanged{IceState::Connected}});
  // The bitrate is the last thing a peer coming up sets: wait for it, then read the rest.
  ASSERT_TRUE(
      eventually([&] { return rig.script->read([](Script& s) { return s.desired; }) != 0; }));
  EXPECT_EQ(st.peer_up.load(), 1);
  EXPECT_EQ(st.keyframe_wanted.load(), 1);
  EXPECT_EQ(rig.script->read([](Script& s) { return s.desired; }), 8'000'000);
  EXPECT_EQ(rig.log.count("webrtc ice state=\"connected\""), 1u) << rig.log.all();
  EXPECT_EQ(rig.log.count("webrtc ice"), 1u);

  // Completed is still up: no second line. Estimates: transport-wide counts, REMB does not.
  st.keyframe_wanted.store(0);
  rig.script->push(RtcEvent{IceStateChanged{IceState::Completed}});
  rig.script->push(RtcEvent{EgressBitrateEstimate{BweKind::Remb, 5'000'000}});
  rig.script->push(RtcEvent{EgressBitrateEstimate{BweKind::TransportWide, 1234567.01}});
  ASSERT_TRUE(eventually([&] { return st.target_bitrate.load() == 1234568; }));
  rig.script->push(RtcEvent{EgressBitrateEstimate{BweKind::Remb, 5'000'000}});
  rig.script->push(RtcEvent{KeyframeRequest{KeyframeKind::Pli}});
  ASSERT_TRUE(eventually([&] { return st.keyframe_wanted.load() == 1; }));
  EXPECT_EQ(st.target_bitrate.load(), 1234568u);
  EXPECT_EQ(rig.log.count("webrtc ice"), 1u);

  // Going down clears sending and shown; coming back wants a key frame, shown stays false.
  ASSERT_TRUE(rig.signal(WebRtcSignal::State{true}));
  ASSERT_TRUE(eventually([&] { return st.video_shown.load() == 1; }));
  rig.script->push(RtcEvent{IceStateChanged{IceState::Disconnected}});
  // Going down ends with its log line, coming up with the key frame wish.
  ASSERT_TRUE(eventually([&] { return rig.log.count("webrtc ice state=\"disconnected\"") == 1; }));
  EXPECT_EQ(st.peer_up.load(), 0);
  EXPECT_EQ(st.video_shown.load(), 0);
  st.keyframe_wanted.store(0);
  rig.script->push(RtcEvent{IceStateChanged{IceState::Connected}});
  ASSERT_TRUE(eventually([&] { return st.keyframe_wanted.load() == 1; }));
  EXPECT_EQ(st.peer_up.load(), 1);
  EXPECT_EQ(st.video_shown.load(), 0);

  // The stack's closed event ends the peer without a flush.
  rig.script->push(RtcEvent{ConnectionClosed{}});
  ASSERT_TRUE(rig.ended());
  EXPECT_EQ(rig.script->read([](Script& s) { return s.closed; }), 0);
  EXPECT_EQ(rig.log.count("webrtc peer closed"), 1u);
  EXPECT_EQ(rig.log.count("webrtc peer finished"), 1u);
  EXPECT_EQ(st.peer_up.load(), 0);
}

TEST(Peer, StateSignalDrivesShownAndOnlyFalseWantsAKeyFrame) {
  Rig rig;
  rig.start();
  ASSERT_FALSE(rig.offer().empty());
  auto& st = rig.state();
  st.keyframe_wanted.store(0);
  ASSERT_TRUE(rig.signal(WebRtcSignal::State{true}));
  ASSERT_TRUE(
      eventually([&] { return rig.log.count("controller shows webrtc video active=true") == 1; }));
  EXPECT_EQ(st.video_shown.load(), 1);
  EXPECT_EQ(st.keyframe_wanted.load(), 0);
  ASSERT_TRUE(rig.signal(WebRtcSignal::State{false}));
  ASSERT_TRUE(
      eventually([&] { return rig.log.count("controller shows webrtc video active=false") == 1; }));
  EXPECT_EQ(st.video_shown.load(), 0);
  EXPECT_EQ(st.keyframe_wanted.load(), 1);
}

TEST(Peer, AFailedAnswerEndsThePeer) {
  struct Case {
    const char* name;
    const char* sdp;
    std::optional<RtcError> refuse;
    std::vector<NegotiatedCodec> negotiated;
    const char* error;
  };
  const std::vector<NegotiatedCodec> h264{{CodecSpec{"H264", 102, 103, 90000, ""}}};
  const std::vector<NegotiatedCodec> vp8{{CodecSpec{"VP8", 100, 101, 90000, ""}}};
  for (const auto& c :
       {Case{"unparsable", "bad", {}, h264, "sdp: scripted parse failure"},
        Case{"refused", "v=0", RtcError{"scripted refusal"}, h264, "webrtc: scripted refusal"},
        Case{"no H.264", "v=0", {}, vp8, "sdp: the controller did not accept H.264"}}) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.script->accept_error = c.refuse;
    rig.script->on_accept = c.negotiated;
    rig.start();
    ASSERT_FALSE(rig.offer().empty());
    ASSERT_TRUE(rig.signal(WebRtcSignal::Answer{c.sdp}));
    ASSERT_TRUE(rig.ended());
    EXPECT_EQ(rig.log.count(std::string("INFO qfh_webrtc: webrtc video unavailable; the session "
                                        "keeps its QFHP video e=\"") +
                            c.error + "\""),
              1u)
        << rig.log.all();
    EXPECT_EQ(rig.log.count("webrtc peer finished"), 0u);
  }
}

TEST(Peer, OnlyTheFirstAnswerCountsAndFramesNeedConnectionAndNegotiation) {
  Rig rig;
  rig.start();
  ASSERT_FALSE(rig.offer().empty());
  auto frame = [&](std::chrono::nanoseconds pts) {
    return rig.peer->video.frames->try_send(media::EncodedUnit{{0, 0, 0, 1, 0x65}, pts, true});
  };
  auto writes = [&] { return rig.script->read([](Script& s) { return s.writes; }); };
  auto written = [&](std::uint64_t rtp) {
    return std::ranges::any_of(writes(), [&](auto& w) {
      return w == std::pair<std::uint8_t, std::uint64_t>{102, rtp};
    });
  };
  // The peer holds one frame besides the queue's two and takes the next only after it handled
  // the one before: once three more frames got in, the first one was handled.
  auto send_handled = [&](std::chrono::nanoseconds pts, std::chrono::nanoseconds filler) {
    ASSERT_TRUE(eventually([&] { return frame(pts); }));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(eventually([&] { return frame(filler); }));
  };
  send_handled(7s, 4s);  // neither connected nor negotiated
  rig.connect();
  send_handled(2s, 4s);  // connected, not negotiated
  ASSERT_TRUE(rig.signal(WebRtcSignal::Answer{"v=0"}));
  ASSERT_TRUE(rig.signal(WebRtcSignal::Answer{"bad"}));  // dropped without a look
  ASSERT_TRUE(rig.signal(WebRtcSignal::State{true}));    // handled after both answers
  ASSERT_TRUE(eventually([&] { return rig.state().video_shown.load() == 1; }));
  EXPECT_EQ(rig.script->read([](Script& s) { return s.accepted; }), 1);

  ASSERT_TRUE(eventually([&] { return frame(1s); }));
  ASSERT_TRUE(eventually([&] { return written(90000); }));
  EXPECT_FALSE(written(630000));
  EXPECT_FALSE(written(180000));
  rig.script->read([](Script& s) { return s.write_error = RtcError{"pacer full"}; });
  ASSERT_TRUE(eventually([&] { return frame(1ms); }));
  ASSERT_TRUE(eventually([&] { return rig.log.count("rtp write e=\"pacer full\"") == 1; }))
      << rig.log.all();
  rig.script->read([](Script& s) {
    s.write_error.reset();
    return 0;
  });
  ASSERT_TRUE(eventually([&] { return frame(1ms); }));
  ASSERT_TRUE(eventually([&] { return written(90); }));
  EXPECT_FALSE(rig.peer->task.finished());
}

TEST(Peer, RemoteCandidatesAreParsedJudgedAndBounded) {
  Rig rig;
  rig.start();
  ASSERT_FALSE(rig.offer().empty());
  auto line = [](const std::string& addr, int port) {
    return "candidate:1 1 udp 2122260223 " + addr + " " + std::to_string(port) + " typ host";
  };
  for (auto l : {std::string("1 1 udp 2122260223 10.1.1.1 5000 typ host"),
                 std::string("candidate:1 1 udp 2122260223 3c2d.local 5000 typ host"),
                 line("127.0.0.1", 5000), line("::ffff:127.0.0.1", 5000), line("192.168.1.5", 0),
                 line("169.254.10.20", 5000)})
    ASSERT_TRUE(rig.signal(WebRtcSignal::Candidate{l}));
  ASSERT_TRUE(eventually(
      [&] { return rig.script->read([](Script& s) { return s.remotes.size(); }) == 1; }));
  ASSERT_TRUE(eventually([&] { return rig.log.count("unusable remote candidate") == 2; }))
      << rig.log.all();
  EXPECT_EQ(rig.log.count("candidate=\"1 1 udp 2122260223 10.1.1.1 5000 typ host\""), 1u);
  EXPECT_EQ(rig.log.count("dropping unsafe remote candidate addr=127.0.0.1:5000"), 1u)
      << rig.log.all();
  EXPECT_EQ(rig.log.count("dropping unsafe remote candidate"), 3u);

  // A controller that never stops sending candidates: 64 reach the stack, the rest are dropped.
  for (int i = 1; i <= 70; ++i) {
    ASSERT_TRUE(eventually(
        [&] { return rig.signal(WebRtcSignal::Candidate{line("10.0.0.1", 1000 + i)}); }));
  }
  ASSERT_TRUE(eventually([&] { return rig.log.count("too many remote candidates; dropped") == 7; }))
      << rig.log.all();
  EXPECT_EQ(rig.script->read([](Script& s) { return s.remotes.size(); }), kMaxRemoteCandidates);
}

TEST(Peer, CandidatesInsideTheAnswerAreJudgedAsTrickledOnesAre) {
  Rig rig;
  auto cand = [](const char* addr, std::uint16_t port) {
    IceCandidate c;
    c.address = ep(addr, port);
    return c;
  };
  rig.script->answer_candidates = {cand("127.0.0.1", 5000), cand("10.1.1.1", 5000),
                                   cand("::1", 6000), cand("192.168.1.5", 0),
                                   cand("fe80::1", 7000)};
  rig.start();
  ASSERT_FALSE(rig.offer().empty());
  ASSERT_TRUE(rig.signal(WebRtcSignal::Answer{"v=0"}));
  ASSERT_TRUE(
      eventually([&] { return rig.script->read([](Script& s) { return s.accepted; }) == 1; }));
  EXPECT_EQ(rig.script->read([](Script& s) { return s.accepted_candidates; }),
            (std::vector<Endpoint>{ep("10.1.1.1", 5000), ep("fe80::1", 7000)}));
  EXPECT_EQ(rig.log.count("dropping unsafe remote candidate addr=127.0.0.1:5000"), 1u)
      << rig.log.all();
  EXPECT_EQ(rig.log.count("dropping unsafe remote candidate"), 3u);
}

TEST(Peer, EndingsTable) {
  enum class How {
    StopTrue,
    StopGone,
    SignalsClosed,
    FramesClosed,
    DeadConnection,
    TimeoutError,
    OutputError
  };
  struct Case {
    const char* name;
    How how;
    bool flush;
    const char* error;
  };
  for (const auto& c : {Case{"stop flag true", How::StopTrue, true, nullptr},
                        Case{"session's side gone", How::StopGone, true, nullptr},
                        Case{"signal queue closed", How::SignalsClosed, true, nullptr},
                        Case{"frame queue closed", How::FramesClosed, true, nullptr},
                        Case{"dead connection", How::DeadConnection, false, nullptr},
                        Case{"timeout error", How::TimeoutError, false, "webrtc: clock"},
                        Case{"output error", How::OutputError, false, "webrtc: broken"}}) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.start();
    ASSERT_FALSE(rig.offer().empty());
    rig.connect();
    ASSERT_TRUE(rig.signal(WebRtcSignal::State{true}));
    ASSERT_TRUE(eventually([&] { return rig.state().video_shown.load() == 1; }));
    rig.stop->set(false);  // ignored
    switch (c.how) {
      case How::StopTrue:
        rig.stop->set(true);
        break;
      case How::StopGone:
        rig.stop.reset();
        break;
      case How::SignalsClosed:
        rig.peer->signals->close();
        break;
      case How::FramesClosed:
        rig.peer->video.frames->close();
        break;
      case How::DeadConnection:
        rig.script->read([](Script& s) { return s.alive = false; });
        break;
      case How::TimeoutError:
        rig.script->read([](Script& s) { return s.timeout_error = RtcError{"clock"}; });
        break;
      case How::OutputError:
        rig.script->push(RtcEvent{KeyframeRequest{}});
        {
          std::lock_guard lock(rig.script->m);
          rig.script->outputs.emplace_back(std::unexpected(RtcError{"broken"}));
        }
        break;
    }
    ASSERT_TRUE(rig.ended()) << rig.log.all();
    EXPECT_EQ(rig.state().peer_up.load(), 0);
    EXPECT_EQ(rig.state().video_shown.load(), 0);
    auto [closed, flushed] = rig.script->read([](Script& s) {
      return std::pair{s.closed, s.flushed};
    });
    EXPECT_EQ(closed, c.flush ? 1 : 0);
    EXPECT_EQ(flushed, c.flush ? 2 : 0);
    if (c.flush) {
      // Both flushed datagrams really went out.
      rig.sink.non_blocking(true);
      int got = 0;
      std::array<std::uint8_t, 16> buf{};
      eventually([&] {
        boost::system::error_code ec;
        Endpoint from;
        while (!ec) {
          rig.sink.receive_from(boost::asio::buffer(buf), from, 0, ec);
          if (!ec) ++got;
        }
        return got == 2;
      });
      EXPECT_EQ(got, 2);
    }
    if (c.error) {
      EXPECT_EQ(rig.log.count(std::string("e=\"") + c.error + "\""), 1u) << rig.log.all();
    } else {
      EXPECT_EQ(rig.log.count("webrtc peer finished"), 1u) << rig.log.all();
    }
  }
}

TEST(Peer, StartFailures) {
  struct Case {
    const char* name;
    bool local_error;
    bool no_offer;
    bool outbound_closed;
    const char* error;
  };
  for (const auto& c : {Case{"candidate refused", true, false, false, "ice: link-local"},
                        Case{"no offer", false, true, false, "sdp: nothing to offer"},
                        Case{"outbound closed", false, false, true, "the session ended"}}) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (c.local_error) rig.script->local_error = RtcError{"link-local"};
    rig.script->no_offer = c.no_offer;
    if (c.outbound_closed) rig.outbound->close();
    rig.start();
    ASSERT_TRUE(rig.ended());
    EXPECT_EQ(rig.log.count(
                  std::string("webrtc video unavailable; the session keeps its QFHP video e=\"") +
                  c.error + "\""),
              1u)
        << rig.log.all();
  }
}

// The session's queue is full and nobody drains it: the offer waits, but the session's end
// (stop flag, or stop() closing the signal queue) still ends the peer.
TEST(Peer, AnOfferStuckInAFullQueueYieldsToTheSessionsEnd) {
  for (bool by_flag : {true, false}) {
    SCOPED_TRACE(by_flag ? "stop flag" : "stop()");
    Rig rig(1);
    ASSERT_TRUE(rig.outbound->try_send(transport::ChannelMessage::Keepalive{}));
    rig.start();
    ASSERT_TRUE(eventually(
        [&] { return rig.script->read([](Script& s) { return s.locals.size(); }) == 1; }));
    EXPECT_FALSE(rig.peer->task.finished());
    if (by_flag) {
      rig.stop->set(true);
      ASSERT_TRUE(rig.ended());
    }
    ASSERT_TRUE(rig.stop_peer());
    EXPECT_EQ(
        rig.log.count(
            "webrtc video unavailable; the session keeps its QFHP video e=\"the session ended\""),
        1u)
        << rig.log.all();
    EXPECT_EQ(rig.log.count("webrtc offer sent"), 0u);
  }
}

}  // namespace
}  // namespace qfh::webrtc
