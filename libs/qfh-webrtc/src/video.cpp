#include "qfh/webrtc/video.hpp"

#include <algorithm>
#include <cctype>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>

#include "qfh/base/log.hpp"
#include "qfh/base/sockets.hpp"
#include "qfh/p2p/stun.hpp"
#include "qfh/rendezvous/local_addresses.hpp"

namespace qfh::webrtc {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using base::Clock;
using base::Task;
using namespace asio::experimental::awaitable_operators;

log::Field endpoint_field(std::string_view name, const Endpoint& ep) {
  return log::Field::plain(name, to_string(ep));
}

// Adapts RtcStack to the peer's narrow interface.
class RtcStackPeer final : public PeerStack {
 public:
  explicit RtcStackPeer(std::unique_ptr<RtcStack> s) : s_(std::move(s)) {}
  std::expected<void, RtcError> add_local_candidate(CandidateType type, const Endpoint& address,
                                                    std::optional<Endpoint> base) override {
    return s_->add_local_candidate(type, address, base);
  }
  void add_video_send(std::string mid, std::string track) override {
    s_->add_video_send(std::move(mid), std::move(track));
  }
  bool has_video() const override { return s_->has_video(); }
  std::optional<std::pair<std::string, PendingOffer>> create_offer() override {
    return s_->create_offer();
  }
  std::expected<SdpAnswer, RtcError> parse_answer(std::string_view text) override {
    return RtcStack::parse_answer(text);
  }
  std::expected<void, RtcError> accept_answer(const SdpAnswer& a, PendingOffer p,
                                              Instant now) override {
    return s_->accept_answer(a, p, now);
  }
  std::vector<NegotiatedCodec> negotiated_codecs() const override {
    return s_->negotiated_codecs();
  }
  std::expected<IceCandidate, RtcError> parse_candidate(std::string_view line) override {
    return RtcStack::parse_candidate(line);
  }
  std::expected<void, RtcError> add_remote_candidate(const IceCandidate& c, Instant now) override {
    return s_->add_remote_candidate(c, now);
  }
  void set_desired_bitrate(double bps) override { s_->set_desired_bitrate(bps); }
  std::expected<RtcOutput, RtcError> poll_output(Instant now) override {
    return s_->poll_output(now);
  }
  bool accepts(const RtcInput& in) const override { return s_->accepts(in); }
  std::expected<void, RtcError> handle_input(const RtcInput& in) override {
    return s_->handle_input(in);
  }
  std::expected<void, RtcError> handle_timeout(Instant now) override {
    return s_->handle_timeout(now);
  }
  std::expected<void, RtcError> write_video(std::uint8_t pt, Instant wallclock, std::uint64_t ts,
                                            ByteView au) override {
    return s_->write_video(pt, wallclock, ts, au);
  }
  void close(Instant now) override { s_->close(now); }
  bool is_alive() const override { return s_->is_alive(); }

