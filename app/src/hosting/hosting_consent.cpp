// The consent decisions of app: the host's policy, the grant, and the prompt in the web
// front-end that the person at the host answers within a minute.
#include <atomic>
#include <utility>

#include "activity/activity.hpp"
#include "hosting/hosting.hpp"

namespace qfh::app {

namespace {

constexpr const char* kMainWindowLabel = "main";
constexpr const char* kUnattendedFromPrompt =
    "Hosting settings: unattended access for trusted devices ON (a device was trusted from the "
    "consent prompt)";

std::atomic<std::uint64_t> g_prompts{0};

// Announces the end of a prompt once. Called under the consent slot's lock, so that the
// events of two prompts reach the page in the order in which the slot changed.
void announce_closed(AppHandle& app, const PendingConsent& prompt) {
  if (*prompt.closed) return;
  *prompt.closed = true;
  app.emit(kConsentClosedEvent, Json(prompt.controller.to_hex()));
}

// Empties the consent slot when it still holds this prompt (a newer one stays), then tells
// the front-end the prompt is closed, unless the prompt that replaced it did so already. Also
// runs when the wait is cancelled.
class PromptEnd {
 public:
  PromptEnd(std::shared_ptr<AppHandle> app, std::shared_ptr<HostingState> state,
            const PendingConsent& prompt)
      : app_(std::move(app)),
        state_(std::move(state)),
        controller_(prompt.controller),
        prompt_(prompt.prompt),
        closed_(prompt.closed) {}
  PromptEnd(const PromptEnd&) = delete;
  PromptEnd& operator=(const PromptEnd&) = delete;
  ~PromptEnd() { finish(); }
  void finish() {
    if (done_) return;
    done_ = true;
    state_->pending_consent.with([&](std::optional<PendingConsent>& pending) {
      if (pending && pending->prompt == prompt_) pending.reset();
      if (*closed_) return;
      *closed_ = true;
      app_->emit(kConsentClosedEvent, Json(controller_.to_hex()));
    });
  }

