// The network settings view and saving new network settings.
#include <exception>

#include "activity/activity.hpp"
#include "commands/cmd_bodies.hpp"
#include "qfh/base/fs.hpp"
#include "qfh/transport/hostport.hpp"

namespace qfh::app {

namespace {

std::string trimmed(const std::string& text) {
  return std::string(transport::trim_unicode_space(text));
}

}  // namespace

Json network_settings_view(const NetworkState& state) {
  const NetworkSettings& settings = state.settings;
  Json view = Json::object();
  view["relay"] = settings.relay;
  view["lan_only"] = settings.lan_only;
  // The built-in relay is in use only when the line is empty and it resolved: a build without
  // one has no relay then.
  view["built_in"] = !settings.lan_only && transport::trim_unicode_space(settings.relay).empty() &&
                     state.relay.has_value();
  view["relay_ca"] = settings.relay_ca;
  view["proxy"] = settings.proxy;
  view["relay_endpoint"] = nullptr;
  view["effective_proxy"] = nullptr;
  view["stun"] = nullptr;
  if (state.relay) {
    const auto& relay = *state.relay;
    view["relay_endpoint"] = relay.endpoint_text();
    if (relay.proxy) view["effective_proxy"] = transport::format_host_port(*relay.proxy);
    if (auto url = stun_url(state)) view["stun"] = *url;
  }
  return view;
}

base::Task<CommandResult> update_network_settings(AppHandle& app, AppState& state,
                                                  NetworkSettings wanted, base::Runtime& runtime,
                                                  transport::ResolveSources sources,
                                                  std::filesystem::path file) {
  NetworkSettings settings{trimmed(wanted.relay), wanted.lan_only, trimmed(wanted.relay_ca),
                           trimmed(wanted.proxy)};

  // Resolving reads the environment, the desktop proxy and the CA file and looks up the
  // relay host: work for the blocking pool.
  // The job is a named value moved into the call: g++ 12 mishandles a temporary lambda
  // passed straight to a coroutine parameter.
  auto job = [settings, sources = std::move(sources)]() {
    return resolve_network_state(settings, sources);
  };
  ResolvedNetwork resolved;
  std::string task_failure;
  try {
    resolved = co_await base::run_blocking(runtime.blocking_pool(), std::move(job));
  } catch (const std::exception& e) {
    task_failure = std::string("the network settings check failed: ") + e.what();
  }
  if (!task_failure.empty()) co_return std::unexpected(task_failure);
  if (!resolved.error.empty()) co_return std::unexpected(resolved.error);

  // The file first, then the state: a failed write leaves both as they were. Both under the
  // file's write lock, so overlapping saves leave memory and disk with the same last writer.
  bool changed = false;
  {
    base::WriteTargetLock lock(file);
    if (auto written = write_network_settings(file, settings); !written)
      co_return std::unexpected(written.error());
    changed = state.network_state.with([&](NetworkState& n) {
      bool differs = !(n.settings == settings);
      n = std::move(resolved.state);
      return differs;
    });
  }
  if (changed) record_policy_change(state.activity, "Network settings changed (relay / proxy)");

  Json view =
      state.network_state.with([](const NetworkState& n) { return network_settings_view(n); });
  app.emit("qfh://network", view);
  // A running hosting keeps the relay it started with: its panel says the change waits.
  auto hosting = hosting_state(app);
  if (changed && hosting &&
      hosting->hosting_runtime.with(
          [](const std::optional<HostingRuntime>& r) { return r.has_value(); }))
    emit_host_status(app, *hosting);
  co_return view;
}

}  // namespace qfh::app