 private:
  std::unique_ptr<RtcStack> s_;
};

// The peer's inputs that arrive on their own: the stop flag and one item (or the end) of each
// queue, each taken by a small task and held here until the main loop handles it. Holding one
// item per queue means a wait lost in a race never loses a signal or a frame.
struct Inputs {
  std::mutex mutex;
  bool stop_seen = false;
  std::optional<std::optional<WebRtcSignal>> signal;  // inner nullopt: the queue closed
  std::optional<std::optional<media::EncodedUnit>> frame;
  base::Notify wake;
  base::Notify signal_taken, frame_taken;
  explicit Inputs(base::Executor ex) : wake(ex), signal_taken(ex), frame_taken(ex) {}
};

template <class T>
Task<void> pull(std::shared_ptr<base::BoundedQueue<T>> queue, std::shared_ptr<Inputs> in,
                std::optional<std::optional<T>> Inputs::*slot, base::Notify Inputs::*taken) {
  for (;;) {
    auto item = co_await queue->receive();
    bool closed = !item;
    {
      std::lock_guard lock(in->mutex);
      ((*in).*slot).emplace(std::move(item));
    }
    in->wake.notify_one();
    if (closed) co_return;
    co_await ((*in).*taken).wait();
  }
}

Task<void> watch_stop(StopFlag stop, std::shared_ptr<Inputs> in) {
  // Ends on true or when the session's side is gone; a change to false keeps it waiting.
  auto is_true = [](bool v) { return v; };
  (void)co_await stop.wait_for(is_true);
  {
    std::lock_guard lock(in->mutex);
    in->stop_seen = true;
  }
  in->wake.notify_one();
}

// The tasks behind Inputs, stopped and awaited however the peer ends.
struct InputTasks {
  std::vector<base::TaskHandle> tasks;
  Task<void> finish() {
    for (auto& t : tasks) t.stop();
    for (auto& t : tasks) co_await t.join();
    tasks.clear();
  }
  ~InputTasks() {
    for (auto& t : tasks) t.stop();
  }
};

struct Peer {
  WebRtcConfig config;
  std::shared_ptr<media::WebRtcShared> state;
  Clock::time_point started;
  std::unique_ptr<PeerStack> stack;
  udp::socket& socket;
  Endpoint local;
  std::optional<PendingOffer> pending;
  bool connected = false;
  std::optional<std::uint8_t> h264_pt;
  std::size_t remote_candidates = 0;

  enum class Next { Continue, Finish, FlushAndFinish };
  using Step = std::expected<Next, WebRtcError>;

  Step on_event(const RtcEvent& event) {
    if (auto* ice = std::get_if<IceStateChanged>(&event)) {
      bool up = ice->state == IceState::Connected || ice->state == IceState::Completed;
      if (up == connected) return Next::Continue;
      connected = up;
      state->peer_up.store(up ? 1 : 0);
      if (!up) state->video_shown.store(0);
      log::info(kLogTarget, "webrtc ice", {{"state", ice_state_name(ice->state)}});
      if (up) {
        state->keyframe_wanted.store(1);
        stack->set_desired_bitrate(config.max_bitrate);  // the peer always runs the estimator
      }
    } else if (auto* est = std::get_if<EgressBitrateEstimate>(&event)) {
      if (est->kind == BweKind::TransportWide)
        state->target_bitrate.store(
            bitrate_target(est->bits_per_second, config.min_bitrate, config.max_bitrate));
    } else if (std::holds_alternative<KeyframeRequest>(event)) {
      state->keyframe_wanted.store(1);
    } else if (std::holds_alternative<ConnectionClosed>(event)) {
      log::info(kLogTarget, "webrtc peer closed");
      return Next::Finish;
    }
    return Next::Continue;
  }

  Step on_signal(WebRtcSignal signal) {
    if (auto* a = std::get_if<WebRtcSignal::Answer>(&signal.value)) return on_answer(a->sdp);
    if (auto* c = std::get_if<WebRtcSignal::Candidate>(&signal.value)) {
      on_candidate(c->candidate);
      return Next::Continue;
    }
    bool active = std::get<WebRtcSignal::State>(signal.value).active;
    state->video_shown.store(active ? 1 : 0);
    if (!active) state->keyframe_wanted.store(1);
    log::info(kLogTarget, "controller shows webrtc video", {{"active", active}});
    return Next::Continue;
  }

  Step on_answer(const std::string& sdp) {
    if (!pending) return Next::Continue;  // one answer per offer: later ones are dropped
    PendingOffer offer = *pending;
    pending.reset();
    auto answer = stack->parse_answer(sdp);
    if (!answer) return std::unexpected(WebRtcError::sdp(answer.error().text));
    // Candidates inside the answer are judged as trickled ones are.
    std::erase_if(answer->candidates, [](const IceCandidate& c) { return !kept_as_safe(c); });
    if (auto r = stack->accept_answer(*answer, offer, Clock::now()); !r)
      return std::unexpected(WebRtcError::rtc(r.error().text));
    for (const auto& n : stack->negotiated_codecs()) {
      std::string name = n.codec.name;
      std::ranges::transform(name, name.begin(), [](unsigned char ch) { return std::toupper(ch); });
      if (name == "H264") {
        h264_pt = n.codec.payload_type;
        return Next::Continue;
      }
    }
    return std::unexpected(WebRtcError::sdp("the controller did not accept H.264"));
  }

