// The two per-user settings files, host-settings.json and network.json: their records, the
// lenient reader shared by both and the pretty, atomic writer.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "qfh/transport/relay_config.hpp"

namespace qfh::app {

inline constexpr const char* kHostSettingsFile = "host-settings.json";
inline constexpr const char* kNetworkSettingsFile = "network.json";

// Host side settings. Field order is the key order of the written file.
struct HostSettings {
  std::uint16_t port = 9000;
  bool unattended = false;
  bool allow_control = true;
  bool allow_files = true;
  bool allow_downloads = true;
  std::optional<bool> share_whole_computer;  // nullopt: not chosen yet
  std::optional<std::string> shared_dir;
  std::vector<std::string> trusted;  // device ids as 32 lower-case hex digits, in order added
  bool resume = false;

  bool operator==(const HostSettings&) const = default;
};

// Network settings. Field order is the key order of the written file.
struct NetworkSettings {
  std::string relay;  // "host[:port]#<fingerprint>"; empty: the built-in relay
  bool lan_only = false;
  std::string relay_ca;  // extra CA file for a private relay; empty: none
  std::string proxy;     // empty: automatic

  bool operator==(const NetworkSettings&) const = default;
};

// What the app keeps for the network: the settings as loaded or last saved and what was
// derived from them.
struct NetworkState {
  NetworkSettings settings;
  std::optional<transport::RelayConfig> relay;       // none: LAN only, or the settings are unusable
  std::vector<boost::asio::ip::udp::endpoint> stun;  // empty without a relay
};

// The relay-line resolution's view of the settings.
transport::RelaySettings relay_settings(const NetworkSettings& settings);

// Resolves the relay line and proxy, then the STUN addresses. An unusable relay line leaves
// the state without relay and gives its text as `error`. Blocks (CA file, resolver).
struct ResolvedNetwork {
  NetworkState state;
  std::string error;  // empty when the relay settings were usable
};
ResolvedNetwork resolve_network_state(
    NetworkSettings settings,
    const transport::ResolveSources& sources = transport::ResolveSources::system());

inline constexpr std::uint16_t kStunPort = 3478;

// "stun:host:3478" for the relay's STUN server, the host in brackets when it is IPv6; none
// while no STUN server is known.
std::optional<std::string> stun_url(const NetworkState& state);

// Reading: the whole text must be one JSON object (or the array form: field values in
// declaration order, trailing ones defaulted), surrounded only by whitespace. Unknown keys are
// skipped with their value; a key given twice, a value of the wrong type, or a port that is not
// an integer from 0 to 65535 rejects the text. The error names the fault.
std::expected<HostSettings, std::string> parse_host_settings(std::string_view text);
std::expected<NetworkSettings, std::string> parse_network_settings(std::string_view text);

// Reads and parses a settings file; a missing, unreadable or rejected file gives the defaults.
HostSettings load_host_settings(const std::filesystem::path& file);
NetworkSettings load_network_settings(const std::filesystem::path& file);

// Pretty JSON, 2-space indent, every field in declaration order (absent optionals as null);
// network.json ends in a line feed, host-settings.json at its closing brace. Fails only on
// text that is not valid UTF-8 ("path contains invalid UTF-8 characters" for `shared_dir`).
std::expected<std::string, std::string> host_settings_json(const HostSettings& settings);
std::expected<std::string, std::string> network_settings_json(const NetworkSettings& settings);

// Writes the JSON form atomically (`<file>.tmp`, then rename; folders created 0700, file 0600).
// The error is the text shown to the user.
std::expected<void, std::string> write_host_settings(const std::filesystem::path& file,
                                                     const HostSettings& settings);
std::expected<void, std::string> write_network_settings(const std::filesystem::path& file,
                                                        const NetworkSettings& settings);

}  // namespace qfh::app
