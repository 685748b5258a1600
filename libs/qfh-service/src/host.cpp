#include "qfh/service/host.hpp"

#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "qfh/base/log.hpp"
#include "qfh/desktop/desktop.hpp"
#include "qfh/service/admin.hpp"
#include "qfh/service/sas.hpp"
#include "qfh/service/settings.hpp"
#include "qfh/session/audit.hpp"

namespace qfh::service {

namespace fs = std::filesystem;
using session::RelayStatus;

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
  struct stat st{};
  if (::lstat((dir / kPasswordFile).c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode);
}

std::optional<Permissions> request_consent(const fs::path& dir, const transport::DeviceId& controller,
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
    log::debug(kHostTarget, "screen capture not ready; retrying", {{"e", source.error().display()}});
    std::this_thread::sleep_for(timings.pause);
  }
  log::warn(kHostTarget, "no screen capture: the controller sees a test pattern and cannot control");
  return std::make_unique<media::SyntheticSource>(1280, 720);
}

// ---- input ----

std::unique_ptr<input::InputSink> make_session_input_sink(const fs::path& dir, const std::string& display) {
  auto sink = input::make_input_sink(input::XTestConfig{display});
  if (!sink) {
    log::warn(kHostTarget, "no input injection; sessions are view only", {{"e", sink.error()}});
    return std::make_unique<DiscardingSink>();
  }
  return std::make_unique<SasKeyFilter>(std::move(*sink), [dir] { send_sas_request(dir); });
}

// ---- the password record ----

std::shared_ptr<const session::PasswordRecord> read_session_password_record(const fs::path& dir) {
  auto bytes = read_regular_file(dir / kPasswordFile, kInputFileLimit, false);
  if (!bytes) return nullptr;
  auto record = session::parse_password_record(*bytes);
  if (!record) {
    log::warn(kHostTarget, "the unattended password record is unusable; password logins fail",
              {{"e", record.error().display()}});
    return nullptr;
  }
  return std::make_shared<const session::PasswordRecord>(std::move(*record));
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

base::Task<std::expected<void, std::string>> serve_admitted_sessions(std::shared_ptr<session::AdmittedQueue> queue,
                                                                     SessionRunner run) {
  for (;;) {
    auto next = co_await queue->receive();
    if (!next) co_return std::expected<void, std::string>{};
    const transport::DeviceId controller = next->channel.peer;
    log::info(kHostTarget, "trusted controller connected",
              {id_field("controller", controller), {"origin", session::origin_text(next->origin)}});
    // Held here, so the acceptor admits the next connection exactly when the session is over.
    session::BusyGuard busy = std::move(next->busy);
    auto running = run(std::move(*next));
    auto ended = co_await std::move(running);
    busy.release();
    if (ended) {
      log::info(kHostTarget, "session ended", {id_field("controller", controller)});
    } else if (ended.error().kind == session::SessionError::Kind::Audit) {
      co_return std::unexpected(ended.error().display());
    } else {
      log::warn(kHostTarget, "session ended with an error", {{"e", ended.error().display()}});
    }
  }
}

}  // namespace qfh::service