  // Whether a remote candidate may reach the stack; an unsafe one is logged as dropped.
  static bool kept_as_safe(const IceCandidate& c) {
    if (is_safe_remote_candidate(c.address)) return true;
    log::debug(kLogTarget, "dropping unsafe remote candidate", {endpoint_field("addr", c.address)});
    return false;
  }

  void on_candidate(const std::string& line) {
    // Each candidate becomes state of the stack: a controller gets a fixed number.
    if (remote_candidates >= kMaxRemoteCandidates) {
      log::debug(kLogTarget, "too many remote candidates; dropped", {{"candidate", line}});
      return;
    }
    auto c = stack->parse_candidate(line);
    if (!c) {
      log::debug(kLogTarget, "unusable remote candidate",
                 {{"e", c.error().text}, {"candidate", line}});
      return;
    }
    if (!kept_as_safe(*c)) return;
    if (auto r = stack->add_remote_candidate(*c, Clock::now()); !r) {
      log::debug(kLogTarget, "unusable remote candidate",
                 {{"e", r.error().text}, {"candidate", line}});
      return;
    }
    ++remote_candidates;
  }

  void on_frame(const media::EncodedUnit& unit) {
    if (!connected || !h264_pt || !stack->has_video()) return;
    auto pts = unit.timestamp;
    auto r = stack->write_video(*h264_pt, started + pts, rtp_time_90k(pts),
                                ByteView(unit.data.data(), unit.data.size()));
    if (!r) log::debug(kLogTarget, "rtp write", {{"e", r.error().text}});
  }

  void on_datagram(std::span<const std::uint8_t> bytes, const Endpoint& from) {
    if (classify(bytes) == DatagramKind::None) return;
    RtcInput input{Clock::now(), RtcInput::Protocol::Udp, from, local, bytes};
    if (!stack->accepts(input)) {
      log::trace(kLogTarget, "udp datagram from an unknown source dropped",
                 {endpoint_field("from", from)});
      return;
    }
    if (auto r = stack->handle_input(input); !r)
      log::debug(kLogTarget, "udp datagram rejected",
                 {{"e", r.error().text}, endpoint_field("from", from)});
  }