 private:
  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<HostingState> state_;
  transport::DeviceId controller_;
  std::uint64_t prompt_;
  std::shared_ptr<bool> closed_;
  bool done_ = false;
};

// Trusts the device for later sessions and turns unattended access on when it is off.
void remember_device(AppHandle& app, HostingState& state, const transport::DeviceId& controller) {
  (void)add_trusted_device(state, controller);
  if (!host_settings_snapshot(state).unattended) {
    const bool saved = state.host_settings.with([](HostSettings& current) {
      HostSettings copy = current;
      copy.unattended = true;
      if (!save_host_settings(copy)) return false;
      current = std::move(copy);
      return true;
    });
    if (saved) record_policy_change(state.activity, kUnattendedFromPrompt);
  }
  emit_host_status(app, state);
}

}  // namespace

HostPolicy host_policy(const HostSettings& s, bool capture_ok) {
  HostPolicy p;
  p.view_screen = true;
  p.control_input = s.allow_control && capture_ok;
  p.clipboard = s.allow_control;
  p.file_transfer = s.allow_files || s.allow_downloads;
  p.audio = s.allow_control;
  p.remote_reboot = s.allow_control;
  return p;
}

transport::Permissions grant_permissions(const transport::Permissions& r, const HostPolicy& p) {
  transport::Permissions g;
  g.view_screen = r.view_screen && p.view_screen;
  g.control_input = r.control_input && p.control_input;
  g.clipboard = r.clipboard && p.clipboard;
  g.file_transfer = r.file_transfer && p.file_transfer;
  g.audio = r.audio && p.audio;
  g.remote_reboot = r.remote_reboot && p.remote_reboot;
  return g;
}

std::unordered_set<transport::DeviceId> trusted_set(const HostSettings& settings) {
  std::unordered_set<transport::DeviceId> out;
  for (const auto& entry : settings.trusted) {
    if (auto id = transport::DeviceId::from_hex(entry)) out.insert(*id);
  }
  return out;
}

Json consent_request_payload(const transport::DeviceId& controller,
                             const transport::Permissions& grant, std::uint64_t prompt) {
  Json j = Json::object();
  j["controller"] = controller.to_hex();
  j["control"] = grant.control_input;
  j["files"] = grant.file_transfer;
  j["timeout_s"] = kConsentTimeoutS;
  j["prompt"] = prompt;
  return j;
}

base::Task<std::optional<ConsentDecision>> request_consent(std::shared_ptr<AppHandle> app,
                                                           const ConsentContext& context,
                                                           transport::DeviceId controller,
                                                           transport::Permissions requested) {
  auto state = hosting_state(*app);
  if (!state) co_return std::nullopt;
  const transport::Permissions grant = grant_permissions(requested, context.policy);
  if (context.unattended && context.trusted.contains(controller))
    co_return ConsentDecision{grant, false};

  auto ex = co_await base::asio::this_coro::executor;
  auto [reply, answer] = base::OneShot<ConsentAnswer>::make(ex);
  const std::uint64_t prompt = ++g_prompts;
  PendingConsent opened{std::move(reply), controller, prompt, grant,
                        std::chrono::steady_clock::now() + context.wait};
  PromptEnd end(app, state, opened);
  // A report for an earlier prompt that never came is of no use any more.
  state->prompt_leaving.with([](std::optional<PromptLeaving>& leaving) { leaving.reset(); });
  // Filled before the prompt is announced, so that an immediate answer is not lost. The
  // prompt it replaces loses its reply end, which ends its wait as a refusal, and is closed
  // on the page before this one is shown.
  state->pending_consent.with([&](std::optional<PendingConsent>& pending) {
    if (pending) announce_closed(*app, *pending);
    pending = std::move(opened);
    app->emit(kConsentRequestEvent, consent_request_payload(controller, grant, prompt));
  });
  app->with_windows([](WindowOps& w) {
    if (!w.has(kMainWindowLabel)) return;
    w.unminimize(kMainWindowLabel);
    w.show(kMainWindowLabel);
    w.focus(kMainWindowLabel);
    w.request_attention(kMainWindowLabel, Attention::Critical);
  });

  auto wait = answer.receive();
  auto got = co_await base::with_timeout(std::move(wait), context.wait);
  const bool allowed = got && *got && (*got)->allow;
  // The page learns that the prompt ended only below: the slot for its report of the picture
  // without the prompt is there before.
  std::shared_ptr<PromptOffScreen> off_screen;
  if (allowed) {
    auto [gone, heard] = base::OneShot<bool>::make(ex);
    off_screen = std::make_shared<PromptOffScreen>(
        PromptOffScreen{std::move(heard), std::chrono::steady_clock::now() + context.prompt_leave});
    state->prompt_leaving.with([&](std::optional<PromptLeaving>& leaving) {
      leaving = PromptLeaving{prompt, std::move(gone)};
    });
  }
  end.finish();
  // A time-out, a vanished reply end and a refusal all refuse.
  if (!allowed) co_return std::nullopt;
  co_return ConsentDecision{grant, (*got)->remember, std::move(off_screen)};
}

base::Task<bool> prompt_off_screen(std::shared_ptr<PromptOffScreen> off_screen) {
  if (!off_screen) co_return true;
  const auto left = off_screen->by - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) co_return false;
  auto heard = off_screen->gone.receive();
  auto got = co_await base::with_timeout(std::move(heard), left);
  co_return got&&* got;
}

void on_main_page_ended_consent(AppHandle& app, HostingState& state, bool reloaded,
                                std::chrono::steady_clock::time_point now) {
  // Dropping the reply end ends the prompt's wait as a refusal.
  auto payload = state.pending_consent.with(
      [&](std::optional<PendingConsent>& pending) -> std::optional<Json> {
        if (!pending) return std::nullopt;
        if (!reloaded) {
          pending.reset();
          return std::nullopt;
        }
        if (pending->deadline <= now) return std::nullopt;
        const auto left = std::chrono::ceil<std::chrono::seconds>(pending->deadline - now).count();
        Json j = consent_request_payload(pending->controller, pending->grant, pending->prompt);
        j["timeout_s"] = left;
        return j;
      });
  if (payload) (void)app.emit_to(kMainWindowLabel, kConsentRequestEvent, *payload);
}

transport::Permissions admit_without_prompt(const ConsentContext& context,
                                            const transport::Permissions& requested) {
  return grant_permissions(requested, context.policy);
}

void hosted_session_started(AppHandle& app, const transport::DeviceId& controller,
                            const transport::Permissions& granted, bool remember) {
  if (remember) {
    if (auto state = hosting_state(app)) remember_device(app, *state, controller);
  }
  begin_hosted_session(app, controller, granted);
}

}  // namespace qfh::app
