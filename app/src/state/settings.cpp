#include "state/settings.hpp"

#include <set>

#include "qfh/base/file_read.hpp"
#include "qfh/base/fs.hpp"
#include "qfh/base/json.hpp"
#include "qfh/transport/hostport.hpp"
#include "qfh/transport/wire.hpp"

namespace qfh::app {

namespace fs = std::filesystem;
using base::Json;

namespace {

using Fault = std::unexpected<std::string>;

constexpr const char* kHostNames[] = {"port",        "unattended",      "allow_control",
                                      "allow_files", "allow_downloads", "share_whole_computer",
                                      "shared_dir",  "trusted",         "resume"};
constexpr const char* kNetworkNames[] = {"relay", "lan_only", "relay_ca", "proxy"};

// Parses the whole text; only the outer object's keys are checked for duplicates, since the
// value of an unknown key is skipped whatever it holds.
std::expected<Json, std::string> parse_settings_text(std::string_view text) {
  // The reader accepts a byte-order mark, but nothing except whitespace may precede the value.
  if (text.starts_with("\xEF\xBB\xBF")) return Fault("unexpected byte-order mark");
  std::set<std::string> keys;
  std::string duplicate;
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && duplicate.empty()) {
      auto key = parsed.get<std::string>();
      if (!keys.insert(key).second) duplicate = key;
    }
    return true;
  };
  Json value;
  try {
    value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true);
  } catch (const Json::exception& e) {
    return Fault(std::string(e.what()));
  }
  if (!duplicate.empty()) return Fault("duplicate field `" + duplicate + "`");
  return value;
}

std::expected<bool, std::string> read_bool(const Json& v, std::string_view key) {
  if (!v.is_boolean()) return Fault("`" + std::string(key) + "` must be true or false");
  return v.get<bool>();
}

std::expected<std::string, std::string> read_string(const Json& v, std::string_view key) {
  if (!v.is_string()) return Fault("`" + std::string(key) + "` must be a string");
  return v.get<std::string>();
}

std::expected<void, std::string> read_host_field(HostSettings& s, std::size_t index,
                                                 const Json& v) {
  std::string_view key = kHostNames[index];
  auto set_bool = [&](bool& field) -> std::expected<void, std::string> {
    auto b = read_bool(v, key);
    if (!b) return Fault(b.error());
    field = *b;
    return {};
  };
  switch (index) {
    case 0: {
      auto n = base::json_to_unsigned(v, 65535);
      if (!n) return Fault("`port`: " + n.error());
      s.port = static_cast<std::uint16_t>(*n);
      return {};
    }
    case 1:
      return set_bool(s.unattended);
    case 2:
      return set_bool(s.allow_control);
    case 3:
      return set_bool(s.allow_files);
    case 4:
      return set_bool(s.allow_downloads);
    case 5:
      if (v.is_null()) {
        s.share_whole_computer.reset();
        return {};
      }
      if (!v.is_boolean()) return Fault("`share_whole_computer` must be true, false or null");
      s.share_whole_computer = v.get<bool>();
      return {};
    case 6:
      if (v.is_null()) {
        s.shared_dir.reset();
        return {};
      }
      if (!v.is_string()) return Fault("`shared_dir` must be a string or null");
      s.shared_dir = v.get<std::string>();
      return {};
    case 7: {
      if (!v.is_array()) return Fault("`trusted` must be an array of strings");
      std::vector<std::string> ids;
      for (const auto& item : v) {
        if (!item.is_string()) return Fault("`trusted` must be an array of strings");
        ids.push_back(item.get<std::string>());
      }
      s.trusted = std::move(ids);
      return {};
    }
    case 8:
      return set_bool(s.resume);
  }
  return Fault("too many fields");
}

std::expected<void, std::string> read_network_field(NetworkSettings& s, std::size_t index,
                                                    const Json& v) {
  std::string_view key = kNetworkNames[index];
  if (index == 1) {
    auto b = read_bool(v, key);
    if (!b) return Fault(b.error());
    s.lan_only = *b;
    return {};
  }
  auto text = read_string(v, key);
  if (!text) return Fault(text.error());
  (index == 0 ? s.relay : index == 2 ? s.relay_ca : s.proxy) = std::move(*text);
  return {};
}

// Applies the object or array form through `read_field(record, index, value)`.
template <class Record, class ReadField, std::size_t N>
std::expected<Record, std::string> parse_record(std::string_view text,
                                                const char* const (&names)[N],
                                                ReadField read_field) {
  auto json = parse_settings_text(text);
  if (!json) return Fault(json.error());
  Record record;
  if (json->is_object()) {
    for (const auto& [key, value] : json->items()) {
      for (std::size_t i = 0; i < N; ++i) {
        if (key != names[i]) continue;
        if (auto r = read_field(record, i, value); !r) return Fault(r.error());
        break;
      }
    }
    return record;
  }
  if (json->is_array()) {
    if (json->size() > N)
      return Fault("expected at most " + std::to_string(N) + " elements, got " +
                   std::to_string(json->size()));
    for (std::size_t i = 0; i < json->size(); ++i) {
      if (auto r = read_field(record, i, (*json)[i]); !r) return Fault(r.error());
    }
    return record;
  }
  return Fault("expected an object");
}