  // Carries out the stack's outputs up to its next timeout instant.
  Task<std::expected<std::pair<Next, Instant>, WebRtcError>> drain() {
    for (;;) {
      auto out = stack->poll_output(Clock::now());
      if (!out) co_return std::unexpected(WebRtcError::rtc(out.error().text));
      if (auto* t = std::get_if<Transmit>(&*out)) {
        auto [ec, n] = co_await socket.async_send_to(asio::buffer(t->bytes), t->destination,
                                                     asio::as_tuple(asio::use_awaitable));
        if (ec)
          log::trace(kLogTarget, "udp send",
                     {{"e", ec.message()}, endpoint_field("to", t->destination)});
        continue;
      }
      if (auto* e = std::get_if<RtcEvent>(&*out)) {
        auto step = on_event(*e);
        if (!step) co_return std::unexpected(step.error());
        if (*step != Next::Continue) co_return std::pair{*step, Instant{}};
        continue;
      }
      co_return std::pair{Next::Continue, std::get<Timeout>(*out).at};
    }
  }
};

// Takes a datagram that is there now; false when none is waiting.
bool receive_now(Peer& peer, std::array<std::uint8_t, kReceiveBufferLen>& buffer) {
  Endpoint from;
  boost::system::error_code ec;
  std::size_t n = peer.socket.receive_from(asio::buffer(buffer), from, 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
  if (ec) {
    log::trace(kLogTarget, "udp receive", {{"e", ec.message()}});
    return true;
  }
  peer.on_datagram(std::span<const std::uint8_t>(buffer.data(), n), from);
  return true;
}

}  // namespace

std::expected<std::unique_ptr<PeerStack>, RtcError> make_rtc_stack(RtcConfig config) {
  auto s = RtcStack::create(std::move(config));
  if (!s) return std::unexpected(s.error());
  return std::unique_ptr<PeerStack>(new RtcStackPeer(std::move(*s)));
}

RtcConfig peer_stack_config(const WebRtcConfig& config, StackTimings timings) {
  RtcConfig c;
  c.codecs.clear();
  c.codecs.push_back({"H264", 96, 97, 90000,
                      "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1"});
  c.bwe_enabled = true;
  c.bwe_start_bitrate = config.start_bitrate;
  c.timings = timings;
  return c;
}

std::uint64_t rtp_time_90k(std::uint64_t seconds, std::uint32_t subsec_nanos) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t us = seconds > kMax / 1'000'000 ? kMax : seconds * 1'000'000;
  std::uint64_t frac = subsec_nanos / 1000;
  us = us > kMax - frac ? kMax : us + frac;
  std::uint64_t scaled = us > kMax / 9 ? kMax : us * 9;
  return scaled / 100;
}

std::uint64_t rtp_time_90k(std::chrono::nanoseconds pts) {
  if (pts.count() <= 0) return 0;
  auto ns = static_cast<std::uint64_t>(pts.count());
  return rtp_time_90k(ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000));
}

std::uint32_t bitrate_target(double estimate, std::uint32_t min_bitrate,
                             std::uint32_t max_bitrate) {
  std::uint64_t whole = 0;
  if (estimate > 0) {  // false for NaN as well
    double up = std::ceil(estimate);
    // 2^64 is exactly representable; anything from there on saturates.
    whole = up >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                         : static_cast<std::uint64_t>(up);
  }
  whole = std::clamp<std::uint64_t>(whole, min_bitrate, max_bitrate);
  return static_cast<std::uint32_t>(whole);
}

bool is_safe_remote_candidate(const Endpoint& address) {
  if (address.port() == 0) return false;
  auto ip = address.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (ip.is_v4()) {
    auto v4 = ip.to_v4();
    return !v4.is_unspecified() && !v4.is_loopback() && !v4.is_multicast();
  }
  auto v6 = ip.to_v6();
  return !v6.is_unspecified() && !v6.is_loopback() && !v6.is_multicast();
}

Task<void> pump_webrtc_output(PeerStack& stack, udp::socket& socket) {
  stack.close(Clock::now());
  for (;;) {
    auto out = stack.poll_output(Clock::now());
    if (!out) co_return;
    auto* t = std::get_if<Transmit>(&*out);
    if (!t) co_return;
    (void)co_await socket.async_send_to(asio::buffer(t->bytes), t->destination,
                                        asio::as_tuple(asio::use_awaitable));
  }
}

