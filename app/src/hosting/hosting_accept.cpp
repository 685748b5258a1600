// The hosting accept loop: each admitted controller in turn, through the host session engine
// with the settings, consent hooks, event sink and folders of this app, then the session's
// traces cleared.
#include <utility>

#include "hosting/hosting.hpp"
#include "qfh/base/fs.hpp"
#include "qfh/base/log.hpp"
#include "qfh/files/transfer.hpp"
#include "qfh/input/input.hpp"
#include "qfh/media/capture.hpp"
#include "qfh/media/h264.hpp"
#include "qfh/webrtc/video.hpp"

namespace qfh::app {

namespace {

constexpr const char* kTarget = "app_lib::hosting";

// The consent decisions of app for one session, fixed when it was accepted. An answer's
// "remember" is kept until the engine says the session started.
class AppHostHooks final : public session::HostHooks {
 public:
  AppHostHooks(std::shared_ptr<AppHandle> app, ConsentContext context)
      : app_(std::move(app)), context_(std::move(context)) {}
  base::Task<std::optional<transport::Permissions>> request_consent(
      transport::DeviceId controller, transport::Permissions requested) override {
    auto prompt = app::request_consent(app_, context_, controller, requested);
    auto decided = co_await std::move(prompt);
    if (!decided) co_return std::nullopt;
    remember_ = decided->remember;
    off_screen_ = std::move(decided->off_screen);
    co_return decided->grant;
  }
  base::Task<std::optional<transport::Permissions>> admit_without_prompt(
      transport::DeviceId, transport::Permissions requested) override {
    remember_ = false;
    co_return app::admit_without_prompt(context_, requested);
  }
  void session_started(transport::DeviceId controller,
                       const transport::Permissions& granted) override {
    hosted_session_started(*app_, controller, granted, remember_);
  }
  base::Task<void> before_first_capture() override {
    if (!off_screen_) co_return;
    auto leaving = prompt_off_screen(std::move(off_screen_));
    const bool heard = co_await std::move(leaving);
    log::debug(kTarget, "the consent prompt left the screen", {{"reported", heard}});
    // The slot of a prompt the page did not report in time is emptied for the next one.
    if (auto state = hosting_state(*app_))
      state->prompt_leaving.with([](std::optional<PromptLeaving>& l) { l.reset(); });
  }

 private:
  std::shared_ptr<AppHandle> app_;
  ConsentContext context_;
  bool remember_ = false;
  std::shared_ptr<PromptOffScreen> off_screen_;
};

// The audit events of one session: the activity log, the session's lists, the front-end.
class AppEventSink final : public session::HostEventSink {
 public:
  AppEventSink(std::shared_ptr<AppHandle> app, std::shared_ptr<HostingState> state)
      : app_(std::move(app)), state_(std::move(state)) {}
  std::expected<void, audit::AuditError> record_event(audit::AuditEvent event) override {
    return emit_host_file_event(*app_, *state_, event);
  }

