#include "qfh/session/host.hpp"

#include "host_session.hpp"

namespace qfh::session {

std::expected<void, audit::AuditError> AuditLogSink::record_event(audit::AuditEvent event) {
  std::lock_guard lock(*mutex_);
  return audit::append_audit_entry(log_, std::move(event));
}

void InputTracker::track(const transport::InputEvent& event) {
  using E = transport::InputEvent;
  if (const auto* b = std::get_if<E::MouseButton>(&event.value)) {
    switch (b->button) {
      case E::Button::Left:
        left = b->pressed;
        break;
      case E::Button::Right:
        right = b->pressed;
        break;
      case E::Button::Middle:
        middle = b->pressed;
        break;
    }
  } else if (const auto* k = std::get_if<E::Key>(&event.value)) {
    if (k->vk < keys.size()) keys.set(k->vk, k->pressed);
  }
}

std::vector<transport::InputEvent> InputTracker::release_all() {
  using E = transport::InputEvent;
  std::vector<E> out;
  for (std::uint32_t vk = 0; vk < keys.size(); ++vk)
    if (keys.test(vk)) out.push_back(E::Key{vk, false});
  if (left) out.push_back(E::MouseButton{E::Button::Left, false});
  if (right) out.push_back(E::MouseButton{E::Button::Right, false});
  if (middle) out.push_back(E::MouseButton{E::Button::Middle, false});
  *this = InputTracker{};
  return out;
}

std::expected<WebRtcSignal, transport::ChannelMessage> webrtc_signal_from_message(
    transport::ChannelMessage message) {
  using M = transport::ChannelMessage;
  if (auto* a = std::get_if<M::WebRtcAnswer>(&message.value))
    return WebRtcSignal::Answer{std::move(a->sdp)};
  if (auto* c = std::get_if<M::WebRtcCandidate>(&message.value))
    return WebRtcSignal::Candidate{std::move(c->candidate)};
  if (auto* s = std::get_if<M::WebRtcState>(&message.value)) return WebRtcSignal::State{s->active};
  return std::unexpected(std::move(message));
}

std::optional<P2pStarted> start_p2p_upgrade(base::Executor ex, std::optional<P2pUpgrade>& slot,
                                            std::uint16_t major, std::uint16_t minor,
                                            std::shared_ptr<OutboundQueue> outbound) {
  if (major != 1 || minor < 6 || !slot || !*slot) return std::nullopt;
  P2pUpgrade upgrade = std::move(*slot);
  slot.reset();
  auto answers = std::make_shared<MessageQueue>(ex, kAnswerQueueLen);
  auto task = upgrade(answers, std::move(outbound), minor >= 8);
  return P2pStarted{std::move(answers), base::spawn(ex, std::move(task))};
}

HostP2pContext make_host_p2p_context(base::Executor ex,
                                     std::vector<boost::asio::ip::udp::endpoint> stun_servers,
                                     UpgradeTimings timings,
                                     transport::ChannelTimings channel_timings) {
  HostP2pContext context;
  auto mover = transport::spawn_handover(ex, context.slots, channel_timings);
  context.upgrade = [p2p = P2pContext{std::move(stun_servers), std::move(mover), timings}](
                        std::shared_ptr<MessageQueue> answers,
                        std::shared_ptr<OutboundQueue> outbound,
                        bool keep_standby) mutable -> base::Task<void> {
    return p2p_upgrade_host(std::move(p2p), std::move(outbound), std::move(answers), keep_standby);
  };
  return context;
}

namespace detail {

admission::SessionError audit_failure(const audit::AuditError& e) {
  return admission::SessionError::audit(e.display());
}

HostSession::HostSession(admission::AdmittedSession admitted, admission::DeviceId host_id,
                         HostSessionConfig config, CaptureFactory capture_factory,
                         std::unique_ptr<input::InputSink> input_sink,
                         std::shared_ptr<HostHooks> hooks, HostEventSink& events,
                         boost::asio::thread_pool& pool)
    : admitted_(std::move(admitted)),
      host_id_(host_id),
      config_(std::move(config)),
      capture_factory_(std::move(capture_factory)),
      input_(std::move(input_sink)),
      hooks_(std::move(hooks)),
      events_(events),
      pool_(pool),
      controller_(admitted_.channel.peer),
      no_permission_gate_(config_.timings.warn_interval),
      inject_gate_(config_.timings.warn_interval),
      chat_rate_gate_(config_.timings.warn_interval),
      chat_refused_gate_(config_.timings.warn_interval),
      chat_app_gate_(config_.timings.warn_interval) {}

HostSession::~HostSession() {
  if (!prepared_screen_) return;
  prepared_screen_->gate->cancel();
  prepared_screen_->thread.detach();
}

Task<Result> HostSession::run() {
  ex_ = co_await asio::this_coro::executor;
  auto opened = co_await open();
  // Whatever was made ready for a session that did not start is released before the end.
  if (!opened || !*opened) co_await drop_prepared_screen();
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  if (!*opened) co_return Result{};  // declined or a failed login: ended in the opening
  start_tasks();
  std::optional<admission::SessionError> failure;
  for (;;) {
    auto turn = co_await one_turn();
    if (!turn) {
      failure = std::move(turn.error());
      break;
    }
    if (*turn == Turn::End) break;
  }
  co_return co_await finish(std::move(failure));
}

std::expected<void, admission::SessionError> HostSession::record(audit::AuditEvent event) {
  auto done = events_.record_event(std::move(event));
  if (!done) return std::unexpected(audit_failure(done.error()));
  return {};
}

}  // namespace detail

base::Task<std::expected<void, admission::SessionError>> run_host_session(
    admission::AdmittedSession admitted, admission::DeviceId host_id, HostSessionConfig config,
    CaptureFactory capture_factory, std::unique_ptr<input::InputSink> input_sink,
    std::shared_ptr<HostHooks> hooks, HostEventSink& events,
    boost::asio::thread_pool& blocking_pool) {
  auto session = std::make_unique<detail::HostSession>(
      std::move(admitted), host_id, std::move(config), std::move(capture_factory),
      std::move(input_sink), std::move(hooks), events, blocking_pool);
  auto result = co_await session->run();
  // The flag goes first: tearing the session down takes a while, and a controller that
  // connects again at once must not meet "busy" from a session that has ended.
  session->release_busy();
  session.reset();
  co_return result;
}

}  // namespace qfh::session