Task<std::expected<void, WebRtcError>> run_webrtc_peer(
    WebRtcConfig config, std::shared_ptr<OutboundQueue> outbound, StopFlag stop,
    std::shared_ptr<media::WebRtcFrameQueue> frames, std::shared_ptr<WebRtcSignalQueue> signals,
    std::shared_ptr<media::WebRtcShared> state, Clock::time_point started, PeerOptions options) {
  auto ex = co_await asio::this_coro::executor;

  // 1. Socket.
  auto route = rendezvous::default_route_address();
  asio::ip::address bind_ip = route ? asio::ip::address(*route) : asio::ip::address_v4::loopback();
  udp::socket socket(ex);
  boost::system::error_code ec;
  ec = base::open_socket(socket, bind_ip.is_v4() ? udp::v4() : udp::v6());
  if (!ec) socket.bind(Endpoint(bind_ip, 0), ec);
  Endpoint local;
  if (!ec) local = socket.local_endpoint(ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) co_return std::unexpected(WebRtcError::socket(ec.message()));

  // 2. Public address.
  std::optional<Endpoint> public_address;
  if (!config.stun_servers.empty()) {
    auto servers = config.stun_servers;
    public_address = co_await p2p::stun_binding(socket, std::move(servers), options.stun_limit);
  }

  // 3. Stack.
  auto made = options.make_stack(peer_stack_config(config, options.stack_timings));
  if (!made) co_return std::unexpected(WebRtcError::rtc(made.error().text));
  Peer peer{config, state, started, std::move(*made), socket, local};
  PeerStack& stack = *peer.stack;

  // 4. Candidates and offer.
  if (auto r = stack.add_local_candidate(CandidateType::Host, local, std::nullopt); !r)
    co_return std::unexpected(WebRtcError::ice(r.error().text));
  if (public_address && !p2p::same_endpoint(*public_address, local)) {
    if (auto r = stack.add_local_candidate(CandidateType::ServerReflexive, *public_address, local);
        !r)
      co_return std::unexpected(WebRtcError::ice(r.error().text));
  }
  stack.add_video_send(kMediaId, kTrackId);
  auto offer = stack.create_offer();
  if (!offer) co_return std::unexpected(WebRtcError::sdp("nothing to offer"));
  peer.pending = offer->second;

  // From here on the session may end at any moment: the inputs are watched while the offer
  // waits for room in the session's queue, or a session that stops would wait for ever.
  auto in = std::make_shared<Inputs>(ex);
  InputTasks input_tasks;
  input_tasks.tasks.push_back(base::spawn(ex, watch_stop(stop, in)));
  input_tasks.tasks.push_back(
      base::spawn(ex, pull<WebRtcSignal>(signals, in, &Inputs::signal, &Inputs::signal_taken)));
  input_tasks.tasks.push_back(
      base::spawn(ex, pull<media::EncodedUnit>(frames, in, &Inputs::frame, &Inputs::frame_taken)));

  auto session_gone = [in]() -> Task<void> {
    for (;;) {
      {
        std::lock_guard lock(in->mutex);
        if (in->stop_seen || (in->signal && !*in->signal)) co_return;
      }
      co_await in->wake.wait();
    }
  };
  auto body = [&]() -> Task<std::expected<void, WebRtcError>> {
    transport::ChannelMessage message = transport::ChannelMessage::WebRtcOffer{offer->first};
    auto send = outbound->send(std::move(message));
    auto gone = session_gone();
    auto sent = co_await (std::move(send) || std::move(gone));
    if (sent.index() == 1 || !std::get<0>(sent))
      co_return std::unexpected(WebRtcError::session_ended());
    log::info(kLogTarget, "webrtc offer sent",
              {endpoint_field("local", local),
               log::Field::plain("public", public_address ? to_string(*public_address) : "none")});
    in->wake.notify_one();  // the race may have taken a wake-up meant for the loop

    // 5. Main loop.
    std::array<std::uint8_t, kReceiveBufferLen> buffer{};
    asio::steady_timer timer(ex);
    std::mt19937 shuffle_rng{std::random_device{}()};
    enum Source { StopSrc, SocketSrc, SignalSrc, FrameSrc, TimerSrc };
    std::array<Source, 5> order{StopSrc, SocketSrc, SignalSrc, FrameSrc, TimerSrc};
    bool timer_fired = false;
    for (;;) {
      auto drained = co_await peer.drain();
      if (!drained) co_return std::unexpected(drained.error());
      if (drained->first == Peer::Next::Finish) co_return std::expected<void, WebRtcError>{};
      if (!stack.is_alive()) co_return std::expected<void, WebRtcError>{};
      Instant deadline = drained->second;

      std::ranges::shuffle(order, shuffle_rng);
      bool handled = false;
      auto flush = Peer::Next::FlushAndFinish;
      std::optional<Peer::Step> step;
      for (Source s : order) {
        switch (s) {
          case StopSrc: {
            std::lock_guard lock(in->mutex);
            if (in->stop_seen) step.emplace(flush);
            break;
          }
          case SocketSrc:
            handled = receive_now(peer, buffer);
            break;
          case SignalSrc: {
            std::optional<std::optional<WebRtcSignal>> got;
            {
              std::lock_guard lock(in->mutex);
              got.swap(in->signal);
            }
            if (!got) break;
            if (!*got) {
              step.emplace(flush);
              break;
            }
            in->signal_taken.notify_one();
            step = peer.on_signal(std::move(**got));
            break;
          }
          case FrameSrc: {
            std::optional<std::optional<media::EncodedUnit>> got;
            {
              std::lock_guard lock(in->mutex);
              got.swap(in->frame);
            }
            if (!got) break;
            if (!*got) {
              step.emplace(flush);
              break;
            }
            in->frame_taken.notify_one();
            peer.on_frame(**got);
            handled = true;
            break;
          }
          case TimerSrc:
            // A stack may name a later instant each time it is asked; a timer that fired
            // still counts.
            if (timer_fired || Clock::now() >= deadline) {
              timer_fired = false;
              if (auto r = stack.handle_timeout(Clock::now()); !r)
                co_return std::unexpected(WebRtcError::rtc(r.error().text));
              handled = true;
            }
            break;
        }
        if (step || handled) break;
      }
      if (step) {
        if (!*step) co_return std::unexpected(step->error());
        if (**step == Peer::Next::FlushAndFinish) {
          co_await pump_webrtc_output(stack, socket);
          co_return std::expected<void, WebRtcError>{};
        }
        continue;
      }
      if (handled) continue;
      timer.expires_at(deadline);
      auto woke =
          co_await (in->wake.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                    socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable)));
      timer_fired = woke.index() == 1;
    }
  };
  auto result = co_await body();
  co_await input_tasks.finish();
  co_return result;
}