std::string read_text_or_empty(const fs::path& file, bool& ok) {
  auto bytes = base::read_regular_file(file, {.limit = base::kSettingsFileLimit});
  ok = bytes.has_value();
  if (!bytes) return {};
  return std::string(bytes->begin(), bytes->end());
}

std::expected<std::string, std::string> pretty(const Json& json) {
  try {
    return base::to_pretty_json(json);
  } catch (const Json::exception& e) {
    return Fault(std::string(e.what()));
  }
}

std::expected<void, std::string> write_text(const fs::path& file,
                                            const std::expected<std::string, std::string>& text) {
  if (!text) return Fault(text.error());
  auto r = base::write_file_atomic(file, std::string_view(*text), base::kPrivateFileMode);
  if (!r) return Fault(base::error_text(r.error()));
  return {};
}

}  // namespace

std::expected<HostSettings, std::string> parse_host_settings(std::string_view text) {
  return parse_record<HostSettings>(text, kHostNames, read_host_field);
}

std::expected<NetworkSettings, std::string> parse_network_settings(std::string_view text) {
  return parse_record<NetworkSettings>(text, kNetworkNames, read_network_field);
}

HostSettings load_host_settings(const fs::path& file) {
  bool ok = false;
  auto text = read_text_or_empty(file, ok);
  if (!ok) return {};
  return parse_host_settings(text).value_or(HostSettings{});
}

NetworkSettings load_network_settings(const fs::path& file) {
  bool ok = false;
  auto text = read_text_or_empty(file, ok);
  if (!ok) return {};
  return parse_network_settings(text).value_or(NetworkSettings{});
}

std::expected<std::string, std::string> host_settings_json(const HostSettings& s) {
  if (s.shared_dir &&
      !transport::wire::is_valid_utf8(base::ByteView(
          reinterpret_cast<const std::uint8_t*>(s.shared_dir->data()), s.shared_dir->size())))
    return Fault("path contains invalid UTF-8 characters");
  Json j = Json::object();
  j["port"] = s.port;
  j["unattended"] = s.unattended;
  j["allow_control"] = s.allow_control;
  j["allow_files"] = s.allow_files;
  j["allow_downloads"] = s.allow_downloads;
  j["share_whole_computer"] = s.share_whole_computer ? Json(*s.share_whole_computer) : Json();
  j["shared_dir"] = s.shared_dir ? Json(*s.shared_dir) : Json();
  j["trusted"] = Json::array();
  for (const auto& id : s.trusted) j["trusted"].push_back(id);
  j["resume"] = s.resume;
  // host-settings.json ends at its closing brace.
  auto text = pretty(j);
  if (text && text->ends_with('\n')) text->pop_back();
  return text;
}

std::expected<std::string, std::string> network_settings_json(const NetworkSettings& s) {
  Json j = Json::object();
  j["relay"] = s.relay;
  j["lan_only"] = s.lan_only;
  j["relay_ca"] = s.relay_ca;
  j["proxy"] = s.proxy;
  return pretty(j);
}

std::expected<void, std::string> write_host_settings(const fs::path& file,
                                                     const HostSettings& settings) {
  return write_text(file, host_settings_json(settings));
}

std::expected<void, std::string> write_network_settings(const fs::path& file,
                                                        const NetworkSettings& settings) {
  return write_text(file, network_settings_json(settings));
}

transport::RelaySettings relay_settings(const NetworkSettings& s) {
  transport::RelaySettings out;
  out.relay = s.relay;
  out.relay_ca = s.relay_ca;
  out.proxy = s.proxy;
  out.lan_only = s.lan_only;
  return out;
}

ResolvedNetwork resolve_network_state(NetworkSettings settings,
                                      const transport::ResolveSources& sources) {
  ResolvedNetwork out;
  auto relay = transport::resolve_relay_and_proxy(relay_settings(settings), sources);
  if (relay)
    out.state.relay = std::move(*relay);
  else
    out.error = relay.error();
  out.state.stun = transport::resolve_stun_addresses(out.state.relay);
  out.state.settings = std::move(settings);
  return out;
}

std::optional<std::string> stun_url(const NetworkState& state) {
  if (!state.relay || state.stun.empty()) return std::nullopt;
  // An IPv6 relay host needs its brackets before the port.
  return "stun:" + transport::format_host_port(state.relay->spec.host, kStunPort);
}

}  // namespace qfh::app
