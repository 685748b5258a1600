#include "app_state.hpp"

#include <cstdio>

#include "core/app_handle.hpp"
#include "state/identity_store.hpp"
#include "state/logging.hpp"
#include "qfh/base/fs.hpp"
#include "qfh/base/file_read.hpp"

namespace qfh::app {

namespace {

void warn(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

IdentityKeys device_identity_keys() {
  IdentityKeys keys;
  keys.check = [](base::ByteView stored) -> std::expected<void, std::string> {
    auto id = transport::Identity::from_bytes(stored);
    if (!id) return std::unexpected(id.error().display());
    return {};
  };
  keys.generate = [] { return transport::Identity::generate().to_bytes(); };
  return keys;
}

std::optional<UnattendedPassword> load_unattended_password() {
  // The record holds the server's private keys: read it into wiped buffers.
  auto file = base::read_secret_file(base::app_data_path(admission::kPasswordRecordFileName));
  if (!file) return std::nullopt;  // no password set: nothing to say
  auto record = admission::parse_password_record(file->view());
  if (!record) {
    warn("warning: the unattended password record is unusable: " + record.error().display());
    return std::nullopt;
  }
  return UnattendedPassword{std::make_shared<const admission::PasswordRecord>(std::move(*record)),
                            admission::password_record_fingerprint(file->view())};
}

}  // namespace

// Each area reaches the registered state through its own state's type.
std::shared_ptr<ControllerState> controller_state(AppHandle& app) { return app.state(); }
std::shared_ptr<TransfersState> transfers_state(AppHandle& app) { return app.state(); }
std::shared_ptr<HostingState> hosting_state(AppHandle& app) { return app.state(); }
std::shared_ptr<ClientState> client_state(AppHandle& app) { return app.state(); }

std::unique_ptr<AppState> AppState::create(base::Executor ex) {
  // 1. The device identity: loaded, created once, or temporary for this run.
  auto loaded =
      load_or_create_identity(base::app_data_path(kClientIdentityFile), device_identity_keys());
  if (!loaded.warning.empty()) warn(loaded.warning);
  auto identity = transport::Identity::from_bytes(loaded.stored.view());
  if (!identity) fatal_error("generate device identity");

  // 2. The session slots with current session 0, and (5.) the attempt guard, are made with the
  // state itself; the other areas start empty.
  auto state = std::make_unique<AppState>(ex, std::move(*identity), loaded.persistent);

  // 3. Host settings; a missing or rejected file gives the defaults, silently.
  state->host_settings.set(load_host_settings(base::app_data_path(kHostSettingsFile)));

  // 4. The unattended-password record.
  state->unattended_password.set(load_unattended_password());

  // 6. Network settings, the relay configuration and the STUN list derived from them.
  auto network =
      resolve_network_state(load_network_settings(base::app_data_path(kNetworkSettingsFile)));
  if (!network.error.empty())
    warn("warning: relay settings unusable (" + network.error + "); connect by Nook ID is off");
  state->network_state.set(std::move(network.state));

  // 7. The activity log; a log that cannot be opened is kept in memory for this run.
  state->activity.start(base::app_data_path(kActivityLogFile));
  return state;
}

}  // namespace qfh::app
