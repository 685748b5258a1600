#include "qfh/service/host.hpp"

#include <cstring>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "qfh/base/log.hpp"
#include "qfh/desktop/desktop.hpp"
#include "qfh/service/admin.hpp"
#include "qfh/service/sas.hpp"
#include "qfh/service/settings.hpp"
#include "qfh/audit/audit.hpp"
#include "qfh/session/host.hpp"
#include "qfh/transport/hostport.hpp"

namespace qfh::service {

namespace fs = std::filesystem;
using admission::RelayStatus;

namespace {

log::Field id_field(std::string_view name, const transport::DeviceId& id) {
  return log::Field::plain(name, id.to_hex());
}

bool is_trusted(const fs::path& dir, const transport::DeviceId& controller) {
  // Read afresh: a trust or untrust command applies at the next call, without a restart.
  const Settings settings = load_settings(dir);
  for (const auto& entry : settings.trusted)
    if (denotes(entry, controller)) return true;
  return false;
}

}  // namespace

// ---- admission and consent ----

bool may_connect_unattended(const fs::path& dir, const transport::DeviceId& controller) {
  if (is_trusted(dir, controller)) return true;
  struct stat st {};
  if (::lstat((dir / kPasswordFile).c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode);
}

std::optional<Permissions> request_consent(const fs::path& dir,
                                           const transport::DeviceId& controller,
                                           const Permissions& requested) {
  if (!is_trusted(dir, controller)) return std::nullopt;
  return requested;
}

std::optional<Permissions> admit_without_prompt(const fs::path&, const transport::DeviceId&,
                                                const Permissions& requested) {
  Permissions granted;
  granted.view_screen = requested.view_screen;
  granted.control_input = requested.control_input;
  return granted;
}

// ---- the screen ----

std::unique_ptr<media::CaptureSource> wait_for_screen_capture(const std::string& display,
                                                              const CaptureTimings& timings) {
  media::X11CaptureConfig config;
  config.display = display;
  for (int attempt = 0; attempt < timings.attempts; ++attempt) {
    desktop::follow_input_desktop();
    auto source = media::open_x11_capture(config);
    if (source) return std::move(*source);
    log::debug(kHostTarget, "screen capture not ready; retrying",
               {{"e", source.error().display()}});
    std::this_thread::sleep_for(timings.pause);
  }
  log::warn(kHostTarget,
            "no screen capture: the controller sees a test pattern and cannot control");
  return std::make_unique<media::SyntheticSource>(1280, 720);
}

// ---- input ----

std::unique_ptr<input::InputSink> make_session_input_sink(const fs::path& dir,
                                                          const std::string& display) {
  auto sink = input::make_input_sink(input::XTestConfig{display});
  if (!sink) {
    log::warn(kHostTarget, "no input injection; sessions are view only", {{"e", sink.error()}});
    return std::make_unique<DiscardingSink>();
  }
  return std::make_unique<SasKeyFilter>(std::move(*sink), [dir] { send_sas_request(dir); });
}

// ---- the password record ----

std::shared_ptr<const admission::PasswordRecord> read_session_password_record(const fs::path& dir) {
  auto bytes = read_regular_file(dir / kPasswordFile, kInputFileLimit, false);
  if (!bytes) return nullptr;
  auto record = admission::parse_password_record(*bytes);
  if (!record) {
    log::warn(kHostTarget, "the unattended password record is unusable; password logins fail",
              {{"e", record.error().display()}});
    return nullptr;
  }
  return std::make_shared<const admission::PasswordRecord>(std::move(*record));
}

// ---- relay status ----

base::Task<void> report_relay_status(std::shared_ptr<base::Watch<RelayStatus>> status) {
  std::uint64_t seen = 0;  // the initial Connecting is version 0 and is not reported
  for (;;) {
    auto [value, version] = co_await status->changed(seen);
    seen = version;
    if (const auto* online = std::get_if<RelayStatus::Online>(&value.value)) {
      const auto nook = rendezvous::NookId::from_value(online->nook_id);
      const std::string shown = nook ? nook->display() : std::to_string(online->nook_id);
      log::info(kHostTarget, "reachable through the relay", {{"nook_id", shown}});
    } else if (const auto* offline = std::get_if<RelayStatus::Offline>(&value.value)) {
      log::warn(kHostTarget, "relay offline; retrying", {{"why", offline->reason}});
    }
  }
}

// ---- the session loop ----

base::Task<std::expected<void, std::string>> serve_admitted_sessions(
    std::shared_ptr<admission::AdmittedQueue> queue, SessionRunner run) {
  for (;;) {
    auto next = co_await queue->receive();
    if (!next) co_return std::expected<void, std::string>{};
    const transport::DeviceId controller = next->channel.peer;
    log::info(
        kHostTarget, "trusted controller connected",
        {id_field("controller", controller), {"origin", admission::origin_text(next->origin)}});
    // The busy guard goes with the session: the engine lets it go as soon as its tasks have
    // stopped, before the end is logged, so a controller that connects again is not turned away.
    auto running = run(std::move(*next));
    auto ended = co_await std::move(running);
    if (ended) {
      log::info(kHostTarget, "session ended", {id_field("controller", controller)});
    } else if (ended.error().kind == admission::SessionError::Kind::Audit) {
      co_return std::unexpected(ended.error().display());
    } else {
      log::warn(kHostTarget, "session ended with an error", {{"e", ended.error().display()}});
    }
  }
}

// ---- the process ----

base::Task<std::expected<void, std::string>> run_host_process(HostProcessOptions options) {
  using Failed = std::unexpected<std::string>;
  auto ex = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<HostProcessState>();
  state->dir = options.data_dir;
  state->display = options.display;
  state->capture = options.capture;
  state->blocking = options.blocking;
  const fs::path& dir = state->dir;

  // The host serves as the computer's own account: the service starts it as root.
  if (::geteuid() != 0) co_return Failed(kNotRootText);
  if (!options.make_runner) co_return Failed("no session runner");

  auto key = read_regular_file(dir / kIdentityFile, kInputFileLimit, false);
  if (!key) co_return Failed(kNoIdentityPrefix + key.error());
  auto identity = transport::Identity::from_bytes(*key);
  ::explicit_bzero(key->data(), key->size());
  if (!identity) co_return Failed(identity.error().display());
  state->host_id = identity->device_id();
  state->host_secret = base::SecretBytes(identity->private_key());

  const Settings settings = load_settings(dir);
  const bool blank = transport::trim_unicode_space(settings.relay).empty();
  const std::string relay_line = blank ? options.sources.builtin_relay : settings.relay;

  auto audit = audit::load_activity_log(dir / kAuditLogFile);
  if (!audit) co_return Failed(audit.error().display());
  state->audit = std::make_unique<audit::AuditLog>(std::move(*audit));

  const auto desktop_name = desktop::input_desktop_name();
  log::info(
      kHostTarget, "unattended host starting",
      {id_field("host_id", state->host_id),
       {"trusted", settings.trusted.size()},
       desktop_name ? log::Field("desktop", *desktop_name) : log::Field::plain("desktop", "none")});

  admission::UnattendedAdmission admission = [dir = state->dir](const transport::DeviceId& device) {
    return may_connect_unattended(dir, device);
  };
  state->attempts = std::make_shared<admission::PasswordAttempts>();
  auto queue = std::make_shared<admission::AdmittedQueue>(ex, kAdmittedQueueLen);
  // Kept and never signalled: the host accepts until the process is ended.
  auto shutdown = std::make_shared<admission::ShutdownWatch>(ex, false);
  auto acceptor =
      admission::Acceptor::make(*identity, admission, kHostAcceptLimits, queue, options.accept);

  // No certificates of its own and no proxy text: the proxy comes from the environment.
  transport::RelaySettings relay_settings{relay_line, "", std::nullopt, false};
  const transport::ResolveSources sources = options.sources;
  auto resolving = [relay_settings, sources] {
    return transport::resolve_relay_and_proxy(relay_settings, sources);
  };
  auto resolved = co_await base::run_blocking(*options.blocking, std::move(resolving));
  if (!resolved) co_return Failed(resolved.error());
  if (!*resolved) co_return Failed("no relay is configured");
  const transport::RelayConfig config = **resolved;

  std::optional<transport::RelayConfig> for_stun = config;
  auto stun_lookup = [for_stun] { return transport::resolve_stun_addresses(for_stun); };
  state->stun = co_await base::run_blocking(*options.blocking, std::move(stun_lookup));

  auto status = std::make_shared<base::Watch<admission::RelayStatus>>(ex, admission::RelayStatus{});
  auto reporting = report_relay_status(status);
  auto reporter = base::spawn(ex, std::move(reporting));
  // No addresses to announce: every controller arrives through the relay.
  auto link = admission::make_relay_link(config, *identity, {}, options.relay);
  auto accepting = [](std::shared_ptr<admission::RelayLink> link,
                      std::shared_ptr<admission::Acceptor> acceptor,
                      admission::UnattendedAdmission admission,
                      std::shared_ptr<base::Watch<admission::RelayStatus>> status,
                      std::shared_ptr<admission::ShutdownWatch> shutdown,
                      base::TaskHandle reporter) -> base::Task<void> {
    auto loop =
        admission::accept_relayed_loop(std::move(link), std::move(acceptor), std::move(admission),
                                       std::move(status), std::move(shutdown));
    co_await std::move(loop);
    reporter.stop();  // nothing publishes the status any more
  };
  auto accept_task = accepting(link, acceptor, admission, status, shutdown, reporter);
  auto accept_loop = base::spawn(ex, std::move(accept_task));

  // However the loop ends (a cancelled run too), the tasks of the process end with it.
  struct StopOnExit {
    base::TaskHandle& a;
    base::TaskHandle& b;
    ~StopOnExit() {
      a.stop();
      b.stop();
    }
  } stop_on_exit{accept_loop, reporter};
  auto serving = serve_admitted_sessions(queue, options.make_runner(state));
  co_return co_await std::move(serving);
}

namespace {

// The two hooks answer at once from the data folder: no one is asked.
class ServiceHooks final : public session::HostHooks {
 public:
  explicit ServiceHooks(fs::path dir) : dir_(std::move(dir)) {}
  base::Task<std::optional<Permissions>> request_consent(transport::DeviceId controller,
                                                         Permissions requested) override {
    co_return service::request_consent(dir_, controller, requested);
  }
  base::Task<std::optional<Permissions>> admit_without_prompt(transport::DeviceId controller,
                                                              Permissions requested) override {
    co_return service::admit_without_prompt(dir_, controller, requested);
  }

 private:
  fs::path dir_;
};

}  // namespace

SessionRunner host_session_runner(std::shared_ptr<HostProcessState> state) {
  std::shared_ptr<session::HostHooks> hooks = std::make_shared<ServiceHooks>(state->dir);
  auto events = std::make_shared<session::AuditLogSink>(*state->audit);
  return [state, hooks, events](admission::AdmittedSession admitted)
             -> base::Task<std::expected<void, admission::SessionError>> {
    auto ex = co_await boost::asio::this_coro::executor;
    session::HostSessionConfig config;
    // A relayed channel may move to a punched path; the process has no direct ones.
    if (!admitted.origin) config.p2p_context = session::make_host_p2p_context(ex, state->stun);
    // Read afresh: a replaced record applies from the next session on.
    config.password_login =
        admission::PasswordAdmission{state->attempts, read_session_password_record(state->dir)};
    auto input = make_session_input_sink(state->dir, state->display);
    config.login_timeout = kHostSessionTimings.login;
    config.deflate_refresh = kHostSessionTimings.refresh;
    config.send_timeout = kHostSessionTimings.send;
    config.silence_timeout = kHostSessionTimings.silence;
    config.idle_interval = kHostSessionTimings.idle;
    config.host_secret = state->host_secret;
    config.frame_rate = kHostFrameRate;
    config.offer_lock_screen = true;
    session::CaptureFactory capture = [display = state->display, timings = state->capture] {
      return wait_for_screen_capture(display, timings);
    };
    auto running = session::run_host_session(std::move(admitted), state->host_id, std::move(config),
                                             std::move(capture), std::move(input), hooks, *events,
                                             *state->blocking);
    co_return co_await std::move(running);
  };
}

}  // namespace qfh::service