Task<void> webrtc_peer_task(WebRtcConfig config, std::shared_ptr<OutboundQueue> outbound,
                            StopFlag stop, std::shared_ptr<media::WebRtcFrameQueue> frames,
                            std::shared_ptr<WebRtcSignalQueue> signals,
                            std::shared_ptr<media::WebRtcShared> state, Clock::time_point started,
                            PeerOptions options) {
  auto result = co_await run_webrtc_peer(std::move(config), std::move(outbound), std::move(stop),
                                         std::move(frames), std::move(signals), state, started,
                                         std::move(options));
  if (result)
    log::debug(kLogTarget, "webrtc peer finished");
  else
    log::info(kLogTarget, "webrtc video unavailable; the session keeps its QFHP video",
              {{"e", result.error().display()}});
  state->peer_up.store(0);
  state->video_shown.store(0);
}

WebRtcPeerHandle spawn_webrtc_peer(base::Executor ex, WebRtcConfig config,
                                   std::shared_ptr<OutboundQueue> outbound, StopFlag stop,
                                   PeerOptions options) {
  auto state = std::make_shared<media::WebRtcShared>();
  state->target_bitrate.store(config.start_bitrate);
  state->keyframe_wanted.store(1);
  auto frames = std::make_shared<media::WebRtcFrameQueue>(ex, kFrameQueueLen);
  auto signals = std::make_shared<WebRtcSignalQueue>(ex, kSignalQueueLen);
  auto started = Clock::now();
  media::WebRtcPeerHandle video{started, state, frames, config.encoder_factory, config.frame_rate};
  auto task = webrtc_peer_task(std::move(config), std::move(outbound), std::move(stop), frames,
                               signals, state, started, std::move(options));
  WebRtcPeerHandle handle{state, signals, base::spawn(ex, std::move(task)), std::move(video)};
  return handle;
}

}  // namespace qfh::webrtc