 private:
  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<HostingState> state_;
};

// Where no input can be injected: the session goes on, the controller's input goes nowhere.
class DroppingInputSink final : public input::InputSink {
 public:
  std::expected<void, std::string> inject(const transport::InputEvent&) override { return {}; }
};

bool capture_probe() {
  auto source = media::open_x11_capture();
  return source.has_value();
}

// One admitted session from the settings copy to the cleared slots.
base::Task<void> serve_hosted_session(std::shared_ptr<AppHandle> app,
                                      std::shared_ptr<HostingState> state,
                                      admission::AdmittedSession admitted,
                                      const HostingDeps& deps) {
  base::Runtime& runtime = *deps.runtime;
  const base::Executor ex = runtime.executor();
  const HostSettings settings = host_settings_snapshot(*state);

  auto stop = std::make_shared<HostedStop>(ex);
  state->hosted_stop.set(stop);
  auto chat = session::ChatChannels::make(ex);
  state->host_chat_sender.with([&](HostChatSlot& slot) { slot.sender = chat.lines; });
  auto forwarder_task = forward_host_chat(app, chat.events);
  base::TaskHandle forwarder = base::spawn(ex, std::move(forwarder_task));

  // Control is offered only when the screen can be captured and the input can be injected:
  // a controller told it has control while its input goes nowhere would be misled.
  std::unique_ptr<input::InputSink> input_sink;
  bool input_ok = true;
  if (auto made = input::make_input_sink()) {
    input_sink = std::move(*made);
  } else {
    log::warn(kTarget, "no input injection for this session", {{"e", made.error()}});
    input_sink = std::make_unique<DroppingInputSink>();
    input_ok = false;
  }
  const bool capture_ok = capture_probe();
  ConsentContext consent{trusted_set(settings), host_policy(settings, capture_ok && input_ok),
                         settings.unattended, deps.timings.consent_wait};
  auto hooks = std::make_shared<AppHostHooks>(app, std::move(consent));
  AppEventSink sink(app, state);

  HostSessionInputs inputs;
  inputs.relayed = !admitted.origin.has_value();
  inputs.stun = stun_servers_snapshot(*state);
  inputs.incoming = incoming_folder();
  inputs.settings_folder = base::app_data_path(kHostSettingsFile).parent_path();
  inputs.chat = chat;
  inputs.stop = stop->subscribe();
  if (auto password = state->unattended_password.get())
    inputs.password = admission::PasswordAdmission{state->password_attempts, password->record};
  else
    inputs.password = admission::PasswordAdmission{state->password_attempts, nullptr};
  inputs.host_secret = base::SecretBytes(state->identity->private_key());
  inputs.ex = ex;
  session::HostSessionConfig config = host_session_config(settings, std::move(inputs));
  config.stop_reason = [weak = std::weak_ptr<HostedStop>(stop)]() -> std::optional<std::string> {
    auto held = weak.lock();
    return held ? held->reason() : std::nullopt;
  };

  session::CaptureFactory capture = [] { return media::make_capture_source(); };
  const transport::DeviceId host_id = state->identity->device_id();

  auto run =
      session::run_host_session(std::move(admitted), host_id, std::move(config), std::move(capture),
                                std::move(input_sink), hooks, sink, runtime.blocking_pool());
  auto ended = co_await std::move(run);
  if (!ended)
    log::info(kTarget, "hosted session ended with an error", {{"e", ended.error().display()}});

  state->hosted_session.set(std::nullopt);
  state->hosted_stop.with([&](HostedStopSlot& slot) {
    if (slot == stop) slot.reset();
  });
  state->host_chat_sender.with([&](HostChatSlot& slot) {
    if (slot.sender == chat.lines) slot.sender.reset();
  });
  chat.lines->close();
  // The engine sends no more reports: the forwarder takes what is still queued, then ends.
  forwarder.stop();
  auto forwarded = forwarder.join();
  co_await std::move(forwarded);
  chat.events->close();
  close_hosted_session_windows(*app);
  emit_host_status(*app, *state);
}

}  // namespace

session::HostSessionConfig host_session_config(const HostSettings& settings,
                                               HostSessionInputs inputs) {
  session::HostSessionConfig config;
  if (settings.allow_files)
    config.incoming_files = session::IncomingFilesSetting{inputs.incoming, files::kMaxFileSize};
  if (settings.allow_downloads) {
    const bool whole = settings.share_whole_computer.value_or(!settings.shared_dir);
    if (whole) {
      session::SharedFolderSetting::WholeComputer all;
      if (inputs.settings_folder && !inputs.settings_folder->empty())
        all.private_folders.push_back(*inputs.settings_folder);
      config.shared_folder = session::SharedFolderSetting{std::move(all)};
    } else if (settings.shared_dir && check_shared_folder(*settings.shared_dir)) {
      config.shared_folder =
          session::SharedFolderSetting{session::SharedFolderSetting::Folder{*settings.shared_dir}};
    } else {
      config.shared_folder =
          session::SharedFolderSetting{session::SharedFolderSetting::Folder{inputs.incoming}};
    }
  }
  // Only a relayed session may move to a peer-to-peer path.
  if (inputs.relayed) config.p2p_context = session::make_host_p2p_context(inputs.ex, inputs.stun);
  webrtc::WebRtcConfig video;
  video.stun_servers = inputs.stun;
  video.encoder_factory = media::make_h264_encoder;
  video.frame_rate = 30;
  video.start_bitrate = 2'000'000;
  video.min_bitrate = 300'000;
  video.max_bitrate = 12'000'000;
  const base::Executor ex = inputs.ex;
  config.webrtc_video = session::HostWebRtcVideo{
      std::move(video),
      [ex](webrtc::WebRtcConfig c, std::shared_ptr<session::OutboundQueue> outbound,
           session::StopSubscriber stop) {
        return webrtc::spawn_webrtc_peer(ex, std::move(c), std::move(outbound), std::move(stop));
      }};
  config.login_timeout = std::chrono::seconds(15);
  config.send_timeout = std::chrono::seconds(30);
  config.silence_timeout = std::chrono::seconds(60);
  config.idle_interval = std::chrono::seconds(15);
  config.deflate_refresh = std::chrono::seconds(2);
  config.frame_rate = 30;
  config.stop_signal = std::move(inputs.stop);
  config.screen_encoder_factory = media::make_h264_encoder;
  config.chat_channels = std::move(inputs.chat);
  config.password_login = std::move(inputs.password);
  config.host_secret = std::move(inputs.host_secret);
  config.offer_lock_screen = false;
  return config;
}

base::Task<void> accept_loop(std::shared_ptr<AppHandle> app,
                             std::shared_ptr<admission::AdmittedQueue> admitted, HostingDeps deps) {
  for (;;) {
    auto next = co_await admitted->receive();
    if (!next) break;  // closed: every acceptor of this hosting run has ended
    auto state = hosting_state(*app);
    if (!state) continue;
    auto serve = serve_hosted_session(app, state, std::move(*next), deps);
    co_await std::move(serve);
  }
}

}  // namespace qfh::app
