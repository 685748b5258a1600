#include "hosting/hosting.hpp"

#include <algorithm>
#include <system_error>
#include <utility>
#include <variant>

#include "activity/activity.hpp"
#include "core/app_handle.hpp"
#include "qfh/base/fs.hpp"
#include "qfh/rendezvous/local_addresses.hpp"
#include "qfh/rendezvous/relay_messages.hpp"
#include "qfh/transport/hostport.hpp"

namespace qfh::app {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;

namespace {

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// The path's components without the empty one a trailing separator leaves.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p) {
    if (!c.empty()) out.push_back(c);
  }
  return out;
}

// Component-wise: `inner` is `outer` or lies anywhere beneath it.
bool is_same_or_inside(const fs::path& inner, const fs::path& outer) {
  const auto in = components(inner);
  const auto out = components(outer);
  return out.size() <= in.size() && std::equal(out.begin(), out.end(), in.begin());
}

}  // namespace

// ---- records ----

Json serialize_host_chat_entry(const HostChatEntry& e) {
  Json j = Json::object();
  j["kind"] = e.kind;
  j["id"] = e.id;
  j["text"] = optional_text(e.text);
  j["reason"] = optional_text(e.reason);
  j["time_ms"] = e.time_ms;
  return j;
}

Json serialize_host_file_event(const HostFileEvent& e) {
  Json j = Json::object();
  j["kind"] = e.kind;
  j["name"] = e.name;
  j["size"] = e.size;
  j["sha256"] = optional_text(e.sha256);
  j["reason"] = optional_text(e.reason);
  j["time_ms"] = e.time_ms;
  return j;
}

// ---- host settings and trusted devices ----

HostSettings host_settings_snapshot(HostingState& state) { return state.host_settings.get(); }

std::expected<void, std::string> save_host_settings(const HostSettings& settings) {
  return write_host_settings(base::app_data_path(kHostSettingsFile), settings);
}

std::expected<void, std::string> add_trusted_device(HostingState& state,
                                                    const transport::DeviceId& device) {
  const std::string hex = device.to_hex();
  bool appended = false;
  auto saved =
      state.host_settings.with([&](HostSettings& current) -> std::expected<void, std::string> {
        HostSettings copy = current;
        if (std::find(copy.trusted.begin(), copy.trusted.end(), hex) == copy.trusted.end()) {
          copy.trusted.push_back(hex);
          appended = true;
        }
        if (auto r = save_host_settings(copy); !r) return r;
        current = std::move(copy);
        return {};
      });
  if (!saved) return saved;
  if (appended) {
    record_policy_change(state.activity,
                         "Trusted device " + hex.substr(0, 6) + " for unattended access");
  }
  return {};
}

std::expected<transport::DeviceId, std::string> parse_device_id(std::string_view text) {
  auto id = transport::DeviceId::from_hex(transport::trim_unicode_space(text));
  if (!id) return std::unexpected(std::string("expected a full device id (hex)"));
  return *id;
}

std::expected<void, std::string> check_shared_folder(const fs::path& folder) {
  const fs::path settings = base::app_data_path(kHostSettingsFile).parent_path();
  if (settings.empty()) return std::unexpected(std::string("the settings folder is unknown"));
  std::error_code ec;
  const fs::path chosen = fs::canonical(folder, ec);
  if (ec) return std::unexpected("that folder is unavailable: " + base::error_text(ec));
  // A settings folder that does not exist yet is still resolved through the part of it that
  // does: compared as written, a symbolic link above it (a linked home folder) would slip by.
  fs::path own = fs::weakly_canonical(settings, ec);
  if (ec) own = settings;
  if (is_same_or_inside(own, chosen))
    return std::unexpected(std::string(
        "that folder contains this app's own settings and identity key; choose a folder that "
        "holds only what controllers may download"));
  return {};
}

// ---- host status ----

LocalAddressSource system_local_addresses() {
  return [] { return rendezvous::local_addresses(); };
}

std::vector<ip::tcp::endpoint> listen_addresses(const ip::tcp::endpoint& listener,
                                                const LocalAddressSource& addresses) {
  if (!listener.address().is_unspecified()) return {listener};
  std::vector<ip::tcp::endpoint> out;
  for (const auto& a : addresses()) {
    if (a.is_v4() != listener.address().is_v4()) continue;
    ip::address plain = a;
    if (a.is_v6()) plain = ip::address_v6(a.to_v6().to_bytes());  // flow information and scope 0
    out.emplace_back(plain, listener.port());
    if (out.size() == kMaxListenAddresses) break;
  }
  return out;
}

