// The host session's opening: the first message, a password login where the controller starts
// one, the consent of the person at the host, and the session's start in the audit log.
#include "host_session.hpp"

namespace qfh::session::detail {

namespace {

template <class T>
const T* message_as(const ChannelPayload& payload) {
  const auto* m = std::get_if<ChannelMessage>(&payload.value);
  return m ? std::get_if<T>(&m->value) : nullptr;
}

// The password phase's two events, through the session's sink.
class SinkPasswordAudit final : public admission::PasswordAuditSink {
 public:
  explicit SinkPasswordAudit(HostEventSink& sink) : sink_(sink) {}
  std::expected<void, admission::SessionError> password_login(const admission::SessionId& session,
                                                              const admission::DeviceId& controller,
                                                              bool accepted) override {
    return record(audit::AuditEvent::PasswordLogin{session, controller, accepted});
  }
  std::expected<void, admission::SessionError> consent_denied(
      const admission::SessionId& session, const admission::DeviceId& controller) override {
    return record(audit::AuditEvent::ConsentDenied{session, controller});
  }

 private:
  std::expected<void, admission::SessionError> record(audit::AuditEvent event) {
    auto done = sink_.record_event(std::move(event));
    if (!done) return std::unexpected(audit_failure(done.error()));
    return {};
  }
  HostEventSink& sink_;
};

}  // namespace

Task<std::expected<ChannelPayload, admission::SessionError>> HostSession::read_within_limit() {
  auto read = transport::read_message(admitted_.channel);
  auto got = co_await base::with_timeout(std::move(read), config_.login_timeout);
  if (!got) co_return std::unexpected(admission::SessionError::timeout());
  if (!*got) co_return std::unexpected(admission::SessionError::transport(std::move(got->error())));
  co_return std::move(**got);
}

Task<std::expected<void, admission::SessionError>> HostSession::write_direct(
    ChannelMessage message) {
  ChannelPayload payload(std::move(message));
  auto written = co_await transport::write_sealed_message(admitted_.channel, std::move(payload));
  if (!written)
    co_return std::unexpected(admission::SessionError::transport(std::move(written.error())));
  co_return std::expected<void, admission::SessionError>{};
}

Task<std::expected<std::optional<admission::Permissions>, admission::SessionError>>
HostSession::consent_while_connected(const admission::Permissions& requested) {
  using namespace asio::experimental::awaitable_operators;
  auto decided = hooks_->request_consent(controller_, requested);
  auto read = transport::read_message(admitted_.channel);
  auto first = co_await (std::move(decided) || std::move(read));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  auto& item = std::get<1>(first);
  const bool left = !item;
  admission::SessionError error = item
                                      ? admission::SessionError::unexpected_packet()
                                      : admission::SessionError::transport(std::move(item.error()));
  // Nobody refused a request whose controller went away: it was cancelled.
  audit::AuditEvent event =
      left ? audit::AuditEvent(audit::AuditEvent::ConsentCancelled{record_.id, controller_})
           : audit::AuditEvent(audit::AuditEvent::ConsentDenied{record_.id, controller_});
  if (auto r = record(std::move(event)); !r) co_return std::unexpected(std::move(r.error()));
  log::info(kTarget, "the controller left while consent was being asked",
            {log::Field::plain("controller", controller_.display()),
             log::Field::plain("e", error.display())});
  co_return std::unexpected(std::move(error));
}

Task<std::expected<bool, admission::SessionError>> HostSession::open() {
  auto first = co_await read_within_limit();
  if (!first) co_return std::unexpected(std::move(first.error()));
  const auto* consent = message_as<M::ConsentRequest>(*first);
  const auto* login = message_as<M::PasswordLoginStart>(*first);
  if (!consent && !login) co_return std::unexpected(admission::SessionError::unexpected_packet());

  record_ = admission::SessionRecord::create(host_id_, controller_);
  if (auto r = record(audit::AuditEvent::SessionRequested{record_.id, controller_}); !r)
    co_return std::unexpected(std::move(r.error()));

  msg::ConsentRequest request;
  bool without_prompt = false;
  if (login) {
    admission::PasswordPhase phase;
    phase.admission = config_.password_login;
    phase.host = host_id_;
    phase.host_secret = config_.host_secret;
    phase.controller = controller_;
    phase.session = record_.id;
    phase.handshake_hash = admitted_.channel.handshake_hash;
    phase.first_message_limit = config_.login_timeout;
    admission::Bytes bytes = login->message;
    SinkPasswordAudit audit(events_);
    auto outcome = co_await admission::run_password_phase(admitted_.channel, std::move(phase),
                                                          std::move(bytes), audit);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    if (*outcome != admission::PasswordLoginOutcome::Accepted) co_return false;
    without_prompt = true;
    auto next = co_await read_within_limit();
    if (!next) co_return std::unexpected(std::move(next.error()));
    const auto* after = message_as<M::ConsentRequest>(*next);
    if (!after) co_return std::unexpected(admission::SessionError::unexpected_packet());
    request = *after;
  } else {
    request = *consent;
  }

  if (request.device != controller_) {
    ChannelMessage refusal = M::ConsentResult{std::nullopt};
    auto sent = co_await write_direct(std::move(refusal));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    if (auto r = record(audit::AuditEvent::ConsentDenied{record_.id, controller_}); !r)
      co_return std::unexpected(std::move(r.error()));
    log::warn(kTarget, "consent request claimed a different device id",
              {log::Field::plain("controller", controller_.display()),
               log::Field::plain("claimed", request.device.display())});
    co_return std::unexpected(admission::SessionError::device_id_mismatch());
  }

  // The screen is made ready while the answer is awaited; nothing is read from it before.
  timeline_start_ = Clock::now();
  log::debug(media::kFirstPictureTarget, "first picture: consent asked",
             {media::first_picture_ms(timeline_start_), {"prompt", !without_prompt}});
  prepare_screen();
  std::optional<admission::Permissions> granted;
  if (without_prompt) {
    auto decided = hooks_->admit_without_prompt(controller_, request.requested);
    granted = co_await std::move(decided);
  } else {
    auto asking = consent_while_connected(request.requested);
    auto decided = co_await std::move(asking);
    if (!decided) co_return std::unexpected(std::move(decided.error()));
    granted = std::move(*decided);
  }
  log::debug(media::kFirstPictureTarget, "first picture: consent answered",
             {media::first_picture_ms(timeline_start_), {"granted", granted.has_value()}});
  if (!granted) {
    ChannelMessage refusal = M::ConsentResult{std::nullopt};
    auto sent = co_await write_direct(std::move(refusal));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    if (auto r = record(audit::AuditEvent::ConsentDenied{record_.id, controller_}); !r)
      co_return std::unexpected(std::move(r.error()));
    log::info(kTarget, "connection declined",
              {log::Field::plain("controller", controller_.display())});
    co_return false;
  }
  if (auto g = record_.grant_consent(*granted); !g) co_return std::unexpected(std::move(g.error()));
  ChannelMessage result = M::ConsentResult{*granted};
  auto sent = co_await write_direct(std::move(result));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  if (auto r = record(audit::AuditEvent::ConsentGranted{record_.id, *granted}); !r)
    co_return std::unexpected(std::move(r.error()));
  if (auto r = record(audit::AuditEvent::SessionStarted{record_.id}); !r)
    co_return std::unexpected(std::move(r.error()));
  log::debug(media::kFirstPictureTarget, "first picture: session started",
             {media::first_picture_ms(timeline_start_)});
  hooks_->session_started(controller_, *granted);
  auto clear = hooks_->before_first_capture();
  co_await std::move(clear);
  log::debug(media::kFirstPictureTarget, "first picture: screen clear of the prompt",
             {media::first_picture_ms(timeline_start_)});
  log::warn(kTarget,
            "\u25CF SESSION ACTIVE \u2014 your screen is being shared and remotely controlled",
            {log::Field::plain("session", record_.id.to_hex()),
             log::Field::plain("controller", controller_.display()),
             log::Field::plain("permissions", granted->debug())});
  co_return true;
}

}  // namespace qfh::session::detail
