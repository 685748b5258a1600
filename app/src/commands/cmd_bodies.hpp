// Bodies of the commands that the command table answers itself: device and security
// information, network settings, pinned hosts and launch at login. Each takes exactly what it
// reads, so it can be tested without a shell.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "commands/commands.hpp"
#include "qfh/base/runtime.hpp"
#include "qfh/transport/messages.hpp"
#include "qfh/transport/relay_config.hpp"
#include "state/settings.hpp"

namespace qfh::app {

// ---- device and security information ----

// {id, grouped, short, persistent, lan_ip, os, os_label, version}.
Json device_info_json(const transport::Identity& identity, bool persistent,
                      const std::optional<std::string>& lan_ip, const std::string& version);
// The seven adapter rows.
Json protocol_adapters_json();
// The fixed security facts of this build. `audit_location` is where the activity log is
// kept: its file, or "in memory only: <error>".
Json security_posture_json(const std::string& audit_location);

// ---- network settings ----

// The view the front-end shows of the network state: {relay, lan_only, built_in, relay_ca,
// proxy, relay_endpoint, effective_proxy, stun}.
Json network_settings_view(const NetworkState& state);

// Trims, resolves on the blocking pool, writes `file`, replaces the state and emits
// `qfh://network`; answers the new view. A refused resolution or a failed write changes
// neither the file nor the state.
base::Task<CommandResult> update_network_settings(AppHandle& app, AppState& state,
                                                  NetworkSettings wanted, base::Runtime& runtime,
                                                  transport::ResolveSources sources,
                                                  std::filesystem::path file);

// ---- pinned hosts ----

// The known-hosts key of an address typed for a protocol adapter (none: the own protocol).
std::expected<std::string, std::string> pin_key_for_adapter(std::string_view addr,
                                                            std::string_view adapter);
// Removes the pin of that address from the store in `store_file`; answers whether one was
// removed, and records the act only then. With `trust` (32 hex digits, the pin of the key the
// user confirmed) that pin replaces the old one instead.
CommandResult forget_host(AppState& state, std::string_view addr, std::string_view adapter,
                          const std::filesystem::path& store_file,
                          const std::optional<std::string>& trust = std::nullopt);

// ---- launch at login ----

CommandResult autostart_enabled(AppHandle& app);
// Records "Start with the system ON/OFF" for every change the facility accepts.
CommandResult set_autostart(AppHandle& app, AppState& state, bool on);

}  // namespace qfh::app