std::string endpoint_text(const ip::tcp::endpoint& endpoint) {
  const auto& a = endpoint.address();
  const std::string host = a.to_string();
  if (a.is_v6()) return "[" + host + "]:" + std::to_string(endpoint.port());
  return host + ":" + std::to_string(endpoint.port());
}

std::optional<std::string> password_fingerprint_snapshot(HostingState& state) {
  return state.unattended_password.with(
      [](const std::optional<UnattendedPassword>& p) -> std::optional<std::string> {
        if (!p) return std::nullopt;
        return p->fingerprint;
      });
}

namespace {

// The route the relay connection uses, while the remembered index points into the list.
std::optional<std::string> route_in_use(const transport::RelayConfig& config) {
  auto index = config.remembered_route();
  if (!index || !config.routes || *index >= config.routes->size()) return std::nullopt;
  return transport::relay_route_text((*config.routes)[*index]);
}

}  // namespace

HostStatus build_host_status(HostingState& state, const LocalAddressSource& addresses) {
  HostStatus status;
  const HostSettings settings = host_settings_snapshot(state);

  std::optional<ip::tcp::endpoint> listener;
  std::optional<NetworkSettings> started_with;
  state.hosting_runtime.with([&](const std::optional<HostingRuntime>& run) {
    if (!run) return;
    listener = run->listener;
    started_with = run->network;
    if (!run->relay) return;
    auto route = route_in_use(run->relay->config);
    if (!run->relay->status) return;
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, RelayStatus::Connecting>) {
            status.relay_state = "connecting";
          } else if constexpr (std::is_same_v<V, RelayStatus::Online>) {
            status.relay_state = "online";
            status.nook_id = rendezvous::NookId{v.nook_id}.display();
            status.relay_route = route;
          } else {
            status.relay_state = "offline";
            status.relay_detail = v.reason;
          }
        },
        run->relay->status->get().value);
  });

  state.hosted_session.with([&](const std::optional<HostedSession>& s) {
    if (!s) {
      status.last_end = state.last_session_end.get();
      return;
    }
    status.active = HostedSessionStatus{s->controller.to_hex(), s->permissions.control_input,
                                        s->permissions.file_transfer, s->since_ms, s->recording};
  });

  if (started_with) {
    status.network_changed =
        state.network_state.with([](const NetworkState& n) { return n.settings; }) != *started_with;
  }

  // No lock is held for the adapter enumeration and the folder check.
  if (listener) {
    status.listening = endpoint_text(*listener);
    auto lan = listen_addresses(*listener, addresses);
    if (!lan.empty()) status.lan_address = endpoint_text(lan.front());
  }
  if (settings.shared_dir && check_shared_folder(*settings.shared_dir)) {
    status.shared_dir = settings.shared_dir;
  }
  status.share_whole_computer = settings.share_whole_computer.value_or(!settings.shared_dir);

  status.password = password_fingerprint_snapshot(state);
  status.port = settings.port;
  status.unattended = settings.unattended;
  status.allow_control = settings.allow_control;
  status.allow_files = settings.allow_files;
  status.allow_downloads = settings.allow_downloads;
  status.trusted = settings.trusted;
  return status;
}

Json serialize_host_status(const HostStatus& s) {
  Json j = Json::object();
  j["supported"] = s.supported;
  j["unsupported"] = optional_text(s.unsupported);
  j["listening"] = optional_text(s.listening);
  j["lan_address"] = optional_text(s.lan_address);
  j["port"] = s.port;
  j["unattended"] = s.unattended;
  j["allow_control"] = s.allow_control;
  j["allow_files"] = s.allow_files;
  j["allow_downloads"] = s.allow_downloads;
  j["share_whole_computer"] = s.share_whole_computer;
  j["shared_dir"] = optional_text(s.shared_dir);
  j["trusted"] = Json::array();
  for (const auto& id : s.trusted) j["trusted"].push_back(id);
  j["password"] = optional_text(s.password);
  if (s.active) {
    Json a = Json::object();
    a["controller"] = s.active->controller;
    a["control"] = s.active->control;
    a["files"] = s.active->files;
    a["since_ms"] = s.active->since_ms;
    a["recording"] = s.active->recording;
    j["active"] = std::move(a);
  } else {
    j["active"] = nullptr;
  }
  j["relay_state"] = s.relay_state;
  j["nook_id"] = optional_text(s.nook_id);
  j["relay_detail"] = optional_text(s.relay_detail);
  j["relay_route"] = optional_text(s.relay_route);
  j["last_end"] = optional_text(s.last_end);
  j["network_changed"] = s.network_changed;
  return j;
}

HostStatus emit_host_status(AppHandle& app, HostingState& state) {
  HostStatus status = build_host_status(state);
  app.emit(kHostStatusEvent, serialize_host_status(status));
  return status;
}

}  // namespace qfh::app
