#include <pthread.h>

#include <filesystem>
#include <system_error>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "qfh/base/log.hpp"
#include "qfh/codec/stream.hpp"
#include "qfh/session/chat.hpp"
#include "qfh/session/host.hpp"
#include "qfh/session/rate_limiter.hpp"

namespace qfh::session {

std::expected<void, AuditError> AuditLogSink::record_event(AuditEvent event) {
  std::lock_guard lock(*mutex_);
  return append_audit_entry(log_, std::move(event));
}

void InputTracker::track(const transport::InputEvent& event) {
  using E = transport::InputEvent;
  if (const auto* b = std::get_if<E::MouseButton>(&event.value)) {
    switch (b->button) {
      case E::Button::Left: left = b->pressed; break;
      case E::Button::Right: right = b->pressed; break;
      case E::Button::Middle: middle = b->pressed; break;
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
                        std::shared_ptr<MessageQueue> answers, std::shared_ptr<OutboundQueue> outbound,
                        bool keep_standby) mutable -> base::Task<void> {
    return p2p_upgrade_host(std::move(p2p), std::move(outbound), std::move(answers), keep_standby);
  };
  return context;
}

namespace {

namespace asio = boost::asio;
namespace msg = transport::msg;
using base::Clock;
using base::Task;
using transport::ChannelMessage;
using transport::ChannelPayload;
using transport::TransportError;
using transport::TransportResult;
using M = ChannelMessage;
using Result = std::expected<void, SessionError>;

constexpr const char* kTarget = "qfh_session::host";
constexpr std::size_t kScreenThreadStack = 2 * 1024 * 1024;

SessionError audit_failure(const AuditError& e) { return SessionError::audit(e.display()); }

template <class T>
const T* message_as(const ChannelPayload& payload) {
  const auto* m = std::get_if<ChannelMessage>(&payload.value);
  return m ? std::get_if<T>(&m->value) : nullptr;
}

// "10s" for whole seconds, else "1500ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// One warning a controller can provoke per message: at most one line per interval, the
// suppressed ones counted into the next line's field.
class WarnGate {
 public:
  explicit WarnGate(std::chrono::milliseconds interval) : interval_(interval) {}
  void warn(std::string_view message, const std::optional<std::string>& e = std::nullopt) {
    const auto now = Clock::now();
    if (last_ && now - *last_ < interval_) {
      ++suppressed_;
      return;
    }
    last_ = now;
    const auto held = static_cast<unsigned long long>(std::exchange(suppressed_, 0));
    if (e) log::warn(kTarget, message, {{"e", *e}, {"suppressed", held}});
    else log::warn(kTarget, message, {{"suppressed", held}});
  }

 private:
  std::chrono::milliseconds interval_;
  std::optional<Clock::time_point> last_;
  std::uint64_t suppressed_ = 0;
};

// The password phase's two events, through the session's sink.
class SinkPasswordAudit final : public PasswordAuditSink {
 public:
  explicit SinkPasswordAudit(HostEventSink& sink) : sink_(sink) {}
  std::expected<void, SessionError> password_login(const SessionId& session,
                                                   const DeviceId& controller,
                                                   bool accepted) override {
    return record(AuditEvent::PasswordLogin{session, controller, accepted});
  }
  std::expected<void, SessionError> consent_denied(const SessionId& session,
                                                   const DeviceId& controller) override {
    return record(AuditEvent::ConsentDenied{session, controller});
  }

 private:
  std::expected<void, SessionError> record(AuditEvent event) {
    auto done = sink_.record_event(std::move(event));
    if (!done) return std::unexpected(audit_failure(done.error()));
    return {};
  }
  HostEventSink& sink_;
};

// The session's screen thread: unnamed, with a 2 MiB stack.
class ScreenThread {
 public:
  static std::optional<ScreenThread> start(media::ScreenLoopArgs args) {
    auto* heap = new media::ScreenLoopArgs(std::move(args));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kScreenThreadStack);
    pthread_t id{};
    const int rc = pthread_create(&id, &attr, &ScreenThread::main, heap);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      delete heap;
      return std::nullopt;
    }
    return ScreenThread(id);
  }
  // Blocking: call on the blocking pool.
  void join() const { pthread_join(id_, nullptr); }

 private:
  explicit ScreenThread(pthread_t id) : id_(id) {}
  static void* main(void* raw) {
    std::unique_ptr<media::ScreenLoopArgs> args(static_cast<media::ScreenLoopArgs*>(raw));
    media::screen_thread_main(std::move(*args));
    return nullptr;
  }
  pthread_t id_;
};

using ChannelItem = TransportResult<ChannelPayload>;
using ItemQueue = base::BoundedQueue<ChannelItem>;

// Keeps one channel_reader call open across the loop's turns (a read abandoned inside a frame
// would leave the path unusable) and hands each item over; ends after a failed read.
Task<void> channel_read_task(std::shared_ptr<transport::ChannelReader> reader,
                             std::shared_ptr<ItemQueue> items) {
  for (;;) {
    auto item = co_await transport::channel_reader(*reader);
    const bool failed = !item.has_value();
    const bool handed = co_await items->send(std::move(item));
    if (!handed || failed) co_return;
  }
}

enum class Turn { Continue, End };
using Step = std::expected<Turn, SessionError>;

class HostSession {
 public:
  HostSession(AdmittedSession admitted, DeviceId host_id, HostSessionConfig config,
              CaptureFactory capture_factory, std::unique_ptr<input::InputSink> input_sink,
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

  Task<Result> run() {
    ex_ = co_await asio::this_coro::executor;
    auto opened = co_await open();
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    if (!*opened) co_return Result{};  // declined or a failed login: ended in the opening
    start_tasks();
    std::optional<SessionError> failure;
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

 private:
  // ---------------------------------------------------------------- opening

  std::expected<void, SessionError> record(AuditEvent event) {
    auto done = events_.record_event(std::move(event));
    if (!done) return std::unexpected(audit_failure(done.error()));
    return {};
  }

  // The next message before the split, within the login time-out.
  Task<std::expected<ChannelPayload, SessionError>> read_within_limit() {
    auto read = transport::read_message(admitted_.channel);
    auto got = co_await base::with_timeout(std::move(read), config_.login_timeout);
    if (!got) co_return std::unexpected(SessionError::timeout());
    if (!*got) co_return std::unexpected(SessionError::transport(std::move(got->error())));
    co_return std::move(**got);
  }

  Task<std::expected<void, SessionError>> write_direct(ChannelMessage message) {
    ChannelPayload payload(std::move(message));
    auto written = co_await transport::write_sealed_message(admitted_.channel, std::move(payload));
    if (!written) co_return std::unexpected(SessionError::transport(std::move(written.error())));
    co_return std::expected<void, SessionError>{};
  }

  // The person at the host decides while the controller waits for the answer and sends
  // nothing. A read that ends meanwhile (the controller cancelled, or its connection dropped)
  // ends the decision as a refusal: the hooks' wait is cancelled and nothing is admitted.
  Task<std::expected<std::optional<Permissions>, SessionError>> consent_while_connected(
      const Permissions& requested) {
    using namespace asio::experimental::awaitable_operators;
    auto decided = hooks_->request_consent(controller_, requested);
    auto read = transport::read_message(admitted_.channel);
    auto first = co_await (std::move(decided) || std::move(read));
    if (first.index() == 0) co_return std::move(std::get<0>(first));
    auto& item = std::get<1>(first);
    SessionError error =
        item ? SessionError::unexpected_packet() : SessionError::transport(std::move(item.error()));
    if (auto r = record(AuditEvent::ConsentDenied{record_.id, controller_}); !r)
      co_return std::unexpected(std::move(r.error()));
    log::info(kTarget, "the controller left while consent was being asked",
              {log::Field::plain("controller", controller_.display()),
               log::Field::plain("e", error.display())});
    co_return std::unexpected(std::move(error));
  }

  // True when the session became active; false when it ended in the opening without error.
  Task<std::expected<bool, SessionError>> open() {
    auto first = co_await read_within_limit();
    if (!first) co_return std::unexpected(std::move(first.error()));
    const auto* consent = message_as<M::ConsentRequest>(*first);
    const auto* login = message_as<M::PasswordLoginStart>(*first);
    if (!consent && !login) co_return std::unexpected(SessionError::unexpected_packet());

    record_ = SessionRecord::create(host_id_, controller_);
    if (auto r = record(AuditEvent::SessionRequested{record_.id, controller_}); !r)
      co_return std::unexpected(std::move(r.error()));

    msg::ConsentRequest request;
    bool without_prompt = false;
    if (login) {
      PasswordPhase phase;
      phase.admission = config_.password_login;
      phase.host = host_id_;
      phase.host_secret = config_.host_secret;
      phase.controller = controller_;
      phase.session = record_.id;
      phase.handshake_hash = admitted_.channel.handshake_hash;
      phase.first_message_limit = config_.login_timeout;
      Bytes bytes = login->message;
      SinkPasswordAudit audit(events_);
      auto outcome =
          co_await run_password_phase(admitted_.channel, std::move(phase), std::move(bytes), audit);
      if (!outcome) co_return std::unexpected(std::move(outcome.error()));
      if (*outcome != PasswordLoginOutcome::Accepted) co_return false;
      without_prompt = true;
      auto next = co_await read_within_limit();
      if (!next) co_return std::unexpected(std::move(next.error()));
      const auto* after = message_as<M::ConsentRequest>(*next);
      if (!after) co_return std::unexpected(SessionError::unexpected_packet());
      request = *after;
    } else {
      request = *consent;
    }

    if (request.device != controller_) {
      ChannelMessage refusal = M::ConsentResult{std::nullopt};
      auto sent = co_await write_direct(std::move(refusal));
      if (!sent) co_return std::unexpected(std::move(sent.error()));
      if (auto r = record(AuditEvent::ConsentDenied{record_.id, controller_}); !r)
        co_return std::unexpected(std::move(r.error()));
      log::warn(kTarget, "consent request claimed a different device id",
                {log::Field::plain("controller", controller_.display()),
                 log::Field::plain("claimed", request.device.display())});
      co_return std::unexpected(SessionError::device_id_mismatch());
    }

    std::optional<Permissions> granted;
    if (without_prompt) {
      auto decided = hooks_->admit_without_prompt(controller_, request.requested);
      granted = co_await std::move(decided);
    } else {
      auto asking = consent_while_connected(request.requested);
      auto decided = co_await std::move(asking);
      if (!decided) co_return std::unexpected(std::move(decided.error()));
      granted = std::move(*decided);
    }
    if (!granted) {
      ChannelMessage refusal = M::ConsentResult{std::nullopt};
      auto sent = co_await write_direct(std::move(refusal));
      if (!sent) co_return std::unexpected(std::move(sent.error()));
      if (auto r = record(AuditEvent::ConsentDenied{record_.id, controller_}); !r)
        co_return std::unexpected(std::move(r.error()));
      log::info(kTarget, "connection declined", {log::Field::plain("controller", controller_.display())});
      co_return false;
    }
    if (auto g = record_.grant_consent(*granted); !g) co_return std::unexpected(std::move(g.error()));
    ChannelMessage result = M::ConsentResult{*granted};
    auto sent = co_await write_direct(std::move(result));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    if (auto r = record(AuditEvent::ConsentGranted{record_.id, *granted}); !r)
      co_return std::unexpected(std::move(r.error()));
    if (auto r = record(AuditEvent::SessionStarted{record_.id}); !r)
      co_return std::unexpected(std::move(r.error()));
    log::warn(kTarget, "\u25CF SESSION ACTIVE \u2014 your screen is being shared and remotely controlled",
              {log::Field::plain("session", record_.id.to_hex()),
               log::Field::plain("controller", controller_.display()),
               log::Field::plain("permissions", granted->debug())});
    co_return true;
  }

  // ---------------------------------------------------------------- start of the tasks

  void start_tasks() {
    // 1. The split; a relayed channel's pending moves go with it.
    transport::HandoverSlots slots;
    if (config_.p2p_context) {
      slots = std::move(config_.p2p_context->slots);
      if (config_.p2p_context->upgrade) p2p_upgrade_ = std::move(config_.p2p_context->upgrade);
      config_.p2p_context.reset();
    }
    auto [reader, writer] = transport::split_channel(std::move(admitted_.channel), std::move(slots));

    // 2.-4.
    units_ = std::make_shared<media::ScreenUnitQueue>(ex_, 1);
    outbound_ = std::make_shared<OutboundQueue>(ex_, kOutboundQueueLen);
    cursor_ = std::make_shared<CursorWatch>(ex_, media::CursorState{});
    screen_allowed_ = record_.allows(&Permissions::view_screen);
    control_ = std::make_shared<media::ScreenControl>();

    // 5.
    std::optional<media::H264Inputs> h264;
    if (screen_allowed_ && config_.screen_encoder_factory && *config_.screen_encoder_factory)
      h264 = media::H264Inputs{std::move(*config_.screen_encoder_factory), config_.frame_rate};
    config_.screen_encoder_factory.reset();

    // 6. Reports run whether or not the screen is shared.
    reports_supported_ = make_shared_flag();
    report_task_ = base::spawn(ex_, host_report_task(control_, outbound_, reports_supported_,
                                                     config_.timings.report_period));

    // 7.
    chat_supported_ = make_shared_flag();
    if (config_.chat_channels && config_.chat_channels->lines && config_.chat_channels->events) {
      chat_limiter_.emplace(config_.timings.chat_window, 1, kChatPerWindow);
      chat_events_ = config_.chat_channels->events;
      chat_task_ = base::spawn(ex_, host_chat_task(config_.chat_channels->lines, chat_events_,
                                                   chat_supported_, outbound_));
    }
    config_.chat_channels.reset();

    // 8.
    webrtc_stop_ = std::make_unique<transport::Watched<bool>::Publisher>(ex_, false);
    if (screen_allowed_ && config_.webrtc_video && config_.webrtc_video->spawn_webrtc_peer)
      peer_ = config_.webrtc_video->spawn_webrtc_peer(std::move(config_.webrtc_video->config),
                                                      outbound_, webrtc_stop_->subscribe());
    config_.webrtc_video.reset();

    // 9.
    if (screen_allowed_) {
      media::ScreenLoopArgs args;
      args.capture_factory = std::move(capture_factory_);
      args.frame_rate = config_.frame_rate;
      args.deflate_refresh = config_.deflate_refresh;
      args.units = units_;
      args.cursor = cursor_;
      if (peer_) args.webrtc = peer_->video;
      args.control = control_;
      args.h264 = std::move(h264);
      args.qfhc = codec::make_qfhc_stream_factory();
      args.timings = config_.timings.screen;
      screen_thread_ = ScreenThread::start(std::move(args));
      if (!screen_thread_) {
        log::warn(kTarget, "the screen thread could not be started; the screen is not shared");
        screen_allowed_ = false;
      }
    }
    capture_factory_ = nullptr;
    if (!screen_thread_) units_->close();

    // 10.-11.
    auto [alive, alive_rx] = SenderAlive::make(ex_);
    sender_alive_ = std::move(alive_rx);
    bulk_ = std::make_shared<BulkQueue>(ex_, kBulkQueueLen);
    SenderInputs in{std::move(writer), config_.send_timeout, config_.idle_interval, units_,
                    screen_thread_ ? cursor_ : nullptr, outbound_, bulk_, control_, std::move(alive)};
    sender_task_ = base::spawn(ex_, host_sender(std::move(in)));

    // 12.
    incoming_.emplace(config_.incoming_files, record_.id, controller_, files::Clock::now(),
                      config_.timings.incoming);

    // 13.
    shared_folder_ = std::move(config_.shared_folder);
    offer_lock_screen_ = config_.offer_lock_screen;
    stop_ = std::move(config_.stop_signal);
    items_ = std::make_shared<ItemQueue>(ex_, 1);
    auto channel_reader = std::make_shared<transport::ChannelReader>(std::move(reader));
    reader_task_ = base::spawn(ex_, channel_read_task(std::move(channel_reader), items_));
    silence_deadline_ = Clock::now() + config_.silence_timeout;
  }

  // ---------------------------------------------------------------- the loop

  enum class Source { None, Stop, SenderEnded, Silence, Item };

  // The four sources in their fixed order, without waiting.
  Source poll() {
    if (stop_ && (stop_fired_ || stop_->get())) return Source::Stop;
    if (sender_alive_.closed()) return Source::SenderEnded;
    if (Clock::now() >= silence_deadline_) return Source::Silence;
    if (!held_item_) held_item_ = items_->try_receive();
    if (held_item_) return Source::Item;
    return Source::None;
  }

  // Waits until a source may be ready; an item taken by a branch that lost the race stays held.
  Task<void> wait() {
    using Op = decltype(asio::co_spawn(ex_, std::declval<Task<void>>(), asio::deferred));
    std::vector<Op> ops;
    if (stop_ && !stop_fired_) ops.push_back(asio::co_spawn(ex_, wait_stop(), asio::deferred));
    ops.push_back(asio::co_spawn(ex_, wait_sender(), asio::deferred));
    ops.push_back(asio::co_spawn(ex_, wait_silence(), asio::deferred));
    ops.push_back(asio::co_spawn(ex_, wait_item(), asio::deferred));
    auto group = asio::experimental::make_parallel_group(std::move(ops));
    co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  }
  Task<void> wait_stop() {
    co_await stop_->wait_for([](bool v) { return v; });
    stop_fired_ = true;
  }
  Task<void> wait_sender() { (void)co_await sender_alive_.receive(); }
  Task<void> wait_silence() {
    asio::steady_timer timer(ex_);
    timer.expires_at(silence_deadline_);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  Task<void> wait_item() { held_item_ = co_await items_->receive(); }

  Task<Step> one_turn() {
    Source source = poll();
    while (source == Source::None) {
      co_await wait();
      source = poll();
    }
    switch (source) {
      case Source::Stop:
        end_reason_ = std::string(kEndedByHost);
        bye_text_ = std::string(kStoppedOnHost);
        co_return Turn::End;
      case Source::SenderEnded:
        end_reason_ = std::string(kSenderEnded);
        co_return Turn::End;
      case Source::Silence:
        end_reason_ = std::string(kWentSilent);
        co_return Turn::End;
      case Source::Item:
      case Source::None:
        break;
    }
    ChannelItem item = std::move(*held_item_);
    held_item_.reset();
    silence_deadline_ = Clock::now() + config_.silence_timeout;
    if (!item) {
      if (item.error().kind == TransportError::Kind::Closed) {
        end_reason_ = std::string(kPeerClosed);
      } else {
        log::warn(kTarget, "transport error in session loop", {{"e", item.error().display()}});
        end_reason_ = std::string(kTransportError);
      }
      co_return Turn::End;
    }
    if (auto* chunk = std::get_if<transport::Chunk>(&item->value)) {
      incoming_->chunk(*chunk, files::Clock::now());
      co_return Turn::Continue;
    }
    auto message = std::get<ChannelMessage>(std::move(item->value));
    co_return co_await dispatch(std::move(message));
  }

  // Waits for room; a closed queue ends the loop with "writer stopped".
  Task<Step> queue(ChannelMessage message) {
    const bool queued = co_await outbound_->send(std::move(message));
    if (!queued) {
      end_reason_ = std::string(kWriterStopped);
      co_return Turn::End;
    }
    co_return Turn::Continue;
  }

  // Records a file step's events, then queues its reply.
  Task<Step> file_step(HostFileStep step) {
    for (auto& event : step.events)
      if (auto r = record(std::move(event)); !r) co_return std::unexpected(std::move(r.error()));
    if (step.reply) co_return co_await queue(std::move(*step.reply));
    co_return Turn::Continue;
  }

  Task<Step> dispatch(ChannelMessage message) {
    auto& v = message.value;
    if (auto* hello = std::get_if<M::Hello>(&v)) co_return co_await on_hello(*hello);
    if (auto* input = std::get_if<M::Input>(&v)) {
      on_input(input->event);
      co_return Turn::Continue;
    }
    if (auto* offer = std::get_if<M::FileOffer>(&v)) {
      auto target = std::optional<std::vector<std::string>>();
      co_return co_await on_offer(*offer, std::move(target));
    }
    if (auto* into = std::get_if<M::FileOfferInto>(&v)) {
      msg::FileOffer offer{into->id, into->name, into->size, into->folders, into->key};
      auto target = std::optional<std::vector<std::string>>(into->into);
      co_return co_await on_offer(offer, std::move(target));
    }
    if (auto* answer = std::get_if<M::FileAnswer>(&v)) {
      if (download_ && download_->id == answer->id && download_->replies)
        (void)download_->replies->try_send(std::move(message));
      co_return Turn::Continue;
    }
    if (auto* end = std::get_if<M::FileEnd>(&v)) {
      auto step = incoming_->finish(end->id, end->digest);
      co_return co_await file_step(std::move(step));
    }
    if (auto* cancel = std::get_if<M::FileCancel>(&v)) co_return on_cancel(cancel->id);
    if (auto* result = std::get_if<M::FileResult>(&v)) co_return on_download_result(*result);
    if (auto* bye = std::get_if<M::Bye>(&v)) {
      // Bounded: the reason goes into the audit log and the log file.
      end_reason_ = clean_peer_text(bye->reason);
      co_return Turn::End;
    }
    if (std::holds_alternative<M::WebRtcAnswer>(v) || std::holds_alternative<M::WebRtcCandidate>(v) ||
        std::holds_alternative<M::WebRtcState>(v)) {
      auto signal = webrtc_signal_from_message(std::move(message));
      if (signal && peer_ && peer_->signals) (void)peer_->signals->try_send(std::move(*signal));
      co_return Turn::Continue;
    }
    if (auto* recording = std::get_if<M::RecordingState>(&v)) {
      if (recording->active) log::warn(kTarget, "\u25CF the controller is RECORDING this session");
      else log::info(kTarget, "the controller stopped recording this session");
      if (auto r = record(AuditEvent::RecordingChanged{record_.id, recording->active}); !r)
        co_return std::unexpected(std::move(r.error()));
      co_return Turn::Continue;
    }
    if (auto* list = std::get_if<M::ListFolder>(&v)) co_return co_await on_list(*list);
    if (auto* fetch = std::get_if<M::FetchPath>(&v)) co_return co_await on_fetch(*fetch);
    if (std::holds_alternative<M::KeyframeRequest>(v)) {
      control_->keyframe_requested.store(1);
      co_return Turn::Continue;
    }
    if (auto* view = std::get_if<M::ViewSize>(&v)) {
      control_->view_size.store((std::uint64_t{view->width} << 32) | view->height);
      co_return Turn::Continue;
    }
    if (auto* choice = std::get_if<M::CodecChoice>(&v)) {
      const auto wanted = static_cast<std::uint8_t>(static_cast<std::uint8_t>(choice->codec) + 1);
      if (control_->codec_choice.exchange(wanted) != wanted) {
        control_->keyframe_requested.store(1);
        log::info(kTarget, "the controller chose the screen's codec",
                  {{"codec", choice->codec == transport::VideoCodec::H264 ? "H264" : "Qfhc"}});
      }
      co_return Turn::Continue;
    }
    if (auto* chat = std::get_if<M::Chat>(&v)) co_return co_await on_chat(*chat);
    if (auto* ack = std::get_if<M::ChatAck>(&v)) {
      if (chat_events_) (void)chat_events_->try_send(HostChatEvent::Delivered{ack->message_id});
      co_return Turn::Continue;
    }
    if (std::holds_alternative<M::P2pAnswer>(v)) {
      if (p2p_answers_) (void)p2p_answers_->try_send(std::move(message));
      co_return Turn::Continue;
    }
    if (auto* ping = std::get_if<M::Ping>(&v)) {
      (void)outbound_->try_send(M::Pong{ping->sequence});
      co_return Turn::Continue;
    }
    co_return Turn::Continue;  // the rest only re-armed the silence deadline
  }

  Task<Step> on_hello(const msg::Hello& hello) {
    auto at_least = [&](std::uint16_t minor) { return hello.major == 1 && hello.minor >= minor; };
    reports_supported_->store(at_least(7) ? 1 : 0);
    chat_supported_->store(at_least(5) ? 1 : 0);
    if (screen_allowed_) {
      if (at_least(2)) control_->sends_view_size.store(1);
      if (at_least(3)) control_->sends_codec_choice.store(1);
      control_->qfhc_wire_v2.store(at_least(4) ? 1 : 0);
      if (at_least(1)) {
        if (control_->stream_mode.exchange(1) == 0) {
          control_->keyframe_requested.store(1);
          log::info(kTarget, "the controller takes the screen as a stream (QFHP 1.1+)");
          ChannelMessage answer = M::Hello::current(host_id_);
          auto step = co_await queue(std::move(answer));
          if (step != Turn::Continue) co_return step;
        }
      } else if (control_->stream_mode.exchange(0) != 0) {
        log::info(kTarget, "the controller takes the screen as DEFLATE frames again");
      }
    } else if (at_least(6) && p2p_upgrade_) {
      ChannelMessage answer = M::Hello::current(host_id_);
      auto step = co_await queue(std::move(answer));
      if (step != Turn::Continue) co_return step;
    }
    if (offer_lock_screen_ && at_least(10)) {
      offer_lock_screen_ = false;
      ChannelMessage lock = M::LockScreenHost{};
      auto step = co_await queue(std::move(lock));
      if (step != Turn::Continue) co_return step;
    }
    if (auto started = start_p2p_upgrade(ex_, p2p_upgrade_, hello.major, hello.minor, outbound_)) {
      if (p2p_answers_) p2p_answers_->close();
      p2p_answers_ = std::move(started->answers);
      p2p_task_ = std::move(started->task);
    }
    co_return Turn::Continue;
  }

  void on_input(const transport::InputEvent& event) {
    if (!record_.allows(&Permissions::control_input)) {
      no_permission_gate_.warn("input received without control permission; ignoring");
      return;
    }
    auto injected = input_ ? input_->inject(event)
                           : std::expected<void, std::string>(
                                 std::unexpect, "simulating input failed: (no input sink)");
    if (injected) tracker_.track(event);
    else inject_gate_.warn("input injection failed", injected.error());
  }

  Task<Step> on_offer(const msg::FileOffer& offer, std::optional<std::vector<std::string>> target) {
    const auto now = files::Clock::now();
    auto expired = incoming_->expire_idle(now);
    for (auto& event : expired.events)
      if (auto r = record(std::move(event)); !r) co_return std::unexpected(std::move(r.error()));
    std::optional<std::string> refusal;
    if (!record_.allows(&Permissions::file_transfer)) refusal = std::string(kNotPermitted);
    auto step = incoming_->answer_offer(offer, target, std::move(refusal), shared_folder_, now);
    co_return co_await file_step(std::move(step));
  }

  Step on_cancel(std::uint32_t id) {
    auto step = incoming_->cancel(id);
    for (auto& event : step.events)
      if (auto r = record(std::move(event)); !r) return std::unexpected(std::move(r.error()));
    if (download_ && download_->id == id) {
      OutgoingDownload d = std::move(*download_);
      download_.reset();
      d.task.stop();
      if (auto r = record(download_failed_event(record_.id, d.display, kCancelledByController)); !r)
        return std::unexpected(std::move(r.error()));
    }
    return Turn::Continue;
  }

  Step on_download_result(const msg::FileResult& result) {
    if (!download_ || download_->id != result.id) return Turn::Continue;
    OutgoingDownload d = std::move(*download_);
    download_.reset();
    auto event = download_result_event(record_.id, d, result);
    if (auto r = record(std::move(event)); !r) return std::unexpected(std::move(r.error()));
    return Turn::Continue;
  }

  Task<Step> on_list(const msg::ListFolder& list) {
    std::optional<std::string_view> refusal;
    if (!shared_folder_ || !record_.allows(&Permissions::file_transfer)) refusal = kSharesNoFiles;
    else if (!listing_.finished()) refusal = kListingBusy;
    if (refusal) {
      ChannelMessage listing = M::FolderListing{list.request_id, {}, std::string(*refusal), false};
      co_return co_await queue(std::move(listing));
    }
    listing_ = spawn_shared_listing(pool_, *shared_folder_, list.path, list.request_id, outbound_);
    co_return Turn::Continue;
  }

  Task<Step> on_fetch(const msg::FetchPath& fetch) {
    std::string display = download_display_path(fetch.path);
    if (download_ && download_->task.finished()) {
      OutgoingDownload d = std::move(*download_);
      download_.reset();
      if (auto r = record(download_failed_event(record_.id, d.display, kNeverConfirmed)); !r)
        co_return std::unexpected(std::move(r.error()));
    }
    std::optional<std::string> refusal;
    std::filesystem::path path;
    if (!shared_folder_ || !record_.allows(&Permissions::file_transfer)) {
      refusal = std::string(kSharesNoFiles);
    } else if (download_) {
      refusal = std::string(kDownloadBusy);
    } else if (auto resolved = resolve_shared_path(*shared_folder_, fetch.path); !resolved) {
      refusal = resolved.error();
    } else {
      std::error_code ec;
      if (!std::filesystem::is_regular_file(*resolved, ec)) refusal = std::string(kNotAFile);
      else path = std::move(*resolved);
    }
    if (refusal) {
      if (auto r = record(download_failed_event(record_.id, display, *refusal)); !r)
        co_return std::unexpected(std::move(r.error()));
      ChannelMessage result = M::FileResult{fetch.request_id, false, *refusal};
      co_return co_await queue(std::move(result));
    }
    log::info(kTarget, "sending a file from the shared folder", {{"name", display}});
    auto started = spawn_outgoing_file(std::move(display), std::move(path), fetch.request_id,
                                       outbound_, bulk_, pool_, config_.timings.outgoing);
    download_ = co_await std::move(started);
    co_return Turn::Continue;
  }

  Task<Step> on_chat(const msg::Chat& chat) {
    if (!chat_limiter_) co_return Turn::Continue;
    if (!chat_limiter_->check(std::monostate{}, Clock::now())) {
      chat_rate_gate_.warn("chat: more than " + std::to_string(kChatPerWindow) + " messages in " +
                           duration_text(config_.timings.chat_window) +
                           " from the controller; dropping");
      co_return Turn::Continue;
    }
    auto cleaned = clean_chat_text(chat.text);
    if (!cleaned) {
      chat_refused_gate_.warn("chat: a message from the controller was refused",
                              cleaned.error().display());
      co_return Turn::Continue;
    }
    if (!chat_events_->try_send(HostChatEvent::Message{chat.message_id, std::move(*cleaned)})) {
      chat_app_gate_.warn("chat: the application is not taking messages; one dropped");
      co_return Turn::Continue;
    }
    ChannelMessage ack = M::ChatAck{chat.message_id};
    co_return co_await queue(std::move(ack));
  }

  // ---------------------------------------------------------------- the end

  // Reads and discards channel items until the drain time is over or the channel ends.
  Task<void> drain_after_bye() {
    const auto deadline = Clock::now() + config_.timings.bye_drain;
    if (held_item_) {
      const bool ended = !*held_item_;
      held_item_.reset();
      if (ended) co_return;
    }
    for (;;) {
      const auto now = Clock::now();
      if (now >= deadline) co_return;
      auto receive = items_->receive();
      auto got = co_await base::with_timeout(std::move(receive), deadline - now);
      if (!got || !*got || !**got) co_return;
    }
  }

  Task<Result> finish(std::optional<SessionError> failure) {
    // 1. What the controller left pressed.
    for (const auto& event : tracker_.release_all())
      if (input_) (void)input_->inject(event);

    // 2.-3. Open transfers; after an audit failure they go unrecorded.
    auto upload = incoming_->end_of_session();
    if (!failure)
      for (auto& event : upload.events)
        if (auto r = record(std::move(event)); !r) failure = std::move(r.error());
    if (download_) {
      download_->task.stop();
      if (!failure)
        if (auto r = record(download_failed_event(record_.id, download_->display, kSessionEndedMidTransfer)); !r)
          failure = std::move(r.error());
      download_.reset();
    }

    // 4.-5.
    if (p2p_task_) p2p_task_.stop();
    if (p2p_answers_) p2p_answers_->close();
    p2p_answers_.reset();
    report_task_.stop();
    listing_.abort();
    if (chat_task_) chat_task_.stop();
    chat_limiter_.reset();
    bulk_.reset();

    // 6.-7.
    webrtc_stop_->set(true);
    if (peer_) {
      auto stopped = peer_->stop();
      co_await std::move(stopped);
      peer_.reset();
    }

    // 8.
    if (bye_text_ && !failure) {
      ChannelMessage bye = M::Bye{*bye_text_};
      const bool queued = co_await outbound_->send(std::move(bye));
      if (queued) co_await drain_after_bye();
    }

    // 9. The sender, then the reader that fed the loop.
    outbound_.reset();
    sender_task_.stop();
    co_await sender_task_.join();
    items_->close();
    reader_task_.stop();
    co_await reader_task_.join();

    // 10.
    if (screen_thread_) {
      auto thread = *screen_thread_;
      auto join = [thread] { thread.join(); };
      co_await base::run_blocking(pool_, std::move(join));
      screen_thread_.reset();
    }
    chat_events_.reset();

    if (failure) co_return std::unexpected(std::move(*failure));
    // 11.-12.
    if (auto r = record(AuditEvent::SessionEnded{record_.id, end_reason_}); !r)
      co_return std::unexpected(std::move(r.error()));
    log::info(kTarget, "session ended",
              {log::Field::plain("session", record_.id.to_hex()), {"reason", end_reason_}});
    co_return Result{};
  }

  // ---------------------------------------------------------------- state

  AdmittedSession admitted_;
  DeviceId host_id_;
  HostSessionConfig config_;
  CaptureFactory capture_factory_;
  std::unique_ptr<input::InputSink> input_;
  std::shared_ptr<HostHooks> hooks_;
  HostEventSink& events_;
  boost::asio::thread_pool& pool_;
  DeviceId controller_;
  base::Executor ex_;

  SessionRecord record_;
  bool screen_allowed_ = false;
  std::shared_ptr<media::ScreenUnitQueue> units_;
  std::shared_ptr<OutboundQueue> outbound_;
  std::shared_ptr<CursorWatch> cursor_;
  std::shared_ptr<media::ScreenControl> control_;
  std::shared_ptr<BulkQueue> bulk_;
  SharedFlag reports_supported_;
  SharedFlag chat_supported_;
  std::optional<RateLimiter<std::monostate>> chat_limiter_;
  std::shared_ptr<HostChatEventQueue> chat_events_;
  std::unique_ptr<transport::Watched<bool>::Publisher> webrtc_stop_;
  std::optional<WebRtcPeer> peer_;
  std::optional<ScreenThread> screen_thread_;
  SenderAlive::Receiver sender_alive_;
  base::TaskHandle report_task_;
  base::TaskHandle chat_task_;
  base::TaskHandle sender_task_;
  base::TaskHandle reader_task_;
  std::shared_ptr<ItemQueue> items_;
  std::optional<ChannelItem> held_item_;
  std::optional<HostIncoming> incoming_;
  InputTracker tracker_;
  std::optional<OutgoingDownload> download_;
  ListingHandle listing_;
  std::optional<P2pUpgrade> p2p_upgrade_;
  std::shared_ptr<MessageQueue> p2p_answers_;
  base::TaskHandle p2p_task_;
  std::optional<SharedFolderSetting> shared_folder_;
  bool offer_lock_screen_ = false;
  std::optional<StopSubscriber> stop_;
  bool stop_fired_ = false;
  Clock::time_point silence_deadline_;
  std::string end_reason_;
  std::optional<std::string> bye_text_;

  WarnGate no_permission_gate_;
  WarnGate inject_gate_;
  WarnGate chat_rate_gate_;
  WarnGate chat_refused_gate_;
  WarnGate chat_app_gate_;
};

}  // namespace

Task<std::expected<void, SessionError>> run_host_session(
    AdmittedSession admitted, DeviceId host_id, HostSessionConfig config,
    CaptureFactory capture_factory, std::unique_ptr<input::InputSink> input_sink,
    std::shared_ptr<HostHooks> hooks, HostEventSink& events, boost::asio::thread_pool& blocking_pool) {
  auto session = std::make_unique<HostSession>(std::move(admitted), host_id, std::move(config),
                                               std::move(capture_factory), std::move(input_sink),
                                               std::move(hooks), events, blocking_pool);
  auto result = co_await session->run();
  session.reset();  // the busy flag goes with the admitted session, before the caller resumes
  co_return result;
}

}  // namespace qfh::session
